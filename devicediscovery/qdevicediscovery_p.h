#ifndef QDEVICEDISCOVERY_P_H
#define QDEVICEDISCOVERY_P_H

#include <QtCore/QObject>
#include <QtCore/QStringList>

// Finds the touch device nodes in /dev/input. Nodes that come and go later are the business
// of QDeviceNodeWatcher.
class QDeviceDiscovery : public QObject
{
    Q_OBJECT
public:
    // The values name the bits in the debug output of the types.
    enum QDeviceType { Device_Touchpad = 0x02, Device_Touchscreen = 0x04 };
    Q_ENUM(QDeviceType)
    Q_DECLARE_FLAGS(QDeviceTypes, QDeviceType)

    // Never returns null; parent owns the result.
    static QDeviceDiscovery *create(QDeviceTypes types, QObject *parent = nullptr);

    // The absolute paths of the nodes of the wanted types, in scan order.
    virtual QStringList scanDevices() const = 0;

    enum class ProbeResult { CannotOpen, NotEvdev, Unwanted, Wanted };

    // Opens one node and classifies it by its capabilities, without a message. `found`
    // receives the text of the rule that matched, `openError` the errno of a failed open.
    static ProbeResult probeDevice(const QString &deviceNode, QDeviceTypes types,
        const char **found = nullptr, int *openError = nullptr);

protected:
    QDeviceDiscovery(QDeviceTypes types, QObject *parent)
        : QObject(parent)
        , types(types)
    { }

    const QDeviceTypes types;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(QDeviceDiscovery::QDeviceTypes)

#endif
