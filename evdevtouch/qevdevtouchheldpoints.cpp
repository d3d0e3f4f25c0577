#include "qevdevtouchheldpoints_p.h"

#include <QtCore/QMap>
#include <QtGui/QGuiApplication>
#include <QtGui/QTouchDevice>

namespace {

using TouchPoints = QEvdevTouchHeldPoints::TouchPoints;

// Goes through the framework's queue like every window-system event, so that the
// application's event handler sees it, and is processed before this returns.
void handOver(QTouchDevice *device, const TouchPoints &points)
{
    QWindowSystemInterface::handleTouchEvent<QWindowSystemInterface::AsynchronousDelivery>(
        nullptr, device, points);
    QWindowSystemInterface::flushWindowSystemEvents();
}

} // namespace

void QEvdevTouchHeldPoints::hold(QTouchDevice *device, const QEvdevTouchPoint &point)
{
    QHash<int, QEvdevTouchPoint> &down = held[device];
    if (point.state == Qt::TouchPointReleased)
        down.remove(point.id);
    else
        down.insert(point.id, point);
}

void QEvdevTouchHeldPoints::deliver(QTouchDevice *device, const QEvdevTouchPoints &points)
{
    // The points are written over in place. The list and its nodes stay, and so does a
    // raw-position array that nothing shares (the framework keeps the last event's arrays
    // unless scaling makes it copy them, and then the next frame makes one anew).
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
    // No lock of ours is held here: the application may do anything in its handler, even
    // remove this very device.
    handOver(device, handed);
}

void QEvdevTouchHeldPoints::deliver(QTouchDevice *device, const TouchPoints &points)
{
    for (const QWindowSystemInterface::TouchPoint &tp : points) {
        hold(device,
            { tp.id, tp.state, tp.flags, tp.normalPosition, tp.area, tp.pressure,
                tp.rawPositions.value(0) });
    }
    handOver(device, points);
}

void QEvdevTouchHeldPoints::release(QTouchDevice *device)
{
    // Every press gets its release where the application last saw the point, and the framework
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
    // The framework deletes the devices still registered when the application ends, so a
    // device it no longer lists may be gone already.
    if (registered) {
        QWindowSystemInterface::unregisterTouchDevice(device);
        delete device;
    }
}
