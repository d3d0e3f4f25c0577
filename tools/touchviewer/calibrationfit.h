#ifndef CALIBRATIONFIT_H
#define CALIBRATIONFIT_H

#include <QtCore/QPointF>
#include <QtCore/QString>
#include <QtCore/QVector>
#include <QtGui/QTransform>

// The affine map that takes where a panel's taps landed onto where they were meant to land, in
// the plugin's normalized 0..1 space, as the plugin's "calibration=a,b,c,d,e,f" entry reads it:
// x' = a·x + b·y + c, y' = d·x + e·y + f.
namespace CalibrationFit {

// The plugin takes no calibration with a number beyond this.
constexpr double maxValue = 1000;

// Least squares over all pairs. False (and why) with fewer than three pairs, with taps that do
// not span the plane (all on one line or one spot, or so close to that that the map needs a
// number beyond maxValue) or with a value that is not finite.
bool fit(const QVector<QPointF> &measured, const QVector<QPointF> &wanted, QTransform *result,
    QString *error);

// "calibration=a,b,c,d,e,f" with six decimals, enough for a small fraction of a pixel on any
// screen; never "-0.000000".
QString entry(const QTransform &transform);

// Parses a "calibration=" entry of six numbers within maxValue into a transform; false for
// anything else, which the plugin refuses too.
bool fromEntry(const QString &entry, QTransform *result);

} // namespace CalibrationFit

#endif
