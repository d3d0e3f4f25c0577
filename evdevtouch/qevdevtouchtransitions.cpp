#include "qevdevtouchaxisfilter_p.h"
#include "qevdevtouchtransitions_p.h"

namespace {

// Where the filters put a point at rest: its position passes through their floats and the
// contact's centre follows, so that a press and its release, smoothed or not, meet exactly.
void placeAtRest(QWindowSystemInterface::TouchPoint *tp, const QRect &target)
{
    QEvdevTouchAxisFilter xFilter;
    QEvdevTouchAxisFilter yFilter;
    xFilter.initialize(float(tp->normalPosition.x()), 0);
    yFilter.initialize(float(tp->normalPosition.y()), 0);
    const double x = xFilter.position();
    const double y = yFilter.position();
    tp->normalPosition = QPointF(x, y);
    if (!target.isNull()) {
        tp->area.moveCenter(QPointF(
            target.left() + x * (target.width() - 1), target.top() + y * (target.height() - 1)));
    }
    tp->velocity = QVector2D();
}

} // namespace

void QEvdevTouchTransitions::begin(const QMap<int, TouchPoint> &held, const QRect &onto, bool last)
{
    target = onto;
    lastPositions = last;
    down = held;
    open.clear();
    latest.clear();
    closed.clear();
}

void QEvdevTouchTransitions::add(const QEvdevTouchPoints &frame)
{
    // Releases first: a frame may end a touch and start another under the same id.
    for (const QEvdevTouchPoint &point : frame) {
        if (point.state != Qt::TouchPointPressed)
            take(point);
    }
    for (const QEvdevTouchPoint &point : frame) {
        if (point.state == Qt::TouchPointPressed)
            take(point);
    }
}

void QEvdevTouchTransitions::take(const QEvdevTouchPoint &point)
{
    const auto opened = open.constFind(point.id);
    const bool openPress = opened != open.cend() && opened->state == Qt::TouchPointPressed;
    const bool openRelease = opened != open.cend() && opened->state == Qt::TouchPointReleased;
    if (point.state == Qt::TouchPointReleased) {
        // A press and its release are two events.
        if (openPress)
            flush();
        // The release of a point the application never got is none of its business; one it
        // holds ends at rest where it last got it, or at its last position when no smoothed
        // delivery follows.
        const auto given = down.constFind(point.id);
        if (given != down.cend() && !openRelease) {
            QEvdevTouchPoint ended = point;
            if (!lastPositions) {
                ended.normalPosition = given->normalPosition;
                ended.area = given->area;
            }
            open.insert(point.id, ended);
        }
        latest.remove(point.id);
        return;
    }
    if (openRelease) {
        flush();
    } else if (point.state == Qt::TouchPointPressed && down.contains(point.id) && !openPress) {
        // Pressed again while held: the touch before it ended unseen, where it was last given.
        const TouchPoint &given = down.value(point.id);
        QEvdevTouchPoint ended = QEvdevTouchPoint::fromTouchPoint(given);
        ended.state = Qt::TouchPointReleased;
        open.insert(point.id, ended);
        latest.remove(point.id);
        flush();
    }
    if (open.contains(point.id) || !down.contains(point.id)) {
        // Pressed now, or first seen: the press goes out where the point is last seen.
        QEvdevTouchPoint pressed = point;
        pressed.state = Qt::TouchPointPressed;
        open.insert(point.id, pressed);
        return;
    }
    latest.insert(point.id, point);
}

void QEvdevTouchTransitions::flush()
{
    if (open.isEmpty())
        return;
    QList<TouchPoint> event;
    auto held = down.cbegin();
    auto next = open.cbegin();
    // Both in ascending ids: one event in id order, like every other.
    while (held != down.cend() || next != open.cend()) {
        if (next == open.cend() || (held != down.cend() && held.key() < next.key())) {
            TouchPoint still = held.value();
            QEvdevTouchQt::setState(&still, Qt::TouchPointStationary);
            still.velocity = QVector2D();
            event.append(still);
            ++held;
            continue;
        }
        if (held != down.cend() && held.key() == next.key())
            ++held;
        TouchPoint tp = next->toTouchPoint();
        placeAtRest(&tp, target);
        event.append(tp);
        ++next;
    }
    for (const TouchPoint &tp : qAsConst(event)) {
        if (QEvdevTouchQt::state(tp) == Qt::TouchPointReleased)
            down.remove(tp.id);
        else
            down.insert(tp.id, tp);
    }
    closed.append(event);
    open.clear();
}

void QEvdevTouchTransitions::close()
{
    for (auto it = latest.cbegin(); it != latest.cend(); ++it) {
        QEvdevTouchPoint moved = it.value();
        moved.state = moved.normalPosition == down.value(it.key()).normalPosition
            ? Qt::TouchPointStationary
            : Qt::TouchPointMoved;
        open.insert(it.key(), moved);
    }
    latest.clear();
    flush();
}
