#include "qdevicediscovery_p.h"
#include "qevdevtouchhandlerthread_p.h"
#include "qevdevtouchlogging_p.h"
#include "qevdevtouchmanager_p.h"
#include "qevdevtouchoptions_p.h"

#include <QtGui/private/qguiapplication_p.h>
#include <QtGui/private/qinputdevicemanager_p_p.h>

QEvdevTouchManager::QEvdevTouchManager(
    const QString &key, const QString &specification, QObject *parent)
    : QObject(parent)
{
    Q_UNUSED(key);

    if (qEnvironmentVariableIsSet("QT_QPA_EVDEV_DEBUG"))
        const_cast<QLoggingCategory &>(qLcEvdevTouch()).setEnabled(QtDebugMsg, true);

    QString effective = QString::fromLocal8Bit(qgetenv("QT_QPA_EVDEV_TOUCHSCREEN_PARAMETERS"));
    if (effective.isEmpty())
        effective = specification;

    QStringList devices;
    spec = splitSpecification(effective, &devices);
    QEvdevTouchOptions(spec).warnAboutProblems();

    for (const QString &device : qAsConst(devices))
        addDevice(device);

    if (devices.isEmpty()) {
        qCDebug(qLcEvdevTouch, "evdevtouch: Using device discovery");
        deviceDiscovery = QDeviceDiscovery::create(
            QDeviceDiscovery::Device_Touchpad | QDeviceDiscovery::Device_Touchscreen, this);
        if (deviceDiscovery) {
            const QStringList scanned = deviceDiscovery->scanDevices();
            for (const QString &device : scanned)
                addDevice(device);
            connect(deviceDiscovery, &QDeviceDiscovery::deviceDetected, this,
                &QEvdevTouchManager::addDevice);
            connect(deviceDiscovery, &QDeviceDiscovery::deviceRemoved, this,
                &QEvdevTouchManager::removeDevice);
        }
    }
}

QEvdevTouchManager::~QEvdevTouchManager()
{
    for (QEvdevTouchScreenHandlerThread *thread : qAsConst(handlerThreads))
        delete thread;
}

QString QEvdevTouchManager::splitSpecification(
    const QString &specification, QStringList *deviceNodes)
{
    QStringList options
        = specification.split(QLatin1Char(':'), Qt::KeepEmptyParts, Qt::CaseSensitive);
    const QStringList snapshot = options;
    for (const QString &entry : snapshot) {
        if (entry.startsWith(QLatin1String("/dev/"))) {
            deviceNodes->append(entry);
            options.removeAll(entry);
        }
    }
    return options.join(QLatin1Char(':'));
}

void QEvdevTouchManager::addDevice(const QString &deviceNode)
{
    qCDebug(qLcEvdevTouch) << "evdevtouch: Adding device at" << deviceNode;
    auto *thread = new QEvdevTouchScreenHandlerThread(deviceNode, spec);
    QEvdevTouchScreenHandlerThread *displaced = handlerThreads.value(deviceNode);
    handlerThreads.insert(deviceNode, thread);
    delete displaced;
    connect(thread, &QEvdevTouchScreenHandlerThread::touchDeviceRegistered, this,
        &QEvdevTouchManager::updateInputDeviceCount);
}

void QEvdevTouchManager::removeDevice(const QString &deviceNode)
{
    const auto it = handlerThreads.find(deviceNode);
    if (it == handlerThreads.end())
        return;
    qCDebug(qLcEvdevTouch) << "evdevtouch: Removing device at" << deviceNode;
    QEvdevTouchScreenHandlerThread *thread = it.value();
    handlerThreads.erase(it);
    delete thread;
    updateInputDeviceCount();
}

void QEvdevTouchManager::updateInputDeviceCount()
{
    int registeredCount = 0;
    for (const QEvdevTouchScreenHandlerThread *thread : qAsConst(handlerThreads)) {
        if (thread->isDeviceRegistered())
            ++registeredCount;
    }

    qCDebug(qLcEvdevTouch) << "evdevtouch: Updating QInputDeviceManager device count:"
                           << registeredCount << " touch devices,"
                           << handlerThreads.count() - registeredCount << "pending handler(s)";

    QInputDeviceManagerPrivate::get(QGuiApplicationPrivate::inputDeviceManager())
        ->setDeviceCount(QInputDeviceManager::DeviceTypeTouch, registeredCount);
}
