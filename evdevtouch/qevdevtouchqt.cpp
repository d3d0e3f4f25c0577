#include "qevdevtouchqt_p.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QThread>

#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
#include <QtGui/QGuiApplication>
#include <QtGui/QPointingDevice>
#include <QtGui/QScreen>
#include <QtGui/private/qhighdpiscaling_p.h>
#include <QtGui/private/qinputdevice_p.h>
#include <qpa/qplatformscreen.h>

QEvdevTouchDevice *QEvdevTouchQt::registerDevice(const DeviceDescription &description)
{
    QInputDevice::Capabilities capabilities = QInputDevice::Capability::Position
        | QInputDevice::Capability::NormalizedPosition | QInputDevice::Capability::Area;
    if (description.pressure)
        capabilities |= QInputDevice::Capability::Pressure;
    if (description.velocity)
        capabilities |= QInputDevice::Capability::Velocity;
    // The default seat: a touch screen goes with the keyboard and mouse of its board, and the
    // node's number is its identity, the same across a replug.
    auto *device = new QPointingDevice(description.name, description.systemId,
        QInputDevice::DeviceType::TouchScreen, QPointingDevice::PointerType::Finger, capabilities,
        description.maximumPoints, 0);
    // The GUI thread uses, unregisters and deletes it, and no event of the handler thread's
    // may outlive that thread.
    if (QCoreApplication *app = QCoreApplication::instance())
        device->moveToThread(app->thread());
    // Before it is registered, while no other thread knows it.
    QInputDevicePrivate::get(device)->setAvailableVirtualGeometry(description.area);
    QWindowSystemInterface::registerInputDevice(device);
    return device;
}

bool QEvdevTouchQt::isRegistered(const QEvdevTouchDevice *device)
{
    // By address: QInputDevicePrivate::isRegistered compares the devices' ids, reading a device
    // that the framework may have deleted already.
    return QInputDevice::devices().contains(device);
}

void QEvdevTouchQt::unregisterDevice(QEvdevTouchDevice *device)
{
    // Off the framework's list at once; the destructor, later, finds it gone.
    QInputDevicePrivate::unregisterDevice(device);
}

bool QEvdevTouchQt::hasPressure(const QEvdevTouchDevice *device)
{
    return device->capabilities().testFlag(QInputDevice::Capability::Pressure);
}

void QEvdevTouchQt::setDeviceArea(QEvdevTouchDevice *device, const QRect &target)
{
    // The screen the target lies on scales it to the application's coordinates.
    const QList<QScreen *> screens = QGuiApplication::screens();
    for (QScreen *screen : screens) {
        if (screen->handle() && screen->handle()->geometry().contains(target.center())) {
            QInputDevicePrivate::get(device)->setAvailableVirtualGeometry(
                QHighDpi::fromNativePixels(target, screen));
            return;
        }
    }
    QInputDevicePrivate::get(device)->setAvailableVirtualGeometry(target);
}

#else
#include <QtCore/QMutex>
#include <QtGui/QTouchDevice>
#include <QtGui/private/qtouchdevice_p.h>

#include <bitset>

namespace {

// The framework numbers its touch devices with an 8-bit counter that it does not lock, and
// keys its table of point ids by that number. Two devices made at once on two handler threads
// can get one number, and the counter wraps after 254 devices, so a screen replugged that often
// meets a number still in use. Two live devices with one number share their point ids: when
// every finger on one is lifted, the fingers still down on the other are numbered anew, and the
// application gets moves of points it never saw pressed and drops them. The number the
// counter gave is kept unless a registered device has it; otherwise the next free one is taken.
// 0 and 1 are the framework's own (none, and the mouse).
quint8 freeNumber(quint8 given)
{
    std::bitset<256> used;
    used.set(0);
    used.set(1);
    const QList<const QTouchDevice *> devices = QTouchDevice::devices();
    for (const QTouchDevice *device : devices)
        used.set(QTouchDevicePrivate::get(const_cast<QTouchDevice *>(device))->id);
    for (int step = 0; step < 256; ++step) {
        const quint8 number = quint8(given + step);
        if (!used.test(number))
            return number;
    }
    return given;
}

} // namespace

QEvdevTouchDevice *QEvdevTouchQt::registerDevice(const DeviceDescription &description)
{
    // The check and the registration go together, so that two of our threads cannot pick one
    // free number.
    static QBasicMutex numbering;
    const QMutexLocker locker(&numbering);
    auto *device = new QTouchDevice;
    QTouchDevicePrivate *d = QTouchDevicePrivate::get(device);
    d->id = freeNumber(d->id);
    device->setName(description.name);
    device->setType(QTouchDevice::TouchScreen);
    QTouchDevice::Capabilities capabilities
        = QTouchDevice::Position | QTouchDevice::NormalizedPosition | QTouchDevice::Area;
    if (description.pressure)
        capabilities |= QTouchDevice::Pressure;
    if (description.velocity)
        capabilities |= QTouchDevice::Velocity;
    device->setCapabilities(capabilities);
    device->setMaximumTouchPoints(description.maximumPoints);
    QWindowSystemInterface::registerTouchDevice(device);
    return device;
}

bool QEvdevTouchQt::isRegistered(const QEvdevTouchDevice *device)
{
    return QWindowSystemInterface::isTouchDeviceRegistered(device);
}

void QEvdevTouchQt::unregisterDevice(QEvdevTouchDevice *device)
{
    QWindowSystemInterface::unregisterTouchDevice(device);
}

bool QEvdevTouchQt::hasPressure(const QEvdevTouchDevice *device)
{
    return device->capabilities() & QTouchDevice::Pressure;
}

void QEvdevTouchQt::setDeviceArea(QEvdevTouchDevice *, const QRect &) { }

#endif
