#ifndef TOUCHVIEWERWINDOW_H
#define TOUCHVIEWERWINDOW_H

#include "touchscene.h"
#include "viewertouch.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QHash>
#include <QtCore/QTimer>
#include <QtGui/QImage>
#include <QtGui/QRasterWindow>

class QPainter;
class QTextStream;
class TouchCalibration;

// The full-screen window: logs every touch event it receives and draws the scene; or, given a
// calibration, feeds the touches to it and shows its targets instead.
class TouchViewerWindow : public QRasterWindow
{
    Q_OBJECT
public:
    // With a null log nothing is printed. The caller keeps ownership of calibration.
    explicit TouchViewerWindow(QTextStream *log, TouchCalibration *calibration = nullptr);

    // The picture the window shows, drawn into an image of the window's size in device pixels.
    QImage snapshot() const;
    int touchEventCount() const { return eventCount; }
    // The touch devices that events came from so far.
    QList<const ViewerTouchDevice *> touchedDevices() const { return deviceNames.keys(); }

signals:
    void touchEventReceived();

protected:
    void touchEvent(QTouchEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    QString deviceName(const ViewerTouchDevice *device);
    void paintScene(QPainter *painter) const;

    QTextStream *log;
    TouchCalibration *calibration;
    TouchScene scene;
    QElapsedTimer clock;
    QTimer animation;
    QHash<const ViewerTouchDevice *, QString> deviceNames;
    qint64 firstTimestamp = -1;
    int eventCount = 0;
};

#endif
