/*
 * Creates the touch manager for one plugin key, matched without regard to case; other keys get
 * null.
 */
#include "qevdevtouchplugin.h"
#include "qevdevtouchmanager_p.h"

QEvdevTouchScreenPlugin::QEvdevTouchScreenPlugin() = default;

QObject *QEvdevTouchScreenPlugin::create(const QString &key, const QString &specification)
{
    if (!key.compare(QLatin1String("EvdevTouch"), Qt::CaseInsensitive))
        return new QEvdevTouchManager(key, specification);
    return nullptr;
}
