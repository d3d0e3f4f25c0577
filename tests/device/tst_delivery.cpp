// What the application may do around the plugin while fingers are down, on fake devices with the
// real handler threads: screens added, removed and resized, the focus window lost, synchronous
// window-system events, removing a device or the whole plugin, and a touch handler slower than
// the panel. Every case checks what the window then receives.
#include "devicefixture.h"
#include "testscreen.h"

#include "qevdevtouchdelivery_p.h"
#include "qevdevtouchhandlerthread_p.h"
#include "qevdevtouchmanager_p.h"
#include "qevdevtouchqueue_p.h"

#include <QtCore/QTemporaryDir>
#include <QtCore/QTimer>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

using namespace DeviceTest;

namespace {

const QString sideScreenName = QStringLiteral("SIDE-1");
const QString mappedNode = QStringLiteral("/dev/input/event70"); // mapped onto SIDE-1

// Ends the process when the guarded call does not return in time: a deadlock fails the test
// instead of hanging it.
class Watchdog
{
public:
    explicit Watchdog(const char *what, int timeoutMs = 20000)
        : thread([this, what, timeoutMs] {
            std::unique_lock<std::mutex> locker(lock);
            if (!done.wait_for(
                    locker, std::chrono::milliseconds(timeoutMs), [this] { return finished; })) {
                std::fprintf(
                    stderr, "FAIL: %s did not return within %d ms (deadlock)\n", what, timeoutMs);
                std::_Exit(3);
            }
        })
    { }
    ~Watchdog()
    {
        {
            std::lock_guard<std::mutex> locker(lock);
            finished = true;
        }
        done.notify_all();
        thread.join();
    }

private:
    std::mutex lock;
    std::condition_variable done;
    bool finished = false;
    std::thread thread;
};

// A touch handler that takes its time, and a paint loop that runs as long as update requests
// keep coming.
class SlowRecorder : public TouchRecorder
{
public:
    qint64 handlerNs = 0;
    QVector<qint64> paints; // when each paint came, on clock
    QVector<int> eventsAtPaint; // how many touch events had come by then
    bool painting = false;
    QElapsedTimer clock;

protected:
    void touchEvent(QTouchEvent *touch) override
    {
        QElapsedTimer spent;
        spent.start();
        TouchRecorder::touchEvent(touch);
        while (spent.nsecsElapsed() < handlerNs) { }
    }
    bool event(QEvent *e) override
    {
        if (e->type() == QEvent::UpdateRequest && painting) {
            paints.append(clock.elapsed());
            eventsAtPaint.append(events.size());
            requestUpdate();
        }
        return TouchRecorder::event(e);
    }
};

QPointF lastPosition(const QVector<SeenEvent> &events, int id)
{
    for (int i = events.size() - 1; i >= 0; --i) {
        if (const SeenPoint *p = events.at(i).point(id))
            return p->screenPos;
    }
    return QPointF(-1, -1);
}

} // namespace

Q_DECLARE_METATYPE(QEvdevTouchPoints)

class tst_Delivery : public QObject, protected Fixture
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void mergeRules_data();
    void mergeRules();
    void handOverRunsEndAtATurn_data();
    void handOverRunsEndAtATurn();
    void removalWithFingersDownUnderSynchronousEvents_data();
    void removalWithFingersDownUnderSynchronousEvents();
    void releaseReachesThePressWindow_data();
    void releaseReachesThePressWindow();
    void screensComeAndGoWhileFingersStream();
    void slowApplicationKeepsItsTimers();
    void tapsPastTheLimitGoWhole();
    void aBurstPastTheLimitKeepsItsFingers();
    void handOverGivesWayToTheQueueWhileTheGuiThreadStalls();
    void releaseReachesThePressWindowAcrossTheSwitch_data();
    void releaseReachesThePressWindowAcrossTheSwitch();
    void pluginDeletedWhileFramesStream();

private:
    void start(const QString &spec, const QString &nodePath = QString());
    // Presses slot 0 at (x%, y%) and waits until the window has it.
    void press(double x, double y);
    QEvdevTouchDelivery *delivery() const;
    // Frames the delivery took so far, handed over or queued.
    quint64 framesTaken() const;
    // Holds the GUI thread (this one) until the delivery took `frames` frames since `from`.
    bool stallUntilTaken(quint64 from, quint64 frames) const;

    SlowRecorder *slowWindow() const { return static_cast<SlowRecorder *>(window.get()); }

    QTemporaryDir configDir;
};

void tst_Delivery::initTestCase()
{
    // Read once per process, by the first device that starts: before any of them.
    QVERIFY(configDir.isValid());
    QFile config(configDir.filePath(QStringLiteral("kms.json")));
    QVERIFY(config.open(QIODevice::WriteOnly));
    config.write(
        QStringLiteral("{ \"outputs\": [ { \"name\": \"%1\", \"touchDevice\": \"%2\" } ] }")
            .arg(sideScreenName, mappedNode)
            .toUtf8());
    config.close();
    qputenv("QT_QPA_EGLFS_KMS_CONFIG", config.fileName().toLocal8Bit());
}

void tst_Delivery::init()
{
    Fixture::init(std::make_unique<SlowRecorder>());
}

void tst_Delivery::cleanup()
{
    QWindowSystemInterface::setSynchronousWindowSystemEvents(false);
    Fixture::cleanup();
}

void tst_Delivery::start(const QString &spec, const QString &nodePath)
{
    if (!nodePath.isEmpty())
        node = nodePath;
    createDevice(QStringLiteral("protocol-b"));
    if (QTest::currentTestFailed())
        return;
    startManager(spec);
    QVERIFY(device->waitForOpen());
}

void tst_Delivery::press(double x, double y)
{
    const int before = window->events.size();
    QVERIFY(device->touchDown(0, x, y));
    QVERIFY(device->frame());
    QTRY_VERIFY(window->events.size() > before);
    QCOMPARE(window->events.last().type, QEvent::TouchBegin);
}

QEvdevTouchDelivery *tst_Delivery::delivery() const
{
    return handlerThread()->touchDelivery();
}

quint64 tst_Delivery::framesTaken() const
{
    return delivery()->handedOverCount() + delivery()->queuedCount();
}

bool tst_Delivery::stallUntilTaken(quint64 from, quint64 frames) const
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (framesTaken() - from < frames) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Frames waiting for a GUI thread that has fallen behind: only moves of the same points fold
// into the frame before; a press or a release always stays an event of its own.
void tst_Delivery::mergeRules_data()
{
    using TP = QEvdevTouchPoint;
    const auto point = [](int id, Qt::TouchPointState state, double x) {
        TP tp;
        tp.id = id;
        tp.state = state;
        tp.normalPosition = QPointF(x, 0.5);
        return tp;
    };
    QTest::addColumn<QEvdevTouchPoints>("waiting");
    QTest::addColumn<QEvdevTouchPoints>("next");
    QTest::addColumn<bool>("merged");
    QTest::addColumn<QEvdevTouchPoints>("result");

    const auto P = Qt::TouchPointPressed;
    const auto M = Qt::TouchPointMoved;
    const auto S = Qt::TouchPointStationary;
    const auto R = Qt::TouchPointReleased;
    QTest::newRow("move into move")
        << QEvdevTouchPoints { point(1, M, 0.1) } << QEvdevTouchPoints { point(1, M, 0.2) } << true
        << QEvdevTouchPoints { point(1, M, 0.2) };
    QTest::newRow("move into an unseen press: still a press, at the new place")
        << QEvdevTouchPoints { point(1, P, 0.1) } << QEvdevTouchPoints { point(1, M, 0.2) } << true
        << QEvdevTouchPoints { point(1, P, 0.2) };
    QTest::newRow("a point held still keeps the other one's move")
        << QEvdevTouchPoints { point(1, M, 0.1), point(2, S, 0.5) }
        << QEvdevTouchPoints { point(1, S, 0.1), point(2, M, 0.6) } << true
        << QEvdevTouchPoints { point(1, M, 0.1), point(2, M, 0.6) };
    QTest::newRow("a release is never folded")
        << QEvdevTouchPoints { point(1, M, 0.1) } << QEvdevTouchPoints { point(1, R, 0.2) } << false
        << QEvdevTouchPoints { point(1, M, 0.1) };
    QTest::newRow("a press of another finger is never folded")
        << QEvdevTouchPoints { point(1, M, 0.1) }
        << QEvdevTouchPoints { point(1, S, 0.1), point(2, P, 0.9) } << false
        << QEvdevTouchPoints { point(1, M, 0.1) };
    QTest::newRow("the same id pressed again after its release")
        << QEvdevTouchPoints { point(0, R, 0.1) } << QEvdevTouchPoints { point(0, M, 0.3) } << false
        << QEvdevTouchPoints { point(0, R, 0.1) };
    QTest::newRow("the same points in another order: next's order, the states of waiting")
        << QEvdevTouchPoints { point(1, P, 0.1), point(2, M, 0.5), point(3, S, 0.7) }
        << QEvdevTouchPoints { point(3, M, 0.8), point(1, M, 0.2), point(2, S, 0.5) } << true
        << QEvdevTouchPoints { point(3, M, 0.8), point(1, P, 0.2), point(2, M, 0.5) };
    QTest::newRow("one id twice is not the same points")
        << QEvdevTouchPoints { point(1, M, 0.1), point(2, M, 0.5) }
        << QEvdevTouchPoints { point(1, M, 0.2), point(1, M, 0.3) } << false
        << QEvdevTouchPoints { point(1, M, 0.1), point(2, M, 0.5) };
    QTest::newRow("other points") << QEvdevTouchPoints { point(1, M, 0.1) }
                                  << QEvdevTouchPoints { point(2, M, 0.3) } << false
                                  << QEvdevTouchPoints { point(1, M, 0.1) };
}

void tst_Delivery::mergeRules()
{
    QFETCH(QEvdevTouchPoints, waiting);
    QFETCH(QEvdevTouchPoints, next);
    QFETCH(bool, merged);
    QFETCH(QEvdevTouchPoints, result);

    QCOMPARE(QEvdevTouchQueue::merge(&waiting, next), merged);
    QCOMPARE(waiting.size(), result.size());
    for (size_t i = 0; i < result.size(); ++i) {
        QCOMPARE(waiting.at(i).id, result.at(i).id);
        QCOMPARE(waiting.at(i).state, result.at(i).state);
        QCOMPARE(waiting.at(i).normalPosition, result.at(i).normalPosition);
    }
}

namespace {
bool frameworkBusy()
{
    return false;
}
bool frameworkIdle()
{
    return true;
}
bool readable(int fd)
{
    pollfd p { fd, POLLIN, 0 };
    return ::poll(&p, 1, 0) == 1;
}
} // namespace

// How many frames the handler thread hands over by itself while the GUI thread takes no turn,
// and after which one it asks for that turn: a framework that keeps events queued stops it
// after a turn's worth; one that takes every event at once (an application in a loop of its
// own that serves window-system events but not our notifier) only after the long run, which
// nothing but a turn ends. After the turn, frames are handed over again.
void tst_Delivery::handOverRunsEndAtATurn_data()
{
    QTest::addColumn<int>("probe"); // 0 none, 1 the framework busy, 2 the framework idle
    QTest::addColumn<int>("handedOver");
    QTest::addColumn<int>("wakeAfter");
    QTest::newRow("nothing asks the framework")
        << 0 << QEvdevTouchQueue::handOversPerTurn << QEvdevTouchQueue::turnRequestedAfter;
    QTest::newRow("the framework keeps events")
        << 1 << QEvdevTouchQueue::handOversPerTurn << QEvdevTouchQueue::turnRequestedAfter;
    QTest::newRow("the framework takes everything at once")
        << 2 << QEvdevTouchQueue::handOversPerLongRun
        << QEvdevTouchQueue::longRunTurnRequestedAfter;
}

void tst_Delivery::handOverRunsEndAtATurn()
{
    QFETCH(int, probe);
    QFETCH(int, handedOver);
    QFETCH(int, wakeAfter);
    const QEvdevTouchQueue::IdleProbe probes[] = { nullptr, frameworkBusy, frameworkIdle };
    QEvdevTouchQt::DeviceDescription description;
    description.name = QStringLiteral("Queue Touch");
    description.maximumPoints = 1;
    std::unique_ptr<QEvdevTouchDevice> touchDevice(QEvdevTouchQt::registerDevice(description));
    QVERIFY(touchDevice);
    QEvdevTouchQueue queue(window.get());
    QVERIFY(queue.wakeFd() >= 0);
    queue.setDevice(touchDevice.get());
    QEvdevTouchPoint point;
    point.id = 0;
    point.normalPosition = QPointF(0.5, 0.5);
    const QEvdevTouchPoints pressed { point };
    point.state = Qt::TouchPointMoved;
    const QEvdevTouchPoints moved { point };

    int handed = 0;
    int wokenAfter = 0;
    for (int frame = 1; frame <= QEvdevTouchQueue::handOversPerLongRun + 1; ++frame) {
        if (!queue.post(frame == 1 ? pressed : moved, true, probes[probe]))
            break;
        ++handed;
        if (!wokenAfter && readable(queue.wakeFd()))
            wokenAfter = frame;
    }
    QCOMPARE(handed, handedOver);
    QCOMPARE(wokenAfter, wakeAfter);
    QCOMPARE(queue.pendingCount(), 1);
    QCOMPARE(queue.handedOverCount(), quint64(handedOver));

    // The GUI thread's turn: it takes the waiting frame, and the handler thread hands over again.
    queue.clearWake();
    QEvdevTouchQueue::Records taken;
    queue.takeAll(&taken);
    QCOMPARE(int(taken.size()), 1);
    queue.recycle(&taken);
    QVERIFY(queue.post(moved, true, probes[probe]));
    QVERIFY(!readable(queue.wakeFd()));

    queue.setDevice(nullptr);
    QEvdevTouchQt::unregisterDevice(touchDevice.get());
}

// With synchronous window-system events the GUI thread, waiting for a device thread, must never
// be what that thread waits for: removing the device or deleting the plugin with a finger down
// returns, and the finger is released before it does.
void tst_Delivery::removalWithFingersDownUnderSynchronousEvents_data()
{
    QTest::addColumn<QString>("spec");
    QTest::addColumn<bool>("wholePlugin");
    QTest::newRow("remove the device") << QString() << false;
    QTest::newRow("remove the device, filtered") << QStringLiteral("filtered") << false;
    QTest::newRow("delete the plugin") << QString() << true;
    QTest::newRow("delete the plugin, filtered") << QStringLiteral("filtered") << true;
}

void tst_Delivery::removalWithFingersDownUnderSynchronousEvents()
{
    QFETCH(QString, spec);
    QFETCH(bool, wholePlugin);
    start(spec);
    QWindowSystemInterface::setSynchronousWindowSystemEvents(true);
    press(40, 60);
    QVERIFY(device->touchMove(0, 45, 60));
    QVERIFY(device->frame());
    QTRY_COMPARE(window->events.last().type, QEvent::TouchUpdate);

    {
        const Watchdog watchdog(wholePlugin ? "deleting the plugin" : "removing the device");
        if (wholePlugin)
            manager.reset();
        else
            manager->removeDevice(node);
    }
    // Released by the time the call returned, where the window last saw the finger.
    QVERIFY(!window->events.isEmpty());
    const SeenEvent &end = window->events.last();
    QCOMPARE(end.type, QEvent::TouchEnd);
    QCOMPARE(end.points.size(), 1);
    QCOMPARE(end.points.at(0).state, Qt::TouchPointReleased);
    QCOMPARE(end.points.at(0).screenPos,
        window->events.at(window->events.size() - 2).points.at(0).screenPos);
    QVERIFY(touchDevicesNamed(device->description().name).isEmpty());
}

// force_window maps onto the focus window; when it goes away mid-touch, or never comes back,
// the fingers the window got still end there.
void tst_Delivery::releaseReachesThePressWindow_data()
{
    QTest::addColumn<QString>("spec");
    QTest::addColumn<QString>("end"); // lift, unplug or remove
    for (const QString &spec :
        { QStringLiteral("force_window"), QStringLiteral("force_window:filtered") }) {
        for (const QString &end :
            { QStringLiteral("lift"), QStringLiteral("unplug"), QStringLiteral("remove") })
            QTest::newRow(qPrintable(spec + QLatin1String(", ") + end)) << spec << end;
    }
}

void tst_Delivery::releaseReachesThePressWindow()
{
    QFETCH(QString, spec);
    QFETCH(QString, end);
    start(spec);
    press(30, 30);
    const QPointF pressedAt = window->events.last().points.at(0).screenPos;

    QWindowSystemInterface::handleWindowActivated(nullptr);
    QWindowSystemInterface::flushWindowSystemEvents();
    QTRY_VERIFY(!QGuiApplication::focusWindow());
    // No focus window: a finger that comes down now has no target and goes nowhere.
    QVERIFY(device->touchMove(0, 35, 30));
    QVERIFY(device->frame());

    if (end == QLatin1String("lift")) {
        QVERIFY(device->touchUp(0));
        QVERIFY(device->frame());
    } else if (end == QLatin1String("unplug")) {
        QVERIFY(device->unplug());
    } else {
        manager->removeDevice(node);
    }
    QTRY_COMPARE(window->events.last().type, QEvent::TouchEnd);
    const SeenPoint &released = window->events.last().points.at(0);
    QCOMPARE(released.state, Qt::TouchPointReleased);
    // Where the window last saw it, or where the panel moved it on the window's last geometry.
    QVERIFY(released.screenPos.y() == pressedAt.y());
    QVERIFY(released.screenPos.x() >= pressedAt.x());
}

// The handler thread never touches a QScreen: screens are added, resized and removed in a loop
// while a finger streams, with the device mapped onto one of them. Under AddressSanitizer a
// screen read on the wrong thread shows as a use after free. Every delivered point lies on a
// screen that existed, and before and after the touches land on the right one.
void tst_Delivery::screensComeAndGoWhileFingersStream()
{
    // The configuration, read once per process, names the node before the kernel would pick it.
    SKIP_UNLESS_FAKE_BACKEND("maps a node of a fixed name onto a screen");
    start(QString(), mappedNode);

    const QRect primary = QGuiApplication::primaryScreen()->geometry();
    const QRect side(primary.right() + 1, 0, 640, 480);
    // A window covering the side screen, for as long as it is there.
    std::unique_ptr<TouchRecorder> sideWindow;
    const auto addSideScreen = [&](const QRect &geometry) {
        TestScreen *screen = TestScreen::add(geometry, sideScreenName);
        sideWindow = std::make_unique<TouchRecorder>();
        sideWindow->setScreen(screen->screen());
        sideWindow->create();
        sideWindow->setGeometry(geometry);
        sideWindow->showNormal();
        return screen;
    };
    const auto touchLandsIn = [this](const QRect &target, TouchRecorder *recorder) {
        const int before = recorder->events.size();
        QVERIFY(device->touchDown(1, 50, 50));
        QVERIFY(device->frame());
        QVERIFY(device->touchUp(1));
        QVERIFY(device->frame());
        QTRY_COMPARE(recorder->events.size(), before + 2);
        const QPointF at = recorder->events.at(before).points.at(0).screenPos;
        // 50 % of the axis is a whole raw value, a fraction of a pixel off the middle.
        QVERIFY2(near(at, toPixel(QPointF(0.5, 0.5), target), 1.0), describe(at).constData());
    };

    touchLandsIn(primary, window.get());
    TestScreen *sideScreen = addSideScreen(side);
    QVERIFY(QTest::qWaitForWindowExposed(sideWindow.get()));
    touchLandsIn(side, sideWindow.get());
    sideWindow.reset();
    QWindowSystemInterface::handleScreenRemoved(sideScreen);

    std::atomic<bool> stop(false);
    std::atomic<int> frames(0);
    std::thread writer([&] {
        int step = 0;
        bool down = false;
        while (!stop) {
            const bool ok = down ? device->touchMove(0, 10 + step % 80, 20 + step % 60)
                                 : device->touchDown(0, 10, 20);
            down = true;
            if (!ok || !device->frame())
                return;
            ++frames;
            if (++step % 200 == 0) {
                device->touchUp(0);
                device->frame();
                down = false;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
        if (down) {
            device->touchUp(0);
            device->frame();
        }
    });

    QVector<QRect> sideGeometries;
    QElapsedTimer elapsed;
    elapsed.start();
    for (int i = 0; elapsed.elapsed() < 1500; ++i) {
        const QRect geometry(primary.right() + 1 + (i % 5) * 16, (i % 3) * 8, 640 - i % 7, 480);
        sideGeometries.append(geometry);
        sideScreen = TestScreen::add(geometry, sideScreenName);
        TestScreen *other = TestScreen::add(
            QRect(0, primary.bottom() + 1, 320, 240), QStringLiteral("OTHER-%1").arg(i));
        QCoreApplication::processEvents();
        const QRect moved = geometry.translated(0, 4);
        sideGeometries.append(moved);
        QWindowSystemInterface::handleScreenGeometryChange(sideScreen->screen(), moved, moved);
        QCoreApplication::processEvents();
        QWindowSystemInterface::handleScreenRemoved(sideScreen);
        QCoreApplication::processEvents();
        QWindowSystemInterface::handleScreenRemoved(other);
        QCoreApplication::processEvents();
    }
    stop = true;
    writer.join();
    QVERIFY2(frames > 100, qPrintable(QString::number(frames)));
    QTRY_COMPARE(window->events.last().type, QEvent::TouchEnd);
    // The writer lifts the finger every 200 frames: a GUI thread far behind (AddressSanitizer)
    // shows an earlier release last while the later strokes still wait. The stream has ended
    // once no event came for 200 ms.
    for (int quiet = 0, seen = -1; quiet < 50 && seen != window->events.size(); ++quiet) {
        seen = window->events.size();
        QTest::qWait(200);
    }
    QCOMPARE(window->events.last().type, QEvent::TouchEnd);

    for (const SeenEvent &event : qAsConst(window->events)) {
        for (const SeenPoint &p : event.points) {
            bool onAScreen = QRectF(primary).contains(p.screenPos);
            for (const QRect &g : qAsConst(sideGeometries))
                onAScreen = onAScreen || QRectF(g).contains(p.screenPos);
            QVERIFY2(onAScreen, describe(p.screenPos).constData());
        }
    }

    touchLandsIn(primary, window.get());
    sideScreen = addSideScreen(side);
    QVERIFY(QTest::qWaitForWindowExposed(sideWindow.get()));
    touchLandsIn(side, sideWindow.get());
    sideWindow.reset();
    QWindowSystemInterface::handleScreenRemoved(sideScreen);
    touchLandsIn(primary, window.get());
}

// A 1 kHz panel and a touch handler that takes 1.2 ms per event: the GUI thread can never catch
// up, so moves merge into the latest position while timers and paints keep their turns, the
// queue stays short, and the release arrives at the last position.
void tst_Delivery::slowApplicationKeepsItsTimers()
{
    start(QString());
    QElapsedTimer &clock = slowWindow()->clock;
    clock.start();
    slowWindow()->handlerNs = 1200 * 1000;
    slowWindow()->painting = true;
    window->requestUpdate();
    QVector<qint64> ticks;
    QVector<int> eventsAtTick;
    QTimer timer;
    timer.setInterval(50);
    connect(&timer, &QTimer::timeout, [&] {
        ticks.append(clock.elapsed());
        eventsAtTick.append(window->events.size());
    });
    timer.start();

    const int frames = 2000;
    std::atomic<bool> written(false);
    std::thread panel([&] {
        auto next = std::chrono::steady_clock::now();
        device->touchDown(0, 10, 50);
        device->frame();
        for (int i = 1; i < frames; ++i) {
            next += std::chrono::milliseconds(1);
            std::this_thread::sleep_until(next);
            device->touchMove(0, 10 + 80.0 * i / frames, 50);
            device->frame();
        }
        device->touchUp(0);
        device->frame();
        written = true;
    });
    while (!written)
        QTest::qWait(10);
    panel.join();
    const qint64 streamedMs = clock.elapsed();
    const QVector<qint64> tickTimes = ticks;
    const QVector<qint64> paintTimes = slowWindow()->paints;
    const int eventsStreamed = window->events.size();
    const QVector<int> tickCounts = eventsAtTick;
    const QVector<int> paintCounts = slowWindow()->eventsAtPaint;
    QTRY_COMPARE(window->events.last().type, QEvent::TouchEnd);
    slowWindow()->painting = false;

    // The longest stretch without a tick (or a paint) while the panel streamed, in time and in
    // touch events handled. Starved, the GUI thread works through an ever longer backlog and
    // the stretch grows with the stream, hundreds of events and more. Here it is at most a turn
    // of the event loop or two, each with no more than the frames waiting when it began (at
    // most 64). The time of such a stretch grows with each event's cost on a loaded machine
    // (5 ms instead of 1.2 under the sanitizers on a busy CI host, 600 ms a stretch); the count
    // does not.
    const auto longestGap = [streamedMs](const QVector<qint64> &times) {
        qint64 longest = 0;
        qint64 previous = 0;
        for (const qint64 t : times) {
            if (t > streamedMs)
                break;
            longest = qMax(longest, t - previous);
            previous = t;
        }
        return qMax(longest, streamedMs - previous);
    };
    const auto mostEventsBetween = [eventsStreamed](const QVector<int> &counts) {
        int most = 0;
        int previous = 0;
        for (const int count : counts) {
            most = qMax(most, count - previous);
            previous = count;
        }
        return qMax(most, eventsStreamed - previous);
    };
    const qint64 tickGap = longestGap(tickTimes);
    const qint64 paintGap = longestGap(paintTimes);
    const int tickStretch = mostEventsBetween(tickCounts);
    const int paintStretch = mostEventsBetween(paintCounts);
    qInfo("%lld ms of 1 kHz frames: %d ticks of a 50 ms timer (longest gap %lld ms, %d touch "
          "events), %d paints (longest gap %lld ms, %d touch events), %d touch events, at most "
          "%d frames waiting",
        streamedMs, int(tickTimes.size()), tickGap, tickStretch, int(paintTimes.size()), paintGap,
        paintStretch, eventsStreamed, delivery()->maxPendingCount());
    QVERIFY2(tickStretch <= 2 * 64, qPrintable(QString::number(tickStretch)));
    QVERIFY2(paintStretch <= 2 * 64, qPrintable(QString::number(paintStretch)));
    QVERIFY2(delivery()->maxPendingCount() <= 64,
        qPrintable(QString::number(delivery()->maxPendingCount())));
    QVERIFY2(window->events.size() < frames, qPrintable(QString::number(window->events.size())));
    QCOMPARE(window->events.first().type, QEvent::TouchBegin);
    // The last move, merged or not, is where the finger was lifted.
    const QPointF last = lastPosition(window->events, window->events.last().points.at(0).id);
    QCOMPARE(window->events.last().points.at(0).screenPos, last);
    QVERIFY(last.x() > 0.85 * QGuiApplication::primaryScreen()->geometry().width());
}

// A GUI thread that does not come back while taps keep coming: presses and releases never
// merge, so past 64 waiting frames the taps the application has not seen are dropped, each with
// both its press and its release. The queue stays bounded and what arrives is whole taps, the
// newest included.
void tst_Delivery::tapsPastTheLimitGoWhole()
{
    auto *device = TestTouch::registerTestDevice(QStringLiteral("tapping"));
    QEvdevTouchDelivery delivery(false, QString());
    delivery.setTouchDevice(device);

    const auto frame = [](int id, Qt::TouchPointState state) {
        QEvdevTouchPoint tp;
        tp.id = id;
        tp.state = state;
        tp.normalPosition = QPointF(0.25 + 0.001 * (id % 100), 0.5);
        tp.area = areaOnScreen(tp.normalPosition);
        tp.pressure = state == Qt::TouchPointReleased ? 0.0 : 1.0;
        return QEvdevTouchPoints { tp };
    };
    const int taps = 500;
    int mostWaiting = 0;
    for (int id = 0; id < taps; ++id) {
        delivery.post(frame(id, Qt::TouchPointPressed));
        delivery.post(frame(id, Qt::TouchPointReleased));
        mostWaiting = qMax(mostWaiting, delivery.pendingCount());
    }
    QVERIFY2(mostWaiting <= 64, qPrintable(QString::number(mostWaiting)));
    QVERIFY(delivery.maxPendingCount() <= 64);

    QTRY_COMPARE(delivery.pendingCount(), 0);
    QVERIFY(!window->events.isEmpty());
    QVERIFY(window->events.size() % 2 == 0);
    for (int i = 0; i < window->events.size(); i += 2) {
        const SeenEvent &press = window->events.at(i);
        const SeenEvent &release = window->events.at(i + 1);
        QCOMPARE(press.type, QEvent::TouchBegin);
        QCOMPARE(release.type, QEvent::TouchEnd);
        QCOMPARE(release.points.at(0).id, press.points.at(0).id);
    }
    QVERIFY(window->events.size() < 2 * taps);
    QCOMPARE(window->events.last().points.at(0).state, Qt::TouchPointReleased);
    // The framework numbers points its own way; the position tells the taps apart.
    QVERIFY(qAbs(window->events.last().points.at(0).normalizedPos.x()
                - frame(taps - 1, Qt::TouchPointReleased).at(0).normalPosition.x())
        < 1e-9);

    delivery.retireTouchDevice();
    delivery.deliverPending();
    QVERIFY(!TestTouch::isRegistered(device));
}

// A reader that woke late hands over a burst faster than the 20 ms after which moves merge, so
// more than 64 frames can wait before the application has seen the press. Their moves still
// fold into one another: that alone brings the queue back under the limit, and no finger the
// panel reported may go missing for it (a four-finger drag arrived as three, the finger lifted
// first dropped as an unseen tap).
void tst_Delivery::aBurstPastTheLimitKeepsItsFingers()
{
    auto *device = TestTouch::registerTestDevice(QStringLiteral("burst"));
    QEvdevTouchDelivery delivery(false, QString());
    delivery.setTouchDevice(device);

    const int fingers = 4;
    const auto frame = [](const QVector<Qt::TouchPointState> &states, int step) {
        QEvdevTouchPoints points;
        for (int f = 0; f < states.size(); ++f) {
            QEvdevTouchPoint tp;
            tp.id = 10 + f;
            tp.state = states.at(f);
            tp.normalPosition = QPointF(0.2 + 0.15 * f, 0.8 - 0.005 * step);
            tp.area = areaOnScreen(tp.normalPosition);
            tp.pressure = tp.state == Qt::TouchPointReleased ? 0.0 : 1.0;
            points.push_back(tp);
        }
        return points;
    };
    const auto M = Qt::TouchPointMoved;
    const auto S = Qt::TouchPointStationary;
    const auto R = Qt::TouchPointReleased;
    const int moves = 100;
    // Posted on the GUI thread, so nothing is delivered in between.
    delivery.post(frame({ Qt::TouchPointPressed, Qt::TouchPointPressed, Qt::TouchPointPressed,
                            Qt::TouchPointPressed },
        0));
    for (int step = 1; step <= moves; ++step)
        delivery.post(frame({ M, M, M, M }, step));
    // One finger lifted a frame before the others, as in a recorded drag.
    delivery.post(frame({ S, R, M, M }, moves + 1));
    QEvdevTouchPoints last = frame({ R, R, R, R }, moves + 1);
    last.erase(last.begin() + 1);
    delivery.post(last);
    QVERIFY(delivery.maxPendingCount() <= 64);

    QTRY_COMPARE(delivery.pendingCount(), 0);
    QTRY_VERIFY(!window->events.isEmpty() && window->events.last().type == QEvent::TouchEnd);
    QCOMPARE(window->events.first().type, QEvent::TouchBegin);
    QCOMPARE(window->events.first().points.size(), fingers);
    for (const SeenPoint &p : window->events.first().points)
        QCOMPARE(p.state, Qt::TouchPointPressed);
    // Each finger is released exactly once, where the panel last had it.
    int released = 0;
    for (const SeenEvent &event : qAsConst(window->events)) {
        for (const SeenPoint &p : event.points) {
            if (p.state != Qt::TouchPointReleased)
                continue;
            ++released;
            QVERIFY2(qAbs(p.normalizedPos.y() - (0.8 - 0.005 * (moves + 1))) < 1e-9,
                qPrintable(QString::number(p.normalizedPos.y())));
        }
    }
    QCOMPARE(released, fingers);

    delivery.retireTouchDevice();
    delivery.deliverPending();
    QVERIFY(!TestTouch::isRegistered(device));
}

// The handler thread hands frames over itself while the GUI thread comes round its event loop.
// When it stops coming, at most a turn's worth of frames goes to the framework, and the rest
// waits in the queue, bounded; what the window gets afterwards is the stroke in its order, the
// release once at the last position, and the next touch goes straight to the framework again.
void tst_Delivery::handOverGivesWayToTheQueueWhileTheGuiThreadStalls()
{
    start(QString());
    const quint64 handedAtStart = delivery()->handedOverCount();
    press(10, 50);
    QVERIFY(delivery()->handedOverCount() > handedAtStart);

    const quint64 handed = delivery()->handedOverCount();
    const quint64 queued = delivery()->queuedCount();
    const int first = window->events.size();
    const int moves = 100;
    for (int i = 1; i <= moves; ++i) {
        QVERIFY(device->touchMove(0, 10 + 0.8 * i, 50));
        QVERIFY(device->frame());
    }
    QVERIFY(device->touchUp(0));
    QVERIFY(device->frame());
    QVERIFY(stallUntilTaken(handed + queued, moves + 1));
    const quint64 handedInStall = delivery()->handedOverCount() - handed;
    QVERIFY2(handedInStall <= quint64(QEvdevTouchQueue::handOversPerTurn),
        qPrintable(QString::number(handedInStall)));
    QVERIFY(delivery()->queuedCount() > queued);
    QVERIFY(delivery()->maxPendingCount() <= 64);

    QTRY_COMPARE(window->events.last().type, QEvent::TouchEnd);
    int ends = 0;
    qreal x = window->events.at(first - 1).points.at(0).screenPos.x();
    for (int i = first; i < window->events.size(); ++i) {
        const SeenPoint &p = window->events.at(i).points.at(0);
        QVERIFY2(p.screenPos.x() >= x, describe(p.screenPos).constData());
        x = p.screenPos.x();
        ends += window->events.at(i).type == QEvent::TouchEnd;
    }
    QCOMPARE(ends, 1);
    QVERIFY(near(window->events.last().points.at(0).screenPos, screenPoint(*device, 90, 50), 1.0));

    const quint64 handedBefore = delivery()->handedOverCount();
    press(50, 50);
    QVERIFY(delivery()->handedOverCount() > handedBefore);
    QVERIFY(device->touchUp(0));
    QVERIFY(device->frame());
    QTRY_COMPARE(window->events.last().type, QEvent::TouchEnd);
}

// A finger pressed in one window and handed over by the handler thread, dragged over another
// window while the GUI thread stalls, so that its moves and its end wait in the queue: the end,
// lifted or by an unplug, reaches the window of the press, and the other window gets nothing.
void tst_Delivery::releaseReachesThePressWindowAcrossTheSwitch_data()
{
    QTest::addColumn<bool>("unplug");
    QTest::newRow("lift") << false;
    QTest::newRow("unplug") << true;
}

void tst_Delivery::releaseReachesThePressWindowAcrossTheSwitch()
{
    QFETCH(bool, unplug);
    // The fixture's window fills the screen; this one covers its right half, above it.
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    const int half = screen.width() / 2;
    TouchRecorder right;
    QVERIFY(showWindow(
        &right, QRect(screen.left() + half, screen.top(), screen.width() - half, screen.height())));
    start(QString());
    press(20, 50);
    const int pressId = window->events.last().points.at(0).id;

    const quint64 taken = framesTaken();
    const int moves = 60;
    for (int i = 1; i <= moves; ++i) {
        QVERIFY(device->touchMove(0, 20 + i, 50));
        QVERIFY(device->frame());
    }
    QVERIFY(stallUntilTaken(taken, moves));
    if (unplug) {
        QVERIFY(device->unplug());
    } else {
        QVERIFY(device->touchUp(0));
        QVERIFY(device->frame());
    }
    QVERIFY(stallUntilTaken(taken, moves + 1));
    QVERIFY(delivery()->queuedCount() > 0);

    QTRY_COMPARE(window->events.last().type, QEvent::TouchEnd);
    QCOMPARE(window->events.last().points.at(0).id, pressId);
    QCOMPARE(window->events.last().points.at(0).state, Qt::TouchPointReleased);
    QVERIFY(right.events.isEmpty());
    if (unplug)
        return;
    // Where the drag ended, a press goes to the other window.
    QVERIFY(device->touchDown(0, 80, 50));
    QVERIFY(device->frame());
    QVERIFY(device->touchUp(0));
    QVERIFY(device->frame());
    QTRY_COMPARE(right.events.size(), 2);
}

// The plugin deleted and made again while a finger streams, frames being handed over by the
// handler thread at that moment: every press ends, and under AddressSanitizer a touch device
// read after its deletion, on either thread, shows as a use after free.
void tst_Delivery::pluginDeletedWhileFramesStream()
{
    start(QString());
    for (int cycle = 0; cycle < 8; ++cycle) {
        if (!manager) {
            startManager(QString());
            QVERIFY(device->waitForOpen());
        }
        std::atomic<bool> stop(false);
        std::thread writer([&] {
            int step = 0;
            while (!stop) {
                const bool ok = step % 50 == 0 ? device->touchDown(0, 10, 20)
                                               : device->touchMove(0, 10 + step % 50, 20);
                if (!ok || !device->frame())
                    return;
                if (++step % 50 == 49) {
                    device->touchUp(0);
                    device->frame();
                    ++step;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
        QTest::qWait(20 + 5 * cycle);
        manager.reset();
        stop = true;
        writer.join();
        QVERIFY(!window->events.isEmpty());
        QCOMPARE(window->events.last().type, QEvent::TouchEnd);
        device->touchUp(0);
        device->frame();
    }
}

EVDEVTOUCH_TEST_MAIN(tst_Delivery)
#include "tst_delivery.moc"
