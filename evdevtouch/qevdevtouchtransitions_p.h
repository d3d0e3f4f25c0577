#ifndef QEVDEVTOUCHTRANSITIONS_P_H
#define QEVDEVTOUCHTRANSITIONS_P_H

#include "qevdevtouchpoint_p.h"

#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QRect>
#include <qpa/qwindowsysteminterface.h>

// Filtered mode: the presses and releases of the frames that waited for one delivery, in the
// order they came. The delivery smooths the latest positions; these go out before them, so
// that a tap between two deliveries arrives whole and an id lifted and used again is released
// before it is pressed anew. A point pressed and released within the frames goes out pressed
// where it was last seen, then released there.
class QEvdevTouchTransitions
{
public:
    using TouchPoint = QWindowSystemInterface::TouchPoint;

    // Starts over from the points the application holds, as it last got them, for a delivery
    // onto target. With lastPositions no smoothed delivery follows (the device is gone): held
    // points are released at their last positions, not where the application last got them.
    void begin(const QMap<int, TouchPoint> &held, const QRect &target, bool lastPositions);
    // Takes the next waiting frame.
    void add(const QEvdevTouchPoints &frame);
    // No smoothed delivery follows (the device is gone): what is still open, and every held
    // point that moved, goes out in one more event at its last position.
    void close();

    // The events to hand over first, oldest first; each names every point held at its time.
    const QList<QList<TouchPoint>> &events() const { return closed; }
    // What the application holds once those events are delivered.
    const QMap<int, TouchPoint> &held() const { return down; }

private:
    void take(const QEvdevTouchPoint &point);
    void flush();

    QRect target;
    bool lastPositions = false;
    QMap<int, TouchPoint> down;
    // The presses and releases of the event being gathered.
    QMap<int, QEvdevTouchPoint> open;
    // Held points as the latest frame that named them has them.
    QMap<int, QEvdevTouchPoint> latest;
    QList<QList<TouchPoint>> closed;
};

#endif
