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
#include <QtGui/QTouchDevice>

QEvdevTouchDevice *QEvdevTouchQt::registerDevice(const DeviceDescription &description)
{
    auto *device = new QTouchDevice;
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
