#ifndef QEVDEVTOUCHHANDLER_P_H
#define QEVDEVTOUCHHANDLER_P_H

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtGui/QTransform>

#include "qevdevtouchdecoder_p.h"
#include "qevdevtouchdeviceinfo_p.h"
#include "qevdevtouchdevicestate_p.h"
#include "qevdevtouchoptions_p.h"
#include "qevdevtouchqt_p.h"
#include "qevdevtouchreporter_p.h"

#include <memory>

#include <sys/time.h>

struct input_event;

class QSocketNotifier;
class QEvdevTouchDelivery;
class QEvdevTouchScreenHandlerThread;

// Serves one evdev touch device on the thread that creates it: opens and probes the node,
// registers a touch device and decodes what the kernel sends.
class QEvdevTouchScreenHandler : public QObject
{
    Q_OBJECT
public:
    explicit QEvdevTouchScreenHandler(
        const QString &deviceNode, const QString &spec = QString(), QObject *parent = nullptr);
    // With the GUI thread's side of the device, which the caller keeps alive for the handler's
    // lifetime, and the device's touchCalibration from the output configuration the caller
    // read for it (identity for none); the constructor above reads it and makes a delivery of
    // its own.
    QEvdevTouchScreenHandler(const QString &deviceNode, const QString &spec,
        QEvdevTouchDelivery *delivery, const QTransform &outputCalibration = QTransform(),
        QObject *parent = nullptr);
    ~QEvdevTouchScreenHandler() override;

    // True when the device was opened and the option "filtered" is set.
    bool isFiltered() const;

    // The touch device registered for this node; null when the node could not be opened or
    // has gone away.
    QEvdevTouchDevice *registeredTouchDevice() const { return touchDevice; }

    // Where its touch events go; null when the node could not be opened and none was given.
    QEvdevTouchDelivery *touchDelivery() const { return delivery; }

    // What the probe found; null when the node could not be opened.
    const QEvdevTouchDeviceInfo *deviceInfo() const { return decoder ? &info : nullptr; }

signals:
    // The node went away: its fingers are released and its touch device unregistered.
    void touchDeviceLost();

private:
    // An unbroken run of this many reads ending in end of file or an error closes the node.
    static constexpr int kMaxFailedReads = 16;
    // More than any kernel queue holds (evdev's ring for 64 slots), so that a drain ends
    // even while a device floods it.
    static constexpr int kMaxDrainedRecords = 16384;

    // The steps of the open, in the order the constructor takes them.
    bool openDevice(const QString &deviceNode);
    bool checkDevice(const QString &deviceNode);
    void watchDevice();
    void setClock();
    bool readState(QEvdevTouchDeviceState *device, timeval *stateTime);
    // The single-touch key, then the slots or axes, stamped between the two; false when they
    // cannot be read or the kernel keeps none (protocol A). At the open and after SYN_DROPPED.
    bool readKernelState(QEvdevTouchDeviceState *device, timeval *time);
    void probeAxes();
    void testGrab(bool keep);
    QTransform calibrate(const QString &deviceNode, const QTransform &outputCalibration);
    void createDecoder(const QTransform &calibration);

    void readEvents();
    // Hands a frame the decoder closed on.
    void reportFrame() { reporter->report(decoder->frame()); }
    void registerDevice();
    // The contacts the device can report at once, as the framework is told.
    int maximumPoints() const;
    void unregisterDevice();
    void closeDevice();
    // The node is gone (removed, or failing every read): stop reading it, close it and let go
    // of its touch device, releasing the fingers it left down.
    void deviceLost();
    void failedRead();
    // After SYN_DROPPED: what is still queued thrown away, the kernel's state read again and
    // the difference delivered.
    void resynchronize();
    // Reads and discards what the kernel holds for this descriptor, at most
    // kMaxDrainedRecords records. False when the device has gone.
    bool drainQueue();
    // Brings the decoder in step with the kernel's state and hands on the frame it closes.
    void synchronize(const QEvdevTouchDeviceState &device, const timeval &time);
    // The current time on the clock the kernel stamps this node's events with.
    timeval now() const;

    QSocketNotifier *notifier = nullptr;
    int fd = -1;
    // The option "grab": the device is ours alone until it is closed.
    bool grabbed = false;
    bool monotonicClock = false;
    int failedReads = 0;
    const QEvdevTouchOptions options;
    QEvdevTouchDeviceInfo info;
    std::unique_ptr<QEvdevTouchDecoder> decoder;
    std::unique_ptr<QEvdevTouchReporter> reporter;
    QEvdevTouchDevice *touchDevice = nullptr;
    QEvdevTouchDelivery *delivery = nullptr;
    QEvdevTouchDelivery *ownDelivery = nullptr;
};

#endif
