#include "qevdevtouchpoint_p.h"

QWindowSystemInterface::TouchPoint QEvdevTouchPoint::toTouchPoint() const
{
    QWindowSystemInterface::TouchPoint tp;
    tp.id = id;
    tp.state = state;
    tp.flags = flags;
    tp.normalPosition = normalPosition;
    tp.area = area;
    tp.pressure = pressure;
    tp.rawPositions.append(rawPosition);
    return tp;
}

QList<QWindowSystemInterface::TouchPoint> toTouchPoints(const QEvdevTouchPoints &points)
{
    QList<QWindowSystemInterface::TouchPoint> list;
    list.reserve(int(points.size()));
    for (const QEvdevTouchPoint &point : points)
        list.append(point.toTouchPoint());
    return list;
}
