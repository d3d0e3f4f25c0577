#ifndef QEVDEVTOUCHPLUGIN_H
#define QEVDEVTOUCHPLUGIN_H

#include <QtGui/QGenericPlugin>

// What the generic-plugin loader sees: "EvdevTouch" creates the touch manager.
class QEvdevTouchScreenPlugin : public QGenericPlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QGenericPluginFactoryInterface_iid FILE "evdevtouch.json")
public:
    QEvdevTouchScreenPlugin();

    QObject *create(const QString &key, const QString &specification) override;
};

#endif
