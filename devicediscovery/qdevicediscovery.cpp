/*
 * Binds the factory to the static scanner, whatever types are wanted.
 */
#include "qdevicediscovery_p.h"
#include "qdevicediscoverystatic_p.h"

QDeviceDiscovery *QDeviceDiscovery::create(QDeviceTypes types, QObject *parent)
{
    return new QDeviceDiscoveryStatic(types, parent);
}
