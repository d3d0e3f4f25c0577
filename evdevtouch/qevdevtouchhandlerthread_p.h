#ifndef QEVDEVTOUCHHANDLERTHREAD_P_H
#define QEVDEVTOUCHHANDLERTHREAD_P_H

#include "qevdevtouchdelivery_p.h"
#include "qevdevtouchfilter_p.h"
#include "qevdevtouchlatestframe_p.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QMutex>
#include <QtCore/QPointer>
#include <QtCore/QString>
#include <QtCore/private/qthread_p.h>
#include <QtGui/QTransform>
#include <QtGui/QWindow>
#include <qpa/qwindowsysteminterface.h>

#include <memory>
#include <vector>

class QEvdevTouchScreenHandler;

// Runs one device's handler on a thread of its own. The object itself lives on the GUI thread,
// where it paces filtered delivery: when frames wait in the delivery's queue, it asks the window
// for an update, and each update request runs the filter's step on them and hands the result
// over.
class QEvdevTouchScreenHandlerThread : public QDaemonThread, private QEvdevTouchDelivery::Pacer
{
    Q_OBJECT
public:
    explicit QEvdevTouchScreenHandlerThread(
        const QString &deviceNode, const QString &spec, QObject *parent = nullptr);
    ~QEvdevTouchScreenHandlerThread() override;

    // The handler has been set up and the GUI thread has heard of it.
    bool isDeviceRegistered() const { return deviceRegistered; }
    // Reported in, and its touch device is registered and not lost since.
    bool hasTouchDevice() const { return deviceRegistered && touchDeviceAlive; }
    // Reported in with a touch device, whether lost since or not.
    bool hadTouchDevice() const { return deviceRegistered && touchDeviceSetUp; }
    // What the handler found, once reported in: the device's name and its protocol.
    QString touchDeviceName() const { return deviceName; }
    QString touchProtocol() const { return protocol; }

    // The GUI thread's side of the device: its target and the queue of its touch events.
    QEvdevTouchDelivery *touchDelivery() const { return delivery.get(); }

    // Filtered mode: asks the focus window for an update; called when frames wait.
    void requestFilteredUpdate();

    bool eventFilter(QObject *object, QEvent *event) override;

signals:
    void touchDeviceRegistered();
    // The node went away; the handler released its fingers and unregistered its touch device.
    void touchDeviceLost();

protected:
    void run() override;

private:
    Q_INVOKABLE void notifyTouchDeviceRegistered();
    void notifyTouchDeviceLost();
    void framesWaiting() override { requestFilteredUpdate(); }
    void deviceRetiring() override;
    void deliverFilteredPoints();
    void requestNextUpdate();

    QString deviceNode;
    QString spec;
    // The output configuration's touchCalibration for the node, read with its screen name.
    QTransform outputCalibration;
    QEvdevTouchScreenHandler *handler = nullptr;
    std::unique_ptr<QEvdevTouchDelivery> delivery;
    bool deviceRegistered = false;
    // Filtered mode: the delivery's frames wait for this object.
    bool paced = false;
    // GUI thread's copies of what run() found, taken when the thread reports in.
    bool touchDeviceSetUp = false;
    bool touchDeviceAlive = false;
    QString deviceName;
    QString protocol;
    // Written by run() before it reports in; read by the GUI thread only after that. The event
    // queue orders the two, but its lock is out of sight of the thread sanitizer: this one is
    // held while run() and the handler post to this object, and taken by what they post, which
    // says so (for the posted call itself too).
    QMutex handOverMutex;
    bool setUpWithTouchDevice = false;
    QString setUpName;
    QString setUpProtocol;
    // Filtered mode: the window whose update requests pace the deliveries, and whether this
    // object asked it for one.
    QPointer<QWindow> filterWindow;
    bool updatePending = false;
    // Filtered mode: the step, and its own copies of what the delivery's queue held for it.
    QEvdevTouchFilter filter { 0 };
    std::vector<QEvdevTouchPoints> waitingFrames;
    QEvdevTouchLatestFrame latestFrame;
    // The filter's clock.
    QElapsedTimer clock;
};

#endif
