#include "qevdevtouchhandler_p.h"
#include "qevdevtouchhandlerthread_p.h"
#include "qevdevtouchscreenstate_p.h"

#include <QtCore/QMutexLocker>
#include <QtCore/private/qeventdispatcher_unix_p.h>
#include <QtGui/QGuiApplication>
#include <QtGui/QScreen>

#include <climits>
#include <cmath>

QEvdevTouchScreenHandlerThread::QEvdevTouchScreenHandlerThread(
    const QString &deviceNode, const QString &spec, QObject *parent)
    : QDaemonThread(parent)
    , deviceNode(deviceNode)
    , spec(spec)
{
    // The loop serves one socket notifier: the plain poll() dispatcher wakes sooner than glib's.
    setEventDispatcher(new QEventDispatcherUNIX);
    start(QThread::InheritPriority);
}

QEvdevTouchScreenHandlerThread::~QEvdevTouchScreenHandlerThread()
{
    quit();
    wait(ULONG_MAX);
}

void QEvdevTouchScreenHandlerThread::run()
{
    handler = new QEvdevTouchScreenHandler(deviceNode, spec);
    if (handler->isFiltered())
        connect(handler, &QEvdevTouchScreenHandler::touchPointsUpdated, this,
            &QEvdevTouchScreenHandlerThread::requestFilteredUpdate);

    // Queued to the GUI thread, so the manager has stored and connected this thread first.
    QMetaObject::invokeMethod(this, "notifyTouchDeviceRegistered", Qt::QueuedConnection);

    exec();

    delete handler;
    handler = nullptr;
}

void QEvdevTouchScreenHandlerThread::notifyTouchDeviceRegistered()
{
    deviceRegistered = true;
    emit touchDeviceRegistered();
}

void QEvdevTouchScreenHandlerThread::requestFilteredUpdate()
{
    QWindow *window = QGuiApplication::focusWindow();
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

void QEvdevTouchScreenHandlerThread::deliverFilteredPoints()
{
    QEvdevTouchScreenState *state = handler ? handler->touchState() : nullptr;
    if (!state)
        return;

    QMutexLocker locker(&state->mutex);
    const QRect target = state->targetGeometry();
    // A frame still in device units (no target when it closed) is never delivered.
    if (target.isNull() || (!state->touchPointsMapped && !state->touchPoints.isEmpty()))
        return;

    const QScreen *primary = QGuiApplication::primaryScreen();
    double refreshRate = primary ? primary->refreshRate() : 0.0;
    // A screen that reports no rate would make the time step infinite.
    if (!(refreshRate > 0.0) || !std::isfinite(refreshRate))
        refreshRate = 60.0;
    const float dt = float(1.0 / refreshRate);

    if (touchRate < 0) {
        touchRate = float((1.0 / refreshRate) * 0.5);
    } else {
        const double interval = state->timeStamp - state->lastTimeStamp;
        if (interval <= double(dt)) {
            const double weight = 0.9;
            touchRate = float(std::sqrt(
                double(touchRate * touchRate) * weight + interval * interval * (1 - weight)));
        }
    }

    const double lastTimeStamp = state->lastTimeStamp;
    QList<QWindowSystemInterface::TouchPoint> points = state->touchPoints;
    const QList<QWindowSystemInterface::TouchPoint> lastPoints = state->lastTouchPoints;
    locker.unlock();

    const int width = target.width();
    const int height = target.height();
    QHash<int, FilteredPoint> filtered;

    for (QWindowSystemInterface::TouchPoint &tp : points) {
        const double nx = tp.normalPosition.x();
        const double ny = tp.normalPosition.y();
        double vx = 0;
        double vy = 0;
        if (lastTimeStamp != 0 && tp.id >= 0) {
            for (const QWindowSystemInterface::TouchPoint &last : lastPoints) {
                if (last.id == tp.id) {
                    vx = (nx - last.normalPosition.x()) / touchRate;
                    vy = (ny - last.normalPosition.y()) / touchRate;
                    break;
                }
            }
        }

        FilteredPoint f;
        float fx;
        float fy;
        float fvx;
        float fvy;
        const auto known = filteredPoints.find(tp.id);
        if (known == filteredPoints.end()) {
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
        auto predict = [state](float position, float velocity) {
            const double p
                = double(position) + double(float(state->prediction) * velocity) / 1000.0;
            return p > 1.0 ? 1.0 : (p > 0.0 ? p : 0.0);
        };
        const double px = predict(fx, fvx);
        const double py = predict(fy, fvy);
        tp.normalPosition = QPointF(px, py);
        tp.area.moveCenter(
            QPointF(target.left() + px * (width - 1), target.top() + py * (height - 1)));

        f.touchPoint = tp;
        if (tp.state != Qt::TouchPointReleased)
            filtered.insert(tp.id, f);
    }

    for (const FilteredPoint &vanished : qAsConst(filteredPoints)) {
        QWindowSystemInterface::TouchPoint tp = vanished.touchPoint;
        tp.state = Qt::TouchPointReleased;
        tp.velocity = QVector2D();
        points.append(tp);
    }
    filteredPoints = filtered;

    // The handler thread lets go of its touch device under this lock when the node vanishes,
    // and deletes it only afterwards: a device read here stays alive until the call returns.
    locker.relock();
    if (QTouchDevice *device = handler->registeredTouchDevice()) {
        QWindowSystemInterface::handleTouchEvent(nullptr, device, points);
        state->deliveredPoints = points;
    }
}
