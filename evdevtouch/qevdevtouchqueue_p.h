#ifndef QEVDEVTOUCHQUEUE_P_H
#define QEVDEVTOUCHQUEUE_P_H

#include "qevdevtouchlatestframe_p.h"
#include "qevdevtouchpoint_p.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QEvent>
#include <QtCore/QMutex>

#include <vector>

class QObject;

// The frames one device's handler thread has posted and the GUI thread has not delivered yet,
// and the choice of who hands a frame over. While nothing waits here and the GUI thread came
// round its event loop lately, the handler thread hands the frame to the framework itself and
// the GUI thread has nothing to do for it but the framework's own work. Past a few frames
// without such a turn, or while frames wait, frames queue here instead, so that an application
// that falls behind gets moves merged into the latest positions instead of an ever longer
// backlog, and never more than a bounded run of events at one turn. The handler thread never
// waits for the GUI thread, whatever the application set for synchronous window-system events.
// The records and their points' storage are reused, and the GUI thread is woken through an
// eventfd, so that the handler thread allocates nothing for a frame. One lock guards everything
// here.
class QEvdevTouchQueue
{
public:
    struct Pending
    {
        QEvdevTouchDevice *device = nullptr;
        QEvdevTouchPoints points;
        bool retire = false; // release what the application holds, then let go of device
    };
    using Records = std::vector<Pending>;

    // Records in use at once: a queue being delivered and one filling meanwhile, each at most
    // the limit, the frame that goes past it before the queue is trimmed, and a retirement or
    // two.
    static const size_t capacity;

    // Where there is no eventfd, a posted event of wakeEventType() to wakeReceiver wakes the GUI
    // thread instead.
    explicit QEvdevTouchQueue(QObject *wakeReceiver);
    ~QEvdevTouchQueue();

    QEvdevTouchQueue(const QEvdevTouchQueue &) = delete;
    QEvdevTouchQueue &operator=(const QEvdevTouchQueue &) = delete;

    // Frames the handler thread hands over by itself before it waits for a turn of the GUI
    // thread's event loop, and after how many of them it asks for one. The count starts again
    // whenever the framework's queue of window-system events is found empty (the GUI thread
    // took everything), within a longer run that only a turn ends.
    static constexpr int handOversPerTurn = 32;
    static constexpr int turnRequestedAfter = 24;
    static constexpr int handOversPerLongRun = 256;
    static constexpr int longRunTurnRequestedAfter = 192;
    static constexpr int idleProbedAfter = 16;

    // Handler thread: the device whose frames are posted now, and whether it measures pressure
    // (a release without it presses 0); null drops them.
    void setDevice(QEvdevTouchDevice *device, bool hasPressure = false);
    // Handler thread: one frame. Returns the device when the caller may hand the frame over
    // itself (mayHandOver, nothing waits and the GUI thread keeps up); otherwise queues the
    // frame, wakes the GUI thread and returns null. frameworkIdle tells whether the framework's
    // queue is empty now; it is asked only once idleProbedAfter frames went out since the count
    // last started again.
    using IdleProbe = bool (*)();
    QEvdevTouchDevice *post(const QEvdevTouchPoints &frame, bool mayHandOver = false,
        IdleProbe frameworkIdle = nullptr);
    // Handler thread, filtered mode: keeps the frame just reported as the latest one, and with
    // report posts its points too. Both happen under one lock, so that the frames the pacer
    // takes always end with the latest frame it takes with them. Without a pacer the posted
    // points go out as they are, so they are held as post() holds its frames (holdReported).
    void closeFiltered(
        const QEvdevTouchFrame &frame, bool mapped, bool report, bool holdReported = false);
    // Handler thread: queues the releases of the points the application holds from post() (or
    // from closeFiltered with holdReported), then the device's retirement, and forgets the
    // device.
    void retire();

    // GUI thread: the eventfd to watch, -1 when there is none.
    int wakeFd() const { return fd; }
    // GUI thread: the wake is seen; the eventfd reads as not ready again.
    void clearWake();
    static QEvent::Type wakeEventType();

    // GUI thread, at a turn of its event loop: swaps everything queued into *taken (empty); the
    // next post wakes again, and the handler thread may hand over again once *taken is recycled.
    void takeAll(Records *taken);
    // GUI thread: the records of *taken, handed over, go back to the spares, keeping their
    // storage.
    void recycle(Records *taken);
    // GUI thread: the next post wakes again, and what waits already wakes now.
    void wakeAgain();
    // GUI thread, paced: the next post wakes again. Returns whether a retirement waits.
    bool rearm();
    // GUI thread, paced: moves the frames before the first retirement into *frames, oldest
    // first, and copies the latest frame into *latest. Returns the device the frames are for
    // (retiring or not), null when it is gone.
    QEvdevTouchDevice *takeWaiting(
        std::vector<QEvdevTouchPoints> *frames, QEvdevTouchLatestFrame *latest = nullptr);
    // The device of the frames posted now, or of the retirement still waiting.
    QEvdevTouchDevice *frameDevice() const;

    // Frames waiting now, the most there ever were, and the records made so far.
    int pendingCount() const;
    int maxPendingCount() const;
    int recordCount() const;
    // Frames the handler thread handed over by itself, and the ones that waited here.
    quint64 handedOverCount() const;
    quint64 queuedCount() const;

    // Merges frame next into frame into when next only moves the points of into (or leaves them
    // where they are): the positions of next, the states of into where they say more (pressed,
    // moved), in the order of next. Returns false and leaves into untouched otherwise.
    static bool merge(QEvdevTouchPoints *into, const QEvdevTouchPoints &next);

private:
    void postLocked(const QEvdevTouchPoints &frame);
    Pending &append(QEvdevTouchDevice *device, bool retire);
    void copyInto(QEvdevTouchPoints *points, const QEvdevTouchPoints &frame);
    bool behind() const;
    void trim();
    void mergeWaiting();
    void dropUnseenTaps();
    void dropTap(size_t from, size_t to, int id);
    void wake();
    bool mayHandOverLocked() const;
    void queueReleases();
    QEvdevTouchDevice *frameDeviceLocked() const;

    QObject *const wakeReceiver;
    // Signalled by the handler thread without allocating anything.
    const int fd;

    mutable QMutex lock;
    Records queue;
    // Records done with, their points' storage kept for the frames to come.
    Records spare;
    QEvdevTouchDevice *current = nullptr;
    bool currentHasPressure = false;
    bool wakePosted = false;
    // The GUI thread hands over frames it took: until it is done, frames queue behind them.
    bool handing = false;
    // Frames handed over by the handler thread since the GUI thread's last turn or the
    // framework's queue was last found empty, and since the last turn alone.
    int handedSinceIdle = 0;
    int handedSinceTurn = 0;
    quint64 handedOver = 0;
    quint64 queued = 0;
    // The last frame post() took, reused: the points the application holds once every frame
    // posted is delivered.
    QEvdevTouchPoints held;
    QElapsedTimer waiting; // since the oldest frame in queue was posted
    int maxPending = 0;
    int records = 0;
    size_t largestFrame = 0; // points
    // Filtered mode.
    QEvdevTouchLatestFrame latestFrame;
};

#endif
