#include "qevdevtouchpoint_p.h"

#include <atomic>

QWindowSystemInterface::TouchPoint QEvdevTouchPoint::toTouchPoint() const
{
    QWindowSystemInterface::TouchPoint tp;
    writeTo(&tp);
    return tp;
}

namespace {

bool isOwnSingle(const QVector<QPointF> &raw)
{
    if (raw.size() != 1 || !raw.isDetached())
        return false;
        // The framework let go of the array on the GUI thread, perhaps; the count is read relaxed,
        // so the write that follows is ordered after its reads here. ThreadSanitizer refuses fences
        // (it sees none of Qt's counting either, and is told so in its suppressions).
#ifndef __SANITIZE_THREAD__
    std::atomic_thread_fence(std::memory_order_acquire);
#endif
    return true;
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
