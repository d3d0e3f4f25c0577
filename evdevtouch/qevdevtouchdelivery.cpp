#include "qevdevdevicefile_p.h"
#include "qevdevtouchdelivery_p.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QMutexLocker>
#include <QtCore/QSocketNotifier>
#include <QtCore/QThread>
#include <QtGui/QGuiApplication>
#include <QtGui/QTouchDevice>

#include <algorithm>

namespace {

using TouchPoints = QList<QWindowSystemInterface::TouchPoint>;

// When the oldest waiting frame has waited this long the application has fallen behind: a new
// frame merges into the last waiting one where it can. Until then every frame is delivered as
// it was reported, bursts of a reader that woke late included.
constexpr qint64 behindAfterNs = 20 * 1000 * 1000;

// Past this many waiting frames, taps the application has not seen yet are dropped whole (press
// and release), so that even a GUI thread stalled for seconds comes back to a short queue.
constexpr size_t pendingLimit = 64;

// The queue's room: the limit, the frame that goes past it before the queue is trimmed, and a
// retirement or two. Records in use at once are at most a queue being delivered and one filling
// meanwhile.
constexpr size_t queueCapacity = pendingLimit + 8;

const QEvdevTouchPoint *findPoint(const QEvdevTouchPoints &points, int id)
{
    for (const QEvdevTouchPoint &tp : points) {
        if (tp.id == id)
            return &tp;
    }
    return nullptr;
}

// The GUI thread's turn to deliver where it has no eventfd: a plain event.
QEvent::Type deliverEventType()
{
    static const QEvent::Type type = QEvent::Type(QEvent::registerEventType());
    return type;
}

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
    , wakeFd(QEvdevDeviceFile::openWakeUp())
{
    if (wakeFd < 0)
        qErrnoWarning("evdevtouch: Could not create an eventfd, waking with posted events");
    queue.reserve(queueCapacity);
    taken.reserve(queueCapacity);
    spare.reserve(2 * queueCapacity);
    if (onGuiThread()) {
        follow();
    } else {
        moveToThread(QCoreApplication::instance()->thread());
        QMetaObject::invokeMethod(this, &QEvdevTouchDelivery::follow, Qt::QueuedConnection);
    }
}

QEvdevTouchDelivery::~QEvdevTouchDelivery()
{
    // A device never retired (its handler went without a word) is let go of all the same.
    {
        QMutexLocker locker(&queueLock);
        if (current)
            append(current, true);
        current = nullptr;
    }
    deliverPending();
    delete wakeNotifier;
    if (wakeFd >= 0)
        QEvdevDeviceFile::close(wakeFd);
}

void QEvdevTouchDelivery::follow()
{
    // Signalled before there was a notifier: it fires at once.
    if (wakeFd >= 0 && !wakeNotifier) {
        wakeNotifier = new QSocketNotifier(wakeFd, QSocketNotifier::Read, this);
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
    QMutexLocker locker(&queueLock);
    current = device;
}

bool QEvdevTouchDelivery::merge(QEvdevTouchPoints *into, const QEvdevTouchPoints &next)
{
    // Only moves of the very points of the waiting frame: a press or a release is an event of
    // its own for the application (a second finger, the end of a tap), never folded into
    // another.
    if (next.size() != into->size())
        return false;
    for (size_t i = 0; i < next.size(); ++i) {
        const QEvdevTouchPoint &tp = next[i];
        if (tp.state != Qt::TouchPointMoved && tp.state != Qt::TouchPointStationary)
            return false;
        const QEvdevTouchPoint *earlier = findPoint(*into, tp.id);
        if (!earlier || earlier->state == Qt::TouchPointReleased)
            return false;
        // A frame naming one id twice is not a move of the other frame's points.
        for (size_t j = 0; j < i; ++j) {
            if (next[j].id == tp.id)
                return false;
        }
    }
    // The ids of next are distinct and all in into, which is as long: into holds the same ids.
    // Put in the order of next, each point takes next's values and keeps what into says more.
    for (size_t i = 0; i < next.size(); ++i) {
        const QEvdevTouchPoint &tp = next[i];
        size_t at = i;
        while ((*into)[at].id != tp.id)
            ++at;
        if (at != i)
            std::swap((*into)[i], (*into)[at]);
        QEvdevTouchPoint &merged = (*into)[i];
        const Qt::TouchPointState earlier = merged.state;
        merged = tp;
        // The application has not seen the press yet, or the move: they stand.
        if (earlier == Qt::TouchPointPressed || earlier == Qt::TouchPointMoved)
            merged.state = earlier;
    }
    return true;
}

QEvdevTouchDelivery::Pending &QEvdevTouchDelivery::append(QTouchDevice *device, bool retire)
{
    // A record done with keeps the storage of its points: a frame no larger than the ones
    // before is copied into it without allocating.
    if (spare.empty()) {
        queue.emplace_back();
        ++records;
    } else {
        queue.push_back(std::move(spare.back()));
        spare.pop_back();
    }
    Pending &pending = queue.back();
    pending.device = device;
    pending.retire = retire;
    pending.points.clear();
    return pending;
}

void QEvdevTouchDelivery::post(const QEvdevTouchPoints &frame)
{
    if (frame.empty())
        return;
    QMutexLocker locker(&queueLock);
    if (!current)
        return;
    if (queue.empty())
        waiting.start();
    const bool behind = !queue.empty()
        && (queue.size() >= pendingLimit || waiting.nsecsElapsed() >= behindAfterNs);
    if (!behind || queue.back().retire || queue.back().device != current
        || !merge(&queue.back().points, frame)) {
        QEvdevTouchPoints &points = append(current, false).points;
        // Every record grows at once to the largest frame so far: grown to each frame as it
        // came, records would take one more point at a time, each at its own moment.
        largestFrame = std::max(largestFrame, frame.size());
        if (points.capacity() < frame.size())
            points.reserve(largestFrame);
        points.assign(frame.cbegin(), frame.cend());
        // A burst that came before the application was 20 ms behind waits unmerged: its moves
        // fold first, and taps are dropped only when that is not enough.
        if (queue.size() > pendingLimit)
            mergeWaiting();
        if (queue.size() > pendingLimit)
            dropUnseenTaps();
    }
    maxPending = std::max(maxPending, int(queue.size()));
    wake();
}

void QEvdevTouchDelivery::dropUnseenTaps()
{
    // A point pressed and released while both frames still wait: the application never saw
    // it and will not miss it. What stays merges again where it can.
    for (size_t i = 0; i < queue.size(); ++i) {
        for (size_t p = 0; p < queue[i].points.size();) {
            const QEvdevTouchPoint &tp = queue[i].points[p];
            size_t end = 0;
            if (tp.state == Qt::TouchPointPressed) {
                for (size_t j = i + 1; j < queue.size() && !end; ++j) {
                    const QEvdevTouchPoint *later = findPoint(queue[j].points, tp.id);
                    if (queue[j].device == queue[i].device && later
                        && later->state == Qt::TouchPointReleased)
                        end = j;
                }
            }
            if (!end) {
                ++p;
                continue;
            }
            const int id = tp.id;
            for (size_t j = i; j <= end; ++j) {
                QEvdevTouchPoints &points = queue[j].points;
                points.erase(std::remove_if(points.begin(), points.end(),
                                 [id](const QEvdevTouchPoint &t) { return t.id == id; }),
                    points.end());
            }
        }
    }
    mergeWaiting();
}

void QEvdevTouchDelivery::mergeWaiting()
{
    // In place: the records kept move to the front in their order, the ones emptied or folded
    // into the frame before collect behind them and go back to the spares.
    size_t kept = 0;
    for (size_t i = 0; i < queue.size(); ++i) {
        Pending &pending = queue[i];
        if (!pending.retire && pending.points.empty())
            continue;
        if (!pending.retire && kept > 0) {
            Pending &last = queue[kept - 1];
            if (!last.retire && last.device == pending.device
                && merge(&last.points, pending.points))
                continue;
        }
        if (i != kept)
            std::swap(queue[kept], pending);
        ++kept;
    }
    while (queue.size() > kept) {
        spare.push_back(std::move(queue.back()));
        queue.pop_back();
    }
}

void QEvdevTouchDelivery::retireTouchDevice()
{
    QMutexLocker locker(&queueLock);
    if (!current)
        return;
    if (queue.empty())
        waiting.start();
    append(current, true);
    current = nullptr;
    maxPending = std::max(maxPending, int(queue.size()));
    wake();
}

void QEvdevTouchDelivery::wake()
{
    if (wakePosted)
        return;
    wakePosted = true;
    if (wakeFd >= 0)
        QEvdevDeviceFile::signalWakeUp(wakeFd);
    else
        QCoreApplication::postEvent(this, new QEvent(deliverEventType()));
}

void QEvdevTouchDelivery::woken()
{
    QEvdevDeviceFile::clearWakeUp(wakeFd);
    deliverPending();
}

bool QEvdevTouchDelivery::event(QEvent *event)
{
    if (event->type() != deliverEventType())
        return QObject::event(event);
    deliverPending();
    return true;
}

void QEvdevTouchDelivery::deliverPending()
{
    // Inside the application's handler of an event of ours (a nested event loop): the outer
    // delivery carries on afterwards. Its device is never let go of under its feet.
    if (depth) {
        drainAgain = true;
        return;
    }
    if (paced && !handToPacer())
        return;
    // Only what is queued now: frames that arrive meanwhile wait for the next turn of the event
    // loop, so timers and paints get theirs however slow the application's touch handling is.
    {
        QMutexLocker locker(&queueLock);
        taken.swap(queue);
        wakePosted = false;
    }
    ++depth;
    for (const Pending &pending : taken) {
        if (pending.retire)
            release(pending.device);
        else if (!paced)
            deliver(pending.device, pending.points);
    }
    {
        QMutexLocker locker(&queueLock);
        for (Pending &pending : taken)
            spare.push_back(std::move(pending));
    }
    taken.clear();
    leaveDelivery();
}

void QEvdevTouchDelivery::leaveDelivery()
{
    if (--depth || !drainAgain)
        return;
    // A turn of the event loop that came to deliver found this one busy: its frames go at the
    // next turn.
    drainAgain = false;
    QMutexLocker locker(&queueLock);
    wakePosted = false;
    if (!queue.empty())
        wake();
}

void QEvdevTouchDelivery::setPacer(Pacer *newPacer)
{
    paced = paced || newPacer;
    pacer = newPacer;
}

bool QEvdevTouchDelivery::handToPacer()
{
    // The frames wait for the pacer; only a retirement goes on from here, once the pacer has
    // taken what waits before it.
    bool retiring;
    {
        QMutexLocker locker(&queueLock);
        wakePosted = false;
        retiring = std::any_of(
            queue.cbegin(), queue.cend(), [](const Pending &pending) { return pending.retire; });
    }
    if (pacer) {
        if (retiring)
            pacer->deviceRetiring();
        else
            pacer->framesWaiting();
    }
    return retiring;
}

QTouchDevice *QEvdevTouchDelivery::frameDevice() const
{
    // After its retirement is queued the device is still registered until that is delivered.
    if (current)
        return current;
    for (const Pending &pending : queue) {
        if (pending.retire)
            return pending.device;
    }
    return nullptr;
}

QTouchDevice *QEvdevTouchDelivery::takeWaiting(std::vector<QEvdevTouchPoints> *frames)
{
    QMutexLocker locker(&queueLock);
    // The storage of the points changes hands both ways: the records going back to the spares
    // keep what the frames taken last time had, and the handler thread allocates nothing.
    size_t taken = 0;
    while (taken < queue.size() && !queue[taken].retire) {
        if (frames->size() <= taken)
            frames->emplace_back();
        (*frames)[taken].swap(queue[taken].points);
        ++taken;
    }
    frames->resize(taken);
    for (size_t i = 0; i < taken; ++i)
        spare.push_back(std::move(queue[i]));
    queue.erase(queue.begin(), queue.begin() + std::ptrdiff_t(taken));
    if (!queue.empty())
        waiting.start();
    return frameDevice();
}

void QEvdevTouchDelivery::deliverNow(const TouchPoints &points)
{
    QTouchDevice *device;
    {
        QMutexLocker locker(&queueLock);
        device = frameDevice();
    }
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
    QMutexLocker locker(&queueLock);
    return queue.size();
}

int QEvdevTouchDelivery::maxPendingCount() const
{
    QMutexLocker locker(&queueLock);
    return maxPending;
}

int QEvdevTouchDelivery::recordCount() const
{
    QMutexLocker locker(&queueLock);
    return records;
}
