#ifndef QEVDEVTOUCHHELDPOINTS_P_H
#define QEVDEVTOUCHHELDPOINTS_P_H

#include "qevdevtouchhandover_p.h"
#include "qevdevtouchpoint_p.h"

#include <QtCore/QHash>


// The GUI thread's hand-over to the framework, and per device the points filtered delivery has
// handed over pressed. A device that goes away gets the releases of those, so that every press
// the application saw ends; the queue releases what unfiltered frames left pressed. GUI thread
// only.
class QEvdevTouchHeldPoints
{
public:
    using TouchPoints = QEvdevTouchHandOver::TouchPoints;

    // Hands one frame of the queue over.
    void deliver(QEvdevTouchDevice *device, const QEvdevTouchPoints &points);
    // Hands over points made by filtered delivery.
    void deliver(QEvdevTouchDevice *device, const TouchPoints &points);
    // Releases what filtered delivery left pressed on device, then, after every event queued
    // for it, unregisters and deletes it.
    void release(QEvdevTouchDevice *device);

private:
    void hold(QEvdevTouchDevice *device, const QEvdevTouchPoint &point);

    QHash<QEvdevTouchDevice *, QHash<int, QEvdevTouchPoint>> held;
    // The framework's points of the frame being handed over, kept for the next frame.
    QEvdevTouchHandOver handOver;
};

#endif
