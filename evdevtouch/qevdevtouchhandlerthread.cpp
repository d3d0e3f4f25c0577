#include "qevdevtouchdelivery_p.h"
#include "qevdevtouchhandler_p.h"
#include "qevdevtouchhandlerthread_p.h"
#include "qevdevtouchoptions_p.h"
#include "qtouchoutputmapping_p.h"

#include <QtCore/QMutexLocker>
#include <QtCore/private/qeventdispatcher_unix_p.h>
#include <QtGui/QGuiApplication>
#include <QtGui/QScreen>

#include <algorithm>
#include <climits>
#include <cmath>

namespace {

// Bounds of the filters' time step, in seconds.
constexpr double minTimeStep = 0.001;
constexpr double maxTimeStep = 0.1;
// The shortest time without a newer frame after which the fingers count as held still.
constexpr double minStillTime = 0.05;

} // namespace

QEvdevTouchScreenHandlerThread::QEvdevTouchScreenHandlerThread(
    const QString &deviceNode, const QString &spec, QObject *parent)
    : QDaemonThread(parent)
    , deviceNode(deviceNode)
    , spec(spec)
{
    // Worked out here, on the GUI thread, before the device thread can report anything.
    QTouchOutputMap mapping;
    const bool loaded = mapping.load();
    const QString screenName = loaded ? mapping.screenNameFor(deviceNode) : QString();
    if (loaded)
        mapping.calibrationFor(deviceNode, &outputCalibration);
    const QEvdevTouchOptions options(spec);
    delivery.reset(new QEvdevTouchDelivery(options.forceWindow, screenName));
    // Before the handler exists: the frame of the fingers already down at the open waits for
    // the first update request like every later one.
    paced = options.filtered;
    prediction = options.prediction;
    if (paced)
        delivery->setPacer(this);

    // The loop serves one socket notifier: the plain poll() dispatcher wakes sooner than glib's.
    setEventDispatcher(new QEventDispatcherUNIX);
    start(QThread::InheritPriority);
}

QEvdevTouchScreenHandlerThread::~QEvdevTouchScreenHandlerThread()
{
    quit();
    wait(ULONG_MAX);
    {
        const QMutexLocker locker(&handOverMutex);
    } // all run() did is done
    // Filtered frames still waiting go out before the releases the delivery makes; from inside
    // the application's handler of one of its events they cannot, and are dropped whole.
    if (paced && !delivery->isDelivering())
        deviceRetiring();
    delivery->setPacer(nullptr);
    // The handler's last frames and the release of fingers still down reach the application
    // now, before this returns; the device thread never waited for any of it. Deleted from the
    // application's handler of one of its events, it finishes that delivery first.
    if (delivery->isDelivering())
        delivery.release()->deleteLater();
    else
        delivery.reset();
}

void QEvdevTouchScreenHandlerThread::run()
{
    handler = new QEvdevTouchScreenHandler(deviceNode, spec, delivery.get(), outputCalibration);
    // Queued to this object on the GUI thread: a report still queued when the object is
    // deleted dies with it.
    connect(handler, &QEvdevTouchScreenHandler::touchDeviceLost, handler, [this] {
        const QMutexLocker locker(&handOverMutex);
        QMetaObject::invokeMethod(
            this, &QEvdevTouchScreenHandlerThread::notifyTouchDeviceLost, Qt::QueuedConnection);
    });
    QMutexLocker locker(&handOverMutex);
    setUpWithTouchDevice = handler->registeredTouchDevice() != nullptr;
    if (const QEvdevTouchDeviceInfo *info = handler->deviceInfo()) {
        setUpName = info->name;
        setUpProtocol = info->protocolName();
    }
    // Queued to the GUI thread, so the manager has stored and connected this thread first.
    QMetaObject::invokeMethod(this, "notifyTouchDeviceRegistered", Qt::QueuedConnection);
    locker.unlock();

    exec();

    const QMutexLocker end(&handOverMutex);
    delete handler;
    handler = nullptr;
}

void QEvdevTouchScreenHandlerThread::notifyTouchDeviceRegistered()
{
    {
        const QMutexLocker locker(&handOverMutex);
        touchDeviceSetUp = setUpWithTouchDevice;
        deviceName = setUpName;
        protocol = setUpProtocol;
    }
    touchDeviceAlive = touchDeviceSetUp;
    deviceRegistered = true;
    emit touchDeviceRegistered();
}

void QEvdevTouchScreenHandlerThread::notifyTouchDeviceLost()
{
    {
        const QMutexLocker locker(&handOverMutex);
    }
    touchDeviceAlive = false;
    emit touchDeviceLost();
}

void QEvdevTouchScreenHandlerThread::requestFilteredUpdate()
{
    QWindow *window = QGuiApplication::focusWindow();
    // While the application holds points pressed, their window keeps pacing the deliveries
    // that bring their releases, whether it still has the focus or not.
    if (!window && !filteredPoints.isEmpty())
        window = filterWindow;
    if (!window && !filteredPoints.isEmpty()) {
        deliverFilteredPoints();
        return;
    }
    if (window != filterWindow) {
        if (filterWindow)
            filterWindow->removeEventFilter(this);
        filterWindow = window;
        if (window)
            window->installEventFilter(this);
    }
    if (filterWindow) {
        updatePending = true;
        filterWindow->requestUpdate();
    }
}

bool QEvdevTouchScreenHandlerThread::eventFilter(QObject *object, QEvent *event)
{
    if (updatePending && object == filterWindow && event->type() == QEvent::UpdateRequest) {
        updatePending = false;
        deliverFilteredPoints();
    }
    return false;
}

void QEvdevTouchScreenHandlerThread::deviceRetiring()
{
    // The device went before an update request took what waits: a tap arrives whole and every
    // finger at its last position, unsmoothed, before the delivery releases what is held.
    if (!delivery->takeWaiting(&waitingFrames))
        return;
    transitions.begin(heldPoints(), filteredTarget, true);
    for (const QEvdevTouchPoints &frame : waitingFrames)
        transitions.add(frame);
    transitions.close();
    filteredPoints.clear();
    for (const QList<QWindowSystemInterface::TouchPoint> &event : transitions.events())
        delivery->deliverNow(event);
}

QMap<int, QWindowSystemInterface::TouchPoint> QEvdevTouchScreenHandlerThread::heldPoints() const
{
    QMap<int, QWindowSystemInterface::TouchPoint> held;
    for (auto it = filteredPoints.cbegin(); it != filteredPoints.cend(); ++it)
        held.insert(it.key(), it.value().touchPoint);
    return held;
}

void QEvdevTouchScreenHandlerThread::takeTransitions()
{
    transitions.begin(heldPoints(), filteredTarget, false);
    for (const QEvdevTouchPoints &frame : waitingFrames)
        transitions.add(frame);
    // The points pressed and released by those events: the filters start at rest where the
    // press went out, and forget what was released.
    const QMap<int, QWindowSystemInterface::TouchPoint> &held = transitions.held();
    for (auto it = filteredPoints.begin(); it != filteredPoints.end();) {
        if (held.contains(it.key()))
            ++it;
        else
            it = filteredPoints.erase(it);
    }
    for (auto it = held.cbegin(); it != held.cend(); ++it) {
        if (filteredPoints.contains(it.key()))
            continue;
        FilteredPoint f;
        f.xFilter.initialize(float(it->normalPosition.x()), 0);
        f.yFilter.initialize(float(it->normalPosition.y()), 0);
        f.touchPoint = it.value();
        filteredPoints.insert(it.key(), f);
    }
}

void QEvdevTouchScreenHandlerThread::deliverFilteredPoints()
{
    QEvdevTouchReporter *reporter = handler ? handler->frameReporter() : nullptr;
    if (!reporter)
        return;
    // Inside the application's handler of an event of ours: that delivery ends first.
    if (delivery->isDelivering()) {
        requestNextUpdate();
        return;
    }

    QMutexLocker locker(reporter->latestLock());
    // Under the lock: every frame reported up to the latest one is in the queue, and no other.
    if (!delivery->takeWaiting(&waitingFrames)) {
        filteredPoints.clear(); // released by the delivery with the device
        return;
    }
    const QEvdevTouchFrame &latest = reporter->latestFrame();
    QRect target = delivery->target();
    // Points the application holds pressed keep the target of their presses until released.
    if (target.isNull() && !filteredPoints.isEmpty())
        target = filteredTarget;
    // A frame still in device units (no target when it closed) is never delivered.
    if (target.isNull() || (!reporter->isMapped() && !latest.points.empty()))
        return;
    filteredTarget = target;

    const QScreen *primary = QGuiApplication::primaryScreen();
    double refreshRate = primary ? primary->refreshRate() : 0.0;
    // A screen that reports no rate would make the time step infinite.
    if (!(refreshRate > 0.0) || !std::isfinite(refreshRate))
        refreshRate = 60.0;
    const float displayFrame = float(1.0 / refreshRate);

    // The kernel sends nothing for a contact that does not change, so a frame that is still the
    // latest some frame intervals after it arrived means the fingers in it hold still. Sooner
    // than that it tells nothing new: stepping the filters with it again would only carry them
    // further along their old velocity.
    const bool frameSeen = latest.number == deliveredFrame;
    if (!frameSeen) {
        deliveredFrame = latest.number;
        frameTimer.start();
    }
    const bool still = frameSeen && frameTimer.nsecsElapsed() / 1e9 >= stillAfter;
    if (frameSeen && !still) {
        locker.unlock();
        requestSettlingUpdate();
        return;
    }

    // Update requests follow the platform's timer and a GUI thread that may be busy, not the
    // display, so the filters step by the time that really passed since this device's previous
    // delivery. After a pause the filters' old velocity says nothing about the gap: one frame.
    float dt = displayFrame;
    if (deliveryTimer.isValid()) {
        const double elapsed = deliveryTimer.nsecsElapsed() / 1e9;
        if (elapsed <= maxTimeStep)
            dt = float(std::max(elapsed, minTimeStep));
    }
    deliveryTimer.start();

    if (touchRate < 0) {
        touchRate = float((1.0 / refreshRate) * 0.5);
    } else if (!frameSeen) {
        // Stamps that stand still or run backwards are no interval: they would drive the
        // estimate, and with it every measured velocity, toward division by zero.
        const double interval = latest.timeStamp - latest.lastTimeStamp;
        if (interval > 0 && interval <= double(displayFrame)) {
            const double weight = 0.9;
            touchRate = float(std::sqrt(
                double(touchRate * touchRate) * weight + interval * interval * (1 - weight)));
        }
    }
    if (!frameSeen) {
        const double interval = latest.timeStamp - latest.lastTimeStamp;
        // Three intervals, and never less than a stall of a busy reader thread: taken for a
        // stop, it would cost a moving finger its velocity for a few frames.
        stillAfter = std::max(minStillTime,
            3
                * std::max(
                    interval > 0 && interval <= maxTimeStep ? interval : 0.0, double(touchRate)));
    }

    const double lastTimeStamp = latest.lastTimeStamp;
    const QEvdevTouchPoints frame = latest.points;
    const QEvdevTouchPoints lastPoints = reporter->previousPoints();
    locker.unlock();
    takeTransitions();
    QList<QWindowSystemInterface::TouchPoint> points = toTouchPoints(frame);

    // The release of a point the application does not hold: delivered already (a frame served
    // a second time), or of a press it never got.
    points.erase(std::remove_if(points.begin(), points.end(),
                     [this](const QWindowSystemInterface::TouchPoint &tp) {
                         return tp.state == Qt::TouchPointReleased
                             && !filteredPoints.contains(tp.id);
                     }),
        points.end());

    const int width = target.width();
    const int height = target.height();
    QHash<int, FilteredPoint> filtered;

    for (QWindowSystemInterface::TouchPoint &tp : points) {
        const double nx = tp.normalPosition.x();
        const double ny = tp.normalPosition.y();
        double vx = 0;
        double vy = 0;
        // A new touch has no earlier position. A released point under its id in the previous
        // frame is the touch before it (single touch has one id, many controllers reuse theirs):
        // measured against it, a tap would fly off toward where the last one was lifted.
        if (lastTimeStamp != 0 && tp.id >= 0 && tp.state != Qt::TouchPointPressed) {
            for (const QEvdevTouchPoint &last : lastPoints) {
                if (last.id == tp.id) {
                    if (last.state != Qt::TouchPointReleased) {
                        vx = (nx - last.normalPosition.x()) / touchRate;
                        vy = (ny - last.normalPosition.y()) / touchRate;
                    }
                    break;
                }
            }
        }

        FilteredPoint f;
        bool atRest = false;
        float fx;
        float fy;
        float fvx;
        float fvy;
        const auto known = filteredPoints.find(tp.id);
        if (frameSeen && known != filteredPoints.end() && tp.state != Qt::TouchPointReleased) {
            f = known.value();
            filteredPoints.erase(known);
            if (still) {
                // Held still: at rest where the panel last saw it, so that neither the
                // prediction nor a velocity handed on at the release runs past the finger.
                f.xFilter.initialize(float(nx), 0);
                f.yFilter.initialize(float(ny), 0);
                fx = float(nx);
                fy = float(ny);
                fvx = 0;
                fvy = 0;
                atRest = true;
            } else {
                // Beside a release still to deliver: as last delivered.
                tp = f.touchPoint;
                tp.state = Qt::TouchPointStationary;
                filtered.insert(tp.id, f);
                continue;
            }
        } else if (known == filteredPoints.end()) {
            f.xFilter.initialize(float(nx), float(vx));
            f.yFilter.initialize(float(ny), float(vy));
            tp.state = Qt::TouchPointPressed;
            fx = float(nx);
            fy = float(ny);
            fvx = float(vx);
            fvy = float(vy);
        } else {
            f = known.value();
            filteredPoints.erase(known);
            f.xFilter.update(float(nx), float(vx), dt);
            f.yFilter.update(float(ny), float(vy), dt);
            fx = f.xFilter.position();
            fy = f.yFilter.position();
            fvx = f.xFilter.velocity();
            fvy = f.yFilter.velocity();
        }

        tp.velocity = QVector2D(width * fvx, height * fvy);

        // Extrapolate, but never off the surface; a NaN lands on the edge too.
        auto predict = [this](float position, float velocity) {
            const double p = double(position) + double(float(prediction) * velocity) / 1000.0;
            return p > 1.0 ? 1.0 : (p > 0.0 ? p : 0.0);
        };
        const double px = predict(fx, fvx);
        const double py = predict(fy, fvy);
        tp.normalPosition = QPointF(px, py);
        // Its press, if the frame has one, went out the first time the frame was delivered.
        if (atRest) {
            tp.state = tp.normalPosition == f.touchPoint.normalPosition ? Qt::TouchPointStationary
                                                                        : Qt::TouchPointMoved;
        }
        tp.area.moveCenter(
            QPointF(target.left() + px * (width - 1), target.top() + py * (height - 1)));

        f.touchPoint = tp;
        if (tp.state != Qt::TouchPointReleased)
            filtered.insert(tp.id, f);
    }

    // Released in a frame before the latest: at rest where it was last delivered.
    for (const FilteredPoint &vanished : qAsConst(filteredPoints)) {
        QWindowSystemInterface::TouchPoint tp = vanished.touchPoint;
        tp.state = Qt::TouchPointReleased;
        tp.velocity = QVector2D();
        points.append(tp);
    }
    filteredPoints = filtered;
    // In ascending ids like every event, whatever order the table of filtered points keeps.
    std::sort(points.begin(), points.end(),
        [](const QWindowSystemInterface::TouchPoint &a,
            const QWindowSystemInterface::TouchPoint &b) { return a.id < b.id; });

    // No lock held: the application's handler may run right inside these calls.
    for (const QList<QWindowSystemInterface::TouchPoint> &event : transitions.events())
        delivery->deliverNow(event);
    delivery->deliverNow(points);

    requestSettlingUpdate();
}

void QEvdevTouchScreenHandlerThread::requestSettlingUpdate()
{
    // Until every point is at rest, the next update request looks again: a finger that stops
    // sends no further frame that would ask for one.
    const bool moving
        = std::any_of(filteredPoints.cbegin(), filteredPoints.cend(), [](const FilteredPoint &f) {
              return f.xFilter.velocity() != 0 || f.yFilter.velocity() != 0;
          });
    if (moving)
        requestNextUpdate();
}

void QEvdevTouchScreenHandlerThread::requestNextUpdate()
{
    if (filterWindow) {
        updatePending = true;
        filterWindow->requestUpdate();
    }
}
