#include "qevdevtouchdelivery_p.h"
#include "qevdevtouchreporter_p.h"
#include "qevdevtouchtarget_p.h"

#include <algorithm>

QEvdevTouchReporter::QEvdevTouchReporter(const QEvdevTouchDeviceInfo &info, bool forceWindow,
    bool filtered, QEvdevTouchDelivery *delivery, Output output)
    : info(info)
    , forceWindow(forceWindow)
    , filtered(filtered)
    , delivery(delivery)
    , output(output)
    , screenName(delivery ? delivery->screenName() : QString())
{ }

void QEvdevTouchReporter::report(const QEvdevTouchFrame &frame)
{
    previous.swap(latest.points);
    latest.combinedStates = frame.combinedStates;
    latest.timeStamp = frame.timeStamp;
    latest.lastTimeStamp = frame.lastTimeStamp;
    latest.number = frame.number;
    mapped = false;
    bool reported = false;
    if (frame.hasChanges()) {
        reported = reportChanges(frame.points);
    } else if (filtered && !frame.points.empty()) {
        // Not reported, yet a pending filtered delivery may take this frame: give it pixel
        // areas and normalized pressures like every reported frame.
        const QRect target = targetGeometry();
        if (!target.isNull()) {
            mapPoints(frame.points, &latest.points, target, info);
            mapped = true;
        }
    }
    // A frame that is not mapped is kept as it was built. The mapped points are written
    // straight from the frame's: a copy first and a mapping over it would write every point
    // twice and read it back while the copy's stores are still on their way.
    if (!mapped)
        latest.points = frame.points;

    // Filtered delivery smooths the latest frame, reported or not, and takes it together with
    // the frames posted up to it.
    if (filtered && output == Output::Post)
        delivery->closeFiltered(latest, mapped, reported);
}

bool QEvdevTouchReporter::reportChanges(const QEvdevTouchPoints &points)
{
    QRect target = targetGeometry();
    // The points the application holds pressed still go where their presses went, so that
    // their releases reach it (force_window after the focus window went, or with none left).
    if (target.isNull())
        target = pointsDown ? lastTarget : QRect();
    if (target.isNull())
        return false;
    lastTarget = target;
    mapPoints(points, &latest.points, target, info);
    mapped = true;
    pointsDown = std::any_of(latest.points.cbegin(), latest.points.cend(),
        [](const QEvdevTouchPoint &tp) { return tp.state != Qt::TouchPointReleased; });

    if (output != Output::Post)
        return false;
    keepGivenPoints();
    // A filtered frame is posted with the latest frame, at the end of report().
    if (!filtered)
        delivery->post(latest.points);
    return true;
}

void QEvdevTouchReporter::keepGivenPoints()
{
    // A frame without a target is dropped, presses and all. A finger pressed then stays out of
    // every frame until it is lifted: the application never sees a move or a release of a point
    // it was not given.
    QEvdevTouchPoints &points = latest.points;
    points.erase(std::remove_if(points.begin(), points.end(),
                     [this](const QEvdevTouchPoint &tp) {
                         if (tp.state == Qt::TouchPointPressed)
                             return !givenIds.insert(tp.id);
                         if (!givenIds.contains(tp.id))
                             return true;
                         if (tp.state == Qt::TouchPointReleased)
                             givenIds.remove(tp.id);
                         return false;
                     }),
        points.end());
}

QRect QEvdevTouchReporter::targetGeometry()
{
    // The GUI thread keeps the delivery's target current; a reporter without one (tests, on
    // the GUI thread) looks it up where it is.
    if (delivery) {
        delivery->refreshTarget(&deliveryTarget, &deliveryTargetVersion);
        return deliveryTarget;
    }
    return QEvdevTouchTarget::compute(forceWindow, screenName, &screen);
}

void QEvdevTouchReporter::mapPoints(const QEvdevTouchPoints &points,
    QEvdevTouchPoints *mappedPoints, const QRect &target, const QEvdevTouchDeviceInfo &info)
{
    // The writes to *mappedPoints may alias info for all the compiler knows: what the loop
    // reads of it is read once.
    const int width = target.width();
    const int height = target.height();
    const double left = target.left();
    const double top = target.top();
    const double deviceSpan = (double(info.xMax) - info.xMin) + (double(info.yMax) - info.yMin);
    const bool mtPressure = info.mtPressure;
    const bool pressureRange = info.hasPressureRange();
    const double pressureMin = info.pressureMin;
    const double pressureSpan = double(info.pressureMax) - info.pressureMin;
    mappedPoints->resize(points.size());
    QEvdevTouchPoint *out = mappedPoints->data();
    for (QEvdevTouchPoint tp : points) {
        const QPointF pixel(
            left + tp.normalPosition.x() * (width - 1), top + tp.normalPosition.y() * (height - 1));
        // Without a major axis, or without ranges to scale it by, the contact gets a fixed size.
        if (tp.area.width() == -1.0 || deviceSpan == 0.0) {
            tp.area = QRectF(pixel.x() - 4, pixel.y() - 4, 8, 8);
        } else {
            const double sizeScale = double(width + height) / deviceSpan;
            const double w = sizeScale * tp.area.width();
            const double h = sizeScale * tp.area.height();
            tp.area = QRectF(pixel.x() - w / 2, pixel.y() - h / 2, w, h);
        }
        if (mtPressure && tp.state == Qt::TouchPointReleased) {
            // A lifted finger presses no more; its slot only keeps the last value it was sent.
            tp.pressure = 0.0;
        } else if (pressureRange) {
            tp.pressure = qBound(0.0, (tp.pressure - pressureMin) / pressureSpan, 1.0);
        } else {
            tp.pressure = tp.state == Qt::TouchPointReleased ? 0.0 : 1.0;
        }
        *out++ = tp;
    }
}
