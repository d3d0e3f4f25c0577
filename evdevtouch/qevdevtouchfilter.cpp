#include "qevdevtouchfilter_p.h"

#include <algorithm>
#include <cmath>

namespace {

// The bounds of the filters' time step, in seconds.
constexpr double minTimeStep = 0.001;
constexpr double maxTimeStep = 0.1;
// The shortest time without a newer frame after which the fingers count as held still.
constexpr double minStillTime = 0.05;

} // namespace

QEvdevTouchFilter::QEvdevTouchFilter(int prediction)
    : prediction(prediction)
{ }

QEvdevTouchFilter::Step QEvdevTouchFilter::step(const Input &input)
{
    Step step;
    QRect onto = input.target;
    // Points the application holds pressed keep the target of their presses until released.
    if (onto.isNull() && !points.isEmpty())
        onto = target;
    // A frame still in device units (it closed without a target) never goes out.
    if (onto.isNull() || (!input.latest.mapped && !input.latest.frame.points.empty()))
        return step;
    target = onto;

    double refreshRate = input.refreshRate;
    // A screen that reports no rate would make the time step infinite.
    if (!(refreshRate > 0.0) || !std::isfinite(refreshRate))
        refreshRate = 60.0;
    const float displayFrame = float(1.0 / refreshRate);

    // The kernel sends nothing for a contact that does not change. A frame that is still the
    // latest some frame intervals after it arrived therefore means that its fingers hold still.
    // Sooner than that it tells nothing new: stepping the filters with it again would only
    // carry them further along their old velocity.
    const bool frameSeen = input.latest.frame.number == latestNumber;
    if (!frameSeen) {
        latestNumber = input.latest.frame.number;
        latestSince = input.now;
    }
    const bool still = frameSeen && (input.now - latestSince) / 1e9 >= stillAfter;
    if (frameSeen && !still) {
        step.settling = moving();
        return step;
    }

    const float dt = timeStep(input.now, displayFrame);
    estimateRates(input, frameSeen, refreshRate);
    takeTransitions(input.waiting);
    const QList<TouchPoint> smoothed = smoothedPoints(input, still, dt);
    step.events = transitions.events();
    if (!smoothed.isEmpty())
        step.events.append(smoothed);
    step.settling = moving();
    return step;
}

float QEvdevTouchFilter::timeStep(qint64 now, float displayFrame)
{
    // Update requests follow the platform's timer and a GUI thread that may be busy, not the
    // display, so the filters step by the time that really passed since the previous delivery.
    // After a pause the filters' old velocity says nothing about the gap: they step one frame.
    float dt = displayFrame;
    if (delivered) {
        const double elapsed = (now - deliveredAt) / 1e9;
        if (elapsed <= maxTimeStep)
            dt = float(std::max(elapsed, minTimeStep));
    }
    delivered = true;
    deliveredAt = now;
    return dt;
}

void QEvdevTouchFilter::estimateRates(const Input &input, bool frameSeen, double refreshRate)
{
    const double displayFrame = double(float(1.0 / refreshRate));
    const double interval = input.latest.frame.timeStamp - input.latest.frame.lastTimeStamp;
    if (touchRate < 0) {
        touchRate = float((1.0 / refreshRate) * 0.5);
    } else if (!frameSeen && interval > 0 && interval <= displayFrame) {
        // Stamps that stand still or run backwards are no interval: they would drive the
        // estimate, and with it every measured velocity, toward a division by zero.
        const double weight = 0.9;
        touchRate = float(
            std::sqrt(double(touchRate * touchRate) * weight + interval * interval * (1 - weight)));
    }
    if (frameSeen)
        return;
    // Three intervals, and never less than a stall of a busy reader thread: a moving finger
    // taken for a stopped one would lose its velocity for a few frames.
    const double measured = interval > 0 && interval <= maxTimeStep ? interval : 0.0;
    stillAfter = std::max(minStillTime, 3 * std::max(measured, double(touchRate)));
}

QMap<int, QEvdevTouchFilter::TouchPoint> QEvdevTouchFilter::heldPoints() const
{
    QMap<int, TouchPoint> held;
    for (auto it = points.cbegin(); it != points.cend(); ++it)
        held.insert(it.key(), it.value().touchPoint);
    return held;
}

void QEvdevTouchFilter::takeTransitions(const std::vector<QEvdevTouchPoints> &waiting)
{
    transitions.begin(heldPoints(), target, false);
    for (const QEvdevTouchPoints &frame : waiting)
        transitions.add(frame);
    // The filters forget the points those events release, and start at rest where the press of
    // a new point went out.
    const QMap<int, TouchPoint> &held = transitions.held();
    for (auto it = points.begin(); it != points.end();) {
        if (held.contains(it.key()))
            ++it;
        else
            it = points.erase(it);
    }
    for (auto it = held.cbegin(); it != held.cend(); ++it) {
        if (points.contains(it.key()))
            continue;
        FilteredPoint f;
        f.xFilter.initialize(float(it->normalPosition.x()), 0);
        f.yFilter.initialize(float(it->normalPosition.y()), 0);
        f.touchPoint = it.value();
        points.insert(it.key(), f);
    }
}

QEvdevTouchFilter::Events QEvdevTouchFilter::retire(const std::vector<QEvdevTouchPoints> &waiting)
{
    transitions.begin(heldPoints(), target, true);
    for (const QEvdevTouchPoints &frame : waiting)
        transitions.add(frame);
    transitions.close();
    points.clear();
    return transitions.events();
}

QList<QEvdevTouchFilter::TouchPoint> QEvdevTouchFilter::smoothedPoints(
    const Input &input, bool still, float dt)
{
    QList<TouchPoint> smoothed = toTouchPoints(input.latest.frame.points);
    // The application does not hold the point of this release: it got the release already (a
    // frame served a second time), or it never got the press.
    smoothed.erase(std::remove_if(smoothed.begin(), smoothed.end(),
                       [this](const TouchPoint &tp) {
                           return QEvdevTouchQt::state(tp) == Qt::TouchPointReleased
                               && !points.contains(tp.id);
                       }),
        smoothed.end());
    Points next;
    for (TouchPoint &tp : smoothed)
        smooth(&tp, input, still, dt, &next);
    // What is left was released in a frame before the latest: at rest where it last went out.
    for (const FilteredPoint &vanished : qAsConst(points)) {
        TouchPoint tp = vanished.touchPoint;
        QEvdevTouchQt::setState(&tp, Qt::TouchPointReleased);
        tp.velocity = QVector2D();
        smoothed.append(tp);
    }
    points = next;
    // In ascending ids like every event, whatever order the hash keeps.
    std::sort(smoothed.begin(), smoothed.end(),
        [](const TouchPoint &a, const TouchPoint &b) { return a.id < b.id; });
    return smoothed;
}

QPointF QEvdevTouchFilter::measuredVelocity(const TouchPoint &tp, const Input &input) const
{
    // A new touch has no earlier position. A released point under its id in the previous frame
    // is the touch before it (single touch has one id, and many controllers reuse theirs):
    // measured against it, a tap would fly off toward where the last one was lifted.
    if (input.latest.frame.lastTimeStamp == 0 || tp.id < 0
        || QEvdevTouchQt::state(tp) == Qt::TouchPointPressed)
        return QPointF();
    for (const QEvdevTouchPoint &last : input.latest.previousPoints) {
        if (last.id != tp.id)
            continue;
        if (last.state == Qt::TouchPointReleased)
            return QPointF();
        return QPointF((tp.normalPosition.x() - last.normalPosition.x()) / touchRate,
            (tp.normalPosition.y() - last.normalPosition.y()) / touchRate);
    }
    return QPointF();
}

void QEvdevTouchFilter::smooth(
    TouchPoint *tp, const Input &input, bool still, float dt, Points *next)
{
    const double nx = tp->normalPosition.x();
    const double ny = tp->normalPosition.y();
    const QPointF v = measuredVelocity(*tp, input);
    FilteredPoint f;
    const auto known = points.find(tp->id);
    const bool atRest
        = still && known != points.end() && QEvdevTouchQt::state(*tp) != Qt::TouchPointReleased;
    if (known == points.end()) {
        f.xFilter.initialize(float(nx), float(v.x()));
        f.yFilter.initialize(float(ny), float(v.y()));
        QEvdevTouchQt::setState(tp, Qt::TouchPointPressed);
    } else {
        f = known.value();
        points.erase(known);
        if (atRest) {
            // Held still: at rest where the panel last saw it, so that neither the prediction
            // nor a velocity handed on at the release runs past the finger.
            f.xFilter.initialize(float(nx), 0);
            f.yFilter.initialize(float(ny), 0);
        } else {
            f.xFilter.update(float(nx), float(v.x()), dt);
            f.yFilter.update(float(ny), float(v.y()), dt);
        }
    }
    const float fvx = f.xFilter.velocity();
    const float fvy = f.yFilter.velocity();
    const int width = target.width();
    const int height = target.height();
    tp->velocity = QVector2D(width * fvx, height * fvy);
    const double px = predict(f.xFilter.position(), fvx);
    const double py = predict(f.yFilter.position(), fvy);
    tp->normalPosition = QPointF(px, py);
    // A press in this frame went out the first time the frame was delivered.
    if (atRest) {
        QEvdevTouchQt::setState(tp,
            tp->normalPosition == f.touchPoint.normalPosition ? Qt::TouchPointStationary
                                                              : Qt::TouchPointMoved);
    }
    tp->area.moveCenter(
        QPointF(target.left() + px * (width - 1), target.top() + py * (height - 1)));
    f.touchPoint = *tp;
    if (QEvdevTouchQt::state(*tp) != Qt::TouchPointReleased)
        next->insert(tp->id, f);
}

double QEvdevTouchFilter::predict(float position, float velocity) const
{
    // Extrapolates, but never off the surface; a NaN lands on the edge too.
    const double p = double(position) + double(float(prediction) * velocity) / 1000.0;
    return p > 1.0 ? 1.0 : (p > 0.0 ? p : 0.0);
}

bool QEvdevTouchFilter::moving() const
{
    return std::any_of(points.cbegin(), points.cend(), [](const FilteredPoint &f) {
        return f.xFilter.velocity() != 0 || f.yFilter.velocity() != 0;
    });
}
