#include "qdevicediscovery_p.h"
#include "qdevicenodewatcher_p.h"
#include "qevdevdevicefile_p.h"
#include "qevdevtouchhandlerthread_p.h"
#include "qevdevtouchlogging_p.h"
#include "qevdevtouchmanager_p.h"
#include "qevdevtouchoptions_p.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QPointer>
#include <QtCore/QSet>
#include <QtCore/QTimer>
#include <QtGui/private/qguiapplication_p.h>
#include <QtGui/private/qinputdevicemanager_p_p.h>

#include <iterator>
#include <sys/stat.h>

constexpr int QEvdevTouchManager::probeRetryDelaysMs[];

namespace {

const QDeviceDiscovery::QDeviceTypes touchTypes
    = QDeviceDiscovery::Device_Touchpad | QDeviceDiscovery::Device_Touchscreen;

// The node a path names, symlinks followed; empty while it does not exist or dangles.
QString resolvedPath(const QString &path)
{
    return QFileInfo(path).canonicalFilePath();
}

// One spelling per node: the resolved path where it exists, the cleaned path otherwise.
QString nodeIdentity(const QString &path)
{
    const QString resolved = resolvedPath(path);
    return resolved.isEmpty() ? QDir::cleanPath(path) : resolved;
}

// Which file a node is: a node removed and made again (a replug) is another file under the same
// name. 0 when there is none.
quint64 fileIdentity(const QString &path)
{
    struct stat info;
    if (!QEvdevDeviceFile::statPath(QFile::encodeName(path), &info))
        return 0;
    return quint64(info.st_ino);
}

QStringList devInputEntries()
{
    QDir dir(QStringLiteral("/dev/input"));
    dir.setFilter(QDir::System);
    QStringList nodes;
    const QStringList entries = dir.entryList();
    for (const QString &entry : entries)
        nodes << dir.absolutePath() + QLatin1Char('/') + entry;
    return nodes;
}

} // namespace

QEvdevTouchManager::QEvdevTouchManager(
    const QString &key, const QString &specification, QObject *parent)
    : QObject(parent)
{
    Q_UNUSED(key);

    if (qEnvironmentVariableIsSet("QT_QPA_EVDEV_DEBUG"))
        const_cast<QLoggingCategory &>(qLcEvdevTouch()).setEnabled(QtDebugMsg, true);

    QString effective = QString::fromLocal8Bit(qgetenv("QT_QPA_EVDEV_TOUCHSCREEN_PARAMETERS"));
    if (effective.isEmpty())
        effective = specification;

    QStringList devices;
    spec = splitSpecification(effective, &devices);
    const QEvdevTouchOptions options(spec);
    options.warnAboutProblems();
    // The threads parse only what took effect: however long the string, its entries are
    // worked through once, here.
    handlerSpec = options.effectiveOptions();
    const bool hotplug = !options.noHotplug;

    // Two spellings of one node (event2 and a by-path link to it) would deliver every touch
    // twice: the first one is used.
    QSet<QString> identities;
    QStringList unique;
    for (const QString &device : qAsConst(devices)) {
        // The system calls would stop at the NUL, the check for a node named twice would not.
        if (device.contains(QChar(0))) {
            qWarning("evdevtouch: ignoring device node %s: its name has a NUL character",
                qPrintable(QString(device).replace(QChar(0), QLatin1String("\\0"))));
            continue;
        }
        const QString identity = nodeIdentity(device);
        if (identities.contains(identity)) {
            qCDebug(qLcEvdevTouch, "evdevtouch: %s names a device already used, skipping it",
                qPrintable(device));
            continue;
        }
        identities.insert(identity);
        unique << device;
    }

    // The watch comes first: what changes from here on is seen, and it is set up before any
    // handler thread runs.
    if (hotplug) {
        namedNodes = unique;
        watcher = new QDeviceNodeWatcher(namedNodes, this);
        connect(watcher, &QDeviceNodeWatcher::changed, this, &QEvdevTouchManager::rescan);
    }

    // Every device of a start opens its descriptors while the others' threads run.
    QEvdevDeviceFile::reserveDescriptors(descriptorsPerDevice * int(unique.size()));
    for (const QString &device : qAsConst(unique)) {
        if (!hotplug) {
            addDevice(device);
            continue;
        }
        const QString current = resolvedPath(device);
        if (current.isEmpty()) {
            qWarning("evdevtouch: %s does not exist yet, waiting for it", qPrintable(device));
            continue;
        }
        start(device, current, false);
    }

    if (devices.isEmpty()) {
        qCDebug(qLcEvdevTouch, "evdevtouch: Using device discovery");
        // The scan is static: what comes and goes later, the node watcher reports.
        deviceDiscovery = QDeviceDiscovery::create(touchTypes, this);
        const QStringList scanned = deviceDiscovery->scanDevices();
        QEvdevDeviceFile::reserveDescriptors(descriptorsPerDevice * int(scanned.size()));
        for (const QString &device : scanned) {
            if (hotplug)
                start(device, device, false);
            else
                addDevice(device);
        }
        if (hotplug) {
            discoveryMode = true;
            // What the scan passed over stays passed over until its node goes away.
            const QStringList present = devInputEntries();
            for (const QString &node : present) {
                TrackedNode &t = tracked[node];
                if (t.state == TrackedNode::Absent) {
                    t.state = TrackedNode::GivenUp;
                    t.path = node;
                }
            }
        }
    }

    if (hotplug)
        rescan(); // whatever changed between the watch and the first look
}

QEvdevTouchManager::~QEvdevTouchManager()
{
    for (QEvdevTouchScreenHandlerThread *thread : qAsConst(handlerThreads))
        delete thread;
}

QString QEvdevTouchManager::splitSpecification(
    const QString &specification, QStringList *deviceNodes)
{
    QStringList options;
    const QStringList entries
        = specification.split(QLatin1Char(':'), Qt::KeepEmptyParts, Qt::CaseSensitive);
    for (const QString &entry : entries) {
        if (entry.startsWith(QLatin1String("/dev/")))
            deviceNodes->append(entry);
        else
            options << entry;
    }
    return options.join(QLatin1Char(':'));
}

void QEvdevTouchManager::addDevice(const QString &deviceNode)
{
    qCDebug(qLcEvdevTouch) << "evdevtouch: Adding device at" << deviceNode;
    auto *thread = new QEvdevTouchScreenHandlerThread(deviceNode, handlerSpec);
    QEvdevTouchScreenHandlerThread *displaced = handlerThreads.value(deviceNode);
    handlerThreads.insert(deviceNode, thread);
    delete displaced;
    connect(thread, &QEvdevTouchScreenHandlerThread::touchDeviceRegistered, this,
        [this, thread] { threadReportedIn(thread); });
    connect(thread, &QEvdevTouchScreenHandlerThread::touchDeviceRegistered, this,
        &QEvdevTouchManager::updateInputDeviceCount);
    // Handled from the event loop: the thread is deleted on the way, which its own signal
    // emission must not see. A thread deleted before that is gone from the guard too.
    const QPointer<QEvdevTouchScreenHandlerThread> guard(thread);
    connect(
        thread, &QEvdevTouchScreenHandlerThread::touchDeviceLost, this,
        [this, guard] { threadLost(guard.data()); }, Qt::QueuedConnection);
}

void QEvdevTouchManager::removeDevice(const QString &deviceNode)
{
    const auto it = handlerThreads.find(deviceNode);
    if (it == handlerThreads.end())
        return;
    qCDebug(qLcEvdevTouch) << "evdevtouch: Removing device at" << deviceNode;
    QEvdevTouchScreenHandlerThread *thread = it.value();
    handlerThreads.erase(it);
    delete thread;
    updateInputDeviceCount();
}

void QEvdevTouchManager::updateInputDeviceCount()
{
    int withTouchDevice = 0;
    int reportedIn = 0;
    for (const QEvdevTouchScreenHandlerThread *thread : qAsConst(handlerThreads)) {
        if (thread->isDeviceRegistered())
            ++reportedIn;
        if (thread->hasTouchDevice())
            ++withTouchDevice;
    }

    qCDebug(qLcEvdevTouch) << "evdevtouch: Updating QInputDeviceManager device count:"
                           << withTouchDevice << " touch devices,"
                           << handlerThreads.count() - reportedIn << "pending handler(s)";

    QInputDeviceManagerPrivate::get(QGuiApplicationPrivate::inputDeviceManager())
        ->setDeviceCount(QInputDeviceManager::DeviceTypeTouch, withTouchDevice);
}

void QEvdevTouchManager::rescan()
{
    if (!discoveryMode) {
        for (const QString &name : qAsConst(namedNodes))
            check(name, resolvedPath(name));
        return;
    }
    const QStringList present = devInputEntries();
    for (auto it = tracked.begin(); it != tracked.end();) {
        if (present.contains(it.key())) {
            ++it;
            continue;
        }
        const QString name = it.key();
        if (it->state == TrackedNode::Running)
            lose(name);
        it = tracked.erase(tracked.find(name));
    }
    for (const QString &node : present) {
        if (!tracked.contains(node))
            check(node, node);
    }
}

// Brings one followed node in line with what is there now: `current` is the node it resolves
// to, empty when there is none.
void QEvdevTouchManager::check(const QString &name, const QString &current)
{
    TrackedNode &t = tracked[name];
    const quint64 file = current.isEmpty() ? 0 : fileIdentity(current);
    if (t.state == TrackedNode::Stale) {
        // The device behind this file is gone: only a new file is worth a look.
        if (current == t.path && file == t.file)
            return;
        t.state = TrackedNode::Absent;
    }
    if (t.state == TrackedNode::Running) {
        const QEvdevTouchScreenHandlerThread *thread = handlerThreads.value(name);
        if (current == t.path && thread && file != t.file) {
            // Made again under the same name before the loss was reported.
            lose(name);
        } else if (current == t.path && thread) {
            // A handler that could not open its node (udev had yet to grant access) tries
            // again when something changes there.
            if (!thread->isDeviceRegistered() || thread->hadTouchDevice())
                return;
            removeDevice(name);
            t.state = TrackedNode::Absent;
        } else {
            // Gone, or the link now points at another node.
            lose(name);
        }
    }
    if (current.isEmpty()) {
        t.state = TrackedNode::Absent;
        t.path.clear();
        return;
    }
    if (t.path == current
        && (t.state == TrackedNode::Probing || (t.state == TrackedNode::GivenUp && !t.refused)))
        return;
    // A node that would not open, after its retries, gets one more look at each change there
    // (its permissions may be what changed), silently.
    const bool again = t.state == TrackedNode::GivenUp && t.path == current;
    t.state = TrackedNode::Probing;
    t.path = current;
    t.attempts = again ? int(std::size(probeRetryDelaysMs)) : 0;
    if (!again)
        t.refused = false;
    probe(name, ++t.generation);
}

// One look at a new node; tried again a few times over about a second while it cannot be
// opened, from the event loop, so that no thread waits for it.
void QEvdevTouchManager::probe(const QString &name, int generation)
{
    const auto it = tracked.find(name);
    if (it == tracked.end() || it->state != TrackedNode::Probing || it->generation != generation)
        return;
    const QString path = it->path;
    for (auto other = tracked.cbegin(); other != tracked.cend(); ++other) {
        if (other.key() != name && other->state == TrackedNode::Running && other->path == path) {
            qCDebug(qLcEvdevTouch, "evdevtouch: %s names a device already used, skipping it",
                qPrintable(name));
            it->state = TrackedNode::GivenUp;
            return;
        }
    }

    int openError = 0;
    // A named node serves whatever evdev device it is: only a discovered one must be touch.
    const QDeviceDiscovery::ProbeResult result
        = QDeviceDiscovery::probeDevice(path, touchTypes, nullptr, &openError);
    const bool usable = result == QDeviceDiscovery::ProbeResult::Wanted
        || (!discoveryMode && result == QDeviceDiscovery::ProbeResult::Unwanted);
    if (usable) {
        start(name, path, true);
        return;
    }
    if (result == QDeviceDiscovery::ProbeResult::CannotOpen
        && it->attempts < int(std::size(probeRetryDelaysMs))) {
        const int delay = probeRetryDelaysMs[it->attempts++];
        QTimer::singleShot(delay, this, [this, name, generation] { probe(name, generation); });
        return;
    }
    it->state = TrackedNode::GivenUp;
    if (result == QDeviceDiscovery::ProbeResult::CannotOpen) {
        if (!it->refused)
            qErrnoWarning(openError, "evdevtouch: Cannot open input device %s", qPrintable(path));
        it->refused = true;
    } else if (!discoveryMode)
        qWarning("evdevtouch: %s is no evdev input device", qPrintable(path));
}

void QEvdevTouchManager::start(const QString &name, const QString &path, bool announce)
{
    TrackedNode &t = tracked[name];
    t.state = TrackedNode::Running;
    t.path = path;
    t.file = fileIdentity(path);
    t.announce = announce;
    addDevice(name);
}

void QEvdevTouchManager::lose(const QString &name)
{
    TrackedNode &t = tracked[name];
    t.state = TrackedNode::Absent;
    t.path.clear();
    t.announce = false;
    if (QEvdevTouchScreenHandlerThread *thread = handlerThreads.value(name)) {
        if (thread->hadTouchDevice()) {
            t.lost = true;
            qCWarning(qLcEvdevTouch, "evdevtouch: Lost touch device %s (\"%s\")", qPrintable(name),
                qPrintable(thread->touchDeviceName()));
        }
    }
    removeDevice(name);
}

void QEvdevTouchManager::threadLost(QEvdevTouchScreenHandlerThread *thread)
{
    if (!thread)
        return;
    const QString name = handlerThreads.key(thread);
    if (name.isEmpty())
        return;
    if (!watcher) {
        // Lost for good: the thread stays, its touch device no longer counts.
        qCWarning(qLcEvdevTouch, "evdevtouch: Lost touch device %s (\"%s\")", qPrintable(name),
            qPrintable(thread->touchDeviceName()));
        updateInputDeviceCount();
        return;
    }
    const auto it = tracked.find(name);
    const QString path = it == tracked.end() ? QString() : it->path;
    const quint64 file = it == tracked.end() ? 0 : it->file;
    lose(name);
    if (it == tracked.end())
        return;
    const QString current
        = discoveryMode ? (QFileInfo::exists(name) ? name : QString()) : resolvedPath(name);
    // The file the lost device had is still there: the kernel has yet to remove it (or the
    // device keeps failing). Only its removal or a new file under the name is acted on, so a
    // device that fails at once is not reopened again and again.
    if (!current.isEmpty() && current == path && fileIdentity(current) == file) {
        it->state = TrackedNode::Stale;
        it->path = path;
        it->file = file;
        return;
    }
    // A quick replug may already be back.
    check(name, current);
}

void QEvdevTouchManager::threadReportedIn(QEvdevTouchScreenHandlerThread *thread)
{
    const QString name = handlerThreads.key(thread);
    const auto it = tracked.find(name);
    if (it == tracked.end() || !it->announce)
        return;
    it->announce = false;
    if (!thread->hasTouchDevice())
        return;
    if (it->lost) {
        it->lost = false;
        qCWarning(qLcEvdevTouch, "evdevtouch: Touch device %s is back (\"%s\", %s)",
            qPrintable(name), qPrintable(thread->touchDeviceName()),
            qPrintable(thread->touchProtocol()));
    } else {
        qCDebug(qLcEvdevTouch, "evdevtouch: Added touch device %s (\"%s\", %s)", qPrintable(name),
            qPrintable(thread->touchDeviceName()), qPrintable(thread->touchProtocol()));
    }
}
