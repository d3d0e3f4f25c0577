// The handler thread's side of the delivery allocates nothing per frame of its own once it has
// handled frames of that size: a frame that waits is copied into the storage of a record done
// with, moves merge and the queue is trimmed in place, and the GUI thread is woken through an
// eventfd (a posted event was one allocation per wake); a frame the handler thread hands over
// itself is written over the framework's point list and raw-position arrays of earlier frames,
// so that only the framework's own call allocates (its event and its points), as it would in any
// plugin that calls it from its reader. A real-time reader that allocated more would contend
// with the GUI thread's allocator on every frame. Counted by replacing malloc and operator new
// in this executable (tests/support/alloccount.h), which the sanitizers replace too: this test
// is built without them.
#include "devicetest.h"

#include "alloccount.h"
#include "qevdevtouchdelivery_p.h"
#include "qevdevtouchframe_p.h"
#include "qevdevtouchqueue_p.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <numeric>
#include <thread>
#include <vector>

using namespace DeviceTest;

namespace {

// A frame of `fingers` contacts with ids first.., all in one state, moved along by step.
QEvdevTouchPoints frame(int first, int fingers, Qt::TouchPointState state, int step)
{
    QEvdevTouchPoints points;
    for (int f = 0; f < fingers; ++f) {
        QEvdevTouchPoint tp;
        tp.id = first + f;
        tp.state = state;
        tp.normalPosition = QPointF(0.05 + 0.09 * f, 0.1 + 0.0005 * (step % 1000));
        tp.area = areaOnScreen(tp.normalPosition);
        tp.pressure = state == Qt::TouchPointReleased ? 0.0 : 1.0;
        tp.rawPosition = tp.normalPosition * 4095;
        points.push_back(tp);
    }
    return points;
}

// Fingers pressed, moved `moves` times and lifted.
std::vector<QEvdevTouchPoints> drag(int fingers, int moves)
{
    std::vector<QEvdevTouchPoints> frames { frame(0, fingers, Qt::TouchPointPressed, 0) };
    for (int step = 1; step <= moves; ++step)
        frames.push_back(frame(0, fingers, Qt::TouchPointMoved, step));
    frames.push_back(frame(0, fingers, Qt::TouchPointReleased, moves));
    return frames;
}

// Taps of `fingers` together, each tap with ids of its own: nothing merges, past the limit
// whole taps are dropped.
std::vector<QEvdevTouchPoints> taps(int count, int fingers = 1)
{
    std::vector<QEvdevTouchPoints> frames;
    for (int tap = 0; tap < count; ++tap) {
        frames.push_back(frame(tap * fingers, fingers, Qt::TouchPointPressed, tap));
        frames.push_back(frame(tap * fingers, fingers, Qt::TouchPointReleased, tap));
    }
    return frames;
}

// What the framework's own call allocates for a frame of each state, made from a thread as the
// handler thread makes it, with a list built beforehand: a drag of `fingers` on a device of its
// own, which the window gets whole.
struct FrameworkAllocations
{
    long pressed = 0;
    long moved = 0;
    long released = 0;
    long forState(Qt::TouchPointState state) const
    {
        return state == Qt::TouchPointPressed ? pressed
            : state == Qt::TouchPointMoved    ? moved
                                              : released;
    }
};

FrameworkAllocations frameworkAllocations(int fingers)
{
    auto *device = TestTouch::registerTestDevice(QStringLiteral("reference"));
    const QList<QWindowSystemInterface::TouchPoint> lists[] = {
        toTouchPoints(frame(500, fingers, Qt::TouchPointPressed, 0)),
        toTouchPoints(frame(500, fingers, Qt::TouchPointMoved, 1)),
        toTouchPoints(frame(500, fingers, Qt::TouchPointReleased, 1)),
    };
    long made[3] = {};
    alloccount::setCounting(true);
    std::thread caller([&] {
        for (int i = 0; i < 3; ++i) {
            const long before = alloccount::thisThread().allocations;
            QWindowSystemInterface::handleTouchEvent<QWindowSystemInterface::AsynchronousDelivery>(
                nullptr, device, lists[i]);
            made[i] = alloccount::thisThread().allocations - before;
        }
    });
    caller.join();
    alloccount::setCounting(false);
    QWindowSystemInterface::flushWindowSystemEvents();
    TestTouch::unregisterTestDevice(device);
    return { made[0], made[1], made[2] };
}

// What each post made on the thread that posted it besides new queue records and besides the
// framework's own call when the post handed the frame over, and how many records were made.
struct PostAllocations
{
    std::vector<long> perPost;
    int records = 0;
    int handedOver = 0;
    long total() const { return std::accumulate(perPost.cbegin(), perPost.cend(), 0L); }
};

// Posts the frames from a thread of its own, as the handler thread does, each after `pause`.
// Filtered, each goes in as a reported frame, which the delivery also keeps as the latest one.
PostAllocations postFromAThread(QEvdevTouchDelivery *delivery,
    const std::vector<QEvdevTouchPoints> &frames, std::chrono::microseconds pause,
    bool filtered = false)
{
    // Made before counting: the reporter's frame is there before the post, and so is the
    // framework's cost for each size of frame.
    std::vector<QEvdevTouchFrame> reported(filtered ? frames.size() : 0);
    for (size_t i = 0; i < reported.size(); ++i)
        reported[i] = { frames[i], Qt::TouchPointMoved, 0.01 * double(i + 1), 0.01 * double(i),
            quint64(i + 1) };
    std::map<size_t, FrameworkAllocations> framework;
    for (const QEvdevTouchPoints &points : frames) {
        if (!framework.count(points.size()))
            framework[points.size()] = frameworkAllocations(int(points.size()));
    }
    PostAllocations made;
    made.perPost.resize(frames.size());
    std::atomic<bool> done(false);
    alloccount::setCounting(true);
    std::thread handler([&] {
        for (size_t i = 0; i < frames.size(); ++i) {
            if (pause.count())
                std::this_thread::sleep_for(pause);
            const long before = alloccount::thisThread().allocations;
            const int records = delivery->recordCount();
            const quint64 handed = delivery->handedOverCount();
            if (filtered)
                delivery->closeFiltered(reported[i], true, true);
            else
                delivery->post(frames[i]);
            // A record made for a new peak of frames in flight allocates its points, once.
            const int madeRecords = delivery->recordCount() - records;
            const bool handedOver = delivery->handedOverCount() != handed;
            const long frameworks
                = handedOver ? framework[frames[i].size()].forState(frames[i].front().state) : 0;
            made.perPost[i]
                = alloccount::thisThread().allocations - before - madeRecords - frameworks;
            made.records += madeRecords;
            made.handedOver += handedOver;
        }
        done = true;
    });
    // The GUI thread delivers meanwhile only when the posts are paced.
    while (pause.count() && !done)
        QTest::qWait(1);
    handler.join();
    alloccount::setCounting(false);
    return made;
}

// Allocations of posts beyond what they had to make. A post handed over may come out below the
// framework's figure; it counts as none, so that it hides nothing another post made.
long ownAllocations(const PostAllocations &made)
{
    long own = 0;
    for (long n : made.perPost)
        own += std::max(0L, n);
    return own;
}

QByteArray describe(const PostAllocations &made)
{
    QByteArray text = "allocations per post:";
    for (size_t i = 0; i < made.perPost.size() && i < 40; ++i)
        text += ' ' + QByteArray::number(qlonglong(made.perPost[i]));
    text += "; allocations at post";
    for (size_t i = 0; i < made.perPost.size(); ++i) {
        if (made.perPost[i] > 0)
            text += ' ' + QByteArray::number(qulonglong(i)) + ": "
                + QByteArray::number(qlonglong(made.perPost[i]));
    }
    return text;
}

} // namespace

Q_DECLARE_METATYPE(std::vector<QEvdevTouchPoints>)

class tst_DeliveryAllocations : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void nothingWhileAWakeIsPending_data();
    void nothingWhileAWakeIsPending();
    void nothingWhileTheApplicationKeepsUp();

private:
    // Until the queue is empty and the window has the last frame's release.
    bool delivered();

    std::unique_ptr<TouchRecorder> window;
    std::unique_ptr<QEvdevTouchDelivery> delivery;
    TestTouchDevice *device = nullptr;
};

void tst_DeliveryAllocations::init()
{
    window = std::make_unique<TouchRecorder>();
    QVERIFY(showWindow(window.get()));
    // The framework's queue of window-system events keeps the room it once had. Grown here, a
    // GUI thread that falls further behind than in any earlier frame does not make a frame
    // handed over pay for the queue's growth inside the framework's call, which is not ours
    // (alone, the keeps-up case failed 8 runs in 60 on it).
    for (int i = 0; i < 1024; ++i)
        QWindowSystemInterface::handleExposeEvent<QWindowSystemInterface::AsynchronousDelivery>(
            window.get(), QRegion(QRect(QPoint(), window->size())));
    QWindowSystemInterface::flushWindowSystemEvents();
    device = TestTouch::registerTestDevice(QStringLiteral("counted"));
    delivery = std::make_unique<QEvdevTouchDelivery>(false, QString());
    delivery->setTouchDevice(device);
}

void tst_DeliveryAllocations::cleanup()
{
    if (delivery) {
        delivery->retireTouchDevice();
        delivery->deliverPending();
        QVERIFY(!TestTouch::isRegistered(device));
    }
    delivery.reset();
    forgetActiveTouchPoints();
    window.reset();
}

bool tst_DeliveryAllocations::delivered()
{
    return QTest::qWaitFor([this] {
        return delivery->pendingCount() == 0 && !window->events.isEmpty()
            && window->events.last().type == QEvent::TouchEnd;
    });
}

// The GUI thread does not come back while the frames are posted: the handler thread hands the
// first frames over itself, asks for a turn, and once it has handed over as many as a turn
// allows, queues the rest, every post finding the wake pending. Moves merge, the queue past its
// limit folds and drops in place: none of it may allocate once the same frames have been through
// before, and a frame handed over allocates no more than the framework's call.
void tst_DeliveryAllocations::nothingWhileAWakeIsPending_data()
{
    QTest::addColumn<std::vector<QEvdevTouchPoints>>("frames");
    QTest::addColumn<bool>("filtered");
    QTest::newRow("one finger moving") << drag(1, 300) << false;
    QTest::newRow("ten fingers moving") << drag(10, 300) << false;
    QTest::newRow("a burst past the limit") << drag(4, 100) << false;
    QTest::newRow("taps past the limit") << taps(200) << false;
    // The latest closed frame and the one before are copies that keep their storage.
    QTest::newRow("filtered, ten fingers moving") << drag(10, 300) << true;
    QTest::newRow("filtered, taps past the limit") << taps(200) << true;
}

void tst_DeliveryAllocations::nothingWhileAWakeIsPending()
{
    QFETCH(std::vector<QEvdevTouchPoints>, frames);
    QFETCH(bool, filtered);
    // A full queue of frames as large gives the records their number and their size, whether
    // or not the frames below come fast enough to fill it.
    size_t largest = 0;
    for (const QEvdevTouchPoints &points : frames)
        largest = std::max(largest, points.size());
    postFromAThread(
        delivery.get(), taps(100, int(largest)), std::chrono::microseconds(0), filtered);
    QVERIFY(delivered());
    const int before = window->events.size();

    const PostAllocations made
        = postFromAThread(delivery.get(), frames, std::chrono::microseconds(0), filtered);
    QVERIFY(delivery->maxPendingCount() <= 64);
    QVERIFY2(ownAllocations(made) == 0, describe(made).constData());
    QCOMPARE(made.records, 0);
    // Filtered frames always wait for the pacer.
    QCOMPARE(made.handedOver, filtered ? 0 : QEvdevTouchQueue::handOversPerTurn);
    // And the frames went to the window as before: something was delivered, and it ended.
    QVERIFY(delivered());
    QVERIFY(window->events.size() > before);
    QCOMPARE(window->events.at(before).type, QEvent::TouchBegin);
}

// A panel streaming while the GUI thread keeps up: the handler thread hands most frames over
// itself, and the ones that wait find the GUI thread done with the last frame and wake it
// again. A posted event for each allocated, and Qt's list of posted events grew now and then
// besides; a raw-position array made anew for each point of each frame handed over allocated
// too.
void tst_DeliveryAllocations::nothingWhileTheApplicationKeepsUp()
{
    const std::vector<QEvdevTouchPoints> frames = drag(2, 400);
    postFromAThread(delivery.get(), frames, std::chrono::microseconds(200));
    QVERIFY(delivered());
    const int before = window->events.size();

    const PostAllocations made
        = postFromAThread(delivery.get(), frames, std::chrono::microseconds(200));
    QVERIFY2(ownAllocations(made) == 0, describe(made).constData());
    QVERIFY2(
        made.handedOver > int(frames.size()) / 2, qPrintable(QString::number(made.handedOver)));
    // However the turns fell, no more records than two full queues' worth, the one being
    // delivered and the one filling meanwhile.
    QVERIFY2(delivery->recordCount() <= 2 * 64 + 16,
        qPrintable(QString::number(delivery->recordCount())));
    QVERIFY(delivered());
    // Delivered while it streamed, not all at the end: the GUI thread had turns in between.
    const int seen = window->events.size() - before;
    QVERIFY2(seen > 10, qPrintable(QString::number(seen)));
    for (const SeenPoint &p : window->events.last().points)
        QVERIFY(qAbs(p.normalizedPos.y() - frames.back().front().normalPosition.y()) < 1e-9);
}

EVDEVTOUCH_TEST_MAIN(tst_DeliveryAllocations)
#include "tst_deliveryallocations.moc"
