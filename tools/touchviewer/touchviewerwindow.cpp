#include "touchviewerwindow.h"
#include "touchcalibration.h"
#include "touchlog.h"

#include <QtCore/QTextStream>
#include <QtGui/QPainter>

TouchViewerWindow::TouchViewerWindow(QTextStream *log, TouchCalibration *calibration)
    : log(log)
    , calibration(calibration)
{
    clock.start();
    // Repaints only while something fades; a still scene costs nothing.
    animation.setInterval(33);
    connect(&animation, &QTimer::timeout, this, [this] {
        update();
        if (!scene.isAnimating(clock.elapsed()))
            animation.stop();
    });
}

void TouchViewerWindow::touchEvent(QTouchEvent *event)
{
    // Accepting the begin is what makes the framework send the rest of the sequence here.
    event->accept();
    const qint64 timestamp = qint64(event->timestamp());
    if (firstTimestamp < 0)
        firstTimestamp = timestamp;
    const QString device = deviceName(ViewerTouch::device(event));
    const QList<ViewerTouch::Point> points = ViewerTouch::points(event);

    if (log) {
        *log << TouchLog::formatEvent(double(timestamp - firstTimestamp) / 1000.0, device, points)
             << '\n';
        log->flush();
    }

    ++eventCount;
    if (calibration) {
        calibration->addPoints(points, size());
    } else {
        scene.setDeviceName(device);
        scene.addPoints(points, clock.elapsed());
        if (!animation.isActive())
            animation.start();
    }
    update();
    emit touchEventReceived();
}

QString TouchViewerWindow::deviceName(const ViewerTouchDevice *device)
{
    // Reading the name is safe: the plugin keeps a touch device alive until every event
    // naming it has been delivered, also after its node has vanished.
    if (!device)
        return QString();
    const QString name = device->name();
    deviceNames.insert(device, name);
    return name;
}

void TouchViewerWindow::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    paintScene(&painter);
}

void TouchViewerWindow::paintScene(QPainter *painter) const
{
    if (calibration)
        calibration->paint(painter, size());
    else
        scene.paint(painter, size(), clock.elapsed());
}

QImage TouchViewerWindow::snapshot() const
{
    const qreal ratio = devicePixelRatio();
    QImage image(size() * ratio, QImage::Format_RGB32);
    image.setDevicePixelRatio(ratio);
    QPainter painter(&image);
    paintScene(&painter);
    painter.end();
    return image;
}
