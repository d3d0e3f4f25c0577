/*
 * Turns one-finger taps on five targets into an affine calibration and draws the run as it goes.
 * addPoints collects the taps in order, so the index of a tap is also the index of its target;
 * fitting, reporting and painting all rely on that pairing. The number of taps so far tells how
 * far the run has got: it selects the cross to show and ends the run. Taps are stored normalized,
 * so report and paint turn them back into pixels for whatever size they are given.
 */
#include "touchcalibration.h"
#include "calibrationfit.h"

#include <QtCore/QLineF>
#include <QtGui/QPainter>

namespace {

// A residual beyond this share of the screen diagonal is more than an unsteady finger.
constexpr qreal largeResidualShare = 0.015;

// The size minus one makes 1.0 the last pixel rather than one past it: on an 800x600 window (0.1,
// 0.1) becomes (79.9, 59.9). addPoints divides by the same amounts, so the two must change
// together.
QPointF toPixels(const QPointF &normalized, const QSizeF &size)
{
    return QPointF(normalized.x() * (size.width() - 1), normalized.y() * (size.height() - 1));
}

QString pixelText(const QPointF &p)
{
    return QStringLiteral("(%1,%2)").arg(
        QString::number(p.x(), 'f', 1), QString::number(p.y(), 'f', 1));
}

void drawCross(QPainter *painter, const QPointF &at, qreal radius, const QColor &colour)
{
    painter->setPen(QPen(colour, 2));
    painter->setBrush(Qt::NoBrush);
    painter->drawLine(at - QPointF(radius, 0), at + QPointF(radius, 0));
    painter->drawLine(at - QPointF(0, radius), at + QPointF(0, radius));
    painter->drawEllipse(at, radius * 0.6, radius * 0.6);
}

} // namespace

TouchCalibration::TouchCalibration(const QTransform &inPlace)
    : inPlace(inPlace)
{ }

QVector<QPointF> TouchCalibration::targets()
{
    // Near the corners, where a misaligned panel is off the most, but far enough inside that
    // a finger can reach them over a bezel; the centre last.
    return { { 0.1, 0.1 }, { 0.9, 0.1 }, { 0.9, 0.9 }, { 0.1, 0.9 }, { 0.5, 0.5 } };
}

// A tap lasts from the first press until no finger is held, since only then is it known how many
// fingers took part. With A down, B down, A up, B up, the count is 2 when B lifts and the tap is
// rejected; taps stays as it was, so the same target is asked for again.
void TouchCalibration::addPoints(const QList<ViewerTouch::Point> &points, const QSizeF &size)
{
    // A side of one pixel would turn the division by size minus one below into a division by zero.
    if (isComplete() || size.width() < 2 || size.height() < 2)
        return;
    for (const ViewerTouch::Point &point : points) {
        if (ViewerTouch::state(point) == Qt::TouchPointPressed) {
            held.insert(point.id());
            ++fingersInTap;
            continue;
        }
        // Skips moves, and releases of ids whose press was not counted here.
        if (ViewerTouch::state(point) != Qt::TouchPointReleased || !held.remove(point.id()))
            continue;
        if (!held.isEmpty())
            continue;
        const int fingers = fingersInTap;
        fingersInTap = 0;
        if (fingers != 1) {
            emit tapRejected(QStringLiteral("%1 fingers touched at once; tap target %2 with "
                                            "one finger")
                                 .arg(fingers)
                                 .arg(taps.size() + 1));
            continue;
        }
        const QPointF at = ViewerTouch::position(point);
        taps.append(QPointF(at.x() / (size.width() - 1), at.y() / (size.height() - 1)));
        if (isComplete()) {
            emit completed();
            return;
        }
    }
}

bool TouchCalibration::fitTaps(QTransform *fitted, QString *error) const
{
    return CalibrationFit::fit(taps, targets(), fitted, error);
}

bool TouchCalibration::report(const QSizeF &size, QStringList *lines, QStringList *warnings) const
{
    QTransform fitted;
    QString error;
    if (!fitTaps(&fitted, &error)) {
        lines->append(error);
        return false;
    }
    const QVector<QPointF> wanted = targets();
    // For 800x600 the diagonal is 1000 px, so a residual above 15 px adds a warning; the report
    // still succeeds.
    const qreal largeResidual
        = largeResidualShare * QLineF(QPointF(0, 0), QPointF(size.width(), size.height())).length();
    for (int i = 0; i < taps.size(); ++i) {
        const QPointF target = toPixels(wanted.at(i), size);
        const QPointF tap = toPixels(taps.at(i), size);
        const qreal residual = QLineF(toPixels(fitted.map(taps.at(i)), size), target).length();
        lines->append(
            QStringLiteral("target %1 at %2: tapped at %3, residual %4 px")
                .arg(i + 1)
                .arg(pixelText(target), pixelText(tap), QString::number(residual, 'f', 2)));
        if (residual > largeResidual)
            warnings->append(
                QStringLiteral("target %1 is %2 px off the fit: a tap missed its target; "
                               "calibrate again")
                    .arg(i + 1)
                    .arg(QString::number(residual, 'f', 1)));
    }
    // The taps came through the calibration the plugin already applies, so compose the fit
    // with it: the new entry replaces the old one and does the work of both.
    lines->append(CalibrationFit::entry(inPlace * fitted));
    return true;
}

void TouchCalibration::paint(QPainter *painter, const QSizeF &size) const
{
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->fillRect(QRectF(QPointF(0, 0), size), QColor(0x10, 0x13, 0x19));

    const QVector<QPointF> wanted = targets();
    const QColor tapColour(0xff, 0x8c, 0x1a);
    QTransform fitted;
    QString error;
    // The fit is tried only once all taps are in; until then no green rings are drawn.
    const bool haveFit = isComplete() && fitTaps(&fitted, &error);
    for (int i = 0; i < wanted.size(); ++i) {
        const QPointF target = toPixels(wanted.at(i), size);
        // With two taps taken, targets 0 and 1 are drawn grey with their taps, 2 is the white
        // cross to tap now, and 3 and 4 are left out. Once the run is complete no index equals
        // taps.size(), so each target shows its tap.
        if (i == taps.size()) {
            drawCross(painter, target, 24, Qt::white);
            continue;
        }
        if (i > taps.size())
            continue;
        drawCross(painter, target, 14, QColor(0x9a, 0xa0, 0xaa));
        const QPointF tap = toPixels(taps.at(i), size);
        painter->setPen(QPen(tapColour, 1, Qt::DashLine));
        painter->drawLine(target, tap);
        painter->setPen(Qt::NoPen);
        painter->setBrush(tapColour);
        painter->drawEllipse(tap, 4, 4);
        if (haveFit) {
            // Where the tap lands once calibrated: on the cross when the fit holds.
            painter->setPen(QPen(QColor(0x4c, 0xd9, 0x64), 2));
            painter->setBrush(Qt::NoBrush);
            painter->drawEllipse(toPixels(fitted.map(taps.at(i)), size), 7, 7);
        }
    }

    QFont font = painter->font();
    font.setPixelSize(16);
    painter->setFont(font);
    painter->setPen(QColor(0xc8, 0xcc, 0xd4));
    const QString text = isComplete()
        ? QStringLiteral("Calibrated: dots where the taps were, green rings where they land now")
        : QStringLiteral("Tap the centre of the cross with one finger: target %1 of %2")
              .arg(taps.size() + 1)
              .arg(wanted.size());
    // The text box starts 40 px below the middle, clear of the centre target's cross, whose arms
    // reach 24 px.
    painter->drawText(QRectF(0, size.height() * 0.5 + 40, size.width(), 30), Qt::AlignCenter, text);
    painter->restore();
}
