// The manager with no device node named: it scans /dev/input for touch pads and touch screens,
// starts one handler thread per node found, in scan order, and the touch device count follows as
// they report in. QT_QPA_EVDEV_DEBUG is set for this whole process: it turns on the manager's
// lines but must not reach discovery's own category of the same name.

#include "../plugin/messagecapture.h"
#include "fakedescription.h"
#include "qevdevtouchhandlerthread_p.h"
#include "qevdevtouchmanager_p.h"
#include "testmain.h"

#include <QtGui/private/qguiapplication_p.h>
#include <QtGui/private/qinputdevicemanager_p_p.h>

#include <memory>

namespace {

// A count that neither test can reach with its own devices, so reading it back means nobody has
// set the count since.
const int untouchedCount = 77;

QInputDeviceManagerPrivate *inputDeviceManager()
{
    return QInputDeviceManagerPrivate::get(QGuiApplicationPrivate::inputDeviceManager());
}

int touchDeviceCount()
{
    return inputDeviceManager()->deviceCount(QInputDeviceManager::DeviceTypeTouch);
}

// Each axis gets the range 0 to 4095. Empty key or axis lists are fine and leave that kind of
// event out, as for the keyboard, which has no axes.
FakeEvdevDescription device(
    const char *name, std::initializer_list<int> keys, std::initializer_list<int> axes)
{
    FakeEvdevDescription d;
    d.name = name;
    for (int key : keys)
        d.setEvent(EV_KEY, key);
    for (int axis : axes)
        d.setAbs(axis, 0, 4095);
    return d;
}

QStringList sorted(QStringList list)
{
    list.sort();
    return list;
}

} // namespace

class tst_DiscoveryManager : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup();
    void discoveredNodesGetThreads();
    void nothingFound();
};

void tst_DiscoveryManager::initTestCase()
{
    SKIP_UNLESS_PRIVATE_DEV_INPUT();
    // QDir::System lists device nodes too. A node already present could be discovered along with
    // the fake ones and upset the exact lists and counts below.
    QVERIFY(QDir(QStringLiteral("/dev/input")).entryList(QDir::System).isEmpty());
    // A value inherited from the environment could name a node, and then no discovery would take
    // place.
    qunsetenv("QT_QPA_EVDEV_TOUCHSCREEN_PARAMETERS");
    qputenv("QT_QPA_EVDEV_DEBUG", "1");
}

void tst_DiscoveryManager::cleanup()
{
    // Runs after a failed test as well, so one test's nodes cannot turn up in the next one's scan.
    FakeEvdev::reset();
}

void tst_DiscoveryManager::discoveredNodesGetThreads()
{
    struct Node
    {
        const char *path;
        FakeEvdevDescription description;
    };
    // Added out of name order, so that the order checked below cannot come from the order of
    // creation. The keyboard and event1 must both be passed over.
    const Node nodes[] = {
        { "/dev/input/event2",
            device("Discovered MT", {}, { ABS_MT_POSITION_X, ABS_MT_POSITION_Y }) },
        { "/dev/input/event3", device("Keyboard", { KEY_Q }, {}) },
        { "/dev/input/event10", device("Discovered Pad", { BTN_TOOL_FINGER }, { ABS_X, ABS_Y }) },
        { "/dev/input/event1", FakeEvdevDescription() },
        { "/dev/input/event0", device("Discovered Screen", { BTN_TOUCH }, { ABS_X, ABS_Y }) },
    };
    for (const Node &n : nodes) {
        FakeEvdevDescription d = n.description;
        // The nameless entry, event1, becomes a node that is not an evdev device.
        d.notEvdev = d.name.empty();
        QCOMPARE(FakeEvdev::addDevice(n.path, d), 0);
    }
    // Ordered as text, not by number: event10 comes before event2 because '1' sorts before '2'.
    const QStringList expected = { QStringLiteral("/dev/input/event0"),
        QStringLiteral("/dev/input/event10"), QStringLiteral("/dev/input/event2") };
    inputDeviceManager()->setDeviceCount(QInputDeviceManager::DeviceTypeTouch, untouchedCount);

    // Must exist before the manager, whose constructor already prints the lines examined here.
    MessageCapture capture;
    auto manager = std::make_unique<QEvdevTouchManager>(QStringLiteral("EvdevTouch"), QString());

    // Compares the set of nodes only; the order is checked through the debug lines that follow.
    QCOMPARE(sorted(manager->deviceNodes()), sorted(expected));
    QStringList added;
    for (const QString &text : capture.texts(QtDebugMsg)) {
        // The prefix is 29 characters long, so mid(29) leaves just the path, still in the quotes
        // QDebug puts around a QString.
        if (text.startsWith(QLatin1String("evdevtouch: Adding device at ")))
            added.append(text.mid(29));
    }
    QCOMPARE(added,
        QStringList({ QStringLiteral("\"/dev/input/event0\""),
            QStringLiteral("\"/dev/input/event10\""), QStringLiteral("\"/dev/input/event2\"") }));
    // The handlers report from their own threads, so the count needs the event loop and some time
    // to go from 77 to 3.
    QTRY_COMPARE(touchDeviceCount(), 3);
    for (const QString &node : expected)
        QCOMPARE(FakeEvdev::waitForOpen(node.toStdString(), 5000), 0);

    // Read afresh once all three nodes are open, to include what was printed since the first look.
    const QStringList debug = capture.texts(QtDebugMsg);
    QVERIFY(debug.contains(QStringLiteral("evdevtouch: Using device discovery")));
    // QT_QPA_EVDEV_DEBUG reaches the touch category only: discovery stays silent.
    for (const QString &text : debug) {
        QVERIFY2(!text.contains(QLatin1String("static device discovery"))
                && !text.startsWith(QLatin1String("Found ")),
            qPrintable(text));
    }

    // The nodes are checked right afterwards without waiting, so the destructor has to have closed
    // them by the time it returns.
    manager.reset();
    for (const QString &node : expected) {
        FakeEvdevStats s;
        FakeEvdev::stats(node.toStdString(), &s);
        QCOMPARE(s.openNow, 0);
    }
}

void tst_DiscoveryManager::nothingFound()
{
    QCOMPARE(FakeEvdev::addDevice("/dev/input/event0", device("Keyboard", { KEY_Q }, {})), 0);
    inputDeviceManager()->setDeviceCount(QInputDeviceManager::DeviceTypeTouch, untouchedCount);

    MessageCapture capture;
    QEvdevTouchManager manager(QStringLiteral("EvdevTouch"), QString());

    QVERIFY(manager.deviceNodes().isEmpty());
    QVERIFY(
        capture.texts(QtDebugMsg).contains(QStringLiteral("evdevtouch: Using device discovery")));
    // Gives a count already queued for this thread the chance to arrive before the comparison.
    QCoreApplication::processEvents();
    // No thread ever reports in, so no count is passed at all.
    QCOMPARE(touchDeviceCount(), untouchedCount);
}

EVDEVTOUCH_TEST_MAIN(tst_DiscoveryManager)
#include "tst_discoverymanager.moc"
