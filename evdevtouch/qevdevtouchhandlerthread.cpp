#include "qevdevtouchdelivery_p.h"
#include "qevdevtouchhandler_p.h"
#include "qevdevtouchhandlerthread_p.h"
#include "qevdevtouchoptions_p.h"
#include "qtouchoutputmapping_p.h"

#include <QtCore/QMutexLocker>
#include <QtCore/private/qeventdispatcher_unix_p.h>
#include <QtGui/QGuiApplication>
#include <QtGui/QScreen>

#include <climits>

QEvdevTouchScreenHandlerThread::QEvdevTouchScreenHandlerThread(
    const QString &deviceNode, const QString &spec, QObject *parent)
    : QDaemonThread(parent)
    , deviceNode(deviceNode)
    , spec(spec)
{
    // Worked out here, on the GUI thread, before the device thread can report anything.
    QTouchOutputMap mapping;
    const bool loaded = mapping.load();
    const QString screenName = loaded ? mapping.screenNameFor(deviceNode) : QString();
    if (loaded)
        mapping.calibrationFor(deviceNode, &outputCalibration);
    const QEvdevTouchOptions options(spec);
    delivery.reset(new QEvdevTouchDelivery(options.forceWindow, screenName));
    // Before the handler exists: the frame of the fingers already down at the open waits for
    // the first update request like every later one.
    paced = options.filtered;
    if (paced) {
        delivery->setPacer(this);
        filter = QEvdevTouchFilter(options.prediction);
        clock.start();
    }

    // The loop serves one socket notifier: the plain poll() dispatcher wakes sooner than glib's.
    setEventDispatcher(new QEventDispatcherUNIX);
    start(QThread::InheritPriority);
}

QEvdevTouchScreenHandlerThread::~QEvdevTouchScreenHandlerThread()
{
    quit();
    wait(ULONG_MAX);
    {
        const QMutexLocker locker(&handOverMutex);
    } // all run() did is done
    // Filtered frames still waiting go out before the releases the delivery makes; from inside
    // the application's handler of one of its events they cannot, and are dropped whole.
    if (paced && !delivery->isDelivering())
        deviceRetiring();
    delivery->setPacer(nullptr);
    // The handler's last frames and the release of fingers still down reach the application
    // now, before this returns; the device thread never waited for any of it. Deleted from the
    // application's handler of one of its events, it finishes that delivery first.
    if (delivery->isDelivering())
        delivery.release()->deleteLater();
    else
        delivery.reset();
}

void QEvdevTouchScreenHandlerThread::run()
{
    handler = new QEvdevTouchScreenHandler(deviceNode, spec, delivery.get(), outputCalibration);
    // Queued to this object on the GUI thread: a report still queued when the object is
    // deleted dies with it.
    connect(handler, &QEvdevTouchScreenHandler::touchDeviceLost, handler, [this] {
        const QMutexLocker locker(&handOverMutex);
        QMetaObject::invokeMethod(
            this, &QEvdevTouchScreenHandlerThread::notifyTouchDeviceLost, Qt::QueuedConnection);
    });
    QMutexLocker locker(&handOverMutex);
    setUpWithTouchDevice = handler->registeredTouchDevice() != nullptr;
    if (const QEvdevTouchDeviceInfo *info = handler->deviceInfo()) {
        setUpName = info->name;
        setUpProtocol = info->protocolName();
    }
    // Queued to the GUI thread, so the manager has stored and connected this thread first.
    QMetaObject::invokeMethod(this, "notifyTouchDeviceRegistered", Qt::QueuedConnection);
    locker.unlock();

    exec();

    const QMutexLocker end(&handOverMutex);
    delete handler;
    handler = nullptr;
}

void QEvdevTouchScreenHandlerThread::notifyTouchDeviceRegistered()
{
    {
        const QMutexLocker locker(&handOverMutex);
        touchDeviceSetUp = setUpWithTouchDevice;
        deviceName = setUpName;
        protocol = setUpProtocol;
    }
    touchDeviceAlive = touchDeviceSetUp;
    deviceRegistered = true;
    emit touchDeviceRegistered();
}

void QEvdevTouchScreenHandlerThread::notifyTouchDeviceLost()
{
    {
        const QMutexLocker locker(&handOverMutex);
    }
    touchDeviceAlive = false;
    emit touchDeviceLost();
}

void QEvdevTouchScreenHandlerThread::requestFilteredUpdate()
{
    QWindow *window = QGuiApplication::focusWindow();
    // While the application holds points pressed, their window keeps pacing the deliveries
    // that bring their releases, whether it still has the focus or not.
    if (!window && filter.holdsPoints())
        window = filterWindow;
    if (!window && filter.holdsPoints()) {
        deliverFilteredPoints();
        return;
    }
    if (window != filterWindow) {
        if (filterWindow)
            filterWindow->removeEventFilter(this);
        filterWindow = window;
        if (window)
            window->installEventFilter(this);
    }
    requestNextUpdate();
}

bool QEvdevTouchScreenHandlerThread::eventFilter(QObject *object, QEvent *event)
{
    if (updatePending && object == filterWindow && event->type() == QEvent::UpdateRequest) {
        updatePending = false;
        deliverFilteredPoints();
    }
    return false;
}

void QEvdevTouchScreenHandlerThread::deviceRetiring()
{
    // The device went before an update request took what waits.
    if (!delivery->takeWaiting(&waitingFrames))
        return;
    for (const QList<QWindowSystemInterface::TouchPoint> &event : filter.retire(waitingFrames))
        delivery->deliverNow(event);
}

void QEvdevTouchScreenHandlerThread::deliverFilteredPoints()
{
    // Inside the application's handler of one of our events, that delivery ends first.
    if (delivery->isDelivering()) {
        requestNextUpdate();
        return;
    }
    if (!delivery->takeWaiting(&waitingFrames, &latestFrame)) {
        filter.reset(); // the delivery released the points with the device
        return;
    }
    const QScreen *primary = QGuiApplication::primaryScreen();
    const QEvdevTouchFilter::Step step = filter.step({ waitingFrames, latestFrame,
        delivery->target(), primary ? primary->refreshRate() : 0.0, clock.nsecsElapsed() });
    // No lock is held: the application's handler may run right inside these calls.
    for (const QList<QWindowSystemInterface::TouchPoint> &event : step.events)
        delivery->deliverNow(event);
    // A finger that stops sends no further frame that would ask for an update: until every
    // point is at rest, the next update request looks again.
    if (step.settling)
        requestNextUpdate();
}

void QEvdevTouchScreenHandlerThread::requestNextUpdate()
{
    if (filterWindow) {
        updatePending = true;
        filterWindow->requestUpdate();
    }
}
