#ifndef QEVDEVTOUCHPOINT_P_H
#define QEVDEVTOUCHPOINT_P_H

#include <QtCore/QList>
#include <QtCore/QPointF>
#include <QtCore/QRectF>

#include "qevdevtouchqt_p.h"

#include <vector>

// One point of a frame as the decoder reports it. Plain values only: a frame is written over
// in place, copied into the delivery's queue and kept there without allocating per point, which
// the framework's point (with its own raw-position array) would cost on every frame.
struct QEvdevTouchPoint
{
    int id = -1;
    Qt::TouchPointState state = Qt::TouchPointPressed;
    QPointF normalPosition;
    // In device units while the frame is built, in native pixels once mapped onto the target.
    QRectF area;
    qreal pressure = 0;
    // Where the device put the contact, in its own units.
    QPointF rawPosition;

    // The point that the framework's point tp stands for, with its first raw position.
    static QEvdevTouchPoint fromTouchPoint(const QEvdevTouchFrameworkPoint &tp);
    QEvdevTouchFrameworkPoint toTouchPoint() const;
    // Makes *tp this point, keeping its raw-position array where nothing else shares it: a
    // point written over frame after frame allocates nothing for it. With spare, an array the
    // framework still shares is swapped for that one, which it has let go of by then.
    void writeTo(QEvdevTouchFrameworkPoint *tp, QVector<QPointF> *spare = nullptr) const;
    // This point lifted where the application last saw it: released, and pressing nothing on
    // a device that measures no pressure.
    void release(bool hasPressure)
    {
        state = Qt::TouchPointReleased;
        if (!hasPressure)
            pressure = 0.0;
    }
};

using QEvdevTouchPoints = std::vector<QEvdevTouchPoint>;

// The framework's points for a frame, in the frame's order.
QEvdevTouchFrameworkPoints toTouchPoints(const QEvdevTouchPoints &points);

#endif
