#include "qevdevdevicefile_p.h"
#include "qevdevtouchqueue_p.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QMutexLocker>

#include <algorithm>

namespace {

// Once the oldest waiting frame has waited this long, the application has fallen behind, and a
// new frame merges into the last waiting one where it can. Until then every frame goes out as
// the device reported it, the bursts of a reader that woke late included.
constexpr qint64 behindAfterNs = 20 * 1000 * 1000;

// Past this many waiting frames the queue drops the taps that the application has not seen yet,
// press and release together, so that even a GUI thread stalled for seconds comes back to a
// short queue.
constexpr size_t pendingLimit = 64;

const QEvdevTouchPoint *findPoint(const QEvdevTouchPoints &points, int id)
{
    for (const QEvdevTouchPoint &tp : points) {
        if (tp.id == id)
            return &tp;
    }
    return nullptr;
}

} // namespace

const size_t QEvdevTouchQueue::capacity = pendingLimit + 8;
// A turn of the GUI thread's event loop ends the framework's run through its queue of
// window-system events, which takes every event queued meanwhile too: without turns, the frames
// handed over while the application is slower than the panel would starve its timers and paints.
// The handler thread asks for a turn (through the eventfd, which the GUI thread's notifier reads
// at its next turn) long before it would have to wait for one.
constexpr int QEvdevTouchQueue::handOversPerTurn;
constexpr int QEvdevTouchQueue::turnRequestedAfter;
constexpr int QEvdevTouchQueue::handOversPerLongRun;
constexpr int QEvdevTouchQueue::longRunTurnRequestedAfter;
// The framework's queue is asked about under its own lock, which the GUI thread takes for every
// event it takes: asked at every frame, the lock's cache line goes back and forth between the
// threads. A count that starts again later than it could only asks for a turn sooner.
constexpr int QEvdevTouchQueue::idleProbedAfter;

QEvdevTouchQueue::QEvdevTouchQueue(QObject *wakeReceiver)
    : wakeReceiver(wakeReceiver)
    , fd(QEvdevDeviceFile::openWakeUp())
{
    if (fd < 0)
        qErrnoWarning("evdevtouch: Could not create an eventfd, waking with posted events");
    queue.reserve(capacity);
    spare.reserve(2 * capacity);
}

QEvdevTouchQueue::~QEvdevTouchQueue()
{
    if (fd >= 0)
        QEvdevDeviceFile::close(fd);
}

QEvent::Type QEvdevTouchQueue::wakeEventType()
{
    static const QEvent::Type type = QEvent::Type(QEvent::registerEventType());
    return type;
}

void QEvdevTouchQueue::setDevice(QEvdevTouchDevice *device, bool hasPressure)
{
    QMutexLocker locker(&lock);
    current = device;
    currentHasPressure = hasPressure;
    held.clear();
}

bool QEvdevTouchQueue::merge(QEvdevTouchPoints *into, const QEvdevTouchPoints &next)
{
    // Only moves of the very points of the waiting frame merge. A press or a release is an
    // event of its own for the application (a second finger, the end of a tap).
    if (next.size() != into->size())
        return false;
    for (size_t i = 0; i < next.size(); ++i) {
        const QEvdevTouchPoint &tp = next[i];
        if (tp.state != Qt::TouchPointMoved && tp.state != Qt::TouchPointStationary)
            return false;
        const QEvdevTouchPoint *earlier = findPoint(*into, tp.id);
        if (!earlier || earlier->state == Qt::TouchPointReleased)
            return false;
        // A frame that names one id twice does not move the other frame's points.
        for (size_t j = 0; j < i; ++j) {
            if (next[j].id == tp.id)
                return false;
        }
    }
    // The ids of next are distinct, all in into, and into is as long: both hold the same ids.
    // Each point moves to its place in next's order, takes next's values and keeps the state
    // of into where that says more.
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
        // The application has not seen the press or the move yet, so they stand.
        if (earlier == Qt::TouchPointPressed || earlier == Qt::TouchPointMoved)
            merged.state = earlier;
    }
    return true;
}

QEvdevTouchQueue::Pending &QEvdevTouchQueue::append(QEvdevTouchDevice *device, bool retire)
{
    // A record done with keeps the storage of its points: a frame no larger than the ones
    // before it is copied in without allocating.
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

void QEvdevTouchQueue::copyInto(QEvdevTouchPoints *points, const QEvdevTouchPoints &frame)
{
    // Every record grows at once to the largest frame so far. Grown to each frame as it came,
    // the records would take one more point at a time, each at its own moment.
    largestFrame = std::max(largestFrame, frame.size());
    if (points->capacity() < frame.size())
        points->reserve(largestFrame);
    points->assign(frame.cbegin(), frame.cend());
}

bool QEvdevTouchQueue::behind() const
{
    return !queue.empty()
        && (queue.size() >= pendingLimit || waiting.nsecsElapsed() >= behindAfterNs);
}

QEvdevTouchDevice *QEvdevTouchQueue::post(
    const QEvdevTouchPoints &frame, bool mayHandOver, IdleProbe frameworkIdle)
{
    if (frame.empty())
        return nullptr;
    QMutexLocker locker(&lock);
    if (!current)
        return nullptr;
    held.assign(frame.cbegin(), frame.cend());
    // The GUI thread took every event the framework had: nothing handed over waits any more.
    if (mayHandOver && frameworkIdle && handedSinceIdle >= idleProbedAfter && frameworkIdle())
        handedSinceIdle = 0;
    if (mayHandOver && mayHandOverLocked()) {
        ++handedOver;
        // Both counts go up with every frame: the turn asked for after one must not hold the
        // other back.
        const bool turnDue = ++handedSinceIdle == turnRequestedAfter;
        if (++handedSinceTurn == longRunTurnRequestedAfter || turnDue)
            wake();
        return current;
    }
    ++queued;
    postLocked(frame);
    return nullptr;
}

bool QEvdevTouchQueue::mayHandOverLocked() const
{
    // A frame handed over now would overtake the ones still waiting or being handed over.
    return queue.empty() && !handing && handedSinceIdle < handOversPerTurn
        && handedSinceTurn < handOversPerLongRun;
}

void QEvdevTouchQueue::closeFiltered(
    const QEvdevTouchFrame &frame, bool mapped, bool report, bool holdReported)
{
    QMutexLocker locker(&lock);
    if (report && !frame.points.empty()) {
        if (holdReported && current)
            held.assign(frame.points.cbegin(), frame.points.cend());
        postLocked(frame.points);
    }
    // Both copies keep their storage: once they have held frames this large, keeping one more
    // allocates nothing.
    QEvdevTouchFrame &latest = latestFrame.frame;
    latestFrame.previousPoints.swap(latest.points);
    latest.points.assign(frame.points.cbegin(), frame.points.cend());
    latest.combinedStates = frame.combinedStates;
    latest.timeStamp = frame.timeStamp;
    latest.lastTimeStamp = frame.lastTimeStamp;
    latest.number = frame.number;
    latestFrame.mapped = mapped;
}

void QEvdevTouchQueue::postLocked(const QEvdevTouchPoints &frame)
{
    if (!current)
        return;
    if (queue.empty())
        waiting.start();
    if (!behind() || queue.back().retire || queue.back().device != current
        || !merge(&queue.back().points, frame)) {
        copyInto(&append(current, false).points, frame);
        trim();
    }
    maxPending = std::max(maxPending, int(queue.size()));
    wake();
}

void QEvdevTouchQueue::trim()
{
    // A burst that came before the application was behind waits unmerged. Its moves fold
    // first, and the queue drops taps only when that is not enough.
    if (queue.size() > pendingLimit)
        mergeWaiting();
    if (queue.size() > pendingLimit)
        dropUnseenTaps();
}

void QEvdevTouchQueue::dropUnseenTaps()
{
    // The application never saw a point pressed and released while both frames still wait, and
    // will not miss it. What stays merges again where it can.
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
            if (end)
                dropTap(i, end, tp.id);
            else
                ++p;
        }
    }
    mergeWaiting();
}

void QEvdevTouchQueue::dropTap(size_t from, size_t to, int id)
{
    for (size_t j = from; j <= to; ++j) {
        QEvdevTouchPoints &points = queue[j].points;
        points.erase(std::remove_if(points.begin(), points.end(),
                         [id](const QEvdevTouchPoint &t) { return t.id == id; }),
            points.end());
    }
}

void QEvdevTouchQueue::mergeWaiting()
{
    // In place: the records kept move to the front in their order. The ones emptied, or folded
    // into the frame before them, collect behind and go back to the spares.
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

void QEvdevTouchQueue::retire()
{
    QMutexLocker locker(&lock);
    if (!current)
        return;
    queueReleases();
    if (queue.empty())
        waiting.start();
    append(current, true);
    current = nullptr;
    maxPending = std::max(maxPending, int(queue.size()));
    wake();
}

void QEvdevTouchQueue::queueReleases()
{
    // Every press the application got ends where it last saw the point. The releases wait
    // here, so that the GUI thread hands them over after every frame the handler thread handed
    // over itself.
    held.erase(std::remove_if(held.begin(), held.end(),
                   [](const QEvdevTouchPoint &tp) { return tp.state == Qt::TouchPointReleased; }),
        held.end());
    if (held.empty())
        return;
    for (QEvdevTouchPoint &tp : held)
        tp.release(currentHasPressure);
    ++queued;
    postLocked(held);
    held.clear();
}

void QEvdevTouchQueue::wake()
{
    if (wakePosted)
        return;
    wakePosted = true;
    if (fd >= 0)
        QEvdevDeviceFile::signalWakeUp(fd);
    else
        QCoreApplication::postEvent(wakeReceiver, new QEvent(wakeEventType()));
}

void QEvdevTouchQueue::clearWake()
{
    QEvdevDeviceFile::clearWakeUp(fd);
}

void QEvdevTouchQueue::takeAll(Records *taken)
{
    QMutexLocker locker(&lock);
    taken->swap(queue);
    wakePosted = false;
    handing = true;
    handedSinceIdle = 0;
    handedSinceTurn = 0;
}

void QEvdevTouchQueue::recycle(Records *taken)
{
    {
        QMutexLocker locker(&lock);
        for (Pending &pending : *taken)
            spare.push_back(std::move(pending));
        handing = false;
    }
    taken->clear();
}

void QEvdevTouchQueue::wakeAgain()
{
    QMutexLocker locker(&lock);
    wakePosted = false;
    if (!queue.empty())
        wake();
}

bool QEvdevTouchQueue::rearm()
{
    QMutexLocker locker(&lock);
    wakePosted = false;
    return std::any_of(
        queue.cbegin(), queue.cend(), [](const Pending &pending) { return pending.retire; });
}

QEvdevTouchDevice *QEvdevTouchQueue::takeWaiting(
    std::vector<QEvdevTouchPoints> *frames, QEvdevTouchLatestFrame *latest)
{
    QMutexLocker locker(&lock);
    if (latest)
        *latest = latestFrame;
    // The storage of the points changes hands both ways: the records that go back to the
    // spares keep what the frames taken last time had, so the handler thread allocates nothing.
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
    return frameDeviceLocked();
}

QEvdevTouchDevice *QEvdevTouchQueue::frameDevice() const
{
    QMutexLocker locker(&lock);
    return frameDeviceLocked();
}

QEvdevTouchDevice *QEvdevTouchQueue::frameDeviceLocked() const
{
    // The device stays registered after its retirement is queued, until that is delivered.
    if (current)
        return current;
    for (const Pending &pending : queue) {
        if (pending.retire)
            return pending.device;
    }
    return nullptr;
}

int QEvdevTouchQueue::pendingCount() const
{
    QMutexLocker locker(&lock);
    return int(queue.size());
}

int QEvdevTouchQueue::maxPendingCount() const
{
    QMutexLocker locker(&lock);
    return maxPending;
}

int QEvdevTouchQueue::recordCount() const
{
    QMutexLocker locker(&lock);
    return records;
}

quint64 QEvdevTouchQueue::handedOverCount() const
{
    QMutexLocker locker(&lock);
    return handedOver;
}

quint64 QEvdevTouchQueue::queuedCount() const
{
    QMutexLocker locker(&lock);
    return queued;
}
