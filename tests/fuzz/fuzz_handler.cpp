// Arbitrary records through the whole reading path: a fake evdev node (the kernel's input core
// and ring, SYN_DROPPED included), a real handler thread reading it with readEvents, direct or
// filtered delivery, and the window system. Every touch event must keep the touch invariant,
// and once the node is unplugged no point may be left pressed.
//
// Input layout: byte 0 mode: bits 0..1 the device (protocol B, protocol A with ids, protocol A
// without ids, single touch), bit 2 filtered, bit 3 the reader stopped for the first half of
// the records (so the ring overflows), bit 4 every third frame written as raw bytes split in
// two; then struct input_event records. A trailing partial record is ignored.
#include "fakeevdev.h"
#include "fuzzcommon.h"
#include "touchinvariant.h"

#include "qevdevtouchhandlerthread_p.h"

#include <QtCore/QAbstractEventDispatcher>
#include <QtCore/QCoreApplication>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QSemaphore>
#include <QtGui/QGuiApplication>
#include <QtGui/QScreen>
#include <QtGui/QWindow>

#include <cstring>
#include <linux/input.h>
#include <memory>
#include <vector>

namespace {

constexpr char kNode[] = "/dev/input/event5";
enum Mode { DeviceMask = 0x03, Filtered = 0x04, StopReader = 0x08, SplitWrites = 0x10 };

FakeEvdevDescription describe(int kind)
{
    FakeEvdevDescription d;
    d.name = "fuzz handler";
    d.setEvent(EV_KEY, BTN_TOUCH);
    d.setAbs(ABS_PRESSURE, 0, 255);
    if (kind == 3) {
        d.setAbs(ABS_X, 0, 4095);
        d.setAbs(ABS_Y, 0, 4095);
        return d;
    }
    d.setAbs(ABS_MT_POSITION_X, 0, 1919);
    d.setAbs(ABS_MT_POSITION_Y, 0, 1079);
    d.setAbs(ABS_MT_TOUCH_MAJOR, 0, 255);
    if (kind == 0) {
        d.setAbs(ABS_MT_SLOT, 0, 9);
        d.setAbs(ABS_MT_TRACKING_ID, 0, 65535);
        d.setAbs(ABS_X, 0, 1919);
        d.setAbs(ABS_Y, 0, 1079);
    } else if (kind == 1) {
        d.setAbs(ABS_MT_TRACKING_ID, 0, 65535);
    }
    return d;
}

void serveEvents(int milliseconds)
{
    QDeadlineTimer deadline(milliseconds);
    do {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QWindowSystemInterface::flushWindowSystemEvents();
    } while (!deadline.hasExpired());
}

QWindow *window = nullptr;
TouchInvariantMonitor *monitor = nullptr;

} // namespace

void Fuzz::initializeTarget()
{
    monitor = new TouchInvariantMonitor;
    window = new QWindow;
    window->create();
    window->setGeometry(QGuiApplication::primaryScreen()->geometry());
    window->show();
    window->requestActivate();
    QGuiApplication::processEvents();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const int mode = data[0];
    const size_t count = qMin<size_t>((size - 1) / sizeof(input_event), 4096);
    std::vector<input_event> records(count);
    if (count)
        std::memcpy(records.data(), data + 1, count * sizeof(input_event));
    for (input_event &ev : records) {
        // The kernel stamps every record itself; 0 lets the fake do it on the reader's clock.
        ev.input_event_sec = 0;
        ev.input_event_usec = 0;
    }

    monitor->invariant().reset();
    FUZZ_CHECK(FakeEvdev::addDevice(kNode, describe(mode & DeviceMask)) == 0, "node not added");
    auto thread = std::make_unique<QEvdevTouchScreenHandlerThread>(
        QLatin1String(kNode), (mode & Filtered) ? QStringLiteral("filtered") : QString());
    QDeadlineTimer setUp(5000);
    while (!thread->isDeviceRegistered() && !setUp.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    FUZZ_CHECK(thread->isDeviceRegistered(), "handler not set up");

    QSemaphore resume;
    bool stopped = false;
    if (mode & StopReader) {
        QSemaphore paused;
        QMetaObject::invokeMethod(
            thread->eventDispatcher(),
            [&] {
                paused.release();
                resume.acquire();
            },
            Qt::QueuedConnection);
        paused.acquire();
        stopped = true;
    }

    size_t begin = 0;
    int frame = 0;
    for (size_t i = 0; i < records.size(); ++i) {
        const bool last = i + 1 == records.size();
        if (!last && !(records[i].type == EV_SYN && records[i].code == SYN_REPORT))
            continue;
        const size_t n = i + 1 - begin;
        if ((mode & SplitWrites) && ++frame % 3 == 0) {
            const char *bytes = reinterpret_cast<const char *>(&records[begin]);
            const size_t half = n * sizeof(input_event) / 2;
            FakeEvdev::write(kNode, bytes, half);
            FakeEvdev::write(kNode, bytes + half, n * sizeof(input_event) - half);
        } else {
            FakeEvdev::writeEvents(kNode, &records[begin], n);
        }
        begin = i + 1;
        if (stopped && i >= records.size() / 2) {
            resume.release();
            stopped = false;
        }
        if (!stopped && frame % 16 == 0)
            FakeEvdev::waitForDrained(kNode, 1000);
    }
    if (stopped)
        resume.release();
    FakeEvdev::waitForDrained(kNode, 2000);
    serveEvents(20);

    // The device goes: whatever it left pressed is released before its touch device goes.
    FakeEvdev::unplug(kNode);
    FakeEvdev::waitForClosed(kNode, 2000);
    serveEvents(20);
    thread.reset();
    serveEvents(5);
    QCoreApplication::sendPostedEvents();

    TouchInvariant &invariant = monitor->invariant();
    FUZZ_CHECK(invariant.violations().isEmpty(), invariant.violations().join('\n').toUtf8());
    FUZZ_CHECK(invariant.allReleased(), invariant.violations().join('\n').toUtf8());
    FakeEvdev::reset();
    Fuzz::clearMessages();
    return 0;
}
