#include "qevdevtouchheldpoints_p.h"

#include <QtCore/QMap>
#include <QtGui/QGuiApplication>

void QEvdevTouchHeldPoints::hold(QEvdevTouchDevice *device, const QEvdevTouchPoint &point)
{
    QHash<int, QEvdevTouchPoint> &down = held[device];
    if (point.state == Qt::TouchPointReleased)
        down.remove(point.id);
    else
        down.insert(point.id, point);
}

void QEvdevTouchHeldPoints::deliver(QEvdevTouchDevice *device, const QEvdevTouchPoints &points)
{
    // Through the framework's queue like every window-system event, so that the application's
    // event handler sees it, and processed before this returns. No lock of ours is held here:
    // the application may do anything in its handler, even remove this very device.
    handOver.handOver(device, points);
    QEvdevTouchHandOver::flush();
}

void QEvdevTouchHeldPoints::deliver(QEvdevTouchDevice *device, const TouchPoints &points)
{
    for (const QEvdevTouchFrameworkPoint &tp : points)
        hold(device, QEvdevTouchPoint::fromTouchPoint(tp));
    QEvdevTouchHandOver::handOver(device, points);
    QEvdevTouchHandOver::flush();
}

void QEvdevTouchHeldPoints::release(QEvdevTouchDevice *device)
{
    // Every press gets its release where the application last saw the point, and the framework
    // takes it to the window that got the press.
    const QHash<int, QEvdevTouchPoint> down = held.take(device);
    const bool registered = QEvdevTouchQt::isRegistered(device);
    if (registered && !down.isEmpty() && qGuiApp) {
        QMap<int, QEvdevTouchPoint> byId; // in id order, not the hash's
        for (auto it = down.cbegin(); it != down.cend(); ++it)
            byId.insert(it.key(), it.value());
        TouchPoints released;
        const bool hasPressure = QEvdevTouchQt::hasPressure(device);
        for (QEvdevTouchPoint point : qAsConst(byId)) {
            point.release(hasPressure);
            released.append(point.toTouchPoint()); // with no velocity
        }
        QEvdevTouchHandOver::handOver(device, released);
    }
    QEvdevTouchHandOver::letGo(device);
}
