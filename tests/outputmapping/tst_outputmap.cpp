// The output-configuration file that ties touch device nodes to screen names: what load()
// accepts, what it warns about, and which name each node gets.
//
// The file's contents are read with loadFile, one temporary file rewritten per case. What load()
// does with QT_QPA_EGLFS_KMS_CONFIG, which it reads once per process, runs this same executable
// again as a child (--load-child) for each state of the variable and kind of file.

#include "qtouchoutputmapping_p.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

#include <cstdio>
#include <sys/stat.h>
#include <utility>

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

// The child: a load in a fresh process, the result on stdout for the parent to check. Then the
// file goes away and a second load answers as the first, without reading or warning again.
int loadChild(const char *deviceNode)
{
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &, const QString &text) {
        std::printf("%s: %s\n", type == QtWarningMsg ? "warning" : "other", qPrintable(text));
    });
    for (int round = 0; round < 2; ++round) {
        QTouchOutputMap map;
        const bool loaded = map.load();
        std::printf("load=%d screen=%s\n", loaded ? 1 : 0,
            qPrintable(map.screenNameFor(QString::fromLocal8Bit(deviceNode))));
        const QString moved = QFile::decodeName(qgetenv(variable)) + QLatin1String(".gone");
        if (round == 0 && QFileInfo(QFile::decodeName(qgetenv(variable))).isFile())
            QFile::rename(QFile::decodeName(qgetenv(variable)), moved);
    }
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
    void calibration();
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
    QVERIFY(QFile::copy(
        fixture(QStringLiteral("same-node-twice")), dir.filePath(QStringLiteral("readable.json"))));
    QCOMPARE(
        ::mkfifo(QFile::encodeName(dir.filePath(QStringLiteral("fifo"))).constData(), 0600), 0);
    // A valid configuration padded with blanks to the limit, and one byte beyond it.
    const QByteArray config
        = "{ \"outputs\": [ { \"name\": \"DSI-1\", \"touchDevice\": \"/dev/input/event0\" } ] }";
    for (const auto &file : { std::make_pair(QStringLiteral("limit.json"), qint64(0)),
             std::make_pair(QStringLiteral("large.json"), qint64(1)) }) {
        QFile out(dir.filePath(file.first));
        QVERIFY(out.open(QIODevice::WriteOnly));
        const QByteArray padded = config
            + QByteArray(int(QTouchOutputMap::maxFileSize + file.second - config.size()), ' ');
        QCOMPARE(out.write(padded), QTouchOutputMap::maxFileSize + file.second);
    }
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

    const QString failedToParse = QStringLiteral("touch input support: Failed to parse %1 (%2)");
    const QStringList event0Unmapped = { QStringLiteral("/dev/input/event0=") };

    QTest::newRow("broken JSON") << "broken" << false
                                 << QStringList { failedToParse.arg(QStringLiteral("%1"),
                                        QStringLiteral("unterminated array at offset 72")) }
                                 << event0Unmapped;
    QTest::newRow("top-level array") << "top-level-array" << false
                                     << QStringList { failedToParse.arg(QStringLiteral("%1"),
                                            QStringLiteral("not a JSON object")) }
                                     << event0Unmapped;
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
    const bool result = map.loadFile(configPath);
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

// An output's touchCalibration applies to its touchDevice: six numbers, a to f, or it
// is warned about and ignored; the last output naming a node decides, also that it has none.
void tst_OutputMap::calibration()
{
    warnings().clear();
    const QtMessageHandler previous = qInstallMessageHandler(recordWarning);
    QTouchOutputMap map;
    const bool loaded = map.loadFile(fixture(QStringLiteral("touch-calibration")));
    qInstallMessageHandler(previous);
    QVERIFY(loaded);

    const auto ignored = [](int output) {
        return QStringLiteral("touch input support: Output %1: touchCalibration must be six "
                              "numbers [a, b, c, d, e, f], each from -1000 to 1000, ignoring it")
            .arg(output);
    };
    QCOMPARE(warnings(),
        QStringList({ ignored(1), ignored(2), ignored(3),
            QStringLiteral(
                "evdevtouch: Output 4 specifies touchDevice but not name, this is wrong"),
            ignored(7), ignored(8), ignored(9), ignored(12) }));

    QTransform t;
    QVERIFY(map.calibrationFor(QStringLiteral("/dev/input/event0"), &t));
    // x' = a·x + b·y + c, y' = d·x + e·y + f
    QCOMPARE(t, QTransform(1.02, 0.003, -0.01, 0.97, 0.015, -0.02));
    QVERIFY(map.calibrationFor(QStringLiteral("/dev/input/event9"), &t));
    QVERIFY(t.isIdentity());
    QVERIFY(map.calibrationFor(QStringLiteral("/dev/input/event12"), &t)); // the largest values
    QCOMPARE(t, QTransform(-1000, 0, 0, 1, 1000, 0));
    for (int node : { 1, 2, 3, 4, 5, 6, 7, 8, 10, 11 }) {
        QTransform untouched(5, 0, 0, 5, 0, 0);
        QVERIFY2(!map.calibrationFor(QStringLiteral("/dev/input/event%1").arg(node), &untouched),
            qPrintable(QString::number(node)));
        QCOMPARE(untouched, QTransform(5, 0, 0, 5, 0, 0));
    }
    // The names are unaffected by a calibration that is ignored.
    QCOMPARE(map.screenNameFor(QStringLiteral("/dev/input/event2")), QStringLiteral("DSI-3"));
    QCOMPARE(map.screenNameFor(QStringLiteral("/dev/input/event5")), QStringLiteral("DSI-5"));

    // Read again, another file leaves none of the first one's calibrations behind.
    QVERIFY(map.loadFile(fixture(QStringLiteral("same-node-twice"))));
    QVERIFY(!map.calibrationFor(QStringLiteral("/dev/input/event0"), &t));
}

void tst_OutputMap::freshProcess_data()
{
    QTest::addColumn<bool>("set");
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QByteArray>("expected");

    const QByteArray unloaded = "load=0 screen=\n";
    const auto refused = [&unloaded](const char *what, const QByteArray &path, const char *why) {
        // Warned about once; the second load gives the same answer in silence.
        return "warning: touch input support: Failed to " + QByteArray(what) + ' ' + path + " ("
            + why + ")\n" + unloaded + unloaded;
    };
    QTest::newRow("unset") << false << QByteArray() << unloaded + unloaded;
    QTest::newRow("empty") << true << QByteArray() << unloaded + unloaded;
    QTest::newRow("missing file") << true << QByteArray("/nonexistent/evdevtouch/kms.json")
                                  << refused("open", "/nonexistent/evdevtouch/kms.json",
                                         "No such file or directory");
    const QByteArray directory = EVDEVTOUCH_TEST_DATA "/outputmapping";
    QTest::newRow("a directory") << true << directory
                                 << refused("open", directory, "a directory, not a regular file");
    // Would block the application's start, and its end, for ever on a blocking open or read.
    const QByteArray fifo = QFile::encodeName(dir.filePath(QStringLiteral("fifo")));
    QTest::newRow("a FIFO") << true << fifo << refused("open", fifo, "a FIFO, not a regular file");
    // Would be read without end, gigabytes per device.
    QTest::newRow("/dev/zero") << true << QByteArray("/dev/zero")
                               << refused("open", "/dev/zero", "a device, not a regular file");
    // Counts as a regular file, yet reading /proc/kmsg drains the kernel log; this one is harmless
    // to read and stands in for it.
    QTest::newRow("a file under /proc")
        << true << QByteArray("/proc/self/status")
        << refused("open", "/proc/self/status", "a kernel interface file, not a regular file");
    const QByteArray large = QFile::encodeName(dir.filePath(QStringLiteral("large.json")));
    QTest::newRow("larger than 1 MiB")
        << true << large << refused("parse", large, "larger than 1048576 bytes");
    const QByteArray limit = QFile::encodeName(dir.filePath(QStringLiteral("limit.json")));
    QTest::newRow("exactly 1 MiB")
        << true << limit << QByteArray("load=1 screen=DSI-1\nload=1 screen=DSI-1\n");
    // The control: the same child with a readable file, which it moves away between the loads.
    const QByteArray readable = QFile::encodeName(dir.filePath(QStringLiteral("readable.json")));
    QTest::newRow("readable file")
        << true << readable << QByteArray("load=1 screen=DSI-2\nload=1 screen=DSI-2\n");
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
