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
#include <QtGui/QTouchDevice>
#include <qpa/qwindowsysteminterface.h>

#include <cerrno>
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

    notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &QEvdevTouchScreenHandler::readEvents);

    state = new QEvdevTouchScreenState(this, options);

    quint64 absBits = 0;
    if (QEvdevDeviceFile::queryBits(fd, EV_ABS, &absBits, sizeof(absBits))) {
        state->protocolTypeB = testBit(absBits, ABS_MT_SLOT);
        state->singleTouch = !testBit(absBits, ABS_MT_POSITION_X);
    }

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

    if (QEvdevDeviceFile::queryAbsRange(fd, ABS_PRESSURE, &minimum, &maximum)) {
        qCDebug(qLcEvdevTouch, "evdevtouch: %s: min pressure: %d max pressure: %d",
            node.constData(), minimum, maximum);
        if (maximum > minimum) {
            state->pressureMin = minimum;
            state->pressureMax = maximum;
        }
    }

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
        qWarning("evdevtouch: The device is grabbed by another process. No events will be read.");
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

    if (!touchDevice)
        registerDevice();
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
            qWarning("evdevtouch: Got EOF from input device");
            return;
        }
        if (result < 0) {
            const int error = errno;
            if (error == EINTR)
                continue;
            if (error == EAGAIN)
                return;
            qErrnoWarning(error, "evdevtouch: Could not read from input device");
            if (error == ENODEV) {
                delete notifier;
                notifier = nullptr;
                closeDevice();
                unregisterDevice();
                emit touchDeviceLost();
            }
            return;
        }
        bytes += size_t(result);
        if (bytes % sizeof(input_event) == 0)
            break;
    }

    const size_t count = bytes / sizeof(input_event);
    for (size_t i = 0; i < count; ++i)
        state->handleInputEvent(&buffer[i]);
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
