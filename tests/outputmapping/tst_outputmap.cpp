// The output-configuration file that ties touch device nodes to screen names: what load()
// accepts, what it warns about, and which name each node gets.
//
// QT_QPA_EGLFS_KMS_CONFIG is read once per process, so this process points it at one temporary
// file and rewrites that file per case. The cases that need the variable unset, empty or naming
// a missing file run this same executable again as a child (--load-child).

#include "qtouchoutputmapping_p.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

#include <cstdio>

namespace {

const char variable[] = "QT_QPA_EGLFS_KMS_CONFIG";

QStringList &warnings()
{
    static QStringList list;
    return list;
}

void recordWarning(QtMsgType type, const QMessageLogContext &, const QString &text)
{
    if (type == QtWarningMsg)
        warnings().append(text);
}

QString fixture(const QString &name)
{
    return QStringLiteral(EVDEVTOUCH_TEST_DATA "/outputmapping/%1.json").arg(name);
}

// The child: one load in a fresh process, the result on stdout for the parent to check.
int loadChild(const char *deviceNode)
{
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &, const QString &text) {
        std::printf("%s: %s\n", type == QtWarningMsg ? "warning" : "other", qPrintable(text));
    });
    QTouchOutputMap map;
    const bool loaded = map.load();
    std::printf("load=%d screen=%s\n", loaded ? 1 : 0,
        qPrintable(map.screenNameFor(QString::fromLocal8Bit(deviceNode))));
    return 0;
}

} // namespace

class tst_OutputMap : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void load_data();
    void load();
    void variableReadOnce();
    void freshProcess_data();
    void freshProcess();

private:
    bool writeConfig(const QString &fixtureName);

    QTemporaryDir dir;
    QString configPath;
};

void tst_OutputMap::initTestCase()
{
    QVERIFY(dir.isValid());
    configPath = dir.filePath(QStringLiteral("kms.json"));
    qputenv(variable, QFile::encodeName(configPath));
}

bool tst_OutputMap::writeConfig(const QString &fixtureName)
{
    QFile in(fixture(fixtureName));
    QFile out(configPath);
    if (!in.open(QIODevice::ReadOnly) || !out.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    return out.write(in.readAll()) >= 0;
}

void tst_OutputMap::load_data()
{
    QTest::addColumn<QString>("fixture");
    QTest::addColumn<bool>("loaded");
    QTest::addColumn<QStringList>("expectedWarnings"); // %1 is the variable's value
    // "node=screen" for every node asked about; an empty screen: no entry.
    QTest::addColumn<QStringList>("lookups");

    const QString failedToParse = QStringLiteral("touch input support: Failed to parse %1");
    const QStringList event0Unmapped = { QStringLiteral("/dev/input/event0=") };

    QTest::newRow("broken JSON") << "broken" << false << QStringList { failedToParse }
                                 << event0Unmapped;
    QTest::newRow("top-level array")
        << "top-level-array" << false << QStringList { failedToParse } << event0Unmapped;
    QTest::newRow("empty object") << "empty-object" << true << QStringList() << event0Unmapped;
    QTest::newRow("empty outputs") << "empty-outputs" << true << QStringList() << event0Unmapped;
    QTest::newRow("outputs not an array")
        << "outputs-not-array" << true << QStringList() << event0Unmapped;
    QTest::newRow("second output without name")
        << "second-without-name" << true
        << QStringList { QStringLiteral(
               "evdevtouch: Output 1 specifies touchDevice but not name, this is wrong") }
        << QStringList { QStringLiteral("/dev/input/event0=HDMI-1"),
               QStringLiteral("/dev/input/event1="), QStringLiteral("/dev/input/event2=DSI-2") };
    QTest::newRow("same node twice: the later one wins")
        << "same-node-twice" << true << QStringList()
        << QStringList { QStringLiteral("/dev/input/event0=DSI-2") };
    // Keys are compared as exact strings: another spelling of the same node finds nothing.
    QTest::newRow("node spelled differently")
        << "same-node-twice" << true << QStringList()
        << QStringList { QStringLiteral("/dev/input/../input/event0="),
               QStringLiteral("/dev/input//event0="), QStringLiteral("/DEV/INPUT/EVENT0="),
               QStringLiteral("/dev/input/event0 ="), QStringLiteral("event0="),
               QStringLiteral("=") };
    // A repeated key keeps its last value, and the earlier one is dropped, even where it is an
    // object or array (which Qt's parser leaks; the address suite suppresses that leak).
    QTest::newRow("repeated keys: the last value wins")
        << "repeated-key" << true << QStringList()
        << QStringList { QStringLiteral("/dev/input/event0="), QStringLiteral("/dev/input/event1="),
               QStringLiteral("/dev/input/event2=DSI-1") };
    // A full eglfs_kms configuration: other members are ignored, elements that are no object
    // and outputs without touchDevice are skipped silently.
    QTest::newRow("eglfs configuration")
        << "eglfs-kms" << true << QStringList()
        << QStringList { QStringLiteral("/dev/input/by-path/platform-touch-event=HDMI-A-1"),
               QStringLiteral("/dev/input/event2=DSI-1"), QStringLiteral("/dev/dri/card0=") };
}

void tst_OutputMap::load()
{
    QFETCH(QString, fixture);
    QFETCH(bool, loaded);
    QFETCH(QStringList, expectedWarnings);
    QFETCH(QStringList, lookups);

    QVERIFY(writeConfig(fixture));
    warnings().clear();
    const QtMessageHandler previous = qInstallMessageHandler(recordWarning);
    QTouchOutputMap map;
    const bool result = map.load();
    qInstallMessageHandler(previous);

    QCOMPARE(result, loaded);
    for (QString &w : expectedWarnings)
        w = w.arg(configPath);
    QCOMPARE(warnings(), expectedWarnings);
    for (const QString &lookup : qAsConst(lookups)) {
        const int eq = lookup.lastIndexOf(QLatin1Char('='));
        const QString node = lookup.left(eq);
        QVERIFY2(map.screenNameFor(node) == lookup.mid(eq + 1), qPrintable(lookup));
    }
}

// Later changes to the variable are not seen; the file itself is read anew at every load.
void tst_OutputMap::variableReadOnce()
{
    QVERIFY(writeConfig(QStringLiteral("same-node-twice")));
    QTouchOutputMap first;
    QVERIFY(first.load());

    const QString other = dir.filePath(QStringLiteral("other.json"));
    QVERIFY(QFile::copy(fixture(QStringLiteral("second-without-name")), other));
    qputenv(variable, QFile::encodeName(other));
    QVERIFY(writeConfig(QStringLiteral("eglfs-kms")));
    QTouchOutputMap second;
    const bool loaded = second.load();
    qputenv(variable, QFile::encodeName(configPath));

    QVERIFY(loaded);
    QCOMPARE(second.screenNameFor(QStringLiteral("/dev/input/event2")), QStringLiteral("DSI-1"));
    QCOMPARE(second.screenNameFor(QStringLiteral("/dev/input/event0")), QString());
    QCOMPARE(first.screenNameFor(QStringLiteral("/dev/input/event0")), QStringLiteral("DSI-2"));
}

void tst_OutputMap::freshProcess_data()
{
    QTest::addColumn<bool>("set");
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("unset") << false << QByteArray() << QByteArray("load=0 screen=\n");
    QTest::newRow("empty") << true << QByteArray() << QByteArray("load=0 screen=\n");
    QTest::newRow("missing file")
        << true << QByteArray("/nonexistent/evdevtouch/kms.json")
        << QByteArray(
               "warning: touch input support: Failed to open /nonexistent/evdevtouch/kms.json\n"
               "load=0 screen=\n");
    QTest::newRow("a directory")
        << true << QByteArray(EVDEVTOUCH_TEST_DATA "/outputmapping")
        << QByteArray("warning: touch input support: Failed to open " EVDEVTOUCH_TEST_DATA
                      "/outputmapping\nload=0 screen=\n");
    // The control: the same child with a readable file.
    QTest::newRow("readable file")
        << true << QFile::encodeName(fixture(QStringLiteral("same-node-twice")))
        << QByteArray("load=1 screen=DSI-2\n");
}

void tst_OutputMap::freshProcess()
{
    QFETCH(bool, set);
    QFETCH(QByteArray, value);
    QFETCH(QByteArray, expected);

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QLatin1String(variable));
    if (set)
        env.insert(QLatin1String(variable), QString::fromLocal8Bit(value));
    QProcess child;
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(),
        { QStringLiteral("--load-child"), QStringLiteral("/dev/input/event0") });
    QVERIFY(child.waitForFinished(30000));
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QCOMPARE(child.exitCode(), 0);
    QCOMPARE(child.readAllStandardOutput(), expected);
}

int main(int argc, char **argv)
{
    if (argc == 3 && qstrcmp(argv[1], "--load-child") == 0)
        return loadChild(argv[2]);
    QCoreApplication app(argc, argv);
    tst_OutputMap tc;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&tc, argc, argv);
}

#include "tst_outputmap.moc"
