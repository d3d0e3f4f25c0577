#ifndef QTOUCHCALIBRATION_P_H
#define QTOUCHCALIBRATION_P_H

#include <QtCore/QString>
#include <QtGui/QTransform>

// A panel's calibration, x' = a·x + b·y + c, y' = d·x + e·y + f on normalized positions, as the
// calibration option and the output file's touchCalibration give it. Both read it through here,
// so the two accept the same values.
namespace QTouchCalibration {

// Far beyond any panel's correction, which moves normalized positions by fractions of the
// surface; larger values, composed with the rotation, could leave the range of a double.
constexpr double maxValue = 1000;

// Six numbers a,b,c,d,e,f separated by commas; false for any other text, blanks included.
bool parse(const QString &text, QTransform *result);

// The same from six values, each of them from -maxValue to maxValue; false for any other, NaN
// included.
bool fromValues(const double values[6], QTransform *result);

} // namespace QTouchCalibration

#endif
