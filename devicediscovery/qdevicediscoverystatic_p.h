#ifndef QDEVICEDISCOVERYSTATIC_P_H
#define QDEVICEDISCOVERYSTATIC_P_H

#include "qdevicediscovery_p.h"

// A one-shot scan of /dev/input that classifies each node by its evdev capabilities.
class QDeviceDiscoveryStatic : public QDeviceDiscovery
{
    Q_OBJECT
public:
    explicit QDeviceDiscoveryStatic(QDeviceTypes types, QObject *parent = nullptr);

    QStringList scanDevices() const override;

private:
    bool deviceMatches(const QString &deviceNode) const;
};

#endif
