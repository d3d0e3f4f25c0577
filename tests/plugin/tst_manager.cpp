// The manager: splitting the specification into device nodes and options, one handler thread
// per node, and the touch device count that follows the threads as they report in. Every node
// used here does not exist: by default the manager waits for it; with "nohotplug" each handler
// fails to open it, reports in all the same, and registers no touch device to be counted.
// Nodes that exist, come and go are tests/discovery/tst_hotplug's.

#include "messagecapture.h"
#include "qdevicediscovery_p.h"
#include "qevdevtouchhandlerthread_p.h"
#include "qevdevtouchmanager_p.h"
#include "testtouch.h"

#include <QtGui/QGuiApplication>
#include <QtGui/private/qguiapplication_p.h>
#include <QtGui/private/qinputdevicemanager_p_p.h>
#include <QtTest/QtTest>

namespace {

const char parametersVariable[] = "QT_QPA_EVDEV_TOUCHSCREEN_PARAMETERS";
// A value no manager sets by itself: it shows whether a count was passed at all.
const int untouchedCount = 77;

QInputDeviceManagerPrivate *inputDeviceManager()
{
    return QInputDeviceManagerPrivate::get(QGuiApplicationPrivate::inputDeviceManager());
}

int touchDeviceCount()
{
    return inputDeviceManager()->deviceCount(QInputDeviceManager::DeviceTypeTouch);
}

QString missingNode(int n)
{
    return QStringLiteral("/dev/input/event-nonexistent-%1").arg(n);
}

// Today's behaviour: every named node gets its thread at once, and nothing is followed.
QString scanOnce(const QString &specification)
{
    return specification + QStringLiteral(":nohotplug");
}

QString waitingFor(const QString &node)
{
    return QStringLiteral("evdevtouch: %1 does not exist yet, waiting for it").arg(node);
}

QStringList sorted(QStringList list)
{
    list.sort();
    return list;
}

bool discoveryFindsNothing()
{
    QScopedPointer<QDeviceDiscovery> discovery(QDeviceDiscovery::create(
        QDeviceDiscovery::Device_Touchpad | QDeviceDiscovery::Device_Touchscreen));
    return discovery->scanDevices().isEmpty();
}

// The number of slots in the process's descriptor table (FDSize in /proc/self/status), or -1.
int descriptorTableSize()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("FDSize:"))
            return line.mid(7).trimmed().toInt();
    }
    return -1;
}

// The descriptor the next open gets.
int lowestFreeDescriptor()
{
    QTemporaryFile probe;
    return probe.open() ? probe.handle() : -1;
}

bool allRegistered(const QEvdevTouchManager &manager)
{
    for (const QString &node : manager.deviceNodes()) {
        if (!manager.handlerThread(node)->isDeviceRegistered())
            return false;
    }
    return true;
}

// Sets or unsets an environment variable for one scope.
class EnvironmentOverride
{
public:
    EnvironmentOverride(const char *name, bool set, const QByteArray &value)
        : name(name)
        , wasSet(qEnvironmentVariableIsSet(name))
        , previous(qgetenv(name))
    {
        if (set)
            qputenv(name, value);
        else
            qunsetenv(name);
    }
    ~EnvironmentOverride()
    {
        if (wasSet)
            qputenv(name, previous);
        else
            qunsetenv(name);
    }

private:
    const char *name;
    bool wasSet;
    QByteArray previous;
};

} // namespace

class tst_Manager : public QObject
{
    Q_OBJECT
private slots:
    void init();

    void splitSpecification_data();
    void splitSpecification();

    void constructFromSpecification_data();
    void constructFromSpecification();
    void withoutHotplugEveryNodeGetsAThread();
    void sameNodeTwiceOpensOnce();
    void descriptorTableGrownBeforeThreadsStart();
    void nodeNameWithNulRefused();

    void inertHandlersAreNotCounted();
    void removeDeviceRecounts();
    void removeUnknownDeviceDoesNothing();
    void removeBeforeReportingIn();
    void discoveryWithoutDevicesSetsNoCount();

    void threadRegistersOnlyThroughTheEventQueue();
    void threadDeletedRightAfterConstruction();
};

void tst_Manager::init()
{
    qunsetenv(parametersVariable);
    inputDeviceManager()->setDeviceCount(QInputDeviceManager::DeviceTypeTouch, untouchedCount);
}

void tst_Manager::splitSpecification_data()
{
    QTest::addColumn<QString>("specification");
    QTest::addColumn<QString>("options");
    QTest::addColumn<QStringList>("nodes");

    QTest::newRow("node and option") << "/dev/input/event2:rotate=90"
                                     << "rotate=90" << QStringList { "/dev/input/event2" };
    QTest::newRow("empty part kept") << "rotate=90::invertx"
                                     << "rotate=90::invertx" << QStringList();
    QTest::newRow("prefix is case-sensitive") << "/DEV/input/event0"
                                              << "/DEV/input/event0" << QStringList();
    QTest::newRow("empty") << ""
                           << "" << QStringList();
    QTest::newRow("only nodes") << "/dev/input/event1:/dev/input/event2"
                                << "" << QStringList { "/dev/input/event1", "/dev/input/event2" };
    // Both copies leave the options at once, but the walk over the snapshot finds it twice.
    QTest::newRow("node twice") << "/dev/input/event3:invertx:/dev/input/event3:inverty"
                                << "invertx:inverty"
                                << QStringList { "/dev/input/event3", "/dev/input/event3" };
    QTest::newRow("empty parts around a node") << ":/dev/input/event4:"
                                               << ":" << QStringList { "/dev/input/event4" };
    QTest::newRow("options keep their order")
        << "filtered:/dev/input/event5:prediction=16:force_window"
        << "filtered:prediction=16:force_window" << QStringList { "/dev/input/event5" };
    QTest::newRow("/dev without slash is an option") << "/dev:invertx"
                                                     << "/dev:invertx" << QStringList();
    QTest::newRow("/dev/ alone is a node") << "/dev/:invertx"
                                           << "invertx" << QStringList { "/dev/" };
    QTest::newRow("relative path is an option") << "dev/input/event0"
                                                << "dev/input/event0" << QStringList();
    QTest::newRow("blank before the node is an option") << " /dev/input/event0"
                                                        << " /dev/input/event0" << QStringList();
}

void tst_Manager::splitSpecification()
{
    QFETCH(QString, specification);
    QFETCH(QString, options);
    QFETCH(QStringList, nodes);

    QStringList found;
    QCOMPARE(QEvdevTouchManager::splitSpecification(specification, &found), options);
    QCOMPARE(found, nodes);
}

void tst_Manager::constructFromSpecification_data()
{
    QTest::addColumn<bool>("variableSet");
    QTest::addColumn<QByteArray>("variable");
    QTest::addColumn<QString>("specification");
    QTest::addColumn<QString>("options");
    QTest::addColumn<QStringList>("nodes");
    QTest::addColumn<bool>("discovery");

    const QString node1 = missingNode(1);
    const QString node2 = missingNode(2);

    QTest::newRow("node and option") << false << QByteArray() << node2 + ":rotate=90"
                                     << "rotate=90" << QStringList { node2 } << false;
    QTest::newRow("empty part kept, discovery") << false << QByteArray() << "rotate=90::invertx"
                                                << "rotate=90::invertx" << QStringList() << true;
    QTest::newRow("upper-case /DEV is an option") << false << QByteArray() << "/DEV/input/event0"
                                                  << "/DEV/input/event0" << QStringList() << true;
    QTest::newRow("upper-case /DEV beside a node")
        << false << QByteArray() << "/DEV/input/event0:" + node1 << "/DEV/input/event0"
        << QStringList { node1 } << false;
    QTest::newRow("empty specification") << false << QByteArray() << ""
                                         << "" << QStringList() << true;
    QTest::newRow("only nodes") << false << QByteArray() << node1 + ":" + node2 << ""
                                << QStringList { node1, node2 } << false;
    QTest::newRow("variable replaces specification")
        << true << node1.toLocal8Bit() << node2 << "" << QStringList { node1 } << false;
    // Not merged: the options of the variable win, and its lack of nodes means discovery.
    QTest::newRow("variable with options only")
        << true << QByteArrayLiteral("rotate=180") << node2 + ":invertx"
        << "rotate=180" << QStringList() << true;
    QTest::newRow("empty variable uses specification")
        << true << QByteArray() << node2 + ":inverty"
        << "inverty" << QStringList { node2 } << false;
}

void tst_Manager::constructFromSpecification()
{
    QFETCH(bool, variableSet);
    QFETCH(QByteArray, variable);
    QFETCH(QString, specification);
    QFETCH(QString, options);
    QFETCH(QStringList, nodes);
    QFETCH(bool, discovery);

    if (discovery && !discoveryFindsNothing())
        QSKIP("This machine has touch devices; discovery would add them");

    MessageCapture capture;
    const EnvironmentOverride environment(parametersVariable, variableSet, variable);
    QEvdevTouchManager manager(QStringLiteral("EvdevTouch"), specification);

    QCOMPARE(manager.optionString(), options);
    QCOMPARE(manager.findChild<QDeviceDiscovery *>() != nullptr, discovery);
    QVERIFY(manager.followsHotplug());

    // Each missing node is waited for, with one warning, and gets no thread until it appears.
    QVERIFY(manager.deviceNodes().isEmpty());
    QStringList expected;
    for (const QString &node : qAsConst(nodes))
        expected << waitingFor(node);
    const auto waiting = [&capture] {
        return capture.texts(QtWarningMsg).filter(QStringLiteral("waiting for it"));
    };
    QCOMPARE(waiting(), expected);
    QTest::qWait(50);
    QCOMPARE(waiting(), expected);
    QCOMPARE(capture.texts(QtCriticalMsg), QStringList());
    QCOMPARE(touchDeviceCount(), untouchedCount);
}

void tst_Manager::withoutHotplugEveryNodeGetsAThread()
{
    MessageCapture capture;
    const QString node1 = missingNode(13);
    const QString node2 = missingNode(14);
    QEvdevTouchManager manager(
        QStringLiteral("EvdevTouch"), scanOnce(node1 + ":rotate=90:" + node2));

    QCOMPARE(manager.optionString(), QStringLiteral("rotate=90:nohotplug"));
    QVERIFY(!manager.followsHotplug());
    QCOMPARE(sorted(manager.deviceNodes()), sorted({ node1, node2 }));
    // Every node got a thread of its own, whose handler tried to open exactly that node.
    for (const QString &node : { node1, node2 }) {
        QVERIFY(manager.handlerThread(node));
        QTRY_COMPARE(capture.cannotOpenCount(node), 1);
    }
    QTRY_VERIFY(allRegistered(manager));
    QCOMPARE(touchDeviceCount(), 0);
    QCOMPARE(capture.texts(QtWarningMsg), QStringList());
}

// The kernel grows a descriptor table that threads share only after an RCU grace period, and
// every thread that opens a descriptor meanwhile waits: the manager makes room for what its
// devices will open before it starts their threads. Missing nodes open nothing on the threads,
// so the table stays below what the devices need unless the manager reserved it.
void tst_Manager::descriptorTableGrownBeforeThreadsStart()
{
    const int before = descriptorTableSize();
    const int lowest = lowestFreeDescriptor();
    QVERIFY(before > 0 && lowest >= 0);
    // The GUI thread's own two descriptors per device fit in the table; all four do not.
    const int devices = (before - lowest) / 2 - 2;
    if (devices < 4 || devices > 128)
        QSKIP("the descriptor table is already too large or too full for this check");
    QStringList nodes;
    for (int i = 0; i < devices; ++i)
        nodes << missingNode(100 + i);
    {
        MessageCapture capture;
        QEvdevTouchManager manager(QStringLiteral("EvdevTouch"), scanOnce(nodes.join(':')));
        const int after = descriptorTableSize();
        QVERIFY2(after >= lowest + QEvdevTouchManager::descriptorsPerDevice * devices,
            qPrintable(QStringLiteral("a table of %1 slots after the start of %2 devices from "
                                      "descriptor %3 (%4 before)")
                           .arg(after)
                           .arg(devices)
                           .arg(lowest)
                           .arg(before)));
        QTRY_VERIFY(allRegistered(manager));
    }
    // The reservation leaves nothing open behind.
    QCOMPARE(lowestFreeDescriptor(), lowest);
}

void tst_Manager::sameNodeTwiceOpensOnce()
{
    // Also the same node under two spellings: one thread, one open, in both modes.
    const QString node = missingNode(3);
    const QString otherSpelling = QStringLiteral("/dev/input/../input/event-nonexistent-3");
    for (const QString &second : { node, otherSpelling }) {
        for (const bool hotplug : { false, true }) {
            MessageCapture capture;
            const QString specification = node + ":" + second;
            QEvdevTouchManager manager(
                QStringLiteral("EvdevTouch"), hotplug ? specification : scanOnce(specification));
            if (hotplug) {
                QVERIFY(manager.deviceNodes().isEmpty());
                QCOMPARE(capture.texts(QtWarningMsg), QStringList { waitingFor(node) });
                continue;
            }
            QCOMPARE(manager.deviceNodes(), QStringList { node });
            QCOMPARE(manager.optionString(), QStringLiteral("nohotplug"));
            QTRY_VERIFY(manager.handlerThread(node)->isDeviceRegistered());
            QTest::qWait(50);
            QCOMPARE(capture.cannotOpenCount(node), 1);
            QCOMPARE(capture.cannotOpenCount(second), second == node ? 1 : 0);
        }
    }
}

// A name with a NUL character in it names the node before the NUL to open(2), but another one
// to the check for a node named twice: refused, with a warning that shows the NUL, in both
// modes. Before, the node got two threads and was opened twice; with hot-plugging, the name was
// waited for as a node that did not exist yet.
void tst_Manager::nodeNameWithNulRefused()
{
    const QString node = missingNode(4);
    const QString withNul = node + QChar(0) + QStringLiteral("x");
    const QString refused
        = QStringLiteral("evdevtouch: ignoring device node %1\\0x: its name has a "
                         "NUL character")
              .arg(node);
    for (const bool hotplug : { false, true }) {
        MessageCapture capture;
        const QString specification = node + ":" + withNul;
        QEvdevTouchManager manager(
            QStringLiteral("EvdevTouch"), hotplug ? specification : scanOnce(specification));
        if (hotplug) {
            QCOMPARE(capture.texts(QtWarningMsg), QStringList({ refused, waitingFor(node) }));
            continue;
        }
        QCOMPARE(manager.deviceNodes(), QStringList { node });
        QTRY_VERIFY(manager.handlerThread(node)->isDeviceRegistered());
        QTest::qWait(50);
        QCOMPARE(capture.cannotOpenCount(node), 1);
        QCOMPARE(capture.texts(QtWarningMsg), QStringList { refused });
    }
}

void tst_Manager::inertHandlersAreNotCounted()
{
    MessageCapture capture;
    const int touchDevicesBefore = TestTouch::touchDevices().size();
    QSignalSpy changes(
        QGuiApplicationPrivate::inputDeviceManager(), &QInputDeviceManager::deviceListChanged);
    QEvdevTouchManager manager(QStringLiteral("EvdevTouch"),
        scanOnce(missingNode(4) + ":" + missingNode(5) + ":" + missingNode(6)));

    // Every thread reports in and recounts, but none has a touch device: the count is 0.
    QTRY_VERIFY(allRegistered(manager));
    QCOMPARE(touchDeviceCount(), 0);
    QCOMPARE(changes.size(), 1);
    QCOMPARE(changes.first().at(0).value<QInputDeviceManager::DeviceType>(),
        QInputDeviceManager::DeviceTypeTouch);
    // A handler that could not open its node registers no touch device of its own.
    QCOMPARE(TestTouch::touchDevices().size(), touchDevicesBefore);
    QCOMPARE(capture.cannotOpenCount(missingNode(5)), 1);
}

void tst_Manager::removeDeviceRecounts()
{
    const QString first = missingNode(7);
    const QString second = missingNode(8);
    QEvdevTouchManager manager(QStringLiteral("EvdevTouch"), scanOnce(first + ":" + second));
    QTRY_VERIFY(allRegistered(manager));

    // A count of our own choosing before each removal shows the recount.
    inputDeviceManager()->setDeviceCount(QInputDeviceManager::DeviceTypeTouch, untouchedCount);
    manager.removeDevice(first);
    QCOMPARE(manager.deviceNodes(), QStringList { second });
    QVERIFY(!manager.handlerThread(first));
    QCOMPARE(touchDeviceCount(), 0);

    inputDeviceManager()->setDeviceCount(QInputDeviceManager::DeviceTypeTouch, untouchedCount);
    manager.removeDevice(second);
    QVERIFY(manager.deviceNodes().isEmpty());
    QCOMPARE(touchDeviceCount(), 0);

    // A removed node can come back.
    inputDeviceManager()->setDeviceCount(QInputDeviceManager::DeviceTypeTouch, untouchedCount);
    manager.addDevice(first);
    QTRY_COMPARE(touchDeviceCount(), 0);
    QVERIFY(manager.handlerThread(first)->isDeviceRegistered());
}

void tst_Manager::removeUnknownDeviceDoesNothing()
{
    const QString node = missingNode(9);
    QEvdevTouchManager manager(QStringLiteral("EvdevTouch"), scanOnce(node));
    QTRY_VERIFY(allRegistered(manager));

    // A count of our own choosing shows that no recount happened.
    inputDeviceManager()->setDeviceCount(QInputDeviceManager::DeviceTypeTouch, untouchedCount);
    manager.removeDevice(QStringLiteral("/dev/input/event-never-added"));
    manager.removeDevice(node.toUpper()); // keys compare case-sensitively
    manager.removeDevice(QString());
    QCOMPARE(touchDeviceCount(), untouchedCount);
    QCOMPARE(manager.deviceNodes(), QStringList { node });
    QVERIFY(manager.handlerThread(node)->isDeviceRegistered());
}

void tst_Manager::removeBeforeReportingIn()
{
    // Added and removed before the GUI thread ran the queued notification: the recount
    // passes 0, and the notification, gone with its thread, never raises it again.
    if (!discoveryFindsNothing())
        QSKIP("This machine has touch devices; discovery would add them");
    const QString node = missingNode(10);
    QEvdevTouchManager manager(QStringLiteral("EvdevTouch"), QStringLiteral("invertx"));
    manager.addDevice(node);
    QCOMPARE(manager.deviceNodes(), QStringList { node });
    QVERIFY(!manager.handlerThread(node)->isDeviceRegistered());
    manager.removeDevice(node);
    QCOMPARE(touchDeviceCount(), 0);
    QTest::qWait(50);
    QCOMPARE(touchDeviceCount(), 0);
    QVERIFY(manager.deviceNodes().isEmpty());
}

void tst_Manager::discoveryWithoutDevicesSetsNoCount()
{
    if (!discoveryFindsNothing())
        QSKIP("This machine has touch devices; discovery would add them");
    QSignalSpy changes(
        QGuiApplicationPrivate::inputDeviceManager(), &QInputDeviceManager::deviceListChanged);
    {
        QEvdevTouchManager manager(QStringLiteral("EvdevTouch"), QString());
        QVERIFY(manager.findChild<QDeviceDiscovery *>());
        QVERIFY(manager.deviceNodes().isEmpty());
        QTest::qWait(50);
    }
    QCOMPARE(touchDeviceCount(), untouchedCount);
    QCOMPARE(changes.size(), 0);
}

void tst_Manager::threadRegistersOnlyThroughTheEventQueue()
{
    MessageCapture capture;
    const QString node = missingNode(11);
    QEvdevTouchScreenHandlerThread thread(node, QStringLiteral("rotate=90"));
    QSignalSpy registered(&thread, &QEvdevTouchScreenHandlerThread::touchDeviceRegistered);

    // Wait for the handler's set-up on the device thread without running the GUI thread's
    // event loop: the notification is posted right after it but cannot be processed yet.
    QElapsedTimer timer;
    timer.start();
    while (capture.cannotOpenCount(node) == 0 && timer.elapsed() < 10000)
        QThread::msleep(5);
    QCOMPARE(capture.cannotOpenCount(node), 1);
    QThread::msleep(50);
    QVERIFY(!thread.isDeviceRegistered());
    QCOMPARE(registered.size(), 0);

    QTRY_VERIFY(thread.isDeviceRegistered());
    QCOMPARE(registered.size(), 1);
    QVERIFY(thread.isRunning());
}

void tst_Manager::threadDeletedRightAfterConstruction()
{
    MessageCapture capture;
    const QString node = missingNode(12);
    const int touchDevicesBefore = TestTouch::touchDevices().size();
    auto *thread = new QEvdevTouchScreenHandlerThread(node, QString());
    QPointer<QEvdevTouchScreenHandlerThread> guard(thread);
    delete thread;

    // The quit request may have come before the event loop started; the thread still ran
    // its handler's set-up and ended, and the posted notification died with the object.
    QVERIFY(guard.isNull());
    QCOMPARE(capture.cannotOpenCount(node), 1);
    QTest::qWait(50);
    QCOMPARE(touchDeviceCount(), untouchedCount);
    QCOMPARE(TestTouch::touchDevices().size(), touchDevicesBefore);
}

QTEST_MAIN(tst_Manager)
#include "tst_manager.moc"
