#include "qtouchcalibration_p.h"

#include <QtCore/QStringList>

#include <cmath>

namespace QTouchCalibration {

bool parse(const QString &text, QTransform *result)
{
    const QStringList parts = text.split(QLatin1Char(','));
    if (parts.size() != 6)
        return false;
    double v[6];
    for (int i = 0; i < 6; ++i) {
        // toDouble() skips blanks around the number; no option takes any.
        const QString &part = parts.at(i);
        if (part.size() != part.trimmed().size())
            return false;
        bool ok = false;
        v[i] = part.toDouble(&ok);
        if (!ok)
            return false;
    }
    return fromValues(v, result);
}

bool fromValues(const double v[6], QTransform *result)
{
    for (int i = 0; i < 6; ++i) {
        // Written so that a NaN fails too.
        if (!(std::fabs(v[i]) <= maxValue))
            return false;
    }
    *result = QTransform(v[0], v[3], v[1], v[4], v[2], v[5]);
    return true;
}

} // namespace QTouchCalibration
