// touchviewer: shows what the evdevtouch plugin delivers, point by point, and logs each touch
// event on standard output in a stable format (see TouchLog::formatDescription).

#include "calibrationfit.h"
#include "touchcalibration.h"
#include "touchlog.h"
#include "touchviewerwindow.h"
#include "viewerscreen.h"

#include <QtCore/QCommandLineParser>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QPluginLoader>
#include <QtCore/QPointer>
#include <QtCore/QTextStream>
#include <QtCore/QTimer>
#include <QtGui/QGenericPlugin>
#include <QtGui/QGuiApplication>
#include <QtGui/QScreen>

#include <cstdio>
#include <memory>

namespace {

const char pluginFileName[] = EVDEVTOUCH_PLUGIN_FILE_NAME;

// The command line after readOptions has checked it. The defaults stand for options that were not
// given; an empty string likewise means that there is no snapshot to write or no plugin to load.
struct Options
{
    QString snapshot;
    // Negative means not given. Zero is a valid wait, so the code tests for >= 0 and not for > 0.
    int quitAfterIdle = -1;
    QString pluginPath;
    QString pluginSpec;
    bool calibrate = false;
    QSize screenSize; // empty: the platform's primary screen
    // The calibration the plugin applies already, from --plugin-spec.
    QTransform calibrationInPlace;
};

// main calls this for the parser of the --help path and for that of a normal run, so both know the
// same options.
void setUpParser(QCommandLineParser *parser)
{
    parser->setApplicationDescription(
        QStringLiteral("Shows every touch point the evdevtouch plugin delivers: a disc per "
                       "point (colour and label: id, size: pressure), the trail of each "
                       "finger, released points fading.\n\n"
                       "On a board:  touchviewer -platform eglfs -plugin "
                       "evdevtouch:/dev/input/event0:rotate=90\n"
                       "Our module by path:  touchviewer --plugin-path build/plugins/generic "
                       "--plugin-spec /dev/input/event7:rotate=90\n\n")
        + TouchLog::formatDescription());
    parser->addHelpOption();
    parser->addOption({ QStringLiteral("calibrate"),
        QStringLiteral("Calibrate the panel: tap the five targets shown one after another; "
                       "prints the residual of each target in pixels and the "
                       "\"calibration=\" entry for the plugin, then quits. A "
                       "calibration= entry in --plugin-spec is taken as the one in place.") });
    parser->addOption({ QStringLiteral("snapshot"),
        QStringLiteral("Save the picture as PNG <file> when the input ends (after "
                       "--quit-after-idle, or when the touch device is "
                       "unregistered), then quit."),
        QStringLiteral("file") });
    parser->addOption({ QStringLiteral("quit-after-idle"),
        QStringLiteral("The input has ended after <ms> milliseconds without a touch "
                       "event (counted from start-up too); quit then."),
        QStringLiteral("ms") });
    parser->addOption({ QStringLiteral("plugin-path"),
        QStringLiteral("Load the plugin file %1 from <dir> and create its "
                       "\"EvdevTouch\" manager, instead of relying on -plugin.")
            .arg(QLatin1String(pluginFileName)),
        QStringLiteral("dir") });
    parser->addOption({ QStringLiteral("screen-size"),
        QStringLiteral("Show the window on a screen of <size> pixels (WIDTHxHEIGHT) of its "
                       "own, made the primary one, so touches and the snapshot take that "
                       "size: for the offscreen platform, whose screen is 800x600."),
        QStringLiteral("size") });
    parser->addOption({ QStringLiteral("plugin-spec"),
        QStringLiteral("Specification for --plugin-path: device nodes and options "
                       "separated by ':' (e.g. /dev/input/event7:rotate=90)."),
        QStringLiteral("spec") });
}

// Reads the node's touchCalibration from the output configuration file the way the plugin
// does: when several outputs name the node, the last one wins.
bool outputCalibration(const QString &node, QTransform *result)
{
    // Without a readable file the function returns false and leaves the result as it was.
    const QString path = QString::fromLocal8Bit(qgetenv("QT_QPA_EGLFS_KMS_CONFIG"));
    QFile file(path);
    if (path.isEmpty() || !QFileInfo(path).isFile() || !file.open(QIODevice::ReadOnly))
        return false;
    // The read is capped at 1 MiB. Text that does not parse as JSON, for instance because the cap
    // cut it short, gives an empty array, and the loop below has nothing to do.
    const QJsonArray outputs = QJsonDocument::fromJson(file.read(1024 * 1024))
                                   .object()
                                   .value(QLatin1String("outputs"))
                                   .toArray();
    bool found = false;
    for (const QJsonValue &value : outputs) {
        const QJsonObject output = value.toObject();
        if (output.value(QLatin1String("touchDevice")).toString() != node
            || !output.contains(QLatin1String("name")))
            continue;
        QStringList numbers;
        // A value that is no number becomes an empty string instead of being dropped. It keeps its
        // place among the six, and fromEntry then refuses the whole list. 17 significant digits
        // carry a double through text unchanged.
        for (const QJsonValue &number : output.value(QLatin1String("touchCalibration")).toArray())
            numbers << (number.isDouble() ? QString::number(number.toDouble(), 'g', 17)
                                          : QString());
        // Assigned and not or-ed, so the last matching output decides even when it has no usable
        // calibration. If the first output for a node holds six good numbers and the second holds
        // none, the result goes back to the identity and the function returns false.
        found = CalibrationFit::fromEntry(
            QLatin1String("calibration=") + numbers.join(QLatin1Char(',')), result);
        if (!found)
            *result = QTransform();
    }
    return found;
}

// Fills the options from the parsed command line. On false, error holds the message, which main
// prints before it quits with status 2.
bool readOptions(const QCommandLineParser &parser, Options *options, QString *error)
{
    options->snapshot = parser.value(QStringLiteral("snapshot"));
    options->pluginPath = parser.value(QStringLiteral("plugin-path"));
    options->pluginSpec = parser.value(QStringLiteral("plugin-spec"));
    options->calibrate = parser.isSet(QStringLiteral("calibrate"));
    // Pick the calibration in place as the plugin does: the last calibration= entry it
    // accepts, else the output file's.
    bool inSpec = false;
    QString node;
    for (const QString &entry : options->pluginSpec.split(QLatin1Char(':'))) {
        // A refused entry leaves the transform alone and inSpec as it was, so a good entry
        // followed by a broken one keeps the good one in place.
        if (entry.startsWith(QLatin1String("calibration=")))
            inSpec |= CalibrationFit::fromEntry(entry, &options->calibrationInPlace);
        else if (node.isEmpty() && entry.startsWith(QLatin1String("/dev/")))
            node = entry;
    }
    // The output file counts only for a calibration run whose specification names a node and holds
    // no accepted calibration= entry. Other runs never read it.
    if (options->calibrate && !inSpec && !node.isEmpty()
        && outputCalibration(node, &options->calibrationInPlace))
        std::fprintf(stderr,
            "touchviewer: %s has a touchCalibration in the output configuration; the printed "
            "entry replaces it\n",
            qPrintable(node));
    if (parser.isSet(QStringLiteral("quit-after-idle"))) {
        bool ok = false;
        // toInt returns 0 for text such as "abc", which would pass as a valid wait; ok tells the
        // two apart.
        options->quitAfterIdle = parser.value(QStringLiteral("quit-after-idle")).toInt(&ok);
        if (!ok || options->quitAfterIdle < 0) {
            *error = QStringLiteral(
                "--quit-after-idle needs a number of milliseconds >= 0, not \"%1\"")
                         .arg(parser.value(QStringLiteral("quit-after-idle")));
            return false;
        }
    }
    if (parser.isSet(QStringLiteral("screen-size"))
        && !ViewerScreen::parseSize(
            parser.value(QStringLiteral("screen-size")), &options->screenSize, error))
        return false;
    // isSet also catches a specification that was given but is empty, which a test of the string
    // would miss.
    if (parser.isSet(QStringLiteral("plugin-spec")) && options->pluginPath.isEmpty()) {
        *error = QStringLiteral("--plugin-spec needs --plugin-path; without it pass the "
                                "specification with -plugin evdevtouch:SPEC");
        return false;
    }
    if (!parser.positionalArguments().isEmpty()) {
        *error = QStringLiteral("unexpected argument \"%1\"")
                     .arg(parser.positionalArguments().first());
        return false;
    }
    return true;
}

// Loads our module from its file, so that no other plugin registered under the same key can
// answer in its place, and creates the manager that starts the device threads.
QObject *createTouchManager(QPluginLoader *loader, const Options &options, QString *error)
{
    // An absolute path makes the loader open this very file and not search the library paths for
    // its name.
    const QString file = QDir(options.pluginPath).absoluteFilePath(QLatin1String(pluginFileName));
    loader->setFileName(file);
    if (!loader->load()) {
        *error = QStringLiteral("cannot load %1: %2").arg(file, loader->errorString());
        return nullptr;
    }
    // The cast gives null both when the loader has no instance and when the instance is of another
    // type, so one check covers both.
    auto *plugin = qobject_cast<QGenericPlugin *>(loader->instance());
    if (!plugin) {
        *error = QStringLiteral("%1 is no generic input plugin").arg(file);
        return nullptr;
    }
    // The caller owns the returned manager; main keeps it in a unique_ptr and destroys it once the
    // event loop has ended.
    QObject *manager = plugin->create(QStringLiteral("EvdevTouch"), options.pluginSpec);
    if (!manager)
        *error = QStringLiteral("%1 does not create \"EvdevTouch\"").arg(file);
    return manager;
}

// Like QCommandLineParser::process, but a bad argument is a usage error: status 2.
bool parseArguments(QCommandLineParser *parser)
{
    if (parser->parse(QCoreApplication::arguments()))
        return true;
    std::fprintf(
        stderr, "touchviewer: %s\n(see touchviewer --help)\n", qPrintable(parser->errorText()));
    return false;
}

// Reads the raw arguments, because this runs before there is an application object to supply them.
// Index 0 is the program's name and is skipped.
bool wantsHelp(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        const QByteArray argument(argv[i]);
        if (argument == "-h" || argument == "--help" || argument == "-help" || argument == "-?")
            return true;
    }
    return false;
}

// The calibration's result on standard output, its complaints on standard error; the exit
// status: 0 with an entry printed, 1 without.
int printCalibration(const TouchCalibration &calibration, const QSizeF &size, QTextStream *out)
{
    // Reached when the input ends early, for instance by --quit-after-idle after three taps: it
    // reports 3 of 5 targets and prints no entry.
    if (!calibration.isComplete()) {
        std::fprintf(stderr, "touchviewer: calibration incomplete: %d of %d targets tapped\n",
            calibration.tapCount(), int(TouchCalibration::targets().size()));
        return 1;
    }
    QStringList lines, warnings;
    // The lines have two uses: the report when the fit succeeds, and the reason for the failure
    // when it does not. That is why they go to standard error in the second case.
    const bool fitted = calibration.report(size, &lines, &warnings);
    if (!fitted) {
        std::fprintf(stderr, "touchviewer: no calibration: %s\n", qPrintable(lines.join(' ')));
        return 1;
    }
    for (const QString &line : qAsConst(lines))
        *out << line << '\n';
    // Flushed before the warnings, so that on a terminal the result appears ahead of them and not
    // when the stream's buffer happens to empty.
    out->flush();
    for (const QString &warning : qAsConst(warnings))
        std::fprintf(stderr, "touchviewer: %s\n", qPrintable(warning));
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    // Answer --help before any GUI exists, so that it works where no display can be opened.
    if (wantsHelp(argc, argv)) {
        QCoreApplication app(argc, argv);
        QCommandLineParser parser;
        setUpParser(&parser);
        if (!parseArguments(&parser))
            return 2;
        // showHelp ends the process, so control never goes on to the second application object
        // below.
        parser.showHelp(0);
    }

    // Takes Qt's own options, such as -platform and -plugin, out of the arguments. It has to exist
    // before the parser runs, which would otherwise reject them as unknown.
    QGuiApplication app(argc, argv);
    QCommandLineParser parser;
    setUpParser(&parser);
    if (!parseArguments(&parser))
        return 2;
    Options options;
    QString error;
    if (!readOptions(parser, &options, &error)) {
        std::fprintf(stderr, "touchviewer: %s\n", qPrintable(error));
        return 2;
    }

    // The touch log, the calibration report and the snapshot line share this one stream, so they
    // come out in the order they were written.
    QTextStream out(stdout);
    ViewerTouch::writeUtf8(&out);

    // Add the screen before the window and the plugin: both take the primary screen when
    // they start.
    std::unique_ptr<ViewerScreen, void (*)(ViewerScreen *)> screen(
        options.screenSize.isEmpty() ? nullptr : ViewerScreen::add(options.screenSize),
        &ViewerScreen::remove);

    // Declared before the window, which gets a pointer to it, so it is destroyed after the window.
    // In a calibration run the window gets no log stream, which leaves standard output to the
    // report.
    TouchCalibration calibration(options.calibrationInPlace);
    TouchViewerWindow window(
        options.calibrate ? nullptr : &out, options.calibrate ? &calibration : nullptr);
    window.setTitle(QStringLiteral("touchviewer"));
    // With --screen-size this is the screen added above. The geometry is set before the window is
    // shown, so it starts at that screen's size.
    if (QScreen *screen = QGuiApplication::primaryScreen()) {
        window.setScreen(screen);
        window.setGeometry(screen->geometry());
    }
    window.showFullScreen();

    QPluginLoader loader;
    std::unique_ptr<QObject> manager;
    // Without --plugin-path the manager stays empty, and touches come from a plugin that
    // QGuiApplication loaded for -plugin.
    if (!options.pluginPath.isEmpty()) {
        manager.reset(createTouchManager(&loader, options, &error));
        if (!manager) {
            std::fprintf(stderr, "touchviewer: %s\n", qPrintable(error));
            return 2;
        }
    }

    int exitCode = 0;
    bool ended = false;
    // Ends the run once, whichever comes first: a finished calibration, the idle time or a
    // vanished device. It captures main's locals by reference, which works because they outlive
    // the event loop.
    auto endInput = [&](const char *why) {
        if (ended)
            return;
        // Set before processEvents, which can call back into this function. If the last queued tap
        // completes the calibration there, the nested call returns at once and the outer one goes
        // on to print the finished result.
        ended = true;
        // Deliver the touch events the device threads still have queued: they belong in the
        // picture and the count.
        QCoreApplication::processEvents();
        std::fprintf(stderr, "touchviewer: input ended (%s) after %d touch events\n", why,
            window.touchEventCount());
        if (options.calibrate)
            exitCode = printCalibration(calibration, window.size(), &out);
        // Taken after the queued events were delivered, so the picture includes them. A failed
        // save makes the exit status 1 even when the calibration succeeded.
        if (!options.snapshot.isEmpty()) {
            if (window.snapshot().save(options.snapshot, "PNG")) {
                out << "snapshot: " << QDir(options.snapshot).absolutePath() << '\n';
                out.flush();
            } else {
                std::fprintf(stderr, "touchviewer: cannot write snapshot %s\n",
                    qPrintable(options.snapshot));
                exitCode = 1;
            }
        }
        // With none of these options the viewer stays open after the input has ended, and later
        // ends are ignored because ended remains true.
        if (options.quitAfterIdle >= 0 || !options.snapshot.isEmpty() || options.calibrate)
            QCoreApplication::exit(exitCode);
    };
    QObject::connect(&calibration, &TouchCalibration::completed, [&] { endInput("calibrated"); });
    QObject::connect(&calibration, &TouchCalibration::tapRejected,
        [](const QString &why) { std::fprintf(stderr, "touchviewer: %s\n", qPrintable(why)); });

    QTimer idle;
    idle.setSingleShot(true);
    if (options.quitAfterIdle >= 0) {
        idle.setInterval(options.quitAfterIdle);
        QObject::connect(&idle, &QTimer::timeout, [&] { endInput("idle"); });
        // Starting a running timer restarts it, so each touch event begins the wait anew: with
        // 2000 ms and a last event 3.5 s after the start, the input ends at 5.5 s. QOverload picks
        // the start() without an argument.
        QObject::connect(&window, &TouchViewerWindow::touchEventReceived, &idle,
            QOverload<>::of(&QTimer::start));
        // Started here as well, so a run that never gets a touch also ends.
        idle.start();
    }

    // The framework has no signal for a touch device going away (an unplugged node, the end of
    // a replay), so poll the list: the input has ended when a device that sent touches is gone,
    // or when there are fewer devices than seen before.
    QTimer deviceWatch;
    // The highest number of devices seen so far. It starts at 0, so waiting for the first device
    // does not look like a loss.
    int devicesSeen = 0;
    deviceWatch.setInterval(20);
    QObject::connect(&deviceWatch, &QTimer::timeout, [&] {
        const QList<const ViewerTouchDevice *> devices = ViewerTouch::touchDevices();
        bool gone = devices.size() < devicesSeen;
        // The count alone misses a device that is replaced between two polls: one gone and one new
        // leaves it unchanged. Looking for each touched device in the list catches that case.
        for (const ViewerTouchDevice *device : window.touchedDevices())
            gone |= !devices.contains(device);
        if (gone)
            endInput("touch device unregistered");
        devicesSeen = qMax(devicesSeen, devices.size());
    });
    deviceWatch.start();

    const int result = app.exec();
    // Destroys the manager while the window and the application still exist, instead of leaving it
    // to the order in which main's locals are destroyed.
    manager.reset();
    return result != 0 ? result : exitCode;
}
