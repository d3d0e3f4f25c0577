// Every way opening, probing and reading a device can fail, on fake devices with the real
// handler threads: the exact message, what the window then receives, and that the handler
// keeps reading (or lets go of a vanished device cleanly). The grab is tst_devicegrab's.
#include "devicefixture.h"

#include "qevdevtouchhandlerthread_p.h"
#include "qevdevtouchmanager_p.h"

#include <fcntl.h>
#include <linux/input.h>
#include <sys/ioctl.h>
#include <unistd.h>

using namespace DeviceTest;

namespace {

const QString kEof = QStringLiteral("evdevtouch: Got EOF from input device");

QString readError(const char *reason)
{
    return QStringLiteral("evdevtouch: Could not read from input device (%1)")
        .arg(QLatin1String(reason));
}

} // namespace

class tst_DeviceFaults : public QObject, protected Fixture
{
    Q_OBJECT
private slots:
    void init() { Fixture::init(); }
    void cleanup();

    void openFails_data();
    void openFails();
    void invalidAbsLimits_data();
    void invalidAbsLimits();
    void reversedRange_data();
    void reversedRange();
    void readFaults_data();
    void readFaults();
    void eagainDropsPartialRecords();
    void recordSplitOverReads_data();
    void recordSplitOverReads();
    void queuedRecordsTakeTwoActivations();
    void deviceVanishesMidTouch_data();
    void deviceVanishesMidTouch();
};

void tst_DeviceFaults::cleanup()
{
    liftFingersLeftDown();
    Fixture::cleanup();
}

// A refused open gives one message with the system's reason and an inert handler: no touch
// device, no descriptor, but the thread counts as reported in. EINTR is no failure: the open
// is repeated silently. Catches a missing retry, a retry on every error, and a wrong text.
void tst_DeviceFaults::openFails_data()
{
    QTest::addColumn<bool>("hasDevice");
    QTest::addColumn<int>("error");
    QTest::addColumn<QString>("reason"); // empty: the open succeeds
    QTest::newRow("EACCES") << true << EACCES << "Permission denied";
    QTest::newRow("no such node") << false << 0 << "No such file or directory";
    QTest::newRow("EINTR once, then opened") << true << EINTR << QString();
}

void tst_DeviceFaults::openFails()
{
    QFETCH(bool, hasDevice);
    QFETCH(int, error);
    QFETCH(QString, reason);
    SKIP_UNLESS_FAKE_BACKEND("injects open failures");
    if (hasDevice) {
        createDevice(QStringLiteral("protocol-b"));
        QCOMPARE(FakeEvdev::failOpen(node.toStdString(), error), 0);
    }
    startManagerWithoutHotplug();
    if (QTest::currentTestFailed())
        return;

    const QString name = QStringLiteral("Fake Protocol B Touch Screen");
    if (reason.isEmpty()) {
        QVERIFY(ours(*capture, QtCriticalMsg).isEmpty());
        QVERIFY(ours(*capture, QtWarningMsg).isEmpty());
        const FakeEvdevStats s = statsOf(node);
        QCOMPARE(s.openFaults, 1);
        QCOMPARE(s.opens, 1);
        QCOMPARE(touchDevicesNamed(name).size(), 1);
        QVERIFY(device->touchDown(0, 50, 50));
        QVERIFY(device->frame());
        QTRY_COMPARE(window->events.size(), 1);
    } else {
        QCOMPARE(ours(*capture, QtCriticalMsg),
            QStringList(
                QStringLiteral("evdevtouch: Cannot open input device %1 (%2)").arg(node, reason)));
        QVERIFY(touchDevicesNamed(name).isEmpty());
        QCOMPARE(touchDeviceCount(), 0);
        if (hasDevice) {
            QCOMPARE(statsOf(node).opens, 0);
            QCOMPARE(statsOf(node).openFailures, 1);
        }
    }
    manager.reset();
    QVERIFY(touchDevicesNamed(name).isEmpty());
}

// A failed range query gives one warning and an empty range on that axis; touches still arrive
// and sit at 0.5 on it, never NaN. (A node that is no evdev device is refused: tst_devicesync.)
void tst_DeviceFaults::invalidAbsLimits_data()
{
    QTest::addColumn<QString>("fixture");
    QTest::addColumn<QVector<int>>("failingAxes");
    QTest::addColumn<QPointF>("expected"); // normalized, for a touch at raw (480, 810)
    const double nx = 480 / 1919.0, ny = 810 / 1079.0;
    QTest::newRow("X") << "protocol-b" << QVector<int>({ ABS_MT_POSITION_X }) << QPointF(0.5, ny);
    QTest::newRow("Y") << "protocol-b" << QVector<int>({ ABS_MT_POSITION_Y }) << QPointF(nx, 0.5);
    QTest::newRow("X and Y") << "protocol-b"
                             << QVector<int>({ ABS_MT_POSITION_X, ABS_MT_POSITION_Y })
                             << QPointF(0.5, 0.5);
}

void tst_DeviceFaults::invalidAbsLimits()
{
    QFETCH(QString, fixture);
    QFETCH(QVector<int>, failingAxes);
    QFETCH(QPointF, expected);
    SKIP_UNLESS_FAKE_BACKEND("injects failed range queries");
    createDevice(fixture);
    for (int axis : qAsConst(failingAxes))
        QCOMPARE(FakeEvdev::failIoctl(node.toStdString(), EVIOCGABS(axis), EIO), 0);
    startManagerWithoutHotplug();
    if (QTest::currentTestFailed())
        return;

    const QStringList warnings {
        QStringLiteral("evdevtouch: %1: Invalid ABS limits, behavior unspecified").arg(node)
    };
    QCOMPARE(ours(*capture, QtWarningMsg), warnings);
    QTRY_COMPARE(touchDevicesNamed(device->description().name).size(), 1);

    QVERIFY(device->writeRecords(press(1, 480, 810)));
    QTRY_COMPARE(window->events.size(), 1);
    const SeenPoint &p = window->events.first().points.first();
    QVERIFY(finite(p));
    VERIFY_NEAR(p.normalizedPos, expected);
    VERIFY_NEAR(p.screenPos, toPixel(expected, QRect(0, 0, 800, 600)));
    QCOMPARE(p.diameters, QSizeF(8, 8));
}

// A range declared the wrong way round (minimum above maximum): one warning per reversed axis,
// and the axis runs from its declared minimum to its maximum instead of collapsing onto an edge.
void tst_DeviceFaults::reversedRange_data()
{
    QTest::addColumn<bool>("reverseX");
    QTest::addColumn<bool>("reverseY");
    QTest::newRow("X") << true << false;
    QTest::newRow("Y") << false << true;
    QTest::newRow("both") << true << true;
}

void tst_DeviceFaults::reversedRange()
{
    QFETCH(bool, reverseX);
    QFETCH(bool, reverseY);
    // uinput refuses such an axis; a driver can still report one.
    SKIP_UNLESS_FAKE_BACKEND("declares a reversed range");
    TestDeviceDescription d;
    QString error;
    QVERIFY2(TestDeviceDescription::loadFixture(QStringLiteral("protocol-b"), &d, &error),
        qPrintable(error));
    for (int code : { ABS_MT_POSITION_X, ABS_MT_POSITION_Y }) {
        input_absinfo &axis = d.absolute[code];
        if (code == ABS_MT_POSITION_X ? reverseX : reverseY)
            std::swap(axis.minimum, axis.maximum);
    }
    createDevice(d);
    startManagerWithoutHotplug();
    if (QTest::currentTestFailed())
        return;

    QStringList warnings;
    if (reverseX)
        warnings << QStringLiteral(
            "evdevtouch: %1: X range 1919..0 is reversed, taking the axis as inverted")
                        .arg(node);
    if (reverseY)
        warnings << QStringLiteral(
            "evdevtouch: %1: Y range 1079..0 is reversed, taking the axis as inverted")
                        .arg(node);
    QCOMPARE(ours(*capture, QtWarningMsg), warnings);

    // Percentages of the declared axis: 20 % lies a fifth of the way from its minimum.
    QVERIFY(device->touchDown(0, 20, 30));
    QVERIFY(device->frame());
    QVERIFY(device->touchMove(0, 60, 70));
    QVERIFY(device->frame());
    QTRY_COMPARE(window->events.size(), 2);
    const QPointF expected[] = { { 0.2, 0.3 }, { 0.6, 0.7 } };
    for (int i = 0; i < 2; ++i) {
        const QPointF at = window->events.at(i).points.at(0).normalizedPos;
        QVERIFY2(near(at, expected[i], 1e-3), describe(at).constData());
    }
}

// Read failures: EOF and errors other than ENODEV give one message per activation and leave
// the device open and watched, so the waiting frame arrives afterwards; EINTR is repeated at
// once without a message. Catches a handler that stops reading, logs an interruption, or
// swallows the error's reason.
void tst_DeviceFaults::readFaults_data()
{
    QTest::addColumn<int>("error"); // 0: end of file
    QTest::addColumn<int>("times");
    QTest::addColumn<int>("type"); // QtMsgType
    QTest::addColumn<QStringList>("messages");
    // One warning for a run of them; the closing warning would count them.
    QTest::newRow("EOF twice") << 0 << 2 << int(QtWarningMsg) << QStringList({ kEof });
    QTest::newRow("EIO twice") << EIO << 2 << int(QtCriticalMsg)
                               << QStringList({ readError("Input/output error"),
                                      readError("Input/output error") });
    QTest::newRow("EINTR three times") << EINTR << 3 << int(QtCriticalMsg) << QStringList();
}

void tst_DeviceFaults::readFaults()
{
    QFETCH(int, error);
    QFETCH(int, times);
    QFETCH(int, type);
    QFETCH(QStringList, messages);
    SKIP_UNLESS_FAKE_BACKEND("injects read errors and end of file");
    createDevice(QStringLiteral("protocol-b"));
    startManagerWithoutHotplug();
    if (QTest::currentTestFailed())
        return;
    const std::string path = node.toStdString();
    if (error)
        QCOMPARE(FakeEvdev::failRead(path, error, times), 0);
    else
        QCOMPARE(FakeEvdev::failReadEof(path, times), 0);
    QVERIFY(device->writeRecords(press(1, 480, 810)));
    QTRY_COMPARE(window->events.size(), 1);
    VERIFY_NEAR(
        window->events.first().points.first().normalizedPos, QPointF(480 / 1919.0, 810 / 1079.0));
    QCOMPARE(statsOf(node).readFaults, times);
    QCOMPARE(ours(*capture, QtMsgType(type)), messages);
    QCOMPARE(ours(*capture, type == QtWarningMsg ? QtCriticalMsg : QtWarningMsg), QStringList());
    QCOMPARE(statsOf(node).openNow, 1);
}

// A read that stops inside a record and then finds nothing more (EAGAIN) drops every byte of
// that activation, whole records included, without a message; the rest of that frame no longer
// fills whole records and is dropped too. Only the next frame is decoded.
void tst_DeviceFaults::eagainDropsPartialRecords()
{
    SKIP_UNLESS_FAKE_BACKEND("injects short reads and EAGAIN");
    createDevice(QStringLiteral("protocol-b"));
    startManagerWithoutHotplug();
    if (QTest::currentTestFailed())
        return;
    const std::string path = node.toStdString();
    QCOMPARE(FakeEvdev::failReadShort(path, 30), 0);
    QCOMPARE(FakeEvdev::failRead(path, EAGAIN), 0);
    QVERIFY(device->writeRecords(press(1, 100, 100)));
    QCOMPARE(FakeEvdev::waitForDrained(path), 0);
    QCOMPARE(statsOf(node).readFaults, 2);

    // Slot 0 with a new tracking id: had the first frame been decoded, its contact would be
    // released here as well.
    QVERIFY(device->writeRecords(press(2, 1500, 900)));
    QTRY_COMPARE(window->events.size(), 1);
    QTest::qWait(20);
    QCOMPARE(window->events.size(), 1);
    const SeenEvent &e = window->events.first();
    QCOMPARE(e.type, QEvent::TouchBegin);
    QCOMPARE(e.points.size(), 1);
    QCOMPARE(e.points.first().state, Qt::TouchPointPressed);
    VERIFY_NEAR(e.points.first().normalizedPos, QPointF(1500 / 1919.0, 900 / 1079.0));
    QVERIFY(ours(*capture, QtWarningMsg).isEmpty());
    QVERIFY(ours(*capture, QtCriticalMsg).isEmpty());
}

// Records split over reads within one activation are put together and decoded whole.
void tst_DeviceFaults::recordSplitOverReads_data()
{
    QTest::addColumn<int>("bytes");
    QTest::addColumn<int>("times");
    QTest::newRow("30 bytes, then the rest") << 30 << 1;
    QTest::newRow("1 byte 30 times, then the rest") << 1 << 30;
}

void tst_DeviceFaults::recordSplitOverReads()
{
    QFETCH(int, bytes);
    QFETCH(int, times);
    SKIP_UNLESS_FAKE_BACKEND("injects short reads");
    createDevice(QStringLiteral("protocol-b"));
    startManagerWithoutHotplug();
    if (QTest::currentTestFailed())
        return;
    const FakeEvdevStats before = statsOf(node);
    QCOMPARE(FakeEvdev::failReadShort(node.toStdString(), size_t(bytes), times), 0);
    QVERIFY(device->writeRecords(press(1, 480, 810)));
    QTRY_COMPARE(window->events.size(), 1);
    VERIFY_NEAR(
        window->events.first().points.first().normalizedPos, QPointF(480 / 1919.0, 810 / 1079.0));
    QCOMPARE(statsOf(node).reads - before.reads, times + 1);
    QVERIFY(ours(*capture, QtCriticalMsg).isEmpty());
}

// 40 records queued at once: one activation takes 32, the next the remaining 8; a frame cut
// between them is completed by the second. Every frame arrives whole and in order.
void tst_DeviceFaults::queuedRecordsTakeTwoActivations()
{
    SKIP_UNLESS_FAKE_BACKEND("counts read calls");
    createDevice(QStringLiteral("protocol-b"));
    startManagerWithoutHotplug();
    if (QTest::currentTestFailed())
        return;
    auto e = &TestDevice::event;
    QVector<input_event> records = { e(EV_ABS, ABS_MT_TRACKING_ID, 1),
        e(EV_ABS, ABS_MT_POSITION_X, 100), e(EV_SYN, SYN_REPORT, 0) };
    for (int frame = 1; frame < 13; ++frame) {
        records << e(EV_ABS, ABS_MT_POSITION_X, 100 + 100 * frame)
                << e(EV_ABS, ABS_MT_POSITION_Y, 50 * frame) << e(EV_SYN, SYN_REPORT, 0);
    }
    records << e(EV_ABS, ABS_MT_TRACKING_ID, -1);
    QCOMPARE(records.size(), 40);
    const FakeEvdevStats before = statsOf(node);
    QVERIFY(device->writeRecords(records)); // one write: all 960 bytes wait at once
    QTRY_COMPARE(window->events.size(), 13);
    QCOMPARE(FakeEvdev::waitForDrained(node.toStdString()), 0);
    QTest::qWait(20);
    QCOMPARE(statsOf(node).reads - before.reads, 2);

    for (int frame = 0; frame < 13; ++frame) {
        const SeenEvent &ev = window->events[frame];
        QCOMPARE(ev.type, frame ? QEvent::TouchUpdate : QEvent::TouchBegin);
        QCOMPARE(ev.points.size(), 1);
        if (TestTouch::kApplicationGetsRawPositions) {
            QCOMPARE(ev.points.first().raw,
                QVector<QPointF>({ QPointF(100 + 100 * frame, 50 * frame) }));
        } else if (frame) {
            // Each frame moves right and down: a frame lost or out of order breaks the run.
            const QPointF at = ev.points.first().normalizedPos;
            const QPointF before = window->events[frame - 1].points.first().normalizedPos;
            QVERIFY(at.x() > before.x() && at.y() > before.y());
        }
    }
    // The release waits for its frame's end.
    QCOMPARE(window->events.size(), 13);
    QVERIFY(device->writeRecords({ e(EV_SYN, SYN_REPORT, 0) }));
    QTRY_COMPARE(window->events.size(), 14);
    QCOMPARE(window->events.last().type, QEvent::TouchEnd);
}

// On the kernel the device is destroyed with UI_DEV_DESTROY: the ENODEV, the hang-up the
// notifier sees and the node's removal are evdev's own.
// The node goes away with a finger down: one message, the descriptor closed exactly once (an
// interrupted close repeated), the touch device unregistered, no further reads; without
// hot-plugging the thread stays, and the framework's count drops to what is left: none.
//
// The finger that was down is released where it was last seen, before the touch device is
// unregistered: the window gets a TouchEnd and the framework keeps no pressed point.
void tst_DeviceFaults::deviceVanishesMidTouch_data()
{
    QTest::addColumn<bool>("closeInterrupted");
    // The last frame moved nothing, so it was never reported and its points are still in
    // device units when the release is built from them.
    QTest::addColumn<bool>("lastFrameStationary");
    QTest::newRow("close succeeds") << false << false;
    QTest::newRow("close interrupted once") << true << false;
    QTest::newRow("last frame stationary") << false << true;
}

void tst_DeviceFaults::deviceVanishesMidTouch()
{
    QFETCH(bool, closeInterrupted);
    QFETCH(bool, lastFrameStationary);
    if (closeInterrupted)
        SKIP_UNLESS_FAKE_BACKEND("injects an interrupted close");
    if (lastFrameStationary)
        SKIP_UNLESS_FAKE_BACKEND("the kernel never delivers a frame of nothing");
    createDevice(QStringLiteral("protocol-b"));
    startManagerWithoutHotplug();
    if (QTest::currentTestFailed())
        return;
    const std::string path = node.toStdString();
    const QString name = device->description().name;
    QVERIFY(device->touchDown(0, 50, 50));
    QVERIFY(device->frame());
    QTRY_COMPARE(window->events.size(), 1);
    if (lastFrameStationary) {
        QVERIFY(device->frame());
        QCOMPARE(FakeEvdev::waitForDrained(path), 0);
    }
    if (closeInterrupted)
        QCOMPARE(FakeEvdev::failClose(path, EINTR), 0);

    QVERIFY(device->unplug());
    QVERIFY(device->waitForClosed());
    QTRY_VERIFY(touchDevicesNamed(name).isEmpty());
    QTest::qWait(50); // a notifier left behind would fire again and again
    const bool fake = TestSetUp::isFakeBackend();
    const FakeEvdevStats s = statsOf(node);
    if (fake) {
        QCOMPARE(s.opens, 1);
        QCOMPARE(s.closes, 1);
        QCOMPARE(s.closeCalls, closeInterrupted ? 2 : 1);
        QCOMPARE(s.openNow, 0);
    } else {
        QCOMPARE(openDescriptorsOf(node), 0);
    }
    const int reads = s.reads;
    QCOMPARE(ours(*capture, QtCriticalMsg), QStringList(readError("No such device")));
    QTRY_COMPARE(ours(*capture, QtWarningMsg),
        QStringList(QStringLiteral("evdevtouch: Lost touch device %1 (\"%2\")").arg(node, name)));

    QEvdevTouchScreenHandlerThread *thread = handlerThread();
    QVERIFY(thread);
    QVERIFY(thread->isDeviceRegistered());
    QVERIFY(thread->isRunning());
    QVERIFY(!thread->hasTouchDevice());
    QCOMPARE(touchDeviceCount(), 0);

    QCOMPARE(window->events.size(), 2);
    QCOMPARE(window->events.first().type, QEvent::TouchBegin);
    const SeenEvent &end = window->events.last();
    QCOMPARE(end.type, QEvent::TouchEnd);
    QCOMPARE(end.device, name);
    QCOMPARE(end.points.size(), 1);
    QCOMPARE(end.points[0].state, Qt::TouchPointReleased);
    QCOMPARE(end.points[0].id, window->events.first().points[0].id);
    QCOMPARE(end.points[0].screenPos, window->events.first().points[0].screenPos);
    QCOMPARE(TestTouch::frameworkPressedPoints(), 0);

    manager.reset();
    if (fake) {
        QCOMPARE(statsOf(node).reads, reads);
        QCOMPARE(statsOf(node).closeCalls, closeInterrupted ? 2 : 1);
    }
}

EVDEVTOUCH_TEST_MAIN(tst_DeviceFaults)
#include "tst_devicefaults.moc"
