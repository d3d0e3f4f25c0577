#ifndef QEVDEVTOUCHHANDOVER_P_H
#define QEVDEVTOUCHHANDOVER_P_H

#include "qevdevtouchpoint_p.h"

#include <QtCore/QList>
#include <QtCore/QVector>
#include <qpa/qwindowsysteminterface.h>

#include <array>
#include <vector>


// Every call this plugin makes to the framework's touch API: the frame handed to the framework's
// queue of window-system events, the queue flushed, the device let go of. One object serves one
// thread: the handler thread hands frames over itself while the application keeps up, the GUI
// thread the frames that waited in the delivery's queue.
class QEvdevTouchHandOver
{
public:
    using TouchPoints = QList<QWindowSystemInterface::TouchPoint>;

    // Any thread: queues the frame as one touch event and wakes the GUI thread, without waiting
    // for it. Returns false, dropping the frame, once the application is ending and the
    // framework deletes its touch devices.
    bool handOver(QEvdevTouchDevice *device, const QEvdevTouchPoints &points);
    // Any thread: hands points made by filtered delivery over as they are.
    static bool handOver(QEvdevTouchDevice *device, const TouchPoints &points);
    // GUI thread: processes every queued window-system event, ours and the ones the handler
    // threads queued, before this returns.
    static void flush();
    // Any thread: the framework's queue of window-system events is empty; the GUI thread took
    // every event handed over.
    static bool isFrameworkIdle();

    // Handler thread, after registering a touch device: the application's end stops every
    // hand-over before the framework deletes its devices.
    static void watchApplicationEnd();
    // GUI thread: after the queued events that name it, device is unregistered and deleted once
    // the event being delivered (a touch event of its own, perhaps) is done with. False when
    // the framework no longer lists it: it deleted the device itself.
    static bool letGo(QEvdevTouchDevice *device);

    // As many raw-position arrays per point as the framework can hold at once: one in each
    // frame still in its queue (at most the 32 handed over since the queue was last found empty
    // or the GUI thread's last turn), one in the point it keeps, one in the event being
    // delivered.
    static constexpr size_t rawArrays = 34;

private:
    TouchPoints list;
    // Per point of a frame, the raw-position arrays, used in turn: the framework shares each
    // with the points of a frame until it has taken newer frames.
    std::vector<std::array<QVector<QPointF>, rawArrays>> raw;
    size_t nextRaw = 0;
};

#endif
