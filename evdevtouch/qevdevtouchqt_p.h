#ifndef QEVDEVTOUCHQT_P_H
#define QEVDEVTOUCHQT_P_H

#include <QtCore/QList>
#include <QtCore/QRect>
#include <QtCore/QString>
#include <QtCore/QtGlobal>
#include <qpa/qwindowsysteminterface.h>

// The one place that knows which Qt major the plugin is built for: the framework's touch device
// type, its registration and unregistration, the hand-over of a touch event, and the state of a
// framework point. Everything else uses these names and stays the same on Qt 5 and Qt 6.
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
class QPointingDevice;
using QEvdevTouchDevice = QPointingDevice;
#else
class QTouchDevice;
using QEvdevTouchDevice = QTouchDevice;
#endif

// The framework's point, as the window-system interface takes it.
using QEvdevTouchFrameworkPoint = QWindowSystemInterface::TouchPoint;
using QEvdevTouchFrameworkPoints = QList<QWindowSystemInterface::TouchPoint>;

class QEvdevTouchQt
{
public:
    // What the framework is told about one touch screen.
    struct DeviceDescription
    {
        QString name;
        // The kernel's number of the node (its st_rdev), 0 when not known.
        qint64 systemId = 0;
        bool pressure = false;
        // Filtered mode gives each point its velocity. Qt 6 computes one of its own for the
        // points of a device that does not say so (a release, a finger at rest).
        bool velocity = false;
        int maximumPoints = 1;
        // Where its touches land, in native pixels: the device's area on Qt 6 from the first
        // frame on, exact where the framework does not scale (setDeviceArea corrects it).
        QRect area;
    };

    // Creates and registers a touch screen device. Safe on any thread: on Qt 6 the device is
    // a QObject and is moved to the application's thread, which unregisters and deletes it.
    static QEvdevTouchDevice *registerDevice(const DeviceDescription &description);
    static bool isRegistered(const QEvdevTouchDevice *device);
    // Unregisters a registered device, which the caller deletes. GUI thread only.
    static void unregisterDevice(QEvdevTouchDevice *device);
    static bool hasPressure(const QEvdevTouchDevice *device);
    // Tells the framework where the device's touches land, target in native pixels. Qt 6
    // computes each point's normalized position from it (and ignores the plugin's); Qt 5 takes
    // the plugin's as it is. GUI thread only.
    static void setDeviceArea(QEvdevTouchDevice *device, const QRect &target);

    // Qt 6 keeps the state as QEventPoint::State, with the values of Qt::TouchPointState.
    static Qt::TouchPointState state(const QEvdevTouchFrameworkPoint &tp)
    {
        return Qt::TouchPointState(int(tp.state));
    }
    static void setState(QEvdevTouchFrameworkPoint *tp, Qt::TouchPointState state)
    {
        tp->state = decltype(tp->state)(int(state));
    }
};

#endif
