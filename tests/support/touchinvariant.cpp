/*
 * Checks streams of touch points per device and keeps a description of every event that breaks the
 * rules. Both kinds of Qt touch point are first reduced by pointsOf() to an id, a state and a
 * finiteness flag, so one observe() holds all the rules. It compares each event with the ids
 * earlier events left pressed for that device, then updates that set. The monitor feeds it from
 * the window system's event handler hook: a cancel forgets the device, other touch events are
 * observed, and a violation goes to the running test or to a warning. Events are passed on
 * whatever the verdict.
 */
#include "touchinvariant.h"

#include <QtTest/QtTest>

#include <algorithm>
#include <cmath>

namespace {

TouchInvariantMonitor *g_monitor = nullptr;

const char *stateName(Qt::TouchPointState state)
{
    switch (state) {
    case Qt::TouchPointPressed:
        return "Pressed";
    case Qt::TouchPointMoved:
        return "Moved";
    case Qt::TouchPointStationary:
        return "Stationary";
    case Qt::TouchPointReleased:
        return "Released";
    default:
        break;
    }
    return "invalid";
}

bool finite(const QPointF &p)
{
    return std::isfinite(p.x()) && std::isfinite(p.y());
}

bool finite(const QRectF &r)
{
    return std::isfinite(r.x()) && std::isfinite(r.y()) && std::isfinite(r.width())
        && std::isfinite(r.height());
}

} // namespace

QVector<TouchInvariant::Point> TouchInvariant::pointsOf(
    const QList<QWindowSystemInterface::TouchPoint> &points)
{
    QVector<Point> out;
    for (const QWindowSystemInterface::TouchPoint &tp : points) {
        bool ok = finite(tp.normalPosition) && finite(tp.area) && std::isfinite(tp.pressure)
            && std::isfinite(tp.velocity.x()) && std::isfinite(tp.velocity.y());
        // One bad raw position marks the whole point, because ok can only go from true to false
        // here.
        for (const QPointF &raw : tp.rawPositions)
            ok = ok && finite(raw);
        out.append({ tp.id, TestTouch::state(tp), ok });
    }
    return out;
}

QVector<TouchInvariant::Point> TouchInvariant::pointsOf(
    const QList<QTouchEvent::TouchPoint> &points)
{
    QVector<Point> out;
    for (const QTouchEvent::TouchPoint &tp : points) {
        const bool ok = finite(TestTouch::screenPosition(tp))
            && finite(TestTouch::normalizedPosition(tp)) && std::isfinite(tp.pressure())
            && std::isfinite(tp.velocity().x()) && std::isfinite(tp.velocity().y())
            && std::isfinite(tp.ellipseDiameters().width())
            && std::isfinite(tp.ellipseDiameters().height());
        out.append({ tp.id(), TestTouch::state(tp), ok });
    }
    return out;
}

bool TouchInvariant::observe(const void *device, const QVector<Point> &points)
{
    // Counts events of all devices together, clean ones included, so the number in a violation is
    // the position in the whole run since the last reset().
    ++m_events;
    QSet<int> &pressed = m_pressed[device];
    QSet<int> seen;
    QStringList problems;
    for (const Point &p : points) {
        if (seen.contains(p.id))
            problems << QStringLiteral("id %1 appears twice").arg(p.id);
        seen.insert(p.id);
        if (!p.finite)
            problems << QStringLiteral("id %1 has a value that is not finite").arg(p.id);
        // Read before the set changes, so entries of one event are judged in order. With id 3 not
        // yet pressed, an event listing it as Pressed twice yields two problems, the duplicate and
        // the second press, but a single violation.
        const bool wasPressed = pressed.contains(p.id);
        if (p.state == Qt::TouchPointPressed) {
            if (wasPressed)
                problems << QStringLiteral("id %1 pressed again without a release").arg(p.id);
            pressed.insert(p.id);
        } else if (!wasPressed) {
            problems << QStringLiteral("id %1 is %2 but not pressed")
                            .arg(p.id)
                            .arg(QLatin1String(stateName(p.state)));
        } else if (p.state == Qt::TouchPointReleased) {
            pressed.remove(p.id);
        }
    }
    // A stream with nothing pressed has ended as it should; a later device at the same address
    // starts afresh.
    if (pressed.isEmpty())
        m_pressed.remove(device);
    // The reference pressed may dangle from here on, since its entry may just have been removed.
    if (problems.isEmpty())
        return true;
    QStringList described;
    for (const Point &p : points)
        described << QStringLiteral("%1:%2").arg(p.id).arg(QLatin1String(stateName(p.state)));
    // For example, if id 0 is down and the fourth event lists it twice as Moved, this gives "touch
    // event 4 [0:Moved 0:Moved]: id 0 appears twice".
    m_violations << QStringLiteral("touch event %1 [%2]: %3")
                        .arg(m_events)
                        .arg(described.join(QLatin1Char(' ')), problems.join(QStringLiteral("; ")));
    return false;
}

bool TouchInvariant::observe(
    const void *device, const QList<QWindowSystemInterface::TouchPoint> &points)
{
    return observe(device, pointsOf(points));
}

bool TouchInvariant::observe(const void *device, const QList<QTouchEvent::TouchPoint> &points)
{
    return observe(device, pointsOf(points));
}

QList<int> TouchInvariant::pressed(const void *device) const
{
    // value() gives an empty set for an unknown device and adds no entry, as operator[] would. A
    // QSet has no defined order, hence the sort.
    QList<int> ids = m_pressed.value(device).values();
    std::sort(ids.begin(), ids.end());
    return ids;
}

bool TouchInvariant::endStream(const void *device)
{
    // Copied before the entry goes, as the message below still needs the ids.
    const QList<int> left = pressed(device);
    m_pressed.remove(device);
    if (left.isEmpty())
        return true;
    QStringList ids;
    for (int id : left)
        ids << QString::number(id);
    m_violations << QStringLiteral("stream ended with ids %1 still pressed (stuck touches)")
                        .arg(ids.join(QLatin1Char(' ')));
    return false;
}

bool TouchInvariant::allReleased()
{
    bool ok = true;
    // A copy of the keys, because endStream() removes entries from m_pressed during the loop.
    const auto devices = m_pressed.keys();
    // endStream() stands left of && so that it still runs, and records its violation, after an
    // earlier device has failed.
    for (const void *device : devices)
        ok = endStream(device) && ok;
    return ok;
}

void TouchInvariant::reset()
{
    m_pressed.clear();
    m_violations.clear();
    m_events = 0;
}

TouchInvariantMonitor::TouchInvariantMonitor()
{
    g_monitor = this;
    QWindowSystemInterfacePrivate::installWindowSystemEventHandler(this);
}

TouchInvariantMonitor::~TouchInvariantMonitor()
{
    QWindowSystemInterfacePrivate::removeWindowSystemEventhandler(this);
    // A monitor created later may have taken over the pointer, which must then stay.
    if (g_monitor == this)
        g_monitor = nullptr;
}

TouchInvariantMonitor *TouchInvariantMonitor::instance()
{
    return g_monitor;
}

bool TouchInvariantMonitor::sendEvent(QWindowSystemInterfacePrivate::WindowSystemEvent *event)
{
    if (event->type == QWindowSystemInterfacePrivate::Touch) {
        const auto *touch = static_cast<QWindowSystemInterfacePrivate::TouchEvent *>(event);
        if (touch->touchType == QEvent::TouchCancel) {
            // The framework's cancel ends every point of the device at once.
            m_invariant.forget(touch->device);
        } else if (!m_invariant.observe(touch->device, touch->points)) {
            // observe() appends exactly one violation when it returns false, so the last one
            // belongs to this event.
            const QString violation = m_invariant.violations().constLast();
            if (QTest::currentTestFunction()) {
                // qFail() records the failure and returns, so the event still reaches the
                // application below.
                QTest::qFail(qPrintable(QStringLiteral("touch invariant broken: ") + violation),
                    __FILE__, __LINE__);
            } else {
                ++m_unattributed;
                qWarning("touch invariant broken: %s", qPrintable(violation));
            }
        }
    }
    // The base class does the actual delivery; without this call the application would receive no
    // window system events while the monitor is installed.
    return QWindowSystemEventHandler::sendEvent(event);
}
