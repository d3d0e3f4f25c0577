#include "qevdevtouchframebuilder_p.h"

#include <algorithm>
#include <linux/input.h>

namespace {

// An axis whose range is empty (failed query, or minimum equal to maximum) has no meaningful
// position; its middle keeps the point on the surface instead of dividing by zero. A value
// outside the range (a contact that never got a position event) is held at the edge.
double normalize(int value, int minimum, int maximum)
{
    if (minimum == maximum)
        return 0.5;
    const double normalized = (double(value) - minimum) / (double(maximum) - minimum);
    return qBound(0.0, normalized, 1.0);
}

} // namespace

QEvdevTouchFrameBuilder::QEvdevTouchFrameBuilder(
    int xMin, int xMax, int yMin, int yMax, const QTransform &transform)
    : xMin(xMin)
    , xMax(xMax)
    , yMin(yMin)
    , yMax(yMax)
    , transform(transform)
{ }

void QEvdevTouchFrameBuilder::begin(const input_event &record)
{
    current.lastTimeStamp = current.timeStamp;
    current.timeStamp = record.input_event_usec / 1000000.0 + record.input_event_sec;
    ++current.number;
    current.points.clear();
    current.combinedStates = 0;
}

void QEvdevTouchFrameBuilder::append(const QEvdevTouchContact &contact)
{
    current.combinedStates |= contact.state;
    QPointF normalPosition(normalize(contact.x, xMin, xMax), normalize(contact.y, yMin, yMax));
    if (transform.type() != QTransform::TxNone) {
        // A calibration may push a position near the edge off the surface; it stays on the edge.
        const QPointF p = transform.map(normalPosition);
        normalPosition = QPointF(qBound(0.0, p.x(), 1.0), qBound(0.0, p.y(), 1.0));
    }
    const double major = contact.majorAxis;
    // Every member given: a point is written once, not cleared first.
    current.points.push_back({ contact.trackingId, Qt::TouchPointState(contact.state),
        normalPosition, QRectF(contact.x - 0.5 * major, contact.y - 0.5 * major, major, major),
        qreal(contact.pressure), QPointF(contact.x, contact.y) });
}

void QEvdevTouchFrameBuilder::finish()
{
    // The application gets the lowest free ids, whatever the device numbers its contacts with.
    idMap.apply(&current.points);

    // Ascending ids, whatever order the contacts were kept in: two replays of one recording
    // give the same events. Ids are unique within a frame, so a plain sort is as deterministic
    // as a stable one, and sorts in place where a stable sort allocates a buffer.
    const auto byId
        = [](const QEvdevTouchPoint &a, const QEvdevTouchPoint &b) { return a.id < b.id; };
    // Slots mostly hold ascending ids already.
    if (!std::is_sorted(current.points.cbegin(), current.points.cend(), byId))
        std::sort(current.points.begin(), current.points.end(), byId);
}
