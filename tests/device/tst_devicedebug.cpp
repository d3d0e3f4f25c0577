// The set-up lines that QT_QPA_EVDEV_DEBUG turns on, for each kind of device. Switching the
// category on lasts for the whole process, hence an executable of its own.
#include "devicefixture.h"

using namespace DeviceTest;

class tst_DeviceDebug : public QObject, protected Fixture
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init() { Fixture::init(); }
    void cleanup() { Fixture::cleanup(); }
    void setUpLines_data();
    void setUpLines();
};

void tst_DeviceDebug::initTestCase()
{
    // QtTest calls initTestCase ahead of every data row, so the variable is in the environment
    // before the first manager is constructed.
    qputenv("QT_QPA_EVDEV_DEBUG", "1");
}

// Catches lines that name the wrong protocol or ranges, lose the double blank of the
// protocol line, or appear for queries that failed. @ stands for the node.
void tst_DeviceDebug::setUpLines_data()
{
    QTest::addColumn<QString>("fixture");
    QTest::addColumn<QString>("options");
    QTest::addColumn<QStringList>("lines");
    QTest::newRow("protocol B") << "protocol-b" << QString()
                                << QStringList { "evdevtouch: Using device @",
                                       "evdevtouch: @: Protocol type B  (multi), filtered=no",
                                       "evdevtouch: @: min X: 0 max X: 1919",
                                       "evdevtouch: @: min Y: 0 max Y: 1079",
                                       "evdevtouch: @: min pressure: 0 max pressure: 255",
                                       "evdevtouch: @: device name: Fake Protocol B Touch Screen" };
    // An absent pressure axis still gets its line, printed as 0 to 0, so the number of lines stays
    // the same as for protocol B.
    QTest::newRow("protocol A, no pressure axis")
        << "protocol-a-ids" << QString()
        << QStringList { "evdevtouch: Using device @",
               "evdevtouch: @: Protocol type A  (multi), filtered=no",
               "evdevtouch: @: min X: 0 max X: 4095", "evdevtouch: @: min Y: 0 max Y: 4095",
               "evdevtouch: @: min pressure: 0 max pressure: 0",
               "evdevtouch: @: device name: Fake Protocol A Touch Screen With Ids" };
    QTest::newRow("single touch") << "single-touch" << QString()
                                  << QStringList {
                                         "evdevtouch: Using device @",
                                         "evdevtouch: @: Protocol type A  (single), filtered=no",
                                         "evdevtouch: @: min X: 200 max X: 3900",
                                         "evdevtouch: @: min Y: 250 max Y: 3850",
                                         "evdevtouch: @: min pressure: 0 max pressure: 255",
                                         "evdevtouch: @: device name: Fake Resistive Touch Screen"
                                     };
    // The declared 0..4095 ranges are logged first and the override comes last, after the name, so
    // both are expected. The two adjacent literals at the end join into one list entry.
    QTest::newRow("ti-tsc")
        << "ti-tsc" << QString()
        << QStringList { "evdevtouch: Using device @",
               "evdevtouch: @: Protocol type A  (single), filtered=no",
               "evdevtouch: @: min X: 0 max X: 4095", "evdevtouch: @: min Y: 0 max Y: 4095",
               "evdevtouch: @: min pressure: 0 max pressure: 4095",
               "evdevtouch: @: device name: ti-tsc",
               "evdevtouch: found ti-tsc, overriding: min X: 165 max X: 4016 min Y: "
               "220 max Y: 3907" };
    // The prediction setting is a message of its own, without the "evdevtouch:" prefix, so
    // setUpLines must not select lines by that prefix.
    QTest::newRow("filtered") << "mt-pressure-only"
                              << "filtered:prediction=10"
                              << QStringList { "evdevtouch: Using device @",
                                     "evdevtouch: @: Protocol type B  (multi), filtered=yes",
                                     " - prediction=10", "evdevtouch: @: min X: 0 max X: 799",
                                     "evdevtouch: @: min Y: 0 max Y: 479",
                                     "evdevtouch: @: min MT pressure: 0 max MT pressure: 1023",
                                     "evdevtouch: @: device name: Fake MT Pressure Touch Screen" };
}

void tst_DeviceDebug::setUpLines()
{
    QFETCH(QString, fixture);
    QFETCH(QString, options);
    QFETCH(QStringList, lines);
    createDevice(fixture);
    if (QTest::currentTestFailed())
        return;
    startManager(options);
    QVERIFY(device->waitForOpen());
    // The touch device is registered after the last set-up line.
    QTRY_COMPARE(touchDevicesNamed(device->description().name).size(), 1);
    manager.reset();
    // The manager's own lines (adding, counting) are checked with the manager.
    QStringList handlerLines;
    for (const QString &text : capture->texts(QtDebugMsg, "qt.qpa.input")) {
        if (!text.startsWith(QLatin1String("evdevtouch: Adding device at"))
            && !text.startsWith(QLatin1String("evdevtouch: Updating")))
            handlerLines.append(text);
    }
    // Each device names the build and the file its code runs from: here the test itself.
    lines.insert(1,
        QStringLiteral("evdevtouch: @: evdevtouch " EVDEVTOUCH_VERSION " from %1")
            .arg(QCoreApplication::applicationFilePath()));
    for (QString &line : lines)
        line.replace(QLatin1Char('@'), node);
    QCOMPARE(handlerLines, lines);
    VERIFY_RELEASED(node);
}

EVDEVTOUCH_TEST_MAIN(tst_DeviceDebug)
#include "tst_devicedebug.moc"
