#include "viewertouch.h"

namespace ViewerTouch {

#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)

void writeUtf8(QTextStream *stream)
{
    stream->setEncoding(QStringConverter::Utf8);
}

QList<const ViewerTouchDevice *> touchDevices()
{
    QList<const ViewerTouchDevice *> touchScreens;
    const QList<const QInputDevice *> devices = QInputDevice::devices();
    for (const QInputDevice *device : devices) {
        if (device->type() == QInputDevice::DeviceType::TouchScreen)
            touchScreens.append(static_cast<const QPointingDevice *>(device));
    }
    return touchScreens;
}

const ViewerTouchDevice *device(const QTouchEvent *event)
{
    return event->pointingDevice();
}

QPointF normalizedPosition(const Point &point)
{
    // The last point of the target is the last logical pixel, scaled or not.
    const QRectF area = point.device() ? point.device()->availableVirtualGeometry() : QRectF();
    if (area.width() < 2 || area.height() < 2)
        return QPointF();
    const QPointF at = point.globalPosition() - area.topLeft();
    return QPointF(at.x() / (area.width() - 1), at.y() / (area.height() - 1));
}

QList<Point> points(const QTouchEvent *event)
{
    return event->points();
}

#else

void writeUtf8(QTextStream *stream)
{
    stream->setCodec("UTF-8");
}

QList<const ViewerTouchDevice *> touchDevices()
{
    return QTouchDevice::devices();
}

const ViewerTouchDevice *device(const QTouchEvent *event)
{
    return event->device();
}

QList<Point> points(const QTouchEvent *event)
{
    return event->touchPoints();
}

#endif

} // namespace ViewerTouch
