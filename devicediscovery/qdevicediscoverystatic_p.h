#ifndef QDEVICEDISCOVERYSTATIC_P_H
#define QDEVICEDISCOVERYSTATIC_P_H

#include "qdevicediscovery_p.h"

// A one-shot scan of /dev/input (and /dev/dri) that classifies each node by its evdev
// capabilities. It never emits the hot-plug signals.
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
