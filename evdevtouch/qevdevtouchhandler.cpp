#include "qevdevdevicefile_p.h"
#include "qevdevtouchdelivery_p.h"
#include "qevdevtouchhandler_p.h"
#include "qevdevtouchlogging_p.h"
#include "qevdevtouchmoduleinfo_p.h"
#include "qevdevtouchoptions_p.h"
#include "qevdevtouchscreenstate_p.h"
#include "qtouchoutputmapping_p.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QSocketNotifier>
#include <QtCore/QThread>
#include <QtCore/QVarLengthArray>
#include <QtGui/QTouchDevice>
#include <qpa/qwindowsysteminterface.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <linux/input.h>
#include <utility>

namespace {

bool testBit(quint64 bits, int bit)
{
    return (bits >> bit) & 1;
}

} // namespace

QEvdevTouchScreenHandler::QEvdevTouchScreenHandler(
    const QString &deviceNode, const QString &spec, QObject *parent)
    : QEvdevTouchScreenHandler(
        deviceNode, spec, static_cast<QEvdevTouchDelivery *>(nullptr), QTransform(), parent)
{ }

QEvdevTouchScreenHandler::QEvdevTouchScreenHandler(const QString &deviceNode, const QString &spec,
    QEvdevTouchDelivery *givenDelivery, const QTransform &outputCalibration, QObject *parent)
    : QObject(parent)
    , delivery(givenDelivery)
{
    setObjectName(QLatin1String("Evdev Touch Handler"));

    // The manager has warned about what the options leave out, once for all its devices.
    const QEvdevTouchOptions options(spec);

    qCDebug(qLcEvdevTouch, "evdevtouch: Using device %s", qPrintable(deviceNode));
    qCDebug(qLcEvdevTouch, "evdevtouch: %s: %s", qPrintable(deviceNode),
        qEvdevTouchModuleDescription().constData());

    fd = QEvdevDeviceFile::open(deviceNode);
    if (fd < 0) {
        const int error = errno;
        qErrnoWarning(error, "evdevtouch: Cannot open input device %s", qPrintable(deviceNode));
        return;
    }
    // /dev/null, /dev/zero or a regular file would be read for ever as a device of no axes.
    int version = 0;
    if (!QEvdevDeviceFile::queryVersion(fd, &version)) {
        qWarning("evdevtouch: %s is not an evdev device, ignoring it", qPrintable(deviceNode));
        QEvdevDeviceFile::close(fd);
        fd = -1;
        return;
    }
    notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &QEvdevTouchScreenHandler::readEvents);

    state = new QEvdevTouchScreenState(this, options);

    if (QEvdevDeviceFile::queryBits(fd, EV_ABS, &absBits, sizeof(absBits))) {
        state->protocolTypeB = testBit(absBits, ABS_MT_SLOT);
        state->singleTouch = !testBit(absBits, ABS_MT_POSITION_X);
    }
    if (state->protocolTypeB) {
        // The kernel sends ABS_MT_SLOT only on a change: what it queues next is for the slot
        // it has selected now.
        input_absinfo slotAxis;
        if (QEvdevDeviceFile::queryAbsInfo(fd, ABS_MT_SLOT, &slotAxis)) {
            state->slotCount
                = qBound(0, slotAxis.maximum + 1, int(QEvdevTouchScreenState::kMaxSlots));
            state->currentSlot = slotAxis.value;
        }
        if (state->slotCount == 0)
            state->slotCount = QEvdevTouchScreenState::kMaxSlots;
    }
    // Stamps a wall-clock step cannot disturb. Asked before anything is read: the kernel drops
    // what it queued on the old clock for SYN_DROPPED. Asked after the slot probe, so that what
    // stays queued goes on from the slot the probe found: a packet sent between a clock set
    // first and the probe left out ABS_MT_SLOT for a slot the probe no longer saw.
    monotonicClock = QEvdevDeviceFile::setClock(fd, CLOCK_MONOTONIC);

    // Reading the keys takes the key records out of what the kernel has queued for this
    // descriptor, so it comes first, while hardly anything is queued: every key record after it
    // stays in the queue, and no queued position is left without the BTN_TOUCH that went with it.
    QEvdevTouchScreenState::DeviceState device;
    if (state->singleTouch) {
        readTouchKey(&device);
        state->hasTouchKey = device.hasTouchKey;
    }
    // The kernel's state, read before anything else is asked: the records queued meanwhile are
    // older than it, and read after it they would take a finger back to where it was.
    const timeval read = now();
    const bool hasState = (state->protocolTypeB || state->singleTouch) && readDeviceState(&device);
    // The records queued since the open go on from the slot selected then, which the probe
    // read: a packet sent in between leaves out ABS_MT_SLOT for the slot the kernel sent last,
    // while the state's selected slot is already where that packet ended.
    if (hasState && state->protocolTypeB)
        device.currentSlot = state->currentSlot;

    state->deviceNode = deviceNode;
    const QByteArray node = deviceNode.toLocal8Bit();
    qCDebug(qLcEvdevTouch, "evdevtouch: %s: Protocol type %c %s (%s), filtered=%s",
        node.constData(), state->protocolTypeB ? 'B' : 'A', "",
        state->singleTouch ? "single" : "multi", state->filtered ? "yes" : "no");
    if (state->filtered)
        qCDebug(qLcEvdevTouch, " - prediction=%d", state->prediction);

    int minimum = 0;
    int maximum = 0;
    const bool hasXRange = QEvdevDeviceFile::queryAbsRange(
        fd, state->singleTouch ? ABS_X : ABS_MT_POSITION_X, &minimum, &maximum);
    if (hasXRange) {
        qCDebug(qLcEvdevTouch, "evdevtouch: %s: min X: %d max X: %d", node.constData(), minimum,
            maximum);
        state->xMin = minimum;
        state->xMax = maximum;
    }
    const bool hasYRange = QEvdevDeviceFile::queryAbsRange(
        fd, state->singleTouch ? ABS_Y : ABS_MT_POSITION_Y, &minimum, &maximum);
    if (hasYRange) {
        qCDebug(qLcEvdevTouch, "evdevtouch: %s: min Y: %d max Y: %d", node.constData(), minimum,
            maximum);
        state->yMin = minimum;
        state->yMax = maximum;
    }
    if (!hasXRange || !hasYRange)
        qWarning("evdevtouch: %s: Invalid ABS limits, behavior unspecified", node.constData());

    // A range given the wrong way round (minimum above maximum) would squeeze every position
    // onto one edge. Taken as an axis that runs from its maximum to its minimum, the position
    // moves as the finger does.
    QTransform reversedAxes;
    const auto unreverse = [&](const char *axis, int *low, int *high, qreal sx, qreal sy) {
        if (*low <= *high)
            return;
        qWarning("evdevtouch: %s: %s range %d..%d is reversed, taking the axis as inverted",
            node.constData(), axis, *low, *high);
        std::swap(*low, *high);
        reversedAxes *= QTransform::fromTranslate(0.5, 0.5).scale(sx, sy).translate(-0.5, -0.5);
    };
    unreverse("X", &state->xMin, &state->xMax, -1, 1);
    unreverse("Y", &state->yMin, &state->yMax, 1, -1);

    // Each contact's own pressure where a multi-touch device has one; else the single pointer's.
    const auto takePressureRange = [&](int axis, const char *label) {
        if (!QEvdevDeviceFile::queryAbsRange(fd, axis, &minimum, &maximum))
            return false;
        qCDebug(qLcEvdevTouch, "evdevtouch: %s: min %s: %d max %s: %d", node.constData(), label,
            minimum, label, maximum);
        if (maximum <= minimum)
            return false;
        state->pressureMin = minimum;
        state->pressureMax = maximum;
        return true;
    };
    state->mtPressure = !state->singleTouch && testBit(absBits, ABS_MT_PRESSURE)
        && takePressureRange(ABS_MT_PRESSURE, "MT pressure");
    if (!state->mtPressure)
        takePressureRange(ABS_PRESSURE, "pressure");

    char name[1024];
    if (QEvdevDeviceFile::queryName(fd, name, sizeof(name))) {
        state->hwName = QString::fromLocal8Bit(name);
        qCDebug(qLcEvdevTouch, "evdevtouch: %s: device name: %s", node.constData(), name);
    }

    // This controller reports 0..4095 but never reaches the edges of that range.
    if (state->hwName == QLatin1String("ti-tsc")) {
        if (state->xMin == 0 && state->xMax == 4095) {
            state->xMin = 165;
            state->xMax = 4016;
        }
        if (state->yMin == 0 && state->yMax == 4095) {
            state->yMin = 220;
            state->yMax = 3907;
        }
        qCDebug(qLcEvdevTouch,
            "evdevtouch: found ti-tsc, overriding: min X: %d max X: %d min Y: %d max Y: %d",
            state->xMin, state->xMax, state->yMin, state->yMax);
    }

    // Unless asked to keep it, only a test: holding the grab starves every other reader of the
    // device, a console or another application.
    if (QEvdevDeviceFile::grab(fd, 1) != 0) {
        const int error = errno;
        if (error == EBUSY)
            qWarning(
                "evdevtouch: The device is grabbed by another process. No events will be read.");
        else
            qWarning("evdevtouch: %s: Cannot test the grab of the device (%s)", node.constData(),
                qPrintable(qt_error_string(error)));
    } else if (options.grab) {
        grabbed = true;
        qCDebug(qLcEvdevTouch, "evdevtouch: %s: grabbed, no other reader sees its events",
            node.constData());
    } else {
        QEvdevDeviceFile::grab(fd, 0);
    }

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
            node.constData(),
            options.hasCalibration ? "overridden by the calibration option" : "applied");
    // The specification's calibration, when given, overrides the file's.
    state->transform = reversedAxes * options.positionTransform(calibration);
    state->delivery = delivery;
    state->screenName = delivery->screenName();
    if (!state->screenName.isEmpty())
        qCDebug(qLcEvdevTouch, "evdevtouch: Mapping device %s to screen %s", node.constData(),
            qPrintable(state->screenName));

    // Fingers already down are pressed at once, at their real positions, as soon as the touch
    // device is there. What was queued since the state read is newer and read as usual, as
    // libevdev does: a tap during the set-up still arrives.
    if (!touchDevice)
        registerDevice();
    if (hasState)
        state->synchronize(device, read);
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

void QEvdevTouchScreenHandler::readTouchKey(QEvdevTouchScreenState::DeviceState *device) const
{
    quint64 keys[(KEY_MAX + 1) / 64] = {};
    quint64 keyBits[(KEY_MAX + 1) / 64] = {};
    device->hasTouchKey = QEvdevDeviceFile::queryBits(fd, EV_KEY, keyBits, sizeof(keyBits))
        && testBit(keyBits[BTN_TOUCH / 64], BTN_TOUCH % 64);
    if (device->hasTouchKey && QEvdevDeviceFile::queryKeys(fd, keys, sizeof(keys)))
        device->touching = testBit(keys[BTN_TOUCH / 64], BTN_TOUCH % 64);
}

bool QEvdevTouchScreenHandler::readDeviceState(QEvdevTouchScreenState::DeviceState *device) const
{
    if (state->protocolTypeB) {
        input_absinfo slot;
        if (!QEvdevDeviceFile::queryAbsInfo(fd, ABS_MT_SLOT, &slot))
            return false;
        device->currentSlot = slot.value;
        const int count = state->slotCount;
        QVarLengthArray<int, QEvdevTouchScreenState::kMaxSlots> ids(count), xs(count), ys(count),
            majors(count), pressures(count);
        if (!QEvdevDeviceFile::queryMtSlots(fd, ABS_MT_TRACKING_ID, ids.data(), count)
            || !QEvdevDeviceFile::queryMtSlots(fd, ABS_MT_POSITION_X, xs.data(), count)
            || !QEvdevDeviceFile::queryMtSlots(fd, ABS_MT_POSITION_Y, ys.data(), count))
            return false;
        const bool hasMajor = testBit(absBits, ABS_MT_TOUCH_MAJOR)
            && QEvdevDeviceFile::queryMtSlots(fd, ABS_MT_TOUCH_MAJOR, majors.data(), count);
        // Whether the axis has a usable range is decided later; a decoder without it ignores
        // ABS_MT_PRESSURE.
        const bool hasPressures = testBit(absBits, ABS_MT_PRESSURE)
            && QEvdevDeviceFile::queryMtSlots(fd, ABS_MT_PRESSURE, pressures.data(), count);
        device->slotValues.resize(count);
        for (int i = 0; i < count; ++i) {
            auto &values = device->slotValues[i];
            // Positions as the kernel holds them: the ranges may not be probed yet, and the
            // decoder holds them in range as it takes them.
            values.trackingId = ids[i] < 0 ? -1 : ids[i];
            values.x = xs[i];
            values.y = ys[i];
            values.majorAxis = hasMajor ? majors[i] : -1;
            values.pressure = hasPressures ? pressures[i] : -1;
        }
    } else if (state->singleTouch) {
        input_absinfo x, y;
        device->hasPosition = testBit(absBits, ABS_X) && testBit(absBits, ABS_Y)
            && QEvdevDeviceFile::queryAbsInfo(fd, ABS_X, &x)
            && QEvdevDeviceFile::queryAbsInfo(fd, ABS_Y, &y);
        if (device->hasPosition) {
            device->x = x.value;
            device->y = y.value;
        }
    } else {
        return true; // protocol A: the kernel keeps no contacts
    }
    input_absinfo pressure;
    // Taken by the decoder only where ABS_PRESSURE is its pressure axis.
    device->hasPressure = testBit(absBits, ABS_PRESSURE)
        && QEvdevDeviceFile::queryAbsInfo(fd, ABS_PRESSURE, &pressure);
    if (device->hasPressure)
        device->pressure = pressure.value;
    return true;
}

QEvdevTouchScreenHandler::~QEvdevTouchScreenHandler()
{
    closeDevice();
    unregisterDevice();
    delete state;
    state = nullptr;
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
    return state && state->filtered;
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

    const size_t count = bytes / sizeof(input_event);
    for (size_t i = 0; i < count; ++i) {
        const input_event &record = buffer[i];
        if (record.type == EV_SYN && record.code == SYN_DROPPED) {
            // The rest of this buffer is part of what the kernel still holds.
            resynchronize();
            return;
        }
        state->handleInputEvent(&record);
    }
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
    QEvdevTouchScreenState::DeviceState device;
    const timeval time = now();
    if (state->singleTouch)
        readTouchKey(&device); // first, for the reason told at the open
    if (state->protocolTypeB || state->singleTouch) {
        if (!readDeviceState(&device)) {
            // The state cannot be read: what the application holds may be stale, so it is
            // released rather than left pressed.
            device = QEvdevTouchScreenState::DeviceState();
            device.slotValues.resize(state->slotCount);
            device.currentSlot = state->currentSlot;
            device.hasTouchKey = true;
        }
    }
    state->synchronize(device, time);
}

void QEvdevTouchScreenHandler::failedRead()
{
    // One or two are passing trouble; a node that fails every read is as good as gone, and
    // reading it on would spin.
    if (++failedReads < kMaxFailedReads)
        return;
    qWarning("evdevtouch: %s: closing the device after %d failed reads in a row",
        qPrintable(state->deviceNode), failedReads);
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
    touchDevice = new QTouchDevice;
    touchDevice->setName(state->hwName);
    touchDevice->setType(QTouchDevice::TouchScreen);
    QTouchDevice::Capabilities capabilities = QTouchDevice::Position | QTouchDevice::Area;
    if (state->pressureMax > state->pressureMin)
        capabilities |= QTouchDevice::Pressure;
    touchDevice->setCapabilities(capabilities);
    QWindowSystemInterface::registerTouchDevice(touchDevice);
    delivery->setTouchDevice(touchDevice);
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
