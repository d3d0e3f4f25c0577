#ifndef QEVDEVTOUCHDELIVERY_P_H
#define QEVDEVTOUCHDELIVERY_P_H

#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QRect>
#include <QtCore/QString>
#include <qpa/qwindowsysteminterface.h>

#include "qevdevtouchhandover_p.h"
#include "qevdevtouchheldpoints_p.h"
#include "qevdevtouchpoint_p.h"
#include "qevdevtouchqueue_p.h"
#include "qevdevtouchtarget_p.h"

#include <vector>

class QSocketNotifier;

// The way of one device's frames to the application, in parts that this object wires together:
// the target the touches map onto (QEvdevTouchTarget), the queue that decides who hands a frame
// over and keeps the frames that wait for the GUI thread (QEvdevTouchQueue), the handler
// thread's own hand-over while the application keeps up (QEvdevTouchHandOver), and the GUI
// thread's hand-over of the waiting frames with the points filtered delivery holds
// (QEvdevTouchHeldPoints). It lives on the GUI thread; the handler thread reads the target,
// posts into the queue and hands frames over, and neither waits for the other.
class QEvdevTouchDelivery : public QObject
{
    Q_OBJECT
public:
    // Filtered mode: what takes the frames on the GUI thread when it delivers.
    class Pacer
    {
    public:
        virtual ~Pacer() = default;
        // GUI thread: frames wait; takeWaiting() takes them.
        virtual void framesWaiting() = 0;
        // GUI thread: the device retires. The pacer takes what waits now and hands it over
        // through deliverNow(), before the delivery releases every point still held.
        virtual void deviceRetiring() = 0;
    };

    // Any thread. The object moves itself to the GUI thread and starts following the screens
    // there, at once when created on it.
    QEvdevTouchDelivery(bool forceWindow, const QString &screenName);
    // GUI thread: delivers what is still queued and lets go of retired devices.
    ~QEvdevTouchDelivery() override;

    QEvdevTouchDelivery(const QEvdevTouchDelivery &) = delete;
    QEvdevTouchDelivery &operator=(const QEvdevTouchDelivery &) = delete;

    // Any thread: the target in native pixels, null when there is none.
    QRect target() const;
    // Any thread, for a caller that asks every frame: updates *cached only when the target
    // changed since *version, so that a steady target costs no lock.
    void refreshTarget(QRect *cached, quint64 *version) const;
    const QString &screenName() const { return targetTracker->screenName(); }

    // Handler thread: the queue takes the device's frames from now on; hasPressure says whether
    // the device measures it. The device stays registered until it retires.
    void setTouchDevice(QEvdevTouchDevice *device, bool hasPressure = false);
    // Handler thread: one frame for the application, handed to the framework at once while the
    // application keeps up, else queued for the GUI thread. When the application has fallen
    // behind, moves merge into the last frame still waiting; presses and releases never merge
    // away.
    void post(const QEvdevTouchPoints &points);
    // Handler thread, filtered mode: the frame just reported, with pixel areas when mapped; with
    // report its points are also posted as by post(). The pacer smooths the latest frame, which
    // it takes together with the frames posted up to it.
    void closeFiltered(const QEvdevTouchFrame &frame, bool mapped, bool report);
    // Handler thread: the device is gone. After the frames already queued, the GUI thread
    // releases every point the application still holds, then unregisters and deletes the device.
    void retireTouchDevice();

    // GUI thread, before the device's first frame: frames wait in the queue until the pacer
    // takes them; a retirement still goes out from here. Null afterwards (the pacer going
    // away) drops the waiting frames, whose points the application never sees.
    void setPacer(Pacer *pacer);
    // GUI thread: moves the frames waiting for the pacer into *frames, oldest first, and copies
    // the latest frame into *latest. Returns the device they are for (retiring or not), null
    // when it is gone.
    QEvdevTouchDevice *takeWaiting(
        std::vector<QEvdevTouchPoints> *frames, QEvdevTouchLatestFrame *latest = nullptr);
    // GUI thread: hands filtered points straight over, for the device of the waiting frames.
    void deliverNow(const QList<QWindowSystemInterface::TouchPoint> &points);
    // GUI thread: delivers every queued frame. A post makes it run by itself.
    void deliverPending();

    // GUI thread: the application has one of our events right now. Its handler may run a
    // nested event loop, or delete what owns this object.
    bool isDelivering() const { return depth > 0; }

    // Frames waiting for the GUI thread now, and the most there ever were.
    int pendingCount() const;
    int maxPendingCount() const;
    // Queue records made so far; every one is reused once delivered.
    int recordCount() const;
    // Frames the handler thread handed over itself, and the frames that waited in the queue.
    quint64 handedOverCount() const;
    quint64 queuedCount() const;

protected:
    bool event(QEvent *event) override;

private:
    void follow();
    // GUI thread: the current device's area in the framework follows the target.
    void updateDeviceArea();
    void deliverFrame(QEvdevTouchDevice *device, const QEvdevTouchPoints &points);
    void woken();
    bool handToPacer();
    void leaveDelivery();

    // A child: it moves to the GUI thread with this object.
    QEvdevTouchTarget *const targetTracker;

    // GUI thread only.
    QEvdevTouchHeldPoints heldPoints;
    int depth = 0; // deliveries under way
    // Set once a pacer was given: frames wait for it, and for nobody once it is gone.
    bool paced = false;
    Pacer *pacer = nullptr;
    // A turn of the event loop came while a delivery was under way.
    bool drainAgain = false;
    QEvdevTouchQueue::Records taken; // the turn's frames, being delivered
    QSocketNotifier *wakeNotifier = nullptr;

    // Handler thread only.
    QEvdevTouchHandOver direct;

    // Both threads; it has its own lock.
    QEvdevTouchQueue queue;
};

#endif
