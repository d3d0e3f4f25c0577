#include "qevdevtouchpoint_p.h"

QWindowSystemInterface::TouchPoint QEvdevTouchPoint::toTouchPoint() const
{
    QWindowSystemInterface::TouchPoint tp;
    writeTo(&tp);
    return tp;
}

namespace {

bool isOwnSingle(const QVector<QPointF> &raw)
{
    return raw.size() == 1 && raw.isDetached();
}

} // namespace

void QEvdevTouchPoint::writeTo(
    QWindowSystemInterface::TouchPoint *tp, QVector<QPointF> *spare) const
{
    QVector<QPointF> raw;
    raw.swap(tp->rawPositions);
    if (spare && !isOwnSingle(raw))
        raw.swap(*spare);
    *tp = QWindowSystemInterface::TouchPoint();
    tp->id = id;
    tp->state = state;
    tp->flags = flags;
    tp->normalPosition = normalPosition;
    tp->area = area;
    tp->pressure = pressure;
    if (isOwnSingle(raw))
        raw[0] = rawPosition;
    else
        raw = QVector<QPointF> { rawPosition };
    tp->rawPositions.swap(raw);
}

QList<QWindowSystemInterface::TouchPoint> toTouchPoints(const QEvdevTouchPoints &points)
{
    QList<QWindowSystemInterface::TouchPoint> list;
    list.reserve(int(points.size()));
    for (const QEvdevTouchPoint &point : points)
        list.append(point.toTouchPoint());
    return list;
}
