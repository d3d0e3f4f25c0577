#include "qevdevdevicefile_p.h"
#include "qevdevtouchcontactdecoder_p.h"
#include "qevdevtouchdelivery_p.h"
#include "qevdevtouchhandler_p.h"
#include "qevdevtouchlogging_p.h"
#include "qevdevtouchmoduleinfo_p.h"
#include "qevdevtouchoptions_p.h"
#include "qtouchoutputmapping_p.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QSocketNotifier>
#include <QtCore/QThread>
#include <qpa/qwindowsysteminterface.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <linux/input.h>
#include <sys/stat.h>
#include <utility>

QEvdevTouchScreenHandler::QEvdevTouchScreenHandler(
    const QString &deviceNode, const QString &spec, QObject *parent)
    : QEvdevTouchScreenHandler(
        deviceNode, spec, static_cast<QEvdevTouchDelivery *>(nullptr), QTransform(), parent)
{ }

QEvdevTouchScreenHandler::QEvdevTouchScreenHandler(const QString &deviceNode, const QString &spec,
    QEvdevTouchDelivery *givenDelivery, const QTransform &outputCalibration, QObject *parent)
    : QObject(parent)
    , options(spec) // the manager has warned about what they leave out, once for all devices
    , delivery(givenDelivery)
{
    setObjectName(QLatin1String("Evdev Touch Handler"));
    qCDebug(qLcEvdevTouch, "evdevtouch: Using device %s", qPrintable(deviceNode));
    qCDebug(qLcEvdevTouch, "evdevtouch: %s: %s", qPrintable(deviceNode),
        qEvdevTouchModuleDescription().constData());

    if (!openDevice(deviceNode) || !checkDevice(deviceNode))
        return;
    watchDevice();
    info = QEvdevTouchDeviceInfo::probeProtocol(fd, deviceNode);
    setClock();
    QEvdevTouchDeviceState device;
    timeval stateTime;
    const bool hasState = readState(&device, &stateTime);
    probeAxes();
    testGrab(options.grab);
    createDecoder(calibrate(deviceNode, outputCalibration));
    // Fingers already down are pressed at once, at their real positions, as soon as the touch
    // device is there. What was queued since the state read is newer and read as usual, as
    // libevdev does: a tap during the set-up still arrives.
    registerDevice();
    if (hasState)
        synchronize(device, stateTime);
}

bool QEvdevTouchScreenHandler::openDevice(const QString &deviceNode)
{
    fd = QEvdevDeviceFile::open(deviceNode);
    if (fd >= 0)
        return true;
    const int error = errno;
    qErrnoWarning(error, "evdevtouch: Cannot open input device %s", qPrintable(deviceNode));
    return false;
}

bool QEvdevTouchScreenHandler::checkDevice(const QString &deviceNode)
{
    // /dev/null, /dev/zero or a regular file would be read for ever as a device of no axes.
    int version = 0;
    if (QEvdevDeviceFile::queryVersion(fd, &version))
        return true;
    qWarning("evdevtouch: %s is not an evdev device, ignoring it", qPrintable(deviceNode));
    QEvdevDeviceFile::close(fd);
    fd = -1;
    return false;
}

void QEvdevTouchScreenHandler::watchDevice()
{
    notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &QEvdevTouchScreenHandler::readEvents);
}

void QEvdevTouchScreenHandler::setClock()
{
    // Stamps a wall-clock step cannot disturb. Asked before anything is read: the kernel drops
    // what it queued on the old clock for SYN_DROPPED. Asked after the slot probe, so that what
    // stays queued goes on from the slot the probe found: a packet sent between a clock set
    // first and the probe left out ABS_MT_SLOT for a slot the probe no longer saw.
    monotonicClock = QEvdevDeviceFile::setClock(fd, CLOCK_MONOTONIC);
}

bool QEvdevTouchScreenHandler::readState(QEvdevTouchDeviceState *device, timeval *stateTime)
{
    // The kernel's state, read before anything else is asked: the records queued meanwhile are
    // older than it, and read after it they would take a finger back to where it was.
    const bool hasState = readKernelState(device, stateTime);
    info.hasTouchKey = device->hasTouchKey;
    // The records queued since the open go on from the slot selected then, which the probe
    // read: a packet sent in between leaves out ABS_MT_SLOT for the slot the kernel sent last,
    // while the state's selected slot is already where that packet ended.
    if (hasState && info.slotted)
        device->currentSlot = info.selectedSlot;
    return hasState;
}

bool QEvdevTouchScreenHandler::readKernelState(QEvdevTouchDeviceState *device, timeval *time)
{
    // Reading the keys takes the key records out of what the kernel has queued for this
    // descriptor, so it comes first, while hardly anything is queued: every key record after it
    // stays in the queue, and no queued position is left without the BTN_TOUCH that went with it.
    if (info.singleAxes)
        device->readTouchKey(fd);
    *time = now();
    return !info.isProtocolA() && device->readAxes(fd, info);
}

void QEvdevTouchScreenHandler::probeAxes()
{
    qCDebug(qLcEvdevTouch, "evdevtouch: %s: Protocol type %c %s (%s), filtered=%s",
        qPrintable(info.node), info.slotted ? 'B' : 'A', "", info.singleAxes ? "single" : "multi",
        options.filtered ? "yes" : "no");
    if (options.filtered)
        qCDebug(qLcEvdevTouch, " - prediction=%d", options.prediction);
    info.probeAxes(fd);
}

void QEvdevTouchScreenHandler::testGrab(bool keep)
{
    // Unless asked to keep it, only a test: holding the grab starves every other reader of the
    // device, a console or another application.
    if (QEvdevDeviceFile::grab(fd, 1) != 0) {
        const int error = errno;
        if (error == EBUSY)
            qWarning(
                "evdevtouch: The device is grabbed by another process. No events will be read.");
        else
            qWarning("evdevtouch: %s: Cannot test the grab of the device (%s)",
                qPrintable(info.node), qPrintable(qt_error_string(error)));
    } else if (keep) {
        grabbed = true;
        qCDebug(qLcEvdevTouch, "evdevtouch: %s: grabbed, no other reader sees its events",
            qPrintable(info.node));
    } else {
        QEvdevDeviceFile::grab(fd, 0);
    }
}

QTransform QEvdevTouchScreenHandler::calibrate(
    const QString &deviceNode, const QTransform &outputCalibration)
{
    QTransform calibration = outputCalibration;
    if (!delivery) {
        QTouchOutputMap mapping;
        const bool loaded = mapping.load();
        ownDelivery = new QEvdevTouchDelivery(
            options.forceWindow, loaded ? mapping.screenNameFor(deviceNode) : QString());
        delivery = ownDelivery;
        if (loaded)
            mapping.calibrationFor(deviceNode, &calibration);
    }
    if (!calibration.isIdentity())
        qCDebug(qLcEvdevTouch, "evdevtouch: %s: touchCalibration of the output configuration %s",
            qPrintable(deviceNode),
            options.hasCalibration ? "overridden by the calibration option" : "applied");
    // The calibration option, when given, overrides the file's.
    return info.reversedAxes * options.positionTransform(calibration);
}

void QEvdevTouchScreenHandler::createDecoder(const QTransform &calibration)
{
    decoder = QEvdevTouchDecoder::create(info, calibration);
    reporter = std::make_unique<QEvdevTouchReporter>(
        info, options.forceWindow, options.filtered, delivery, QEvdevTouchReporter::Output::Post);
    if (!delivery->screenName().isEmpty())
        qCDebug(qLcEvdevTouch, "evdevtouch: Mapping device %s to screen %s", qPrintable(info.node),
            qPrintable(delivery->screenName()));
}

void QEvdevTouchScreenHandler::synchronize(
    const QEvdevTouchDeviceState &device, const timeval &time)
{
    if (decoder->synchronize(device, time))
        reportFrame();
}

timeval QEvdevTouchScreenHandler::now() const
{
    timespec t;
    clock_gettime(monotonicClock ? CLOCK_MONOTONIC : CLOCK_REALTIME, &t);
    timeval tv;
    tv.tv_sec = t.tv_sec;
    tv.tv_usec = t.tv_nsec / 1000;
    return tv;
}

QEvdevTouchScreenHandler::~QEvdevTouchScreenHandler()
{
    closeDevice();
    unregisterDevice();
    decoder.reset();
    reporter.reset();
    // Its destructor delivers what is queued, releases and lets go of the touch device, on the
    // GUI thread.
    if (ownDelivery) {
        if (ownDelivery->thread() == QThread::currentThread() && !ownDelivery->isDelivering())
            delete ownDelivery;
        else
            ownDelivery->deleteLater();
    }
}

bool QEvdevTouchScreenHandler::isFiltered() const
{
    return decoder && options.filtered;
}

void QEvdevTouchScreenHandler::readEvents()
{
    input_event buffer[32];
    size_t bytes = 0;
    for (;;) {
        const ssize_t result = QEvdevDeviceFile::read(
            fd, reinterpret_cast<char *>(buffer) + bytes, sizeof(buffer) - bytes);
        if (result == 0) {
            // A node that ends every read in end of file says so once: the warning that closes
            // it gives the count.
            if (failedReads == 0)
                qWarning("evdevtouch: Got EOF from input device");
            failedRead();
            return;
        }
        if (result < 0) {
            const int error = errno;
            if (error == EINTR)
                continue;
            if (error == EAGAIN)
                return;
            qErrnoWarning(error, "evdevtouch: Could not read from input device");
            if (error == ENODEV)
                deviceLost();
            else
                failedRead();
            return;
        }
        bytes += size_t(result);
        if (bytes % sizeof(input_event) == 0)
            break;
    }
    failedReads = 0;

    const int count = int(bytes / sizeof(input_event));
    const auto dropped = [](const input_event &record) {
        return record.type == EV_SYN && record.code == SYN_DROPPED;
    };
    const int end = int(std::find_if(buffer, buffer + count, dropped) - buffer);
    for (int i = 0; i < end;) {
        i += decoder->handle(buffer + i, end - i);
        if (QEvdevTouchDecoder::closesFrame(buffer[i - 1]))
            reportFrame();
    }
    // The rest of this buffer is part of what the kernel still holds.
    if (end < count)
        resynchronize();
}

bool QEvdevTouchScreenHandler::drainQueue()
{
    input_event buffer[32];
    for (int records = 0; records < kMaxDrainedRecords;) {
        const ssize_t result = QEvdevDeviceFile::read(fd, buffer, sizeof(buffer));
        if (result > 0) {
            records += int(size_t(result) / sizeof(input_event));
            continue;
        }
        if (result < 0 && errno == EINTR)
            continue;
        // Gone: said and handled by the caller. Empty, at its end or failing: the next read
        // meets the same and reports it.
        return !(result < 0 && errno == ENODEV);
    }
    return true;
}

void QEvdevTouchScreenHandler::resynchronize()
{
    // Everything still queued behind SYN_DROPPED was written before the state about to be
    // read, and goes on from a slot selection that was dropped: applied after the state, it
    // would move one finger to another's place or lift it. It is read and thrown away first,
    // as libevdev does, so that every record read afterwards is newer than the state.
    if (!drainQueue()) {
        qErrnoWarning(ENODEV, "evdevtouch: Could not read from input device");
        deviceLost();
        return;
    }
    QEvdevTouchDeviceState device;
    timeval time;
    // The state cannot be read: what the application holds may be stale, so it is released
    // rather than left pressed. Protocol A has no state in the kernel to read.
    if (!readKernelState(&device, &time) && !info.isProtocolA())
        device = QEvdevTouchDeviceState::released(info, decoder->selectedSlot());
    synchronize(device, time);
}

void QEvdevTouchScreenHandler::failedRead()
{
    // One or two are passing trouble; a node that fails every read is as good as gone, and
    // reading it on would spin.
    if (++failedReads < kMaxFailedReads)
        return;
    qWarning("evdevtouch: %s: closing the device after %d failed reads in a row",
        qPrintable(info.node), failedReads);
    deviceLost();
}

void QEvdevTouchScreenHandler::deviceLost()
{
    delete notifier;
    notifier = nullptr;
    closeDevice();
    unregisterDevice();
    emit touchDeviceLost();
}

void QEvdevTouchScreenHandler::closeDevice()
{
    if (fd < 0)
        return;
    // Closing would release the grab too; saying so first keeps the release visible, and on a
    // vanished device it fails harmlessly.
    if (grabbed)
        QEvdevDeviceFile::grab(fd, 0);
    grabbed = false;
    QEvdevDeviceFile::close(fd);
    fd = -1;
}

void QEvdevTouchScreenHandler::registerDevice()
{
    QEvdevTouchQt::DeviceDescription description;
    description.name = info.name;
    struct stat node;
    if (QEvdevDeviceFile::statDescriptor(fd, &node))
        description.systemId = qint64(node.st_rdev);
    description.pressure = info.hasPressureRange();
    description.velocity = options.filtered;
    description.maximumPoints = maximumPoints();
    description.area = delivery->target();
    touchDevice = QEvdevTouchQt::registerDevice(description);
    delivery->setTouchDevice(touchDevice, info.hasPressureRange());
}

int QEvdevTouchScreenHandler::maximumPoints() const
{
    if (info.isSingleTouch())
        return 1;
    if (info.slotted && info.slotCount > 0)
        return info.slotCount;
    return info.slotted ? QEvdevTouchDeviceInfo::kMaxSlots
                        : QEvdevTouchContactDecoder::kMaxContacts;
}

void QEvdevTouchScreenHandler::unregisterDevice()
{
    if (!touchDevice)
        return;
    // The GUI thread delivers what is queued for the device, releases the points the application
    // still holds and then lets go of it: the framework drops events of a device that is no
    // longer registered, and a release dropped so would leave a touch pressed for ever.
    delivery->retireTouchDevice();
    touchDevice = nullptr;
}
