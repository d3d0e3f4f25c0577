#ifndef VIEWERTOUCH_H
#define VIEWERTOUCH_H

#include <QtCore/QList>
#include <QtCore/QPointF>
#include <QtCore/QTextStream>
#include <QtGui/QTouchEvent>

// The viewer's one place for what differs between Qt 5 and Qt 6: the touch device's type, the
// list of registered touch devices, and the names of a point's readings.
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
#include <QtGui/QPointingDevice>
using ViewerTouchDevice = QPointingDevice;
#else
#include <QtGui/QTouchDevice>
using ViewerTouchDevice = QTouchDevice;
#endif

namespace ViewerTouch {

using Point = QTouchEvent::TouchPoint;

// Writes UTF-8 on both majors (Qt 6's default, Qt 5's is the locale's).
void writeUtf8(QTextStream *stream);
// The touch screens the framework has registered, in its order.
QList<const ViewerTouchDevice *> touchDevices();
const ViewerTouchDevice *device(const QTouchEvent *event);
QList<Point> points(const QTouchEvent *event);

// Qt 6 keeps the state as QEventPoint::State, with the values of Qt::TouchPointState.
inline Qt::TouchPointState state(const Point &point)
{
    return Qt::TouchPointState(int(point.state()));
}

#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
inline QPointF screenPosition(const Point &point)
{
    return point.globalPosition();
}
// Qt 6 drops the plugin's normalized position and makes its own from the position and the
// device's available virtual geometry (6.4 divides both axes by the width). The plugin sets
// that geometry to its target and puts position n at left + n * (width - 1): undone here, the
// viewer prints what Qt 5 hands over.
QPointF normalizedPosition(const Point &point);
inline QPointF position(const Point &point)
{
    return point.position();
}
#else
inline QPointF screenPosition(const Point &point)
{
    return point.screenPos();
}
inline QPointF normalizedPosition(const Point &point)
{
    return point.normalizedPos();
}
inline QPointF position(const Point &point)
{
    return point.pos();
}
#endif

} // namespace ViewerTouch

#endif
