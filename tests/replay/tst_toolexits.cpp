// How evdevreplay and touchviewer answer their command lines: help on standard output with
// status 0, usage errors on standard error with status 2, a recording that cannot be played with
// status 1, each message on a line of its own.
#include "viewerprocess.h"

#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

// Runs each command line of a table and judges it by three results: exit status, standard output
// and standard error. The data function fills the rows, and QtTest calls the checking function
// once per row, which fetches the columns by name, so names and types must agree in both. A
// temporary directory made with the test object is checked before the first row and then serves
// every run as XDG_RUNTIME_DIR. A new case normally needs only a new row.
class tst_ToolExits : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void exitsAndStreams_data();
    void exitsAndStreams();

private:
    QTemporaryDir runtime;
};

void tst_ToolExits::initTestCase()
{
    // A failure here makes QtTest skip the rows altogether, so no program is started with an
    // unusable XDG_RUNTIME_DIR.
    QVERIFY(runtime.isValid());
}

void tst_ToolExits::exitsAndStreams_data()
{
    // The values streamed into a row follow the order of these columns: program, arguments,
    // status, output pattern, error pattern.
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    // Patterns for the whole of each stream; an empty one: the stream must be empty.
    QTest::addColumn<QString>("out");
    QTest::addColumn<QString>("err");

    const QString replay = QStringLiteral(EVDEVTOUCH_REPLAY_TOOL);
    const QString viewer = QStringLiteral(EVDEVTOUCH_TOUCHVIEWER);
    const QString tap = QStringLiteral(EVDEVTOUCH_TEST_DATA "/recordings/tap.evemu");
    const QString desc = QStringLiteral(EVDEVTOUCH_RECORDINGS "/ntrig-2-fingers.desc");
    // Shared tail of evdevreplay's usage errors: two usage lines, then the hint, then the end of
    // the stream. It has no ^ because each row puts its own anchored message in front. The [^\n]*
    // parts hold each piece to one line, which a dot would not do under the match option used
    // below.
    const QString usage = QStringLiteral("usage: evdevreplay \\[--node[^\\n]*\\n[^\\n]*\\n"
                                         "\\(see evdevreplay --help\\)\\n$");
    // Starts with a line end, so the hint has to stand on a line of its own below the message that
    // a row puts before it.
    const QString viewerUsage = QStringLiteral("\\n\\(see touchviewer --help\\)\\n$");

    // The .* parts run across lines, so the usage line, the --no-namespace entry and the exit
    // status section must appear in this order, with any text between them.
    QTest::newRow("evdevreplay --help")
        << replay << QStringList { QStringLiteral("--help") } << 0
        << QStringLiteral("^usage: evdevreplay .*--no-namespace  run PROGRAM in this mount "
                          "namespace.*Exit status: ")
        << QString();
    // Without -h this is the command line of the "no program" row, which ends with status 2; the
    // help request has to win over that error.
    QTest::newRow("evdevreplay -h after other words")
        << replay << QStringList { QStringLiteral("--fast"), tap, QStringLiteral("-h") } << 0
        << QStringLiteral("^usage: evdevreplay ") << QString();
    // The recording and the program are both in place, so the option is the only thing left to
    // complain about.
    QTest::newRow("evdevreplay: unknown option")
        << replay
        << QStringList { QStringLiteral("--bogus"), tap, QStringLiteral("--"),
               QStringLiteral("true") }
        << 2 << QString() << QStringLiteral("^evdevreplay: unknown option --bogus\\n") + usage;
    QTest::newRow("evdevreplay: nothing")
        << replay << QStringList() << 2 << QString()
        << QStringLiteral("^evdevreplay: no recording given\\n") + usage;
    QTest::newRow("evdevreplay: no program")
        << replay << QStringList { QStringLiteral("--fast"), tap } << 2 << QString()
        << QStringLiteral("^evdevreplay: no program given \\(put it after --\\)\\n") + usage;
    QTest::newRow("evdevreplay: --node without its value")
        << replay << QStringList { tap, QStringLiteral("--node") } << 2 << QString()
        << QStringLiteral("^evdevreplay: a value must follow --node\\n") + usage;
    QTest::newRow("evdevreplay: relative --node")
        << replay
        << QStringList { QStringLiteral("--node"), QStringLiteral("event7"), tap,
               QStringLiteral("--"), QStringLiteral("true") }
        << 2 << QString()
        << QStringLiteral("^evdevreplay: --node needs an absolute path, not \"event7\"\\n") + usage;
    QTest::newRow("evdevreplay: bad --end")
        << replay
        << QStringList { QStringLiteral("--end"), QStringLiteral("later"), tap,
               QStringLiteral("--"), QStringLiteral("true") }
        << 2 << QString()
        << QStringLiteral("^evdevreplay: --end takes unplug or hold, not \"later\"\\n") + usage;
    QTest::newRow("evdevreplay: two recordings")
        << replay << QStringList { tap, tap, QStringLiteral("--"), QStringLiteral("true") } << 2
        << QString()
        << QStringLiteral("^evdevreplay: one recording only \\(put the program after --\\)\\n")
            + usage;
    // The command line itself is well formed, hence status 1, and the $ right after the message
    // rules out a usage text.
    QTest::newRow("evdevreplay: missing recording")
        << replay
        << QStringList { QStringLiteral("/nonexistent/no-such.evemu"), QStringLiteral("--"),
               QStringLiteral("true") }
        << 1 << QString()
        << QStringLiteral("^evdevreplay: cannot open /nonexistent/no-such.evemu: No such file "
                          "or directory\\n$");
    // libevemu's own complaint has no line end: ours must not run into it.
    QTest::newRow("evdevreplay: a program as the recording")
        << replay << QStringList { viewer, QStringLiteral("--"), QStringLiteral("true") } << 1
        << QString()
        << QStringLiteral("^evdevreplay: libevemu: FATAL: [^\\n]*\\nevdevreplay: %1: libevemu "
                          "cannot read the device description\\n$")
               .arg(QRegularExpression::escape(viewer));
    QTest::newRow("evdevreplay: a description without --events")
        << replay << QStringList { desc, QStringLiteral("--"), QStringLiteral("true") } << 1
        << QString()
        << QStringLiteral("^evdevreplay: %1 holds no events \\(E: lines\\); for a description "
                          "alone name its events with --events FILE\\n$")
               .arg(QRegularExpression::escape(desc));
    // /dev/null opens without error and reads as empty, so the complaint must be about the content
    // and not about opening the file.
    QTest::newRow("evdevreplay: an empty events file")
        << replay
        << QStringList { QStringLiteral("--events"), QStringLiteral("/dev/null"), desc,
               QStringLiteral("--"), QStringLiteral("true") }
        << 1 << QString()
        << QStringLiteral("^evdevreplay: /dev/null holds no events \\(E: lines\\)\\n$");
    // 127 is also what shells return for a command they cannot find. The pattern begins with a
    // line end instead of ^, so other output must come before this message, and the message must
    // start its own line.
    QTest::newRow("evdevreplay: a program that cannot run")
        << replay
        << QStringList { QStringLiteral("--no-namespace"), tap, QStringLiteral("--"),
               QStringLiteral("/nonexistent/program") }
        << 127 << QString()
        << QStringLiteral("\\nevdevreplay: cannot run /nonexistent/program: No such file or "
                          "directory\\n$");

    // The optional -qt6 accepts either name of the program.
    QTest::newRow("touchviewer --help")
        << viewer << QStringList { QStringLiteral("--help") } << 0
        << QStringLiteral("^Usage: [^\\n]*touchviewer(-qt6)? \\[options\\]\\n.*--plugin-path <dir>")
        << QString();
    QTest::newRow("touchviewer: unknown option")
        << viewer << QStringList { QStringLiteral("--bogus") } << 2 << QString()
        << QStringLiteral("^touchviewer: Unknown option 'bogus'.") + viewerUsage;
    // The reverse of evdevreplay's -h row: here the unknown option wins over the help request,
    // with status 2 and nothing on standard output.
    QTest::newRow("touchviewer --help with an unknown option")
        << viewer << QStringList { QStringLiteral("--help"), QStringLiteral("--bogus") } << 2
        << QString() << QStringLiteral("^touchviewer: Unknown option 'bogus'.") + viewerUsage;
    QTest::newRow("touchviewer: option without its value")
        << viewer << QStringList { QStringLiteral("--quit-after-idle") } << 2 << QString()
        << QStringLiteral("^touchviewer: Missing value after '--quit-after-idle'.") + viewerUsage;
    // The -1 has to be taken as the option's value, not as another option, for the message to
    // quote it.
    QTest::newRow("touchviewer: bad number")
        << viewer << QStringList { QStringLiteral("--quit-after-idle"), QStringLiteral("-1") } << 2
        << QString()
        << QStringLiteral("^touchviewer: --quit-after-idle needs a number of milliseconds >= 0, "
                          "not \"-1\"\\n$");
    QTest::newRow("touchviewer: bad size")
        << viewer << QStringList { QStringLiteral("--screen-size"), QStringLiteral("800") } << 2
        << QString() << QStringLiteral("^touchviewer: [^\\n]*800[^\\n]*\\n$");
    QTest::newRow("touchviewer: --plugin-spec alone")
        << viewer
        << QStringList { QStringLiteral("--plugin-spec"), QStringLiteral("/dev/input/event7") } << 2
        << QString() << QStringLiteral("^touchviewer: --plugin-spec needs --plugin-path");
    QTest::newRow("touchviewer: a stray word")
        << viewer << QStringList { QStringLiteral("extra") } << 2 << QString()
        << QStringLiteral("^touchviewer: unexpected argument \"extra\"\\n$");
    // The pattern stops after the colon, leaving the reason for the failed load open.
    QTest::newRow("touchviewer: no plugin in the folder")
        << viewer << QStringList { QStringLiteral("--plugin-path"), QStringLiteral("/nonexistent") }
        << 2 << QString()
        << QStringLiteral("^touchviewer: cannot load /nonexistent/libevdevtouchplugin.so: ");
}

void tst_ToolExits::exitsAndStreams()
{
    QFETCH(QString, program);
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, out);
    QFETCH(QString, err);
    const ViewerRun run = runViewerProcess(
        program, arguments, { QStringLiteral("XDG_RUNTIME_DIR=") + runtime.path() });
    // Both streams go into one arg() call, which substitutes them in a single pass; with chained
    // calls, a %3 in a program's output would itself be replaced.
    const QString report = QStringLiteral("status %1\nstdout:\n%2\nstderr:\n%3")
                               .arg(run.exitCode)
                               .arg(run.out, run.err);
    QVERIFY2(run.exitCode == exitCode, qPrintable(report));
    const auto matches = [](const QString &pattern, const QString &text) {
        // An empty regular expression matches any text, so a stream that must stay silent needs
        // this separate test.
        if (pattern.isEmpty())
            return text.isEmpty();
        // Multiline matching stays off, so ^ means the start of the whole stream, not of any line;
        // a stray message before the expected one fails the row.
        return QRegularExpression(pattern, QRegularExpression::DotMatchesEverythingOption)
            .match(text)
            .hasMatch();
    };
    QVERIFY2(matches(out, run.out), qPrintable(report));
    QVERIFY2(matches(err, run.err), qPrintable(report));
}

// The test process needs no display of its own, so a QCoreApplication is enough.
QTEST_GUILESS_MAIN(tst_ToolExits)
#include "tst_toolexits.moc"
