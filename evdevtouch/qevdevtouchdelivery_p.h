#ifndef QEVDEVTOUCHDELIVERY_P_H
#define QEVDEVTOUCHDELIVERY_P_H

#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QRect>
#include <QtCore/QString>
#include <qpa/qwindowsysteminterface.h>

#include "qevdevtouchheldpoints_p.h"
#include "qevdevtouchpoint_p.h"
#include "qevdevtouchqueue_p.h"
#include "qevdevtouchtarget_p.h"

#include <vector>

class QSocketNotifier;
class QTouchDevice;

// The GUI thread's side of one device, in three parts that this object wires together: the
// target the touches map onto (QEvdevTouchTarget), the queue of frames the handler thread posts
// (QEvdevTouchQueue), and the hand-over to the framework with the points the application holds
// (QEvdevTouchHeldPoints). It lives on the GUI thread; the handler thread only reads the target
// and posts into the queue, and neither waits for the other.
class QEvdevTouchDelivery : public QObject
{
    Q_OBJECT
public:
    // Filtered mode: the GUI thread's side that takes the frames when it delivers.
    class Pacer
    {
    public:
        virtual ~Pacer() = default;
        // GUI thread: frames wait for takeWaiting().
        virtual void framesWaiting() = 0;
        // GUI thread: the device is being retired; what waits is taken now and handed over
        // through deliverNow(), before the releases of every point still held.
        virtual void deviceRetiring() = 0;
    };

    // Any thread; the object moves itself to the GUI thread and starts following the screens
    // there (at once when created on it).
    QEvdevTouchDelivery(bool forceWindow, const QString &screenName);
    // GUI thread: delivers what is still queued and lets go of retired devices.
    ~QEvdevTouchDelivery() override;

    QEvdevTouchDelivery(const QEvdevTouchDelivery &) = delete;
    QEvdevTouchDelivery &operator=(const QEvdevTouchDelivery &) = delete;

    // Any thread: the target in native pixels, null when there is none.
    QRect target() const;
    // Any thread, for a caller asking every frame: *cached is brought up to date only when the
    // target changed since *version, so that a steady target costs no lock.
    void refreshTarget(QRect *cached, quint64 *version) const;
    const QString &screenName() const { return targetTracker->screenName(); }

    // Handler thread. The device's events may now be queued; it stays registered until retired.
    void setTouchDevice(QTouchDevice *device);
    // Handler thread: one frame for the application. When the application has fallen behind,
    // moves merge into the last frame still waiting; presses and releases are never merged away.
    void post(const QEvdevTouchPoints &points);
    // Handler thread, filtered mode: the frame just reported, with pixel areas when mapped; with
    // report its points are also posted as by post(). The pacer smooths the latest frame, which
    // it takes together with the frames posted up to it.
    void closeFiltered(const QEvdevTouchFrame &frame, bool mapped, bool report);
    // Handler thread: the device is gone. After the frames already queued, every point the
    // application still holds pressed is released, then the device is unregistered and deleted.
    void retireTouchDevice();

    // GUI thread, before the device's first frame: frames wait in the queue for the pacer,
    // which takes them when it delivers; the queue still delivers a retirement itself. Null
    // afterwards (the pacer going away): waiting frames are dropped, their points never seen.
    void setPacer(Pacer *pacer);
    // GUI thread: moves the frames waiting for the pacer into *frames, oldest first, and copies
    // the latest frame into *latest. Returns the device they are for (retiring or not), null
    // when it is gone.
    QTouchDevice *takeWaiting(
        std::vector<QEvdevTouchPoints> *frames, QEvdevTouchLatestFrame *latest = nullptr);
    // GUI thread: filtered delivery hands its frame straight over, through the device of the
    // waiting frames.
    void deliverNow(const QList<QWindowSystemInterface::TouchPoint> &points);
    // GUI thread: delivers every queued frame; runs by itself after each post.
    void deliverPending();

    // GUI thread: an event of ours is with the application right now; it may run a nested
    // event loop in its handler, or delete what owns this object.
    bool isDelivering() const { return depth > 0; }

    // Frames waiting for the GUI thread now, and the most there ever were.
    int pendingCount() const;
    int maxPendingCount() const;
    // Queue records made so far; every one is reused once delivered.
    int recordCount() const;

protected:
    bool event(QEvent *event) override;

private:
    void follow();
    void woken();
    bool handToPacer();
    void leaveDelivery();

    // A child: it moves to the GUI thread with this object.
    QEvdevTouchTarget *const targetTracker;

    // GUI thread only.
    QEvdevTouchHeldPoints heldPoints;
    int depth = 0; // deliveries under way
    bool paced = false;
    Pacer *pacer = nullptr;
    bool drainAgain = false;
    QEvdevTouchQueue::Records taken; // the turn's frames, being delivered
    QSocketNotifier *wakeNotifier = nullptr;

    QEvdevTouchQueue queue;
};

#endif
