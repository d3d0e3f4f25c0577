#include "qevdevtouchdelivery_p.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QSocketNotifier>
#include <QtCore/QThread>
#include <QtGui/QGuiApplication>
#include <QtGui/QTouchDevice>

#include <algorithm>

namespace {

using TouchPoints = QList<QWindowSystemInterface::TouchPoint>;

// On the GUI thread, through the framework's queue like every window-system event (its event
// handler sees it), and processed before this returns.
void handOver(QTouchDevice *device, const TouchPoints &points)
{
    QWindowSystemInterface::handleTouchEvent<QWindowSystemInterface::AsynchronousDelivery>(
        nullptr, device, points);
    QWindowSystemInterface::flushWindowSystemEvents();
}

bool onGuiThread()
{
    const QCoreApplication *application = QCoreApplication::instance();
    return !application || QThread::currentThread() == application->thread();
}

} // namespace

QEvdevTouchDelivery::QEvdevTouchDelivery(bool forceWindow, const QString &screenName)
    : targetTracker(new QEvdevTouchTarget(forceWindow, screenName, this))
    , queue(this)
{
    taken.reserve(QEvdevTouchQueue::capacity);
    if (onGuiThread()) {
        follow();
    } else {
        moveToThread(QCoreApplication::instance()->thread());
        QMetaObject::invokeMethod(this, &QEvdevTouchDelivery::follow, Qt::QueuedConnection);
    }
}

QEvdevTouchDelivery::~QEvdevTouchDelivery()
{
    // A handler that went without a word never retired its device: the delivery lets go of it
    // all the same.
    queue.retire();
    deliverPending();
    delete wakeNotifier;
}

void QEvdevTouchDelivery::follow()
{
    // An eventfd signalled before the notifier existed makes it fire at once.
    if (queue.wakeFd() >= 0 && !wakeNotifier) {
        wakeNotifier = new QSocketNotifier(queue.wakeFd(), QSocketNotifier::Read, this);
        connect(wakeNotifier, &QSocketNotifier::activated, this, &QEvdevTouchDelivery::woken);
    }
    targetTracker->follow();
}

QRect QEvdevTouchDelivery::target() const
{
    return targetTracker->current();
}

void QEvdevTouchDelivery::refreshTarget(QRect *cached, quint64 *version) const
{
    targetTracker->refresh(cached, version);
}

void QEvdevTouchDelivery::setTouchDevice(QTouchDevice *device)
{
    queue.setDevice(device);
}

void QEvdevTouchDelivery::post(const QEvdevTouchPoints &points)
{
    queue.post(points);
}

void QEvdevTouchDelivery::retireTouchDevice()
{
    queue.retire();
}

void QEvdevTouchDelivery::woken()
{
    queue.clearWake();
    deliverPending();
}

bool QEvdevTouchDelivery::event(QEvent *event)
{
    if (event->type() != QEvdevTouchQueue::wakeEventType())
        return QObject::event(event);
    deliverPending();
    return true;
}

void QEvdevTouchDelivery::deliverPending()
{
    // Inside the application's handler of one of our events (a nested event loop), the outer
    // delivery carries on afterwards, and its device is never let go of under its feet.
    if (depth) {
        drainAgain = true;
        return;
    }
    if (paced && !handToPacer())
        return;
    // Only what is queued now goes out. Frames that arrive meanwhile wait for the next turn of
    // the event loop, so that timers and paints get theirs however slow the application's
    // touch handling is.
    queue.takeAll(&taken);
    ++depth;
    for (const QEvdevTouchQueue::Pending &pending : taken) {
        if (pending.retire)
            release(pending.device);
        else if (!paced)
            deliver(pending.device, pending.points);
    }
    queue.recycle(&taken);
    leaveDelivery();
}

void QEvdevTouchDelivery::leaveDelivery()
{
    if (--depth || !drainAgain)
        return;
    // A turn of the event loop found this delivery busy: its frames go at the next turn.
    drainAgain = false;
    queue.wakeAgain();
}

void QEvdevTouchDelivery::setPacer(Pacer *newPacer)
{
    paced = paced || newPacer;
    pacer = newPacer;
}

bool QEvdevTouchDelivery::handToPacer()
{
    // The frames wait for the pacer. Only a retirement goes on from here, once the pacer has
    // taken what waits before it.
    const bool retiring = queue.rearm();
    if (pacer) {
        if (retiring)
            pacer->deviceRetiring();
        else
            pacer->framesWaiting();
    }
    return retiring;
}

QTouchDevice *QEvdevTouchDelivery::takeWaiting(std::vector<QEvdevTouchPoints> *frames)
{
    return queue.takeWaiting(frames);
}

void QEvdevTouchDelivery::deliverNow(const TouchPoints &points)
{
    QTouchDevice *device = queue.frameDevice();
    if (!device || points.isEmpty())
        return;
    ++depth;
    for (const QWindowSystemInterface::TouchPoint &tp : points) {
        hold(device,
            { tp.id, tp.state, tp.flags, tp.normalPosition, tp.area, tp.pressure,
                tp.rawPositions.value(0) });
    }
    handOver(device, points);
    leaveDelivery();
}

void QEvdevTouchDelivery::hold(QTouchDevice *device, const QEvdevTouchPoint &point)
{
    QHash<int, QEvdevTouchPoint> &down = held[device];
    if (point.state == Qt::TouchPointReleased)
        down.remove(point.id);
    else
        down.insert(point.id, point);
}

void QEvdevTouchDelivery::deliver(QTouchDevice *device, const QEvdevTouchPoints &points)
{
    // Written over in place: the list and its nodes stay, and so does a raw-position array
    // that nothing shares (the framework keeps the last event's arrays while no scaling makes
    // it copy them, and then one is made anew).
    if (!handed.isDetached())
        handed = TouchPoints();
    const int count = int(points.size());
    while (handed.size() > count)
        handed.removeLast();
    while (handed.size() < count)
        handed.append(QWindowSystemInterface::TouchPoint());
    for (int i = 0; i < count; ++i) {
        hold(device, points[size_t(i)]);
        points[size_t(i)].writeTo(&handed[i]);
    }
    // Handed over now, with no lock of ours held: the application may do anything in its
    // handler, even remove this very device.
    handOver(device, handed);
}

void QEvdevTouchDelivery::release(QTouchDevice *device)
{
    // Every press gets its release, where the application last saw the point; the framework
    // takes it to the window that got the press.
    const QHash<int, QEvdevTouchPoint> down = held.take(device);
    const bool registered = QWindowSystemInterface::isTouchDeviceRegistered(device);
    if (registered && !down.isEmpty() && qGuiApp) {
        QMap<int, QEvdevTouchPoint> byId; // in id order, not the hash's
        for (auto it = down.cbegin(); it != down.cend(); ++it)
            byId.insert(it.key(), it.value());
        TouchPoints released;
        for (QEvdevTouchPoint point : qAsConst(byId)) {
            point.state = Qt::TouchPointReleased;
            if (!(device->capabilities() & QTouchDevice::Pressure))
                point.pressure = 0.0;
            released.append(point.toTouchPoint()); // with no velocity
        }
        handOver(device, released);
    }
    // One the framework no longer lists may be gone already: it deletes what is registered when
    // the application ends.
    if (registered) {
        QWindowSystemInterface::unregisterTouchDevice(device);
        delete device;
    }
}

int QEvdevTouchDelivery::pendingCount() const
{
    return queue.pendingCount();
}

int QEvdevTouchDelivery::maxPendingCount() const
{
    return queue.maxPendingCount();
}

int QEvdevTouchDelivery::recordCount() const
{
    return queue.recordCount();
}
