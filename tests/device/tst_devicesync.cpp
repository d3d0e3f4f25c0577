// The application's touch state stays in step with the panel when the handler did not see
// everything the panel did: fingers already down when the node is opened, a tap during the
// open, and nodes that misbehave (a reader that fell behind until the kernel dropped its queue
// is tst_deviceoverflow's). The touch invariant (every press released once, no id twice, no event
// for an id not pressed) is checked on every event by the test main; these tests check the
// positions and the final state too.
#include "devicefixture.h"
#include "fakedescription.h"
#include "inputevent.h"
#include "qdevicediscovery_p.h"
#include "qevdevtouchdelivery_p.h"
#include "qevdevtouchhandler_p.h"
#include "qevdevtouchhandlerthread_p.h"
#include "qevdevtouchmanager_p.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace DeviceTest;

class tst_DeviceSync : public QObject, protected Fixture
{
    Q_OBJECT
private slots:
    void init() { Fixture::init(); }
    void cleanup() { Fixture::cleanup(); }

    void fingersDownAtOpen_data();
    void fingersDownAtOpen();
    void touchKeyWithoutPositionAtOpen();
    void packetBetweenOpenAndStateRead_data();
    void packetBetweenOpenAndStateRead();
    void singleTouchTapDuringTheOpen();
    void firstPressOnTheEdge();
    void slotsBeyondTheLimitAreSaidOnce();
    void filteredFramesOutliveTheDevice();
    void recordingsKeepTheInvariant_data();
    void recordingsKeepTheInvariant();
    void notEvdevRefused_data();
    void notEvdevRefused();
    void terminalNotMadeControlling_data();
    void terminalNotMadeControlling();
    void nameWithNulNotOpened();
    void endOfFileRunClosesLikeUnplug_data();
    void endOfFileRunClosesLikeUnplug();
};

// Fingers put down before the node is opened: delivered pressed at once, in one event, at
// their real positions with distinct ids, and released when they lift. Before, protocol B
// delivered nothing until the lift, which then released ids never pressed (-1 at x = 0).
void tst_DeviceSync::fingersDownAtOpen_data()
{
    QTest::addColumn<QString>("fixture");
    QTest::addColumn<QString>("options");
    QTest::newRow("protocol B") << "protocol-b" << QString();
    QTest::newRow("single touch") << "single-touch" << QString();
    // Filtered: the frame made at the open waits for an update request like any other, and
    // goes out while the fingers hold still (it used to wait for their first move).
    QTest::newRow("protocol B, filtered") << "protocol-b" << QStringLiteral("filtered");
    QTest::newRow("single touch, filtered") << "single-touch" << QStringLiteral("filtered");
}

void tst_DeviceSync::fingersDownAtOpen()
{
    QFETCH(QString, fixture);
    QFETCH(QString, options);
    createDevice(fixture);
    if (QTest::currentTestFailed())
        return;
    const bool multi = device->protocol() == TouchProtocol::TypeB;
    QVERIFY(device->touchDown(0, 25, 40));
    if (multi)
        QVERIFY(device->touchDown(1, 75, 60));
    QVERIFY(device->frame());
    startManager(options);
    if (QTest::currentTestFailed())
        return;

    QTRY_COMPARE(window->events.size(), 1);
    const SeenEvent &opened = window->events.first();
    QCOMPARE(opened.type, QEvent::TouchBegin);
    QCOMPARE(opened.points.size(), multi ? 2 : 1);
    QHash<int, QPointF> held = heldPoints(window->events);
    QCOMPARE(held.size(), multi ? 2 : 1);
    QVector<QPointF> positions;
    for (const SeenPoint &p : opened.points) {
        QCOMPARE(p.state, Qt::TouchPointPressed);
        positions.append(p.screenPos);
    }
    std::sort(positions.begin(), positions.end(),
        [](const QPointF &a, const QPointF &b) { return a.x() < b.x(); });
    // The filters keep positions in floats: a few millionths of a pixel off.
    const double tolerance = options.isEmpty() ? 1e-6 : 1e-4;
    QVERIFY(near(positions.first(), screenPoint(*device, 25, 40), tolerance));
    if (multi)
        QVERIFY(near(positions.last(), screenPoint(*device, 75, 60), tolerance));

    // They go on as any touch does (filtered, the move may settle over a few events).
    QVERIFY(device->touchMove(0, 30, 40));
    QVERIFY(device->frame());
    QTRY_VERIFY(window->events.size() >= 2);
    if (options.isEmpty())
        QCOMPARE(window->events.size(), 2);
    QVERIFY(device->touchUp(0));
    if (multi)
        QVERIFY(device->touchUp(1));
    QVERIFY(device->frame());
    QTRY_COMPARE(window->events.last().type, QEvent::TouchEnd);
    QVERIFY2(
        heldPoints(window->events).isEmpty(), describeHeld(heldPoints(window->events)).constData());
}

// A single-touch controller that reports its coordinates on axes of its own leaves ABS_X and
// ABS_Y at the driver's initial 0, inside a range that starts at 0. BTN_TOUCH held at open must
// not make a touch in the corner of the screen; the first touch with a position does.
void tst_DeviceSync::touchKeyWithoutPositionAtOpen()
{
    createDevice(QStringLiteral("single-touch-from-zero"));
    if (QTest::currentTestFailed())
        return;
    QVERIFY(device->writeRecords(
        { makeInputEvent(EV_KEY, BTN_TOUCH, 1), makeInputEvent(EV_SYN, SYN_REPORT, 0) }));
    startManager();
    if (QTest::currentTestFailed())
        return;
    QVERIFY(device->writeRecords(
        { makeInputEvent(EV_KEY, BTN_TOUCH, 0), makeInputEvent(EV_SYN, SYN_REPORT, 0) }));

    QVERIFY(device->touchDown(0, 25, 40));
    QVERIFY(device->frame());
    QTRY_VERIFY(!window->events.isEmpty());
    const SeenEvent &first = window->events.first();
    QCOMPARE(first.type, QEvent::TouchBegin);
    QCOMPARE(first.points.size(), 1);
    VERIFY_NEAR(first.points.first().screenPos, screenPoint(*device, 25, 40));
    QVERIFY(device->touchUp(0));
    QVERIFY(device->frame());
    QTRY_COMPARE(window->events.last().type, QEvent::TouchEnd);
}

// Two fingers come down after the node was opened but before the handler reads the state: the
// state already has them, and their packet waits in the queue. The kernel left out its leading
// ABS_MT_SLOT 0, slot 0 being the slot it last sent; by the time of the state read its current
// slot is 1. Taken as the context of the queued packet, that slot put finger 0's tracking id on
// slot 1, where another slot held it: slot 1 counted as lifted, then named again, and the
// application got an event of its own for a finger that had not moved (a replay of a recording
// showed it about once in forty starts). The queued packet is read in the slot the handler found
// selected before it read the state, and the slot is probed before the clock is set, which
// drops a packet sent before it: sent between a clock set first and the probe, in the protocol
// query, the packet was read from the slot it ended in: the same extra event, which replays of
// the four-finger drag showed when the handler was held up while it set the device up. On a
// kernel the moment between two calls cannot be chosen.
void tst_DeviceSync::packetBetweenOpenAndStateRead_data()
{
    QTest::addColumn<unsigned long>("request"); // the packet arrives just before it
    QTest::newRow("before the protocol query") << (unsigned long)EVIOCGBIT(EV_ABS, 0);
    QTest::newRow("before the slots' values") << (unsigned long)EVIOCGMTSLOTS(0);
}

void tst_DeviceSync::packetBetweenOpenAndStateRead()
{
    QFETCH(unsigned long, request);
    if (!TestSetUp::isFakeBackend())
        QSKIP("needs the fake device to send a packet between two of the handler's calls");
    createDevice(QStringLiteral("protocol-b"));
    if (QTest::currentTestFailed())
        return;
    const input_absinfo x = device->description().abs(ABS_MT_POSITION_X);
    const input_absinfo y = device->description().abs(ABS_MT_POSITION_Y);
    const input_event press[] = {
        makeInputEvent(EV_ABS, ABS_MT_SLOT, 0),
        makeInputEvent(EV_ABS, ABS_MT_TRACKING_ID, 500),
        makeInputEvent(EV_ABS, ABS_MT_POSITION_X, rawValue(x, 25)),
        makeInputEvent(EV_ABS, ABS_MT_POSITION_Y, rawValue(y, 40)),
        makeInputEvent(EV_ABS, ABS_MT_SLOT, 1),
        makeInputEvent(EV_ABS, ABS_MT_TRACKING_ID, 501),
        makeInputEvent(EV_ABS, ABS_MT_POSITION_X, rawValue(x, 75)),
        makeInputEvent(EV_ABS, ABS_MT_POSITION_Y, rawValue(y, 60)),
        makeInputEvent(EV_SYN, SYN_REPORT, 0),
    };
    const std::string path = node.toStdString();
    QCOMPARE(FakeEvdev::writeBeforeIoctl(path, request, press, std::size(press)), 0);
    startManager();
    if (QTest::currentTestFailed())
        return;
    QTRY_COMPARE(window->events.size(), 1);
    QCOMPARE(window->events.first().type, QEvent::TouchBegin);
    QCOMPARE(window->events.first().points.size(), 2);

    // Finger 0 moves; finger 1 stays where it is.
    const input_event move[] = {
        makeInputEvent(EV_ABS, ABS_MT_SLOT, 0),
        makeInputEvent(EV_ABS, ABS_MT_POSITION_X, rawValue(x, 30)),
        makeInputEvent(EV_SYN, SYN_REPORT, 0),
    };
    QCOMPARE(FakeEvdev::writeEvents(path, move, std::size(move)), 1);
    QTRY_VERIFY(window->events.size() >= 2);
    QCOMPARE(FakeEvdev::waitForDrained(path, 5000), 0);
    QCoreApplication::processEvents();
    QCOMPARE(window->events.size(), 2);
    const SeenEvent &moved = window->events.at(1);
    QCOMPARE(moved.points.size(), 2);
    for (const SeenPoint &p : moved.points) {
        const bool left = p.screenPos.x() < 400;
        QCOMPARE(p.state, left ? Qt::TouchPointMoved : Qt::TouchPointStationary);
        VERIFY_NEAR(p.screenPos, screenPoint(*device, left ? 30 : 75, left ? 40 : 60));
    }

    const input_event lift[] = {
        makeInputEvent(EV_ABS, ABS_MT_TRACKING_ID, -1),
        makeInputEvent(EV_ABS, ABS_MT_SLOT, 1),
        makeInputEvent(EV_ABS, ABS_MT_TRACKING_ID, -1),
        makeInputEvent(EV_SYN, SYN_REPORT, 0),
    };
    QCOMPARE(FakeEvdev::writeEvents(path, lift, std::size(lift)), 1);
    QTRY_COMPARE(window->events.last().type, QEvent::TouchEnd);
}

// A tap while the handler sets the device up, after it read the key state and before it reads
// the position: the tap arrives whole. Before, the key state was read last, which took the
// tap's BTN_TOUCH records out of the queue, and its positions pressed for good.
void tst_DeviceSync::singleTouchTapDuringTheOpen()
{
    if (!TestSetUp::isFakeBackend())
        QSKIP("needs the fake device to send a packet between two of the handler's calls");
    createDevice(QStringLiteral("single-touch"));
    if (QTest::currentTestFailed())
        return;
    const input_absinfo x = device->description().abs(ABS_X);
    const input_absinfo y = device->description().abs(ABS_Y);
    const input_event tap[] = { ev(EV_KEY, BTN_TOUCH, 1), ev(EV_ABS, ABS_X, rawValue(x, 40)),
        ev(EV_ABS, ABS_Y, rawValue(y, 60)), syn(), ev(EV_KEY, BTN_TOUCH, 0), syn() };
    QCOMPARE(
        FakeEvdev::writeBeforeIoctl(node.toStdString(), EVIOCGABS(ABS_X), tap, std::size(tap)), 0);
    startManager();
    if (QTest::currentTestFailed())
        return;
    QTRY_COMPARE(window->events.size(), 2);
    QCOMPARE(window->events.first().type, QEvent::TouchBegin);
    VERIFY_NEAR(window->events.first().points.first().screenPos, screenPoint(*device, 40, 60));
    QCOMPARE(window->events.last().type, QEvent::TouchEnd);
    QTest::qWait(50);
    QCOMPARE(window->events.size(), 2);
}

// The first touch after the open on the top edge: Y still has its initial value 0 there, so
// the kernel sends ABS_X and BTN_TOUCH only. Before, no touch came until Y changed.
void tst_DeviceSync::firstPressOnTheEdge()
{
    createDevice(QStringLiteral("single-touch-from-zero"));
    startManager();
    if (QTest::currentTestFailed())
        return;
    QVERIFY(device->touchDown(0, 25, 0));
    QVERIFY(device->frame());
    QTRY_VERIFY(!window->events.isEmpty());
    QCOMPARE(window->events.first().type, QEvent::TouchBegin);
    VERIFY_NEAR(window->events.first().points.first().screenPos, screenPoint(*device, 25, 0));
    QVERIFY(device->touchUp(0));
    QVERIFY(device->frame());
    QTRY_COMPARE(window->events.last().type, QEvent::TouchEnd);
}

// A panel with more slots than the handler keeps: a finger in a slot past them is left out,
// and the log says so once. Before, it was dropped without a word.
void tst_DeviceSync::slotsBeyondTheLimitAreSaidOnce()
{
    TestDeviceDescription d;
    QString error;
    QVERIFY2(TestDeviceDescription::loadFixture(QStringLiteral("protocol-b"), &d, &error),
        qPrintable(error));
    d.name = QStringLiteral("Fake Panel With 100 Slots");
    d.absolute[ABS_MT_SLOT].maximum = 99;
    createDevice(d);
    startManager();
    if (QTest::currentTestFailed())
        return;
    for (int i = 0; i < 3; ++i) {
        QVERIFY(device->touchDown(3, 20, 20));
        QVERIFY(device->touchDown(70, 60, 60));
        QVERIFY(device->frame());
        QVERIFY(device->touchUp(3));
        QVERIFY(device->touchUp(70));
        QVERIFY(device->frame());
    }
    QTRY_COMPARE(window->events.size(), 6);
    for (const SeenEvent &e : qAsConst(window->events)) {
        QCOMPARE(e.points.size(), 1);
        VERIFY_NEAR(e.points.first().screenPos, screenPoint(*device, 20, 20));
    }
    const QString warning = QStringLiteral(
        "evdevtouch: %1: more than 64 slots, ignoring the contacts in slot 64 and above")
                                .arg(node);
    QCOMPARE(capture->texts(QtWarningMsg).count(warning), 1);
}

// The recordings of real panels through the plugin, frame by frame as the panel sent them:
// every touch event keeps the invariant (checked by the test main), and once the node is
// gone no finger is left pressed.
// Filtered: the device goes while its frames wait for the first update request (a fast replay
// ends so). A tap still arrives whole, the finger still down at its last position, and then
// everything is released. Before, nothing at all reached the application.
void tst_DeviceSync::filteredFramesOutliveTheDevice()
{
    createDevice(QStringLiteral("protocol-b"));
    startManager(QStringLiteral("filtered"));
    if (QTest::currentTestFailed())
        return;
    // No event loop on the GUI thread from here until the unplug: every frame waits.
    QVERIFY(device->touchDown(0, 20, 20));
    QVERIFY(device->frame());
    QVERIFY(device->touchUp(0));
    QVERIFY(device->frame());
    QVERIFY(device->touchDown(1, 60, 50));
    QVERIFY(device->frame());
    QVERIFY(device->touchMove(1, 70, 50));
    QVERIFY(device->frame());
    // The kernel drops what a reader has not read when its device goes: the handler thread
    // must have read it all (the move may have merged into the press).
    const QEvdevTouchDelivery *delivery = manager->handlerThread(node)->touchDelivery();
    QElapsedTimer timer;
    timer.start();
    while (delivery->pendingCount() < 3 && timer.elapsed() < 5000)
        QThread::msleep(1);
    QThread::msleep(100);
    QCOMPARE(window->events.size(), 0);
    QVERIFY(device->unplug());

    QTRY_VERIFY(!window->events.isEmpty() && window->events.last().type == QEvent::TouchEnd);
    QTest::qWait(50);
    QVERIFY2(
        heldPoints(window->events).isEmpty(), describeHeld(heldPoints(window->events)).constData());
    // Both touches may get one id: the tap's is free again when the second finger comes down.
    QVector<QPointF> pressed;
    QVector<QPointF> ends;
    for (const SeenEvent &e : qAsConst(window->events)) {
        for (const SeenPoint &p : e.points) {
            if (p.state == Qt::TouchPointPressed)
                pressed.append(p.screenPos);
            else if (p.state == Qt::TouchPointReleased)
                ends.append(p.screenPos);
        }
    }
    QCOMPARE(pressed.size(), 2);
    QCOMPARE(ends.size(), 2);
    QVERIFY(near(pressed.first(), screenPoint(*device, 20, 20), 1e-3));
    // The second finger was pressed where it was last seen, and lifted there.
    QVERIFY(near(pressed.last(), screenPoint(*device, 70, 50), 1e-3));
    QVERIFY(std::any_of(ends.cbegin(), ends.cend(),
        [&](const QPointF &p) { return near(p, screenPoint(*device, 70, 50), 1e-3); }));
}

void tst_DeviceSync::recordingsKeepTheInvariant_data()
{
    QTest::addColumn<QString>("description");
    QTest::addColumn<QString>("events");
    const QString shared = QStringLiteral(EVDEVTOUCH_REAL_RECORDINGS);
    const QString ours = QStringLiteral(EVDEVTOUCH_TEST_DATA "/recordings");
    QTest::newRow("atmel") << shared + "/atmel-maxtouch-2-fingers.evemu" << QString();
    QTest::newRow("ep0430m09") << shared + "/ep0430m09-4-finger-drag.evemu" << QString();
    QTest::newRow("ntrig") << shared + "/ntrig-2-fingers.desc"
                           << shared + "/ntrig-2-fingers.events";
    for (const char *name : { "line-one-finger", "pinch-two-fingers", "tap",
             "protocol-a-two-fingers", "single-touch-drag" })
        QTest::newRow(name) << ours + "/" + name + ".evemu" << QString();
}

void tst_DeviceSync::recordingsKeepTheInvariant()
{
    QFETCH(QString, description);
    QFETCH(QString, events);
    FakeEvdevRecording recording;
    std::string error;
    QVERIFY2(FakeEvdevRecording::load(
                 description.toStdString(), events.toStdString(), &recording, &error)
            == 0,
        error.c_str());
    createDevice(fromFakeEvdevDescription(recording.description));
    startManager();
    if (QTest::currentTestFailed())
        return;
    QVector<input_event> frame;
    for (const input_event &ev : recording.events) {
        input_event unstamped = ev;
        unstamped.input_event_sec = unstamped.input_event_usec = 0;
        frame.append(unstamped);
        if (ev.type != EV_SYN || ev.code != SYN_REPORT)
            continue;
        QVERIFY2(device->writeRecords(frame), qPrintable(device->lastError()));
        frame.clear();
        // At the panel's pace or slower: no overflow, every frame read.
        if (TestSetUp::isFakeBackend())
            QCOMPARE(FakeEvdev::waitForDrained(node.toStdString(), 5000), 0);
        else
            QTest::qWait(1);
    }
    QTRY_VERIFY(!window->events.isEmpty());
    QVERIFY(device->unplug());
    QTRY_VERIFY(window->events.last().type == QEvent::TouchEnd);
    QVERIFY2(
        heldPoints(window->events).isEmpty(), describeHeld(heldPoints(window->events)).constData());
}

// /dev/null, a regular file, anything that is no evdev device: refused at open with a warning
// that names the node, nothing registered and nothing read. Before, it was decoded as a
// protocol A device with no ranges (and /dev/zero read in a busy loop).
void tst_DeviceSync::notEvdevRefused_data()
{
    QTest::addColumn<QString>("path"); // empty: the fake's not-evdev fixture
    QTest::newRow("not-evdev fixture") << QString();
    QTest::newRow("/dev/null") << "/dev/null";
    QTest::newRow("/dev/zero") << "/dev/zero";
    QTest::newRow("regular file") << QFINDTESTDATA("tst_devicesync.cpp");
}

void tst_DeviceSync::notEvdevRefused()
{
    QFETCH(QString, path);
    if (path.isEmpty()) {
        SKIP_UNLESS_FAKE_BACKEND("uinput cannot make a node that is no evdev device");
        createDevice(QStringLiteral("not-evdev"));
        path = node;
    } else {
        node.clear();
    }
    {
        QEvdevTouchScreenHandler handler(path);
        QVERIFY(!handler.deviceInfo());
        QVERIFY(!handler.registeredTouchDevice());
    }
    QVERIFY(TestTouch::touchDevices().isEmpty());
    const QStringList warnings = capture->texts(QtWarningMsg);
    QVERIFY2(warnings.contains(
                 QStringLiteral("evdevtouch: %1 is not an evdev device, ignoring it").arg(path)),
        qPrintable(warnings.join(QLatin1Char('\n'))));
    if (!node.isEmpty()) {
        const FakeEvdevStats s = statsOf(node);
        QCOMPARE(s.openNow, 0);
        QCOMPARE(s.reads, 0);
    }
}

// A terminal named as a node is refused as no evdev device, and its open must not make it the
// application's controlling terminal: a hang-up of that terminal would then kill the
// application with SIGHUP. Only a session leader without one acquires a terminal by opening it,
// so the open runs in a child that makes itself one. Before, the child had the terminal as its
// controlling terminal after the handler's open and after the discovery's probe.
void tst_DeviceSync::terminalNotMadeControlling_data()
{
    QTest::addColumn<bool>("discovery");
    QTest::newRow("handler") << false;
    QTest::newRow("discovery probe") << true;
}

void tst_DeviceSync::terminalNotMadeControlling()
{
    QFETCH(bool, discovery);
    enum Outcome { NoControllingTerminal, ControllingTerminal, NoTerminal };
    const pid_t child = ::fork();
    QVERIFY(child >= 0);
    if (child == 0) {
        // The child leaves with _exit: nothing of the test's state may run twice.
        if (::setsid() < 0)
            ::_exit(NoTerminal);
        const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0)
            ::_exit(NoTerminal);
        const QString terminal = QString::fromLocal8Bit(::ptsname(master));
        if (discovery)
            QDeviceDiscovery::probeDevice(terminal, QDeviceDiscovery::Device_Touchscreen);
        else
            QEvdevTouchScreenHandler handler(terminal);
        const int tty = ::open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
        ::_exit(tty < 0 && errno == ENXIO ? NoControllingTerminal : ControllingTerminal);
    }
    int status = 0;
    QCOMPARE(::waitpid(child, &status, 0), child);
    QVERIFY(WIFEXITED(status));
    if (WEXITSTATUS(status) == NoTerminal)
        QSKIP("no pseudo-terminal to open here");
    QCOMPARE(WEXITSTATUS(status), int(NoControllingTerminal));
}

// A handler given a name with a NUL character in it opens nothing: the system call would take
// the name up to the NUL, another node than the one named. Before, it opened the device.
void tst_DeviceSync::nameWithNulNotOpened()
{
    SKIP_UNLESS_FAKE_BACKEND("the open count is the fake's");
    createDevice(QStringLiteral("protocol-b"));
    const QString withNul = node + QChar(0) + QStringLiteral("x");
    {
        QEvdevTouchScreenHandler handler(withNul);
        QVERIFY(!handler.deviceInfo());
    }
    QCOMPARE(statsOf(node).opens, 0);
    QCOMPARE(capture->cannotOpenCount(node), 1);
    QVERIFY(capture->texts(QtCriticalMsg).first().endsWith(QLatin1String("(Invalid argument)")));
}

// A node that returns end of file (or an error) on every read is closed after a short run of
// them, its touches released as when it is unplugged; one or two keep it open. Before, it was
// read in a busy loop for ever, a warning each time.
void tst_DeviceSync::endOfFileRunClosesLikeUnplug_data()
{
    QTest::addColumn<int>("error"); // 0: end of file
    QTest::newRow("end of file") << 0;
    QTest::newRow("EIO") << EIO;
}

void tst_DeviceSync::endOfFileRunClosesLikeUnplug()
{
    QFETCH(int, error);
    SKIP_UNLESS_FAKE_BACKEND("injects failed reads");
    createDevice(QStringLiteral("protocol-b"));
    // Without hotplug the node stays closed: the manager would open it again, and its reads
    // would keep failing.
    startManager(QStringLiteral("nohotplug"));
    if (QTest::currentTestFailed())
        return;
    QVERIFY(device->touchDown(0, 20, 20));
    QVERIFY(device->frame());
    QTRY_COMPARE(window->events.size(), 1);

    const std::string path = node.toStdString();
    const int times = 100000;
    QCOMPARE(
        error ? FakeEvdev::failRead(path, error, times) : FakeEvdev::failReadEof(path, times), 0);
    // Something to read, so the notifier fires.
    QVERIFY(device->touchMove(0, 25, 20));
    QVERIFY(device->frame());
    QCOMPARE(FakeEvdev::waitForClosed(path, 5000), 0);
    QTRY_COMPARE(window->events.last().type, QEvent::TouchEnd);
    QTRY_VERIFY(touchDevicesNamed(device->description().name).isEmpty());
    const FakeEvdevStats s = statsOf(node);
    QVERIFY2(s.reads < 100, QByteArray::number(s.reads).constData());
    QVERIFY(capture->texts(QtWarningMsg).size() + capture->texts(QtCriticalMsg).size() < 100);
    // A run of end of file is said once, not once per read.
    QCOMPARE(
        capture->texts(QtWarningMsg).count(QStringLiteral("evdevtouch: Got EOF from input device")),
        error ? 0 : 1);
    QVERIFY2(capture->texts(QtWarningMsg)
                 .contains(QStringLiteral("evdevtouch: %1: closing the device after %2 failed "
                                          "reads in a row")
                               .arg(node)
                               .arg(s.readFaults)),
        qPrintable(capture->texts(QtWarningMsg).join(QLatin1Char('\n'))));
    QCOMPARE(FakeEvdev::clearFaults(path), 0);
}

EVDEVTOUCH_TEST_MAIN(tst_DeviceSync)
#include "tst_devicesync.moc"
