// Sixteen fake touch screens stream at 1 kHz into one manager while reads fail with EIO and
// EINTR, devices vanish and the manager removes and re-adds nodes. Frames that were read reach
// the window in order, never twice (moves merge when the GUI thread falls behind), the last one
// and every release arrive, and at the end every descriptor is closed
// once and no grab is held. Leaks are LeakSanitizer's part under the address build.
#include "soakdevice.h"
#include "testmain.h"

#include "qevdevtouchhandlerthread_p.h"
#include "qevdevtouchmanager_p.h"

#include <QtCore/QElapsedTimer>
#include <QtGui/QScreen>

#include <algorithm>
#include <functional>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace {

constexpr int deviceCount = 16;
constexpr int framesPerDevice = 3000; // 3 s at 1 kHz
constexpr int faultFrame = 1200;

enum class Fault { None, ReadEio, ReadEintr, Vanish, Readd, CloseEintr };

Fault faultFor(int i)
{
    static const Fault plan[] = { Fault::None, Fault::None, Fault::ReadEio, Fault::ReadEio,
        Fault::ReadEintr, Fault::ReadEintr, Fault::Vanish, Fault::Vanish, Fault::Readd,
        Fault::Readd, Fault::CloseEintr, Fault::ReadEio, Fault::ReadEintr, Fault::None,
        Fault::Vanish, Fault::Readd };
    return plan[i];
}

struct Device
{
    std::string path;
    QString name;
    Fault fault = Fault::None;
    std::atomic<int> written { 0 }; // frames written after the press, the press included
    std::atomic<bool> readdRequested { false };
    std::atomic<bool> readdDone { false };
    // The handler is set up: what the writer sends from now on is newer than the state it read.
    std::atomic<bool> ready { false };
    std::atomic<bool> failed { false };
    std::string error;
};

bool writeFrame(Device &d, int frame, bool press, int trackingId)
{
    std::vector<input_event> records;
    if (press) {
        records.push_back(Soak::record(EV_ABS, ABS_MT_SLOT, 0));
        records.push_back(Soak::record(EV_ABS, ABS_MT_TRACKING_ID, trackingId));
        records.push_back(Soak::record(EV_ABS, ABS_MT_POSITION_Y, Soak::yMax / 2));
    }
    records.push_back(Soak::record(EV_ABS, ABS_MT_POSITION_X, Soak::xOffset + frame));
    records.push_back(Soak::record(EV_SYN, SYN_REPORT, 0));
    return FakeEvdev::writeEvents(d.path, records.data(), records.size()) > 0;
}

void stream(Device *d)
{
    auto failWith = [d](const std::string &what) {
        d->error = what;
        d->failed = true;
    };
    if (FakeEvdev::waitForOpen(d->path, 10000) != 0)
        return failWith("never opened");
    while (!d->ready)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto next = std::chrono::steady_clock::now();
    const int trackingId = 1;
    for (int frame = 0; frame < framesPerDevice; ++frame) {
        if (frame == faultFrame) {
            // Let the handler read everything first, so that what must arrive is exact.
            if (FakeEvdev::waitForDrained(d->path, 10000) != 0)
                return failWith("not drained before the fault");
            if (d->fault == Fault::Vanish) {
                FakeEvdev::unplug(d->path);
                return;
            }
            if (d->fault == Fault::Readd) {
                d->readdRequested = true;
                while (!d->readdDone)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                if (FakeEvdev::waitForOpen(d->path, 10000) != 0)
                    return failWith("not reopened");
                // The finger stays down: the new handler finds it in the kernel's state.
            }
        }
        if (d->fault == Fault::ReadEio && frame % 250 == 100)
            FakeEvdev::failRead(d->path, EIO);
        if (d->fault == Fault::ReadEintr && frame % 100 == 50)
            FakeEvdev::failRead(d->path, EINTR, 3);
        // Like the kernel, the fake drops a reader's queue when it falls 512 records behind;
        // on a loaded machine a handler thread can, and this test counts every frame.
        while (FakeEvdev::pendingBytes(d->path) > int(200 * 2 * sizeof(input_event)))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const bool press = frame == 0;
        if (!writeFrame(*d, frame, press, trackingId))
            return failWith("write failed at frame " + std::to_string(frame));
        d->written = frame + 1;
        next += std::chrono::milliseconds(1);
        std::this_thread::sleep_until(next);
    }
    const input_event release[]
        = { Soak::record(EV_ABS, ABS_MT_TRACKING_ID, -1), Soak::record(EV_SYN, SYN_REPORT, 0) };
    if (FakeEvdev::writeEvents(d->path, release, 2) <= 0)
        return failWith("release not written");
    if (FakeEvdev::waitForDrained(d->path, 10000) != 0)
        failWith("not drained at the end");
}

} // namespace

class tst_Soak : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void sixteenDevicesWithFaults();

private:
    Soak::RecordingWindow window;
};

void tst_Soak::initTestCase()
{
    QVERIFY(Soak::showCoveringScreen(&window));
}

void tst_Soak::cleanupTestCase()
{
    FakeEvdev::reset();
}

void tst_Soak::sixteenDevicesWithFaults()
{
    std::vector<std::unique_ptr<Device>> devices;
    QStringList nodes;
    for (int i = 0; i < deviceCount; ++i) {
        auto d = std::make_unique<Device>();
        d->path = "/dev/input/event" + std::to_string(900 + i);
        d->name = QStringLiteral("soak %1").arg(i);
        d->fault = faultFor(i);
        QCOMPARE(FakeEvdev::addDevice(d->path, Soak::describeDevice(d->name.toStdString())), 0);
        nodes << QString::fromStdString(d->path);
        devices.push_back(std::move(d));
    }

    auto manager = std::make_unique<QEvdevTouchManager>(
        QStringLiteral("EvdevTouch"), nodes.join(QLatin1Char(':')));
    QCOMPARE(manager->deviceNodes().size(), deviceCount);

    std::vector<std::thread> writers;
    for (auto &d : devices)
        writers.emplace_back(stream, d.get());

    // The GUI thread serves the window and the manager's re-adds until every writer is done.
    QElapsedTimer timer;
    timer.start();
    int finished = 0;
    while (finished < deviceCount && timer.elapsed() < 60000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        for (auto &d : devices) {
            if (!d->ready && manager->handlerThread(QString::fromStdString(d->path))
                && manager->handlerThread(QString::fromStdString(d->path))->isDeviceRegistered())
                d->ready = true;
            if (d->readdRequested.exchange(false)) {
                const QString node = QString::fromStdString(d->path);
                manager->removeDevice(node);
                QVERIFY(!manager->deviceNodes().contains(node));
                manager->addDevice(node);
                // Set up before the writer goes on: what the new handler reads of the kernel's
                // state at open is then exactly the finger as the old one left it.
                QTRY_VERIFY(manager->handlerThread(node)->isDeviceRegistered());
                d->readdDone = true;
            }
        }
        finished = 0;
        for (auto &d : devices) {
            FakeEvdevStats s;
            FakeEvdev::stats(d->path, &s);
            if (d->failed || d->written == framesPerDevice || !s.plugged)
                ++finished;
        }
    }
    for (auto &w : writers)
        w.join();
    for (auto &d : devices)
        QVERIFY2(!d->failed, (d->name.toStdString() + ": " + d->error).c_str());

    // Every frame written is read, but a busy handler thread may not have handed the last
    // ones on yet: wait for the last and for the releases (the final one, the one a vanishing
    // or removed handler sends for the finger it leaves behind).
    for (auto &d : devices) {
        const int last = d->written - 1;
        const int releases = d->fault == Fault::Readd ? 2 : 1;
        QTRY_VERIFY_WITH_TIMEOUT(!window.byDevice.value(d->name).frames.isEmpty()
                && window.byDevice.value(d->name).frames.last() == last,
            20000);
        QTRY_COMPARE_WITH_TIMEOUT(window.byDevice.value(d->name).releases, releases, 20000);
    }
    QCoreApplication::processEvents();

    for (auto &d : devices) {
        const Soak::Received r = window.byDevice.value(d->name);
        const QByteArray who = d->name.toUtf8();
        // A GUI thread that falls behind 16 panels (under the sanitizers it does) gets moves
        // merged into the latest: frames may be left out, never repeated or reordered. A
        // re-added handler presses the finger it finds down at its last position: that one
        // frame comes twice.
        QVector<int> frames = r.frames;
        if (d->fault == Fault::Readd) {
            const auto again = std::adjacent_find(frames.begin(), frames.end());
            QVERIFY2(again == frames.end() || *again == faultFrame - 1,
                who + ": a frame other than the last before the re-add came twice");
            if (again != frames.end())
                frames.erase(again);
        }
        QVERIFY2(frames.size() <= d->written, who + ": frames repeated");
        QVERIFY2(std::adjacent_find(frames.cbegin(), frames.cend(), std::greater_equal<int>())
                == frames.cend(),
            who + ": frames repeated or out of order");
        switch (d->fault) {
        case Fault::Vanish:
            QCOMPARE(d->written.load(), faultFrame);
            // The finger goes with the device: the handler releases it before letting go.
            QCOMPARE(r.releases, 1);
            QCOMPARE(r.pressedPoints, 1);
            QCOMPARE(r.lastType, QEvent::TouchEnd);
            break;
        case Fault::Readd:
            // Removed mid-touch, the old handler releases the finger; the new one reads it from
            // the kernel's state and presses it again at once.
            QCOMPARE(r.pressedPoints, 2);
            QCOMPARE(r.releases, 2);
            QCOMPARE(r.lastType, QEvent::TouchEnd);
            break;
        default:
            QCOMPARE(r.pressedPoints, 1);
            QCOMPARE(r.releases, 1);
            QCOMPARE(r.lastType, QEvent::TouchEnd);
            break;
        }
        if (d->fault == Fault::CloseEintr)
            QCOMPARE(FakeEvdev::failClose(d->path, EINTR), 0);
    }

    manager.reset();

    for (auto &d : devices) {
        FakeEvdevStats s;
        QCOMPARE(FakeEvdev::stats(d->path, &s), 0);
        const QByteArray who = d->name.toUtf8();
        QVERIFY2(s.openNow == 0, who);
        QVERIFY2(s.closes == s.opens,
            who + ": " + QByteArray::number(s.closes) + " closes for " + QByteArray::number(s.opens)
                + " opens");
        QVERIFY2(!s.grabbed && s.grabs == s.ungrabs, who);
        QCOMPARE(s.opens, d->fault == Fault::Readd ? 2 : 1);
        if (d->fault == Fault::CloseEintr)
            QVERIFY2(s.closeCalls == s.closes + 1, who + ": interrupted close not repeated");
        if (d->fault == Fault::ReadEio || d->fault == Fault::ReadEintr)
            QVERIFY2(s.readFaults > 0, who);
    }
}

EVDEVTOUCH_TEST_MAIN(tst_Soak)
#include "tst_soak.moc"
