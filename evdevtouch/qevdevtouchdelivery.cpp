#include "qevdevtouchdelivery_p.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QSocketNotifier>
#include <QtCore/QThread>

namespace {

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
    connect(
        targetTracker, &QEvdevTouchTarget::changed, this, &QEvdevTouchDelivery::updateDeviceArea);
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

void QEvdevTouchDelivery::setTouchDevice(QEvdevTouchDevice *device, bool hasPressure)
{
    if (device)
        QEvdevTouchHandOver::watchApplicationEnd();
    queue.setDevice(device, hasPressure);
    // The target may have been published, or found scaled, after the handler read it.
    if (device)
        QMetaObject::invokeMethod(
            this, &QEvdevTouchDelivery::updateDeviceArea, Qt::QueuedConnection);
}

void QEvdevTouchDelivery::updateDeviceArea()
{
    if (QEvdevTouchDevice *device = queue.frameDevice())
        QEvdevTouchQt::setDeviceArea(device, targetTracker->current());
}

void QEvdevTouchDelivery::post(const QEvdevTouchPoints &points)
{
    // Filtered frames wait for the pacer, and a scaled target needs the GUI thread's screens.
    const bool mayHandOver = !paced && !targetTracker->isScaled();
    if (QEvdevTouchDevice *device
        = queue.post(points, mayHandOver, &QEvdevTouchHandOver::isFrameworkIdle))
        direct.handOver(device, points);
}

void QEvdevTouchDelivery::closeFiltered(const QEvdevTouchFrame &frame, bool mapped, bool report)
{
    // Without a pacer (a handler made on its own) nothing smooths the frames or releases what
    // the filter delivered: the reported points go out as they are, and are released as
    // posted frames are.
    queue.closeFiltered(frame, mapped, report, !paced);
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
            heldPoints.release(pending.device);
        else if (!paced)
            deliverFrame(pending.device, pending.points);
    }
    queue.recycle(&taken);
    leaveDelivery();
}

void QEvdevTouchDelivery::deliverFrame(QEvdevTouchDevice *device, const QEvdevTouchPoints &points)
{
    // Frames come this way when the framework scales: the area follows the target exactly.
    QEvdevTouchQt::setDeviceArea(device, targetTracker->current());
    heldPoints.deliver(device, points);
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

QEvdevTouchDevice *QEvdevTouchDelivery::takeWaiting(
    std::vector<QEvdevTouchPoints> *frames, QEvdevTouchLatestFrame *latest)
{
    return queue.takeWaiting(frames, latest);
}

void QEvdevTouchDelivery::deliverNow(const QList<QWindowSystemInterface::TouchPoint> &points)
{
    QEvdevTouchDevice *device = queue.frameDevice();
    if (!device || points.isEmpty())
        return;
    ++depth;
    QEvdevTouchQt::setDeviceArea(device, targetTracker->current());
    heldPoints.deliver(device, points);
    leaveDelivery();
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

quint64 QEvdevTouchDelivery::handedOverCount() const
{
    return queue.handedOverCount();
}

quint64 QEvdevTouchDelivery::queuedCount() const
{
    return queue.queuedCount();
}
