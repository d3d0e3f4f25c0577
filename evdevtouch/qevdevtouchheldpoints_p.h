#ifndef QEVDEVTOUCHHELDPOINTS_P_H
#define QEVDEVTOUCHHELDPOINTS_P_H

#include "qevdevtouchpoint_p.h"

#include <QtCore/QHash>
#include <QtCore/QList>
#include <qpa/qwindowsysteminterface.h>

class QTouchDevice;

// The GUI thread's hand-over to the framework, and per device the points the application holds
// pressed, as it last got them. A device that goes away gets the releases of those, so that
// every press the application saw ends. GUI thread only.
class QEvdevTouchHeldPoints
{
public:
    using TouchPoints = QList<QWindowSystemInterface::TouchPoint>;

    // Hands one frame of the queue over.
    void deliver(QTouchDevice *device, const QEvdevTouchPoints &points);
    // Hands over points made by filtered delivery.
    void deliver(QTouchDevice *device, const TouchPoints &points);
    // Releases what the application still holds of device, then unregisters and deletes it.
    void release(QTouchDevice *device);

private:
    void hold(QTouchDevice *device, const QEvdevTouchPoint &point);

    QHash<QTouchDevice *, QHash<int, QEvdevTouchPoint>> held;
    // The framework's points of the frame being handed over. They keep their storage for the
    // next frame, so that the GUI thread need not allocate them anew for every frame.
    TouchPoints handed;
};

#endif
