#ifndef QEVDEVTOUCHMANAGER_P_H
#define QEVDEVTOUCHMANAGER_P_H

#include <QtCore/QHash>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QStringList>

class QDeviceDiscovery;
class QEvdevTouchScreenHandlerThread;

// Turns the plugin specification into one handler thread per device node and keeps the
// framework's touch device count current as the threads report in.
class QEvdevTouchManager : public QObject
{
public:
    QEvdevTouchManager(const QString &key, const QString &specification, QObject *parent = nullptr);
    ~QEvdevTouchManager() override;

    // Splits a specification at ':' into the entries that begin with "/dev/" (appended to
    // deviceNodes, repeats kept) and the option string that remains, empty parts included.
    static QString splitSpecification(const QString &specification, QStringList *deviceNodes);

    void addDevice(const QString &deviceNode);
    void removeDevice(const QString &deviceNode);
    void updateInputDeviceCount();

    QString optionString() const { return spec; }
    QStringList deviceNodes() const { return handlerThreads.keys(); }
    QEvdevTouchScreenHandlerThread *handlerThread(const QString &deviceNode) const
    {
        return handlerThreads.value(deviceNode);
    }

private:
    QString spec;
    QDeviceDiscovery *deviceDiscovery = nullptr;
    QHash<QString, QEvdevTouchScreenHandlerThread *> handlerThreads;
};

#endif
