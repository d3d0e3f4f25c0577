#ifndef QDEVICEDISCOVERY_P_H
#define QDEVICEDISCOVERY_P_H

#include <QtCore/QObject>
#include <QtCore/QStringList>

// Finds device nodes by type. Implementations that watch for hot-plugging emit the signals.
class QDeviceDiscovery : public QObject
{
    Q_OBJECT
public:
    enum QDeviceType {
        Device_Unknown = 0x00,
        Device_Mouse = 0x01,
        Device_Touchpad = 0x02,
        Device_Touchscreen = 0x04,
        Device_Keyboard = 0x08,
        Device_DRM = 0x10,
        Device_DRM_PrimaryGPU = 0x20,
        Device_Tablet = 0x40,
        Device_Joystick = 0x80,
        Device_InputMask = Device_Mouse | Device_Touchpad | Device_Touchscreen | Device_Keyboard
            | Device_Tablet | Device_Joystick,
        Device_VideoMask = Device_DRM
    };
    Q_ENUM(QDeviceType)
    Q_DECLARE_FLAGS(QDeviceTypes, QDeviceType)

    // Never returns null; parent owns the result.
    static QDeviceDiscovery *create(QDeviceTypes types, QObject *parent = nullptr);

    // The absolute paths of the nodes of the wanted types, in scan order.
    virtual QStringList scanDevices() const = 0;

    enum class ProbeResult { CannotOpen, NotEvdev, Unwanted, Wanted };

    // Opens one node and classifies it by its capabilities, without a message. `found`
    // receives the text of the rule that matched (null for a display card accepted by its
    // name), `openError` the errno of a failed open.
    static ProbeResult probeDevice(const QString &deviceNode, QDeviceTypes types,
        const char **found = nullptr, int *openError = nullptr);

signals:
    void deviceDetected(const QString &deviceNode);
    void deviceRemoved(const QString &deviceNode);

protected:
    QDeviceDiscovery(QDeviceTypes types, QObject *parent)
        : QObject(parent)
        , types(types)
    { }

    const QDeviceTypes types;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(QDeviceDiscovery::QDeviceTypes)

#endif
