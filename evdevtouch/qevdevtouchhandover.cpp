#include "qevdevtouchhandover_p.h"
#include "qevdevtouchqueue_p.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QThread>
#include <QtGui/QGuiApplication>

#include <atomic>

static_assert(QEvdevTouchHandOver::rawArrays >= QEvdevTouchQueue::handOversPerTurn + 2,
    "a raw-position array for every frame the framework may hold");

namespace {

// Hand-overs under way on any thread, and whether the application has begun to end.
std::atomic<int> handOversUnderWay { 0 };
std::atomic<bool> applicationEnding { false };

// A post routine: the framework runs it as the application ends, before it deletes the touch
// devices still registered (it registered its own deletion earlier, and post routines run
// last registered first). No hand-over starts afterwards, and the ones under way end first.
void stopHandOvers()
{
    applicationEnding.store(true);
    while (handOversUnderWay.load() != 0)
        QThread::yieldCurrentThread();
}

template <typename Call> bool whileRunning(Call call)
{
    // Both sides write their flag before they read the other's, so that a hand-over either
    // sees the end or is waited for.
    handOversUnderWay.fetch_add(1);
    const bool running = !applicationEnding.load();
    if (running)
        call();
    handOversUnderWay.fetch_sub(1);
    return running;
}

// Deletes a touch device once the event loop is back where it was when the device was let go
// of: the framework may be delivering a touch event of that device further up the stack.
class DeviceDisposal : public QObject
{
public:
    DeviceDisposal(QEvdevTouchDevice *device, QObject *parent)
        : QObject(parent)
        , device(device)
    { }
    ~DeviceDisposal() override { delete device; }

private:
    QEvdevTouchDevice *const device;
};

} // namespace

bool QEvdevTouchHandOver::handOver(QEvdevTouchDevice *device, const QEvdevTouchPoints &points)
{
    // The list and its nodes stay from frame to frame, and so do the raw-position arrays that
    // the framework no longer shares.
    if (!list.isDetached())
        list = TouchPoints();
    const int count = int(points.size());
    while (list.size() > count)
        list.removeLast();
    while (list.size() < count) {
        list.append(QEvdevTouchFrameworkPoint());
        list.last().rawPositions.resize(1);
    }
    // All of a point's arrays are made with its first frame: a run of frames handed over while
    // the GUI thread is away finds them there.
    while (raw.size() < points.size()) {
        raw.emplace_back();
        for (QVector<QPointF> &array : raw.back())
            array.resize(1);
    }
    for (int i = 0; i < count; ++i)
        points[size_t(i)].writeTo(&list[i], &raw[size_t(i)][nextRaw]);
    nextRaw = (nextRaw + 1) % rawArrays;
    return handOver(device, list);
}

bool QEvdevTouchHandOver::handOver(QEvdevTouchDevice *device, const TouchPoints &points)
{
    // Asynchronous whatever the application set: the handler thread never waits for the GUI
    // thread, which takes the event at its next turn or in flush().
    return whileRunning([&] {
        QWindowSystemInterface::handleTouchEvent<QWindowSystemInterface::AsynchronousDelivery>(
            nullptr, device, points);
    });
}

void QEvdevTouchHandOver::flush()
{
    if (qGuiApp)
        QWindowSystemInterface::flushWindowSystemEvents();
}

bool QEvdevTouchHandOver::isFrameworkIdle()
{
    return QWindowSystemInterface::windowSystemEventsQueued() == 0;
}

void QEvdevTouchHandOver::watchApplicationEnd()
{
    // Moved to the front each time: a device registered into an empty list registers the
    // framework's deletion of the devices anew.
    qRemovePostRoutine(stopHandOvers);
    qAddPostRoutine(stopHandOvers);
}

bool QEvdevTouchHandOver::letGo(QEvdevTouchDevice *device)
{
    // The framework deletes the devices still registered when the application ends, so a
    // device it no longer lists may be gone already.
    flush();
    if (!QEvdevTouchQt::isRegistered(device))
        return false;
    QEvdevTouchQt::unregisterDevice(device);
    if (QCoreApplication *application = QCoreApplication::instance())
        (new DeviceDisposal(device, application))->deleteLater();
    else
        delete device;
    return true;
}
