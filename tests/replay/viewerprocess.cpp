/*
 * Runs a program to its end in a copy of the test's environment, adjusted first by fixed settings
 * and then by the caller's, and collects its exit code and output.
 */
#include "viewerprocess.h"

#include <QtCore/QProcess>
#include <QtCore/QProcessEnvironment>

ViewerRun runViewerProcess(
    const QString &program, const QStringList &arguments, const QStringList &extra)
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The test's own offscreen platform (on Qt 6 with the configuration of Qt 5's screen).
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"),
        qEnvironmentVariable("QT_QPA_PLATFORM", QStringLiteral("offscreen")));
    environment.insert(QStringLiteral("QT_QPA_GENERIC_PLUGINS"), QString());
    environment.insert(QStringLiteral("QT_QPA_EVDEV_TOUCHSCREEN_PARAMETERS"), QString());
    for (const QString &setting : extra) {
        // Only the first equals sign splits, so "A=b=c" sets A to "b=c"; coming after the inserts
        // above, an entry here overrides them.
        const int equals = setting.indexOf(QLatin1Char('='));
        if (equals < 0)
            environment.remove(setting);
        else
            environment.insert(setting.left(equals), setting.mid(equals + 1));
    }
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    ViewerRun run;
    if (!process.waitForFinished(60000)) {
        process.kill();
        // Waits for the killed process to be gone before its remaining error output is read;
        // exitCode keeps its initial -1.
        process.waitForFinished();
        run.err = QStringLiteral("timed out: ") + process.readAllStandardError();
        return run;
    }
    // exitCode() is meaningful only after a normal exit.
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = QString::fromUtf8(process.readAllStandardOutput());
    run.err = QString::fromUtf8(process.readAllStandardError());
    return run;
}
