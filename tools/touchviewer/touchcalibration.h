#ifndef TOUCHCALIBRATION_H
#define TOUCHCALIBRATION_H

#include "viewertouch.h"
#include <QtCore/QObject>
#include <QtCore/QPointF>
#include <QtCore/QSet>
#include <QtCore/QSizeF>
#include <QtCore/QStringList>
#include <QtCore/QVector>
#include <QtGui/QTransform>

class QPainter;

// The calibration run of the viewer: five targets shown one after another (near the four
// corners, then the centre), one tap each, taken where the finger is lifted; then the affine
// fit that takes the taps onto the targets, as a "calibration=" entry for the plugin.
// Positions are kept in the plugin's normalized space: a pixel p of a window of size s is
// p / (s - 1), as the plugin maps normalized positions onto the screen.
class TouchCalibration : public QObject
{
    Q_OBJECT
public:
    // inPlace: the calibration the plugin already applies (identity for none); the fit is
    // composed with it, so the printed entry replaces it.
    explicit TouchCalibration(const QTransform &inPlace = QTransform());

    static QVector<QPointF> targets();
    void addPoints(const QList<ViewerTouch::Point> &points, const QSizeF &size);
    bool isComplete() const { return taps.size() == targets().size(); }
    int tapCount() const { return taps.size(); }

    // After the last tap: one line per target with its residual in pixels, then the
    // "calibration=" entry; false (and the reason in lines) when the taps allow no fit. A
    // residual beyond 1.5% of the screen diagonal also gets a line in warnings.
    bool report(const QSizeF &size, QStringList *lines, QStringList *warnings) const;

    void paint(QPainter *painter, const QSizeF &size) const;

signals:
    void completed();
    void tapRejected(const QString &why);

private:
    bool fitTaps(QTransform *fitted, QString *error) const;

    QTransform inPlace;
    QVector<QPointF> taps;
    QSet<int> held;
    int fingersInTap = 0;
};

#endif
