/*
 * Computes a panel's calibration from taps and converts it to and from the plugin's text entry.
 * The fit yields a transform that can be printed as an entry, and parsing such an entry gives the
 * transform back, to within the printed decimals. Nothing is shared between calls, and a failed
 * fit or parse leaves the caller's result untouched.
 */
#include "calibrationfit.h"

#include <QtCore/QStringList>

#include <cmath>

namespace CalibrationFit {

bool fit(const QVector<QPointF> &measured, const QVector<QPointF> &wanted, QTransform *result,
    QString *error)
{
    const int n = measured.size();
    if (n != wanted.size() || n < 3) {
        *error = QStringLiteral("%1 taps for %2 targets: at least three of each are needed")
                     .arg(n)
                     .arg(wanted.size());
        return false;
    }
    // Centring the taps on their mean splits the normal equations into one 2x2 system per
    // output axis and keeps them well conditioned; the offsets then follow from the means.
    QPointF mean, wantedMean;
    for (int i = 0; i < n; ++i) {
        const QPointF m = measured.at(i), w = wanted.at(i);
        if (!std::isfinite(m.x()) || !std::isfinite(m.y()) || !std::isfinite(w.x())
            || !std::isfinite(w.y())) {
            *error = QStringLiteral("tap %1 is not a finite position").arg(i + 1);
            return false;
        }
        mean += m;
        wantedMean += w;
    }
    mean /= n;
    wantedMean /= n;
    double sxx = 0, sxy = 0, syy = 0, sxu = 0, syu = 0, sxv = 0, syv = 0;
    for (int i = 0; i < n; ++i) {
        const QPointF m = measured.at(i) - mean, w = wanted.at(i) - wantedMean;
        sxx += m.x() * m.x();
        sxy += m.x() * m.y();
        syy += m.y() * m.y();
        sxu += m.x() * w.x();
        syu += m.y() * w.x();
        sxv += m.x() * w.y();
        syv += m.y() * w.y();
    }
    // Taps at (0,0), (1,0), (0,1) give sxx = syy = 2/3, sxy = -1/3 and det = 1/3; taps at (0,0),
    // (1,1), (2,2) give 2 * 2 - 2 * 2 = 0 and are refused. The negated comparisons below refuse
    // NaN as well.
    const double det = sxx * syy - sxy * sxy;
    // Compare the determinant with the spread itself: for taps on one line it holds only
    // rounding noise, whatever the scale of the positions.
    if (!(det > 1e-9 * sxx * syy) || !(sxx > 0) || !(syy > 0)) {
        *error = QStringLiteral("the taps lie on one line or one spot; tap each target where "
                                "it is shown");
        return false;
    }
    // Cramer's rule on the shared symmetric matrix: a and b from the sums with the wanted x, d and
    // e from those with the wanted y.
    const double a = (sxu * syy - syu * sxy) / det;
    const double b = (syu * sxx - sxu * sxy) / det;
    const double d = (sxv * syy - syv * sxy) / det;
    const double e = (syv * sxx - sxv * sxy) / det;
    const double c = wantedMean.x() - a * mean.x() - b * mean.y();
    const double f = wantedMean.y() - d * mean.x() - e * mean.y();
    for (const double v : { a, b, c, d, e, f }) {
        if (!(std::fabs(v) <= maxValue)) {
            *error = QStringLiteral("the taps lie too close to one line to fit a calibration; "
                                    "tap each target where it is shown");
            return false;
        }
    }
    *result = QTransform(a, d, b, e, c, f);
    return true;
}

QString entry(const QTransform &t)
{
    QStringList numbers;
    // QTransform computes x' = m11·x + m21·y + dx, so the entry's a, b, c are m11, m21, dx and not
    // the first row m11, m12, m13.
    for (double v : { t.m11(), t.m21(), t.dx(), t.m12(), t.m22(), t.dy() }) {
        // Half a unit of the sixth decimal: -3e-7 would otherwise print as zero with a minus sign.
        if (std::fabs(v) < 5e-7)
            v = 0;
        numbers.append(QString::number(v, 'f', 6));
    }
    return QStringLiteral("calibration=") + numbers.join(QLatin1Char(','));
}

bool fromEntry(const QString &text, QTransform *result)
{
    const QString prefix = QStringLiteral("calibration=");
    if (!text.startsWith(prefix))
        return false;
    const QStringList parts = text.mid(prefix.size()).split(QLatin1Char(','));
    if (parts.size() != 6)
        return false;
    double v[6];
    for (int i = 0; i < 6; ++i) {
        bool ok = false;
        v[i] = parts.at(i).trimmed().toDouble(&ok);
        if (!ok || !(std::fabs(v[i]) <= maxValue))
            return false;
    }
    *result = QTransform(v[0], v[3], v[1], v[4], v[2], v[5]);
    return true;
}

} // namespace CalibrationFit
