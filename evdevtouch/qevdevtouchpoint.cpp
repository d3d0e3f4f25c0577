#include "qevdevtouchpoint_p.h"

#include <atomic>

QEvdevTouchPoint QEvdevTouchPoint::fromTouchPoint(const QEvdevTouchFrameworkPoint &tp)
{
    return { tp.id, QEvdevTouchQt::state(tp), tp.normalPosition, tp.area, tp.pressure,
        tp.rawPositions.value(0) };
}

QEvdevTouchFrameworkPoint QEvdevTouchPoint::toTouchPoint() const
{
    QEvdevTouchFrameworkPoint tp;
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

void QEvdevTouchPoint::writeTo(QEvdevTouchFrameworkPoint *tp, QVector<QPointF> *spare) const
{
    QVector<QPointF> raw;
    raw.swap(tp->rawPositions);
    if (spare && !isOwnSingle(raw))
        raw.swap(*spare);
    *tp = QEvdevTouchFrameworkPoint();
    tp->id = id;
    QEvdevTouchQt::setState(tp, state);
    tp->normalPosition = normalPosition;
    tp->area = area;
    tp->pressure = pressure;
    if (isOwnSingle(raw))
        raw[0] = rawPosition;
    else
        raw = QVector<QPointF> { rawPosition };
    tp->rawPositions.swap(raw);
}

QEvdevTouchFrameworkPoints toTouchPoints(const QEvdevTouchPoints &points)
{
    QEvdevTouchFrameworkPoints list;
    list.reserve(int(points.size()));
    for (const QEvdevTouchPoint &point : points)
        list.append(point.toTouchPoint());
    return list;
}
