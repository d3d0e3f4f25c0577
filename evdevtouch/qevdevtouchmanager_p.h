#ifndef QEVDEVTOUCHMANAGER_P_H
#define QEVDEVTOUCHMANAGER_P_H

#include <QtCore/QHash>
#include <QtCore/QMap>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QStringList>

class QDeviceDiscovery;
class QDeviceNodeWatcher;
class QEvdevTouchScreenHandlerThread;

// Turns the plugin specification into one handler thread per device node and keeps the
// framework's touch device count current as the threads report in.
//
// Unless the option "nohotplug" is given it follows the nodes as they come and go: a named node
// that is missing at start-up is waited for, one that vanishes is reopened when it returns (a
// fresh thread and touch device, the same options and screen mapping), and without named nodes
// every touch screen or touch pad that appears later is used, every one that vanishes dropped.
class QEvdevTouchManager : public QObject
{
public:
    QEvdevTouchManager(const QString &key, const QString &specification, QObject *parent = nullptr);
    ~QEvdevTouchManager() override;

    // Splits a specification at ':' into the entries that begin with "/dev/" (appended to
    // deviceNodes, repeats kept) and the option string that remains, empty parts included.
    static QString splitSpecification(const QString &specification, QStringList *deviceNodes);

    void addDevice(const QString &deviceNode);
    void removeDevice(const QString &deviceNode);
    void updateInputDeviceCount();

    QString optionString() const { return spec; }
    // What each handler thread is given: the options that took effect, without what was
    // ignored.
    QString handlerOptionString() const { return handlerSpec; }
    QStringList deviceNodes() const { return handlerThreads.keys(); }
    QEvdevTouchScreenHandlerThread *handlerThread(const QString &deviceNode) const
    {
        return handlerThreads.value(deviceNode);
    }
    // Whether nodes are followed as they come and go.
    bool followsHotplug() const { return watcher != nullptr; }

    // How often, and how long after the first look, a new node that cannot be opened yet (udev
    // may still be setting its permissions) is tried again.
    static constexpr int probeRetryDelaysMs[] = { 50, 100, 200, 300, 400 };
    // What a device holds open: its node, its wake-up eventfd and its thread's event
    // dispatcher, and one to spare (a test kernel uses two descriptors for a node).
    static constexpr int descriptorsPerDevice = 4;

private:
    // A node followed through hot-plugging: a named one (by its name as given), or in discovery
    // mode one of the entries of /dev/input.
    struct TrackedNode
    {
        // Stale: its device was lost while the node's file stays.
        enum State { Absent, Probing, Running, GivenUp, Stale };
        State state = Absent;
        QString path; // the resolved node served, being probed or given up on
        quint64 file = 0; // which file `path` was when its thread started
        int attempts = 0;
        int generation = 0; // tells a stale retry from the current one
        bool refused = false; // given up because the node would not open
        bool lost = false; // a device was lost here: the next one is "back"
        bool announce = false; // log the device once its thread reports in
    };

    void rescan();
    void check(const QString &name, const QString &current);
    void probe(const QString &name, int generation);
    void start(const QString &name, const QString &path, bool announce);
    void lose(const QString &name);
    void threadLost(QEvdevTouchScreenHandlerThread *thread);
    void threadReportedIn(QEvdevTouchScreenHandlerThread *thread);

    QString spec;
    QString handlerSpec;
    QDeviceDiscovery *deviceDiscovery = nullptr;
    QHash<QString, QEvdevTouchScreenHandlerThread *> handlerThreads;
    QDeviceNodeWatcher *watcher = nullptr;
    bool discoveryMode = false;
    // Ordered by name, so that what happens on a change never depends on hashing.
    QMap<QString, TrackedNode> tracked;
    QStringList namedNodes;
};

#endif
