#include "qevdevtouchdelivery_p.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QMutexLocker>
#include <QtCore/QThread>
#include <QtGui/QGuiApplication>
#include <QtGui/QTouchDevice>
#include <QtGui/private/qhighdpiscaling_p.h>

#include <algorithm>

namespace {

using TouchPoints = QList<QWindowSystemInterface::TouchPoint>;

// When the oldest waiting frame has waited this long the application has fallen behind: a new
// frame merges into the last waiting one where it can. Until then every frame is delivered as
// it was reported, bursts of a reader that woke late included.
constexpr qint64 behindAfterNs = 20 * 1000 * 1000;

// Past this many waiting frames, taps the application has not seen yet are dropped whole (press
// and release), so that even a GUI thread stalled for seconds comes back to a short queue.
constexpr int pendingLimit = 64;

const QWindowSystemInterface::TouchPoint *findPoint(const TouchPoints &points, int id)
{
    for (const QWindowSystemInterface::TouchPoint &tp : points) {
        if (tp.id == id)
            return &tp;
    }
    return nullptr;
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
    : forceWindow(forceWindow)
    , name(screenName)
{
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
            queue.append({ current, TouchPoints(), true });
        current = nullptr;
    }
    deliverPending();
}

void QEvdevTouchDelivery::follow()
{
    if (!qGuiApp)
        return;
    const auto update = [this]() { updateTarget(); };
    connect(qGuiApp, &QGuiApplication::screenAdded, this, update);
    connect(qGuiApp, &QGuiApplication::screenRemoved, this, update);
    connect(qGuiApp, &QGuiApplication::primaryScreenChanged, this, update);
    if (forceWindow)
        connect(qGuiApp, &QGuiApplication::focusWindowChanged, this, update);
    updateTarget();
}

void QEvdevTouchDelivery::updateTarget()
{
    // Every screen's geometry and scale can move the target; screens come and go.
    watchedScreens.erase(std::remove_if(watchedScreens.begin(), watchedScreens.end(),
                             [](const QPointer<QScreen> &s) { return s.isNull(); }),
        watchedScreens.end());
    const auto update = [this]() { updateTarget(); };
    const QList<QScreen *> screens = QGuiApplication::screens();
    for (QScreen *s : screens) {
        if (watchedScreens.contains(s))
            continue;
        watchedScreens.append(s);
        connect(s, &QScreen::geometryChanged, this, update);
        connect(s, &QScreen::logicalDotsPerInchChanged, this, update);
        connect(s, &QScreen::physicalDotsPerInchChanged, this, update);
    }
    if (forceWindow) {
        QWindow *focus = QGuiApplication::focusWindow();
        if (focus != window) {
            if (window)
                disconnect(window, nullptr, this, nullptr);
            window = focus;
            if (focus) {
                connect(focus, &QWindow::xChanged, this, update);
                connect(focus, &QWindow::yChanged, this, update);
                connect(focus, &QWindow::widthChanged, this, update);
                connect(focus, &QWindow::heightChanged, this, update);
                connect(focus, &QWindow::screenChanged, this, update);
            }
        }
    }

    const QRect target = computeTarget(forceWindow, name, &screen);
    QMutexLocker locker(&targetLock);
    published = target;
}

QRect QEvdevTouchDelivery::computeTarget(
    bool forceWindow, const QString &screenName, QPointer<QScreen> *cache)
{
    QRect geometry;
    QHighDpiScaling::ScaleAndOrigin scaling;
    if (forceWindow) {
        QWindow *window = QGuiApplication::focusWindow();
        if (!window)
            return QRect();
        geometry = window->geometry();
        scaling = QHighDpiScaling::scaleAndOrigin(window, nullptr);
    } else {
        const QList<QScreen *> screens = QGuiApplication::screens();
        QScreen *target = QGuiApplication::primaryScreen();
        QPointer<QScreen> lookup;
        QPointer<QScreen> &named = cache ? *cache : lookup;
        // A screen being removed is still an object while the application hears of it.
        if (named && !screens.contains(named))
            named.clear();
        if (!screenName.isEmpty()) {
            if (!named) {
                for (QScreen *candidate : screens) {
                    if (candidate->name() == screenName) {
                        named = candidate;
                        break;
                    }
                }
            }
            if (named)
                target = named;
        }
        if (!target)
            return QRect();
        geometry = target->geometry();
        scaling = QHighDpiScaling::scaleAndOrigin(target, nullptr);
    }
    const QPoint origin = scaling.origin;
    const qreal factor = scaling.factor;
    return QRect(qRound((geometry.left() - origin.x()) * factor) + origin.x(),
        qRound((geometry.top() - origin.y()) * factor) + origin.y(),
        qRound(geometry.width() * factor), qRound(geometry.height() * factor));
}

QRect QEvdevTouchDelivery::target() const
{
    QMutexLocker locker(&targetLock);
    return published;
}

void QEvdevTouchDelivery::setTouchDevice(QTouchDevice *device)
{
    QMutexLocker locker(&queueLock);
    current = device;
}

bool QEvdevTouchDelivery::merge(TouchPoints *into, const TouchPoints &next)
{
    // Only moves of the very points of the waiting frame: a press or a release is an event of
    // its own for the application (a second finger, the end of a tap), never folded into
    // another.
    if (next.size() != into->size())
        return false;
    for (const QWindowSystemInterface::TouchPoint &tp : next) {
        if (tp.state != Qt::TouchPointMoved && tp.state != Qt::TouchPointStationary)
            return false;
        const QWindowSystemInterface::TouchPoint *earlier = findPoint(*into, tp.id);
        if (!earlier || earlier->state == Qt::TouchPointReleased)
            return false;
    }
    TouchPoints merged = next;
    for (QWindowSystemInterface::TouchPoint &tp : merged) {
        const QWindowSystemInterface::TouchPoint *earlier = findPoint(*into, tp.id);
        // The application has not seen the press yet, or the move: they stand.
        if (earlier->state == Qt::TouchPointPressed)
            tp.state = Qt::TouchPointPressed;
        else if (earlier->state == Qt::TouchPointMoved)
            tp.state = Qt::TouchPointMoved;
    }
    *into = merged;
    return true;
}

void QEvdevTouchDelivery::post(const QEvdevTouchPoints &frame)
{
    if (frame.empty())
        return;
    const TouchPoints points = toTouchPoints(frame);
    QMutexLocker locker(&queueLock);
    if (!current)
        return;
    if (queue.isEmpty())
        waiting.start();
    const bool behind = !queue.isEmpty()
        && (queue.size() >= pendingLimit || waiting.nsecsElapsed() >= behindAfterNs);
    if (!behind || queue.last().retire || queue.last().device != current
        || !merge(&queue.last().points, points)) {
        queue.append({ current, points, false });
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
    for (int i = 0; i < queue.size(); ++i) {
        for (int p = 0; p < queue[i].points.size();) {
            const QWindowSystemInterface::TouchPoint &tp = queue[i].points.at(p);
            int end = -1;
            if (tp.state == Qt::TouchPointPressed) {
                for (int j = i + 1; j < queue.size() && end < 0; ++j) {
                    const auto *later = findPoint(queue[j].points, tp.id);
                    if (queue[j].device == queue[i].device && later
                        && later->state == Qt::TouchPointReleased)
                        end = j;
                }
            }
            if (end < 0) {
                ++p;
                continue;
            }
            const int id = tp.id;
            for (int j = i; j <= end; ++j) {
                TouchPoints &frame = queue[j].points;
                frame.erase(
                    std::remove_if(frame.begin(), frame.end(),
                        [id](const QWindowSystemInterface::TouchPoint &t) { return t.id == id; }),
                    frame.end());
            }
        }
    }
    mergeWaiting();
}

void QEvdevTouchDelivery::mergeWaiting()
{
    QList<Pending> compacted;
    for (const Pending &pending : qAsConst(queue)) {
        if (!pending.retire && pending.points.isEmpty())
            continue;
        if (!pending.retire && !compacted.isEmpty() && !compacted.last().retire
            && compacted.last().device == pending.device
            && merge(&compacted.last().points, pending.points))
            continue;
        compacted.append(pending);
    }
    queue.swap(compacted);
}

void QEvdevTouchDelivery::retireTouchDevice()
{
    QMutexLocker locker(&queueLock);
    if (!current)
        return;
    if (queue.isEmpty())
        waiting.start();
    queue.append({ current, TouchPoints(), true });
    current = nullptr;
    maxPending = std::max(maxPending, int(queue.size()));
    wake();
}

void QEvdevTouchDelivery::wake()
{
    if (wakePosted)
        return;
    wakePosted = true;
    QMetaObject::invokeMethod(this, &QEvdevTouchDelivery::deliverPending, Qt::QueuedConnection);
}

void QEvdevTouchDelivery::deliverPending()
{
    // Inside the application's handler of an event of ours (a nested event loop): the outer
    // delivery carries on afterwards. Its device is never let go of under its feet.
    if (depth) {
        drainAgain = true;
        return;
    }
    // Only what is queued now: frames that arrive meanwhile wait for the next turn of the event
    // loop, so timers and paints get theirs however slow the application's touch handling is.
    QList<Pending> taken;
    {
        QMutexLocker locker(&queueLock);
        taken.swap(queue);
        wakePosted = false;
    }
    ++depth;
    for (const Pending &pending : qAsConst(taken)) {
        if (pending.retire)
            release(pending.device);
        else
            deliver(pending.device, pending.points);
    }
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
    if (!queue.isEmpty())
        wake();
}

void QEvdevTouchDelivery::deliverNow(const TouchPoints &points)
{
    QTouchDevice *device;
    {
        QMutexLocker locker(&queueLock);
        device = current;
    }
    if (!device || points.isEmpty())
        return;
    ++depth;
    deliver(device, points);
    leaveDelivery();
}

void QEvdevTouchDelivery::deliver(QTouchDevice *device, const TouchPoints &points)
{
    QHash<int, QWindowSystemInterface::TouchPoint> &down = held[device];
    for (const QWindowSystemInterface::TouchPoint &tp : points) {
        if (tp.state == Qt::TouchPointReleased)
            down.remove(tp.id);
        else
            down.insert(tp.id, tp);
    }
    // Handed over now, with no lock of ours held: the application may do anything in its
    // handler, even remove this very device.
    handOver(device, points);
}

void QEvdevTouchDelivery::release(QTouchDevice *device)
{
    // Every press gets its release, where the application last saw the point; the framework
    // takes it to the window that got the press.
    const QHash<int, QWindowSystemInterface::TouchPoint> down = held.take(device);
    const bool registered = QWindowSystemInterface::isTouchDeviceRegistered(device);
    if (registered && !down.isEmpty() && qGuiApp) {
        QMap<int, QWindowSystemInterface::TouchPoint> byId; // in id order, not the hash's
        for (auto it = down.cbegin(); it != down.cend(); ++it)
            byId.insert(it.key(), it.value());
        TouchPoints released;
        for (QWindowSystemInterface::TouchPoint tp : qAsConst(byId)) {
            tp.state = Qt::TouchPointReleased;
            tp.velocity = QVector2D();
            if (!(device->capabilities() & QTouchDevice::Pressure))
                tp.pressure = 0.0;
            released.append(tp);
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
