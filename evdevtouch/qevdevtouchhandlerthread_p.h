#ifndef QEVDEVTOUCHHANDLERTHREAD_P_H
#define QEVDEVTOUCHHANDLERTHREAD_P_H

#include "qevdevtouchaxisfilter_p.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QHash>
#include <QtCore/QPointer>
#include <QtCore/QString>
#include <QtCore/private/qthread_p.h>
#include <QtGui/QWindow>
#include <qpa/qwindowsysteminterface.h>

class QEvdevTouchScreenHandler;

// Runs one device's handler on a thread of its own. The object itself belongs to the GUI
// thread, which also performs filtered delivery through it.
class QEvdevTouchScreenHandlerThread : public QDaemonThread
{
    Q_OBJECT
public:
    explicit QEvdevTouchScreenHandlerThread(
        const QString &deviceNode, const QString &spec, QObject *parent = nullptr);
    ~QEvdevTouchScreenHandlerThread() override;

    bool isDeviceRegistered() const { return deviceRegistered; }

    // Filtered mode: asks the focus window for an update; connected to the handler.
    void requestFilteredUpdate();

    bool eventFilter(QObject *object, QEvent *event) override;

signals:
    void touchDeviceRegistered();

protected:
    void run() override;

private:
    Q_INVOKABLE void notifyTouchDeviceRegistered();
    void deliverFilteredPoints();

    struct FilteredPoint
    {
        QEvdevTouchAxisFilter xFilter;
        QEvdevTouchAxisFilter yFilter;
        QWindowSystemInterface::TouchPoint touchPoint;
    };

    QString deviceNode;
    QString spec;
    QEvdevTouchScreenHandler *handler = nullptr;
    bool deviceRegistered = false;
    bool updatePending = false;
    QPointer<QWindow> filterWindow;
    QHash<int, FilteredPoint> filteredPoints;
    float touchRate = -1;
    // Since the previous delivery, on the monotonic clock: the filters' time step.
    QElapsedTimer deliveryTimer;
    // The state record's frameNumber of the frame the previous delivery took.
    quint64 deliveredFrame = 0;
};

#endif
