// Devices that come and go while the plugin runs: a named node replugged mid-touch, a named node
// that appears late, discovery of touch screens plugged in later, a by-path link that is
// retargeted, two spellings of one node, quick replug cycles, and "nohotplug", which keeps the
// nodes of the start for good. On the fake in the private /dev/input (its tmpfs sees every node
// come and go); the cases labelled for the kernel also run on uinput in the VM
// (tests/vm/run-vm-tests), where devtmpfs removes and creates the nodes.
#include "devicefixture.h"

#include "qdevicenodewatcher_p.h"
#include "qevdevtouchhandlerthread_p.h"
#include "qevdevtouchmanager_p.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QPointer>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>

#include <cerrno>
#include <fcntl.h>
#include <iterator>
#include <linux/input.h>
#include <sys/ioctl.h>
#include <unistd.h>

using namespace DeviceTest;

namespace {

int entriesOf(const char *folder)
{
    return QDir(QLatin1String(folder))
        .entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)
        .size();
}

int openDescriptors()
{
    return entriesOf("/proc/self/fd");
}

int threadCount()
{
    return entriesOf("/proc/self/task");
}

QStringList evdevtouchLines(const MessageCapture &capture, QtMsgType type)
{
    return capture.texts(type).filter(QRegularExpression(QStringLiteral("^evdevtouch: ")));
}

QString lostLine(const QString &node, const QString &name)
{
    return QStringLiteral("evdevtouch: Lost touch device %1 (\"%2\")").arg(node, name);
}

QString backLine(const QString &node, const QString &name)
{
    return QStringLiteral("evdevtouch: Touch device %1 is back (\"%2\", multi-touch B)")
        .arg(node, name);
}

// Points a link at a target as udev does: a new link renamed over the old one.
bool pointLink(const QString &link, const QString &target)
{
    if (!QDir().mkpath(QFileInfo(link).absolutePath()))
        return false;
    const QByteArray temporary = (link + QStringLiteral(".new")).toLocal8Bit();
    ::unlink(temporary.constData());
    return ::symlink(target.toLocal8Bit().constData(), temporary.constData()) == 0
        && ::rename(temporary.constData(), link.toLocal8Bit().constData()) == 0;
}

// Descriptors of the device's node the plugin holds.
int openNow(TestDevice *device)
{
    return TestSetUp::isFakeBackend() ? statsOf(device->nodePath()).openNow
                                      : openDescriptorsOf(device->nodePath());
}

// Waits, with the event loop running, until the plugin has the device's node open: the
// manager acts on new nodes from this thread's event loop.
bool opened(TestDevice *device)
{
    return QTest::qWaitFor([&] { return openNow(device) > 0; }, 5000);
}

} // namespace

class tst_Hotplug : public QObject, protected Fixture
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void namedNodeReplugMidTouch();
    void lossWithTheNodeLeftInPlace();
    void namedNodeAppearsLate();
    void discoveryFollowsTouchDevices();
    void newNodeOpenedOnceItOpens();
    void refusedAtStartTriedAgainOnChange();
    void symlinkRetargeted();
    void twoSpellingsOpenOnce();
    void quickReplugCycles();
    void noHotplugKeepsTheStart();
    void watcherFollowsMissingFolders();

private:
    std::unique_ptr<TestDevice> create(const QString &node, const QString &name = QString());
    // A press and a release at (x, y) percent; returns the press as the window saw it.
    SeenPoint tap(TestDevice *device, double x, double y);
    void start(const QString &specification);

    QTemporaryDir configDir;
    int serial = 0;
};

void tst_Hotplug::initTestCase()
{
    if (TestSetUp::isFakeBackend())
        SKIP_UNLESS_PRIVATE_DEV_INPUT();
    qunsetenv("QT_QPA_EVDEV_TOUCHSCREEN_PARAMETERS");
    // The mapping is read once per process: it names the link of symlinkRetargeted, so that
    // the handler's debug line shows which name the mapping matched.
    QVERIFY(configDir.isValid());
    QFile config(configDir.filePath(QStringLiteral("outputs.json")));
    QVERIFY(config.open(QIODevice::WriteOnly));
    config.write(R"({ "outputs": [ { "name": "LINKED-1",
        "touchDevice": "/dev/input/by-path/platform-touch-event" } ] })");
    config.close();
    qputenv("QT_QPA_EGLFS_KMS_CONFIG", config.fileName().toLocal8Bit());
    qputenv("QT_QPA_EVDEV_DEBUG", "1");
}

void tst_Hotplug::init()
{
    Fixture::init();
}

void tst_Hotplug::cleanup()
{
    Fixture::cleanup();
    QDir(QStringLiteral("/dev/input/by-path")).removeRecursively();
    QDir(QStringLiteral("/dev/input/by-id")).removeRecursively();
}

std::unique_ptr<TestDevice> tst_Hotplug::create(const QString &node, const QString &name)
{
    TestDeviceDescription d;
    QString error;
    if (!TestDeviceDescription::loadFixture(QStringLiteral("protocol-b"), &d, &error)) {
        qWarning("%s", qPrintable(error));
        return nullptr;
    }
    d.name = name.isEmpty() ? QStringLiteral("Hotplug Touch %1").arg(++serial) : name;
    auto device = createTestDevice(d, node, &error);
    if (!device)
        qWarning("%s", qPrintable(error));
    return device;
}

SeenPoint tst_Hotplug::tap(TestDevice *device, double x, double y)
{
    const int before = window->events.size();
    if (!device->touchDown(0, x, y) || !device->frame() || !device->touchUp(0) || !device->frame())
        return SeenPoint();
    if (!QTest::qWaitFor([&] { return window->events.size() >= before + 2; }))
        return SeenPoint();
    const SeenEvent &press = window->events[before];
    if (press.type != QEvent::TouchBegin || press.points.size() != 1
        || window->events[before + 1].type != QEvent::TouchEnd)
        return SeenPoint();
    return press.points.first();
}

void tst_Hotplug::start(const QString &specification)
{
    manager = std::make_unique<QEvdevTouchManager>(QStringLiteral("EvdevTouch"), specification);
}

// The controller resets with a finger down: the finger is released where it was, the count
// drops, and once the node is back a fresh thread and touch device serve it with the options
// of the start (here a rotation: the same raw touch lands on the same pixel).
void tst_Hotplug::namedNodeReplugMidTouch()
{
    auto device = create(nextNode());
    QVERIFY(device);
    const QString node = device->nodePath();
    const QString name = device->description().name;
    start(node + QStringLiteral(":rotate=180"));
    QVERIFY(opened(device.get()));
    QTRY_COMPARE(touchDeviceCount(), 1);
    const SeenPoint first = tap(device.get(), 20, 30);
    QCOMPARE(first.state, Qt::TouchPointPressed);

    QVERIFY(device->touchDown(0, 40, 60));
    QVERIFY(device->frame());
    QTRY_COMPARE(window->events.size(), 3);
    const QPointF held = window->events.last().points.first().screenPos;
    const QPointer<QEvdevTouchScreenHandlerThread> oldThread(manager->handlerThread(node));
    QVERIFY(oldThread);

    QVERIFY(device->unplug());
    QTRY_COMPARE(window->events.size(), 4);
    QCOMPARE(window->events.last().type, QEvent::TouchEnd);
    QCOMPARE(window->events.last().points.first().screenPos, held);
    QTRY_COMPARE(touchDeviceCount(), 0);
    QTRY_VERIFY(oldThread.isNull());
    QVERIFY(!manager->handlerThread(node));
    QVERIFY(touchDevicesNamed(name).isEmpty());
    QCOMPARE(TestTouch::frameworkPressedPoints(), 0);
    QTRY_COMPARE(evdevtouchLines(*capture, QtWarningMsg), QStringList { lostLine(node, name) });

    device = create(node, name);
    QVERIFY(device);
    // The kernel gives the lowest free number, so the node comes back under its name.
    QCOMPARE(device->nodePath(), node);
    QVERIFY(opened(device.get()));
    QTRY_COMPARE(touchDeviceCount(), 1);
    QTRY_COMPARE(touchDevicesNamed(name).size(), 1);
    QTRY_COMPARE(evdevtouchLines(*capture, QtWarningMsg),
        QStringList({ lostLine(node, name), backLine(node, name) }));
    const SeenPoint again = tap(device.get(), 20, 30);
    QCOMPARE(again.state, Qt::TouchPointPressed);
    QCOMPARE(again.screenPos, first.screenPos);
    QCOMPARE(manager->deviceNodes(), QStringList { node });

    manager.reset();
    QVERIFY(device->waitForClosed());
}

// The device is gone (ENODEV) but its node's file is still there, as for the moment before the
// kernel removes it, or for a device that fails at once whenever it is opened: it is not opened
// again until a new file takes the name, however often its folder changes meanwhile.
void tst_Hotplug::lossWithTheNodeLeftInPlace()
{
    SKIP_UNLESS_FAKE_BACKEND("fails a read with ENODEV while the node stays");
    auto device = create(nextNode());
    QVERIFY(device);
    const QString node = device->nodePath();
    const QString name = device->description().name;
    start(node);
    QVERIFY(opened(device.get()));
    QTRY_COMPARE(touchDeviceCount(), 1);

    QCOMPARE(FakeEvdev::failRead(node.toStdString(), ENODEV), 0);
    QVERIFY(device->touchDown(0, 50, 50));
    QVERIFY(device->frame());
    QTRY_COMPARE(touchDeviceCount(), 0);
    QTRY_COMPARE(evdevtouchLines(*capture, QtWarningMsg), QStringList { lostLine(node, name) });
    QVERIFY(QFile::setPermissions(node, QFile::ReadOwner | QFile::ReadGroup));
    QTest::qWait(300);
    QCOMPARE(statsOf(node).opens, 1);
    QVERIFY(!manager->handlerThread(node));

    QVERIFY(device->unplug());
    device = create(node, name);
    QVERIFY(device);
    QVERIFY(opened(device.get()));
    QTRY_COMPARE(touchDeviceCount(), 1);
    QCOMPARE(tap(device.get(), 50, 50).state, Qt::TouchPointPressed);
}

// A named node that does not exist yet: one warning, no thread, and the node is used as soon
// as it appears, with no further warning.
void tst_Hotplug::namedNodeAppearsLate()
{
    SKIP_UNLESS_FAKE_BACKEND("names a node before it exists");
    const QString node = nextNode();
    start(node);
    QCOMPARE(evdevtouchLines(*capture, QtWarningMsg),
        QStringList {
            QStringLiteral("evdevtouch: %1 does not exist yet, waiting for it").arg(node) });
    QVERIFY(manager->deviceNodes().isEmpty());
    QTest::qWait(50);

    auto device = create(node);
    QVERIFY(device);
    QVERIFY(opened(device.get()));
    QTRY_COMPARE(touchDeviceCount(), 1);
    QCOMPARE(tap(device.get(), 50, 50).state, Qt::TouchPointPressed);
    QCOMPARE(evdevtouchLines(*capture, QtWarningMsg).size(), 1);
    QVERIFY(
        capture->texts(QtDebugMsg)
            .contains(QStringLiteral("evdevtouch: Added touch device %1 (\"%2\", multi-touch B)")
                          .arg(node, device->description().name)));
}

// No node named: touch screens plugged in later get a handler, a keyboard plugged in beside
// them is left alone, and a touch screen that goes away is dropped and counted no more.
void tst_Hotplug::discoveryFollowsTouchDevices()
{
    start(QString());
    QVERIFY(manager->followsHotplug());
    const QStringList atStart = manager->deviceNodes();

    TestDeviceDescription keyboard;
    keyboard.name = QStringLiteral("Hotplug Keyboard");
    keyboard.keys = { KEY_Q, KEY_W, KEY_ENTER };
    QString error;
    auto keys = createTestDevice(keyboard, nextNode(), &error);
    QVERIFY2(keys, qPrintable(error));
    auto first = create(nextNode());
    QVERIFY(first);
    QVERIFY(opened(first.get()));
    QTRY_COMPARE(touchDeviceCount(), atStart.size() + 1);
    auto second = create(nextNode());
    QVERIFY(second);
    QVERIFY(opened(second.get()));
    QTRY_COMPARE(touchDeviceCount(), atStart.size() + 2);

    QStringList expected = atStart;
    expected << first->nodePath() << second->nodePath();
    expected.sort();
    QStringList nodes = manager->deviceNodes();
    nodes.sort();
    QCOMPARE(nodes, expected);
    QTest::qWait(50);
    QCOMPARE(openDescriptorsOf(keys->nodePath()), 0);
    QCOMPARE(tap(second.get(), 10, 10).state, Qt::TouchPointPressed);
    QCOMPARE(window->events.last().device, second->description().name);

    const QString gone = first->nodePath();
    QVERIFY(first->unplug());
    QTRY_COMPARE(touchDeviceCount(), atStart.size() + 1);
    QTRY_VERIFY(!manager->deviceNodes().contains(gone));
    QCOMPARE(tap(second.get(), 90, 90).state, Qt::TouchPointPressed);
    QCOMPARE(openDescriptorsOf(keys->nodePath()), 0);
}

// A node is acted on once it opens: udev may still be setting its permissions. A node that
// does not open is given up after about a second with one message, and nothing keeps trying
// until something changes there.
void tst_Hotplug::newNodeOpenedOnceItOpens()
{
    SKIP_UNLESS_FAKE_BACKEND("refuses opens");
    const QString late = nextNode();
    const QString never = nextNode();
    start(late + QStringLiteral(":") + never);

    // Refused three times, then opened: the GUI thread is not held up meanwhile.
    auto device = create(late);
    QVERIFY(device);
    QCOMPARE(FakeEvdev::failOpen(late.toStdString(), EACCES, 3), 0);
    auto refused = create(never);
    QVERIFY(refused);
    QCOMPARE(FakeEvdev::failOpen(never.toStdString(), EACCES, 1000), 0);
    QElapsedTimer timer;
    timer.start();
    int turns = 0;
    while (!manager->handlerThread(late) && timer.elapsed() < 5000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        ++turns;
    }
    QVERIFY(manager->handlerThread(late));
    QVERIFY2(turns > 10, "the event loop did not run while the node was retried");
    QVERIFY(opened(device.get()));
    QCOMPARE(statsOf(late).openFailures, 3);
    QCOMPARE(tap(device.get(), 50, 50).state, Qt::TouchPointPressed);

    const QString cannotOpen
        = QStringLiteral("evdevtouch: Cannot open input device %1 (Permission denied)").arg(never);
    QTRY_COMPARE(capture->texts(QtCriticalMsg), QStringList { cannotOpen });
    const int attempts = statsOf(never).openFailures;
    QCOMPARE(attempts, 1 + int(std::size(QEvdevTouchManager::probeRetryDelaysMs)));
    QTest::qWait(300);
    QCOMPARE(statsOf(never).openFailures, attempts);
    QVERIFY(!manager->handlerThread(never));
    QCOMPARE(touchDeviceCount(), 1);

    // Its permissions change at last: one more look, and it is used, with no second message.
    QCOMPARE(FakeEvdev::clearFaults(never.toStdString()), 0);
    QVERIFY(QFile::setPermissions(never, QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther));
    QVERIFY(opened(refused.get()));
    QTRY_COMPARE(touchDeviceCount(), 2);
    QCOMPARE(capture->texts(QtCriticalMsg), QStringList { cannotOpen });
}

// Started before udev granted access to a node that exists: the handler cannot open it, and
// when udev changes the node's permissions it is opened.
void tst_Hotplug::refusedAtStartTriedAgainOnChange()
{
    SKIP_UNLESS_FAKE_BACKEND("refuses an open");
    auto device = create(nextNode());
    QVERIFY(device);
    const QString node = device->nodePath();
    QCOMPARE(FakeEvdev::failOpen(node.toStdString(), EACCES, 1), 0);
    start(node);
    QTRY_COMPARE(capture->cannotOpenCount(node), 1);
    QTRY_VERIFY(manager->handlerThread(node)->isDeviceRegistered());
    QCOMPARE(touchDeviceCount(), 0);
    QTest::qWait(50);
    QCOMPARE(statsOf(node).opens, 0);

    QVERIFY(QFile::setPermissions(node, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup));
    QVERIFY(opened(device.get()));
    QTRY_COMPARE(touchDeviceCount(), 1);
    QCOMPARE(tap(device.get(), 50, 50).state, Qt::TouchPointPressed);
    QCOMPARE(capture->cannotOpenCount(node), 1);
}

// A node named through a by-path link: opened through the link, reopened on the node the link
// points at when it is pointed elsewhere, and the mapping keeps matching the link's name.
void tst_Hotplug::symlinkRetargeted()
{
    const QString link = QStringLiteral("/dev/input/by-path/platform-touch-event");
    auto a = create(nextNode());
    auto b = create(nextNode());
    QVERIFY(a && b);
    QVERIFY(pointLink(link, a->nodePath()));
    start(link);
    QVERIFY(opened(a.get()));
    QTRY_COMPARE(touchDeviceCount(), 1);
    QCOMPARE(openNow(b.get()), 0);
    QCOMPARE(tap(a.get(), 50, 50).state, Qt::TouchPointPressed);
    QCOMPARE(window->events.last().device, a->description().name);

    QVERIFY(pointLink(link, b->nodePath()));
    QVERIFY(opened(b.get()));
    QCOMPARE(openNow(a.get()), 0);
    QTRY_COMPARE(touchDeviceCount(), 1);
    QCOMPARE(manager->deviceNodes(), QStringList { link });
    QCOMPARE(tap(b.get(), 50, 50).state, Qt::TouchPointPressed);
    QCOMPARE(window->events.last().device, b->description().name);
    const QString mapped
        = QStringLiteral("evdevtouch: Mapping device %1 to screen LINKED-1").arg(link);
    QCOMPARE(capture->texts(QtDebugMsg).filter(mapped).size(), 2);

    // The node behind the link goes away and comes back: the link dangles, then points again.
    const QString bNode = b->nodePath();
    const QString bName = b->description().name;
    QVERIFY(b->unplug());
    QTRY_COMPARE(touchDeviceCount(), 0);
    b = create(bNode, bName);
    QVERIFY(b);
    QCOMPARE(b->nodePath(), bNode);
    QVERIFY(opened(b.get()));
    QTRY_COMPARE(touchDeviceCount(), 1);
    QCOMPARE(tap(b.get(), 50, 50).state, Qt::TouchPointPressed);
    QCOMPARE(capture->texts(QtDebugMsg).filter(mapped).size(), 3);
    QCOMPARE(openNow(a.get()), 0);
}

// The same node under two spellings is opened once, so a touch arrives once, whichever
// spelling exists first.
void tst_Hotplug::twoSpellingsOpenOnce()
{
    const QString link = QStringLiteral("/dev/input/by-id/usb-touch-event-if00");
    for (const bool late : { false, true }) {
        auto device = create(nextNode());
        QVERIFY(device);
        const QString node = device->nodePath();
        QVERIFY(pointLink(link, node));
        if (late)
            QVERIFY(device->unplug());
        start(node + QStringLiteral(":") + link);
        if (late) {
            device = create(node);
            QVERIFY(device);
            QCOMPARE(device->nodePath(), node);
        }
        QVERIFY(opened(device.get()));
        QTRY_COMPARE(touchDeviceCount(), 1);
        QTest::qWait(100);
        QCOMPARE(openNow(device.get()), 1);
        QCOMPARE(manager->deviceNodes(), QStringList { node });
        const int before = window->events.size();
        QCOMPARE(tap(device.get(), 50, 50).state, Qt::TouchPointPressed);
        QTest::qWait(50);
        QCOMPARE(window->events.size(), before + 2);
        manager.reset();
        device.reset();
        FakeEvdev::reset();
    }
}

// 100 quick unplug/replug cycles, half of them faster than the handler can open the node: at
// the end one thread serves the node, touches arrive, and no descriptor, thread or touch
// device is left over.
void tst_Hotplug::quickReplugCycles()
{
    SKIP_UNLESS_FAKE_BACKEND("replugs a node under its name at once");
    const QString node = nextNode();
    const QString name = QStringLiteral("Replugged Touch");
    auto device = create(node, name);
    QVERIFY(device);
    start(node);
    QVERIFY(opened(device.get()));
    QTRY_COMPARE(touchDeviceCount(), 1);
    QCOMPARE(tap(device.get(), 50, 50).state, Qt::TouchPointPressed);
    const int descriptors = openDescriptors();
    const int threads = threadCount();
    const int touchDevices = TestTouch::touchDevices().size();

    for (int cycle = 0; cycle < 100; ++cycle) {
        QVERIFY(device->touchDown(0, 30, 30));
        QVERIFY(device->frame());
        QVERIFY(device->unplug());
        device = create(node, name);
        QVERIFY(device);
        if (cycle % 2 == 0)
            QVERIFY2(opened(device.get()), qPrintable(QStringLiteral("cycle %1").arg(cycle)));
        else
            QCoreApplication::processEvents();
    }
    QVERIFY(opened(device.get()));
    QTRY_COMPARE(touchDeviceCount(), 1);
    QTRY_COMPARE(TestTouch::touchDevices().size(), touchDevices);
    QTRY_COMPARE(threadCount(), threads);
    QTRY_COMPARE(openDescriptors(), descriptors);
    QCOMPARE(statsOf(node).openNow, 1);
    QCOMPARE(TestTouch::frameworkPressedPoints(), 0);
    const int before = window->events.size();
    QCOMPARE(tap(device.get(), 50, 50).state, Qt::TouchPointPressed);
    QCOMPARE(window->events[before].device, name);
    QCOMPARE(manager->deviceNodes(), QStringList { node });

    manager.reset();
    QVERIFY(device->waitForClosed());
}

// "nohotplug": the nodes of the start and nothing more. A lost device stays lost (its thread
// stays, uncounted), a replugged node is not reopened, a node named before it exists gets an
// inert handler, and discovery does not pick up later touch screens.
void tst_Hotplug::noHotplugKeepsTheStart()
{
    SKIP_UNLESS_FAKE_BACKEND("counts opens");
    const QString node = nextNode();
    const QString missing = nextNode();
    auto device = create(node);
    QVERIFY(device);
    start(node + QStringLiteral(":") + missing + QStringLiteral(":nohotplug"));
    QVERIFY(!manager->followsHotplug());
    QVERIFY(!manager->findChild<QDeviceNodeWatcher *>());
    QVERIFY(opened(device.get()));
    QTRY_COMPARE(touchDeviceCount(), 1);
    QTRY_COMPARE(capture->cannotOpenCount(missing), 1);
    QEvdevTouchScreenHandlerThread *thread = manager->handlerThread(node);

    const QString name = device->description().name;
    QVERIFY(device->unplug());
    QTRY_COMPARE(touchDeviceCount(), 0);
    device = create(node, name);
    auto late = create(missing);
    QVERIFY(device && late);
    QTest::qWait(1500); // longer than every retry would take
    QCOMPARE(statsOf(node).opens, 0);
    QCOMPARE(statsOf(missing).opens, 0);
    QCOMPARE(manager->handlerThread(node), thread);
    QVERIFY(thread->isRunning());
    QCOMPARE(touchDeviceCount(), 0);
    manager.reset();

    start(QStringLiteral("nohotplug"));
    auto discovered = create(nextNode());
    QVERIFY(discovered);
    QTest::qWait(300);
    QCOMPARE(statsOf(discovered->nodePath()).opens, 0);
    QVERIFY(!manager->deviceNodes().contains(discovered->nodePath()));
}

// Folders that do not exist yet are watched through the nearest one above, and get a watch of
// their own when they appear (udev makes by-path after the first device).
void tst_Hotplug::watcherFollowsMissingFolders()
{
    SKIP_UNLESS_FAKE_BACKEND("makes folders in the private /dev/input");
    QDeviceNodeWatcher watcher({ QStringLiteral("/dev/input/by-path/deeper/still/node") });
    QSignalSpy changed(&watcher, &QDeviceNodeWatcher::changed);
    QCOMPARE(watcher.watchedFolders(), QStringList { QStringLiteral("/dev/input") });

    QVERIFY(QDir().mkpath(QStringLiteral("/dev/input/by-path")));
    QTRY_VERIFY(changed.size() >= 1);
    QCOMPARE(watcher.watchedFolders(),
        QStringList({ QStringLiteral("/dev/input"), QStringLiteral("/dev/input/by-path") }));
    QVERIFY(QDir().mkpath(QStringLiteral("/dev/input/by-path/deeper/still")));
    QTRY_COMPARE(watcher.watchedFolders(),
        QStringList({ QStringLiteral("/dev/input"), QStringLiteral("/dev/input/by-path"),
            QStringLiteral("/dev/input/by-path/deeper/still") }));
    changed.clear();
    QVERIFY(pointLink(
        QStringLiteral("/dev/input/by-path/deeper/still/node"), QStringLiteral("../../../event9")));
    QTRY_VERIFY(changed.size() >= 1);

    QVERIFY(QDir(QStringLiteral("/dev/input/by-path")).removeRecursively());
    QTRY_COMPARE(watcher.watchedFolders(), QStringList { QStringLiteral("/dev/input") });
}

EVDEVTOUCH_TEST_MAIN(tst_Hotplug)
#include "tst_hotplug.moc"
