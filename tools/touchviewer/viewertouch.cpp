#include "viewertouch.h"

#include <QtCore/QHash>
#include <QtCore/QPair>
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
#include <QtGui/QWindow> // which the private header uses without including
#include <QtGui/private/qeventpoint_p.h>
#endif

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
    // Qt 5 numbers the points itself: n, counting the points pressed since none was held, from
    // 1 (with the device's number above). Qt 6 hands the plugin's ids over as they are; numbered
    // the same way here, the lines and the picture are the same on both majors.
    static QHash<QPair<const QPointingDevice *, int>, int> held; // looked up, never walked
    static int pressed = 0;
    QList<Point> points = event->points();
    for (Point &point : points) {
        const auto key = qMakePair(point.device(), point.id());
        auto number = held.find(key);
        if (number == held.end()) {
            if (held.isEmpty())
                pressed = 0;
            number = held.insert(key, ++pressed);
        }
        const int n = number.value();
        if (point.state() == QEventPoint::State::Released)
            held.erase(number);
        QMutableEventPoint::detach(point);
        QMutableEventPoint::setId(point, n);
    }
    return points;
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
