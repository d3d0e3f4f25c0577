#ifndef QEVDEVTOUCHFILTER_P_H
#define QEVDEVTOUCHFILTER_P_H

#include "qevdevtouchaxisfilter_p.h"
#include "qevdevtouchlatestframe_p.h"
#include "qevdevtouchpoint_p.h"
#include "qevdevtouchtransitions_p.h"

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QRect>
#include <qpa/qwindowsysteminterface.h>

#include <vector>

// Filtered mode, one delivery at a time: smooths the latest frame's positions, predicts them
// ahead, and puts the presses and releases of the frames in between in front. It is a plain
// function of what it is given and what it delivered before: no thread, no window, no lock.
// The caller paces it and hands the events over.
class QEvdevTouchFilter
{
public:
    using TouchPoint = QWindowSystemInterface::TouchPoint;
    using Events = QList<QList<TouchPoint>>;

    struct Input
    {
        // The frames posted since the previous step, oldest first.
        const std::vector<QEvdevTouchPoints> &waiting;
        // The latest frame, with the points of the one before it.
        const QEvdevTouchLatestFrame &latest;
        // The target now; null when there is none.
        QRect target;
        // The display's refresh rate; anything but a positive finite number means 60 Hz.
        double refreshRate;
        // Now, on a monotonic clock, in nanoseconds.
        qint64 now;
    };

    struct Step
    {
        // To hand over in this order: the presses and releases of the waiting frames, then the
        // smoothed points. Empty when this step delivers nothing.
        Events events;
        // The points are still moving: the next update should step again.
        bool settling = false;
    };

    // prediction: how far ahead to extrapolate, in milliseconds.
    explicit QEvdevTouchFilter(int prediction);

    Step step(const Input &input);
    // The device is gone before a step took the waiting frames: a tap arrives whole and every
    // finger goes out at its last position, unsmoothed, before the delivery releases them.
    Events retire(const std::vector<QEvdevTouchPoints> &waiting);
    // The device is gone and the delivery released what the application held.
    void reset() { points.clear(); }
    // The application holds points pressed that this filter gave it.
    bool holdsPoints() const { return !points.isEmpty(); }

private:
    struct FilteredPoint
    {
        QEvdevTouchAxisFilter xFilter;
        QEvdevTouchAxisFilter yFilter;
        TouchPoint touchPoint;
    };
    using Points = QHash<int, FilteredPoint>;

    float timeStep(qint64 now, float displayFrame);
    void estimateRates(const Input &input, bool frameSeen, double refreshRate);
    void takeTransitions(const std::vector<QEvdevTouchPoints> &waiting);
    QMap<int, TouchPoint> heldPoints() const;
    void smooth(TouchPoint *tp, const Input &input, bool still, float dt, Points *next);
    QPointF measuredVelocity(const TouchPoint &tp, const Input &input) const;
    double predict(float position, float velocity) const;
    QList<TouchPoint> smoothedPoints(const Input &input, bool still, float dt);
    bool moving() const;

    int prediction;
    Points points;
    QEvdevTouchTransitions transitions;
    // The estimated interval between the device's frames, in seconds; negative until known.
    float touchRate = -1;
    // The target of the previous delivery.
    QRect target;
    // When the previous delivery was; the filters step by the time since.
    bool delivered = false;
    qint64 deliveredAt = 0;
    // The number of the frame the previous step took, since when it is the latest, and after
    // how long without a newer one its fingers count as held still.
    quint64 latestNumber = 0;
    qint64 latestSince = 0;
    double stillAfter = 0;
};

#endif
