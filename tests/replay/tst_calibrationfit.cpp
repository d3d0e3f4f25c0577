// The calibration tool's fit on its own: known maps recovered from exact and from noisy taps,
// the taps that allow no fit, and the entry's text both ways.

#include "calibrationfit.h"

#include <QtTest/QtTest>

#include <cmath>
#include <limits>

namespace {

const QVector<QPointF> targets { { 0.1, 0.1 }, { 0.9, 0.1 }, { 0.9, 0.9 }, { 0.1, 0.9 },
    { 0.5, 0.5 } };

// The taps a panel gives for the targets when it distorts them by `panel`.
QVector<QPointF> tapsThrough(const QTransform &panel)
{
    QVector<QPointF> taps;
    for (const QPointF &t : targets)
        taps.append(panel.map(t));
    return taps;
}

QTransform rotatedAboutCentre(qreal degrees)
{
    return QTransform().translate(0.5, 0.5).rotate(degrees).translate(-0.5, -0.5);
}

} // namespace

class tst_CalibrationFit : public QObject
{
    Q_OBJECT
private slots:
    void recoversInverse_data();
    void recoversInverse();
    void leastSquares();
    void refuses_data();
    void refuses();
    void entryText();
};

void tst_CalibrationFit::recoversInverse_data()
{
    QTest::addColumn<QTransform>("panel");
    QTest::newRow("aligned") << QTransform();
    QTest::newRow("offset") << QTransform::fromTranslate(0.04, -0.03);
    QTest::newRow("scale") << QTransform::fromScale(0.9, 1.1);
    QTest::newRow("skew") << QTransform().shear(0.05, -0.02);
    QTest::newRow("rotation") << rotatedAboutCentre(2);
    QTest::newRow("quarter turn") << rotatedAboutCentre(90);
    QTest::newRow("mirrored") << QTransform(-1, 0, 0, 1, 1, 0);
    QTest::newRow("all of them") << QTransform()
                                        .translate(0.52, 0.49)
                                        .rotate(-1.2)
                                        .shear(0.03, 0.01)
                                        .scale(0.95, 1.04)
                                        .translate(-0.5, -0.5);
}

void tst_CalibrationFit::recoversInverse()
{
    QFETCH(QTransform, panel);
    QTransform fitted;
    QString error;
    QVERIFY2(CalibrationFit::fit(tapsThrough(panel), targets, &fitted, &error), qPrintable(error));
    // Taps through the panel and then the fit land where they were aimed, everywhere.
    for (const QPointF &p : { QPointF(0, 0), QPointF(1, 0), QPointF(0.3, 0.7), QPointF(1, 1) }) {
        const QPointF back = fitted.map(panel.map(p));
        QVERIFY2(QLineF(back, p).length() < 1e-9,
            qPrintable(QStringLiteral("(%1, %2) -> (%3, %4)")
                           .arg(p.x())
                           .arg(p.y())
                           .arg(back.x())
                           .arg(back.y())));
    }
}

void tst_CalibrationFit::leastSquares()
{
    // One target off by (d, 0) among taps that hit the others: an affine map cannot follow it,
    // so the fit is the least-squares compromise. With the corners at the same distance from
    // the centre, the centre carries 1/5 of the fit's weight: 4/5 of its error remains there
    // and the corners each take 1/5 the other way, summing to nothing.
    const qreal d = 0.02;
    QVector<QPointF> wanted = targets;
    wanted[4].rx() += d;
    QTransform fitted;
    QString error;
    QVERIFY(CalibrationFit::fit(targets, wanted, &fitted, &error));
    QVERIFY(std::fabs(fitted.map(targets[4]).x() - wanted[4].x() + 0.8 * d) < 1e-12);
    for (int i = 0; i < 4; ++i) {
        QVERIFY(std::fabs(fitted.map(targets[i]).x() - wanted[i].x() - 0.2 * d) < 1e-12);
        QVERIFY(std::fabs(fitted.map(targets[i]).y() - wanted[i].y()) < 1e-12);
    }
    // A corner off instead: it keeps 3/10 of its error, and so does the opposite corner, which
    // the same affine map pulls the other way; five taps cannot tell the two apart.
    wanted = targets;
    wanted[1].rx() += d;
    QVERIFY(CalibrationFit::fit(targets, wanted, &fitted, &error));
    QVERIFY(std::fabs(fitted.map(targets[1]).x() - wanted[1].x() + 0.3 * d) < 1e-12);
    QVERIFY(std::fabs(fitted.map(targets[3]).x() - wanted[3].x() + 0.3 * d) < 1e-12);
    QVERIFY(std::fabs(fitted.map(targets[0]).x() - wanted[0].x() - 0.2 * d) < 1e-12);
}

void tst_CalibrationFit::refuses_data()
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    QTest::addColumn<QVector<QPointF>>("taps");
    QTest::addColumn<QString>("message");
    QTest::newRow("two taps") << QVector<QPointF> { { 0.1, 0.1 }, { 0.9, 0.9 } }
                              << QStringLiteral("at least three");
    QTest::newRow("all on one spot")
        << QVector<QPointF>(5, QPointF(0.5, 0.5)) << QStringLiteral("one line or one spot");
    QTest::newRow("on one line") << QVector<QPointF> { { 0.1, 0.1 }, { 0.3, 0.3 }, { 0.9, 0.9 },
        { 0.2, 0.2 }, { 0.5, 0.5 } }
                                 << QStringLiteral("one line or one spot");
    QTest::newRow("on one horizontal line")
        << QVector<QPointF> { { 0.1, 0.5 }, { 0.3, 0.5 }, { 0.9, 0.5 }, { 0.2, 0.5 }, { 0.5, 0.5 } }
        << QStringLiteral("one line or one spot");
    // Not quite on one line: the map would need factors in the thousands.
    QTest::newRow("nearly on one line") << QVector<QPointF> { { 0.1, 0.1 }, { 0.9, 0.9 },
        { 0.9, 0.9003 }, { 0.1, 0.1 }, { 0.5, 0.5 } }
                                        << QStringLiteral("too close to one line");
    QTest::newRow("not a number") << QVector<QPointF> { { 0.1, 0.1 }, { 0.9, 0.1 }, { 0.9, nan },
        { 0.1, 0.9 }, { 0.5, 0.5 } }
                                  << QStringLiteral("tap 3 is not a finite position");
}

void tst_CalibrationFit::refuses()
{
    QFETCH(QVector<QPointF>, taps);
    QFETCH(QString, message);
    QVector<QPointF> wanted = targets;
    wanted.resize(taps.size());
    QTransform fitted(2, 0, 0, 2, 1, 1);
    QString error;
    QVERIFY(!CalibrationFit::fit(taps, wanted, &fitted, &error));
    QVERIFY2(error.contains(message), qPrintable(error));
    QCOMPARE(fitted, QTransform(2, 0, 0, 2, 1, 1)); // untouched
}

void tst_CalibrationFit::entryText()
{
    // x' = a·x + b·y + c, y' = d·x + e·y + f, in that order.
    const QTransform t(1.01, -0.02, 0.03, 0.98, -0.015, 0.0000001);
    const QString entry = CalibrationFit::entry(t);
    QCOMPARE(entry,
        QStringLiteral("calibration=1.010000,0.030000,-0.015000,-0.020000,0.980000,0.000000"));
    QTransform back;
    QVERIFY(CalibrationFit::fromEntry(entry, &back));
    QVERIFY(qFuzzyCompare(back.m11(), 1.01) && qFuzzyCompare(back.m21(), 0.03)
        && qFuzzyCompare(back.dx(), -0.015) && qFuzzyCompare(back.m12(), -0.02));
    for (const char *bad : { "calibration=1,0,0,0,1", "calibration=1,0,0,0,1,0,0",
             "calibration=1,0,nan,0,1,0", "calibration=1,0,inf,0,1,0", "calibration=1,0,x,0,1,0",
             "calibration=1,0,0,0,1,1000.5", "rotate=90" }) {
        QTransform untouched(3, 0, 0, 3, 0, 0);
        QVERIFY2(!CalibrationFit::fromEntry(QLatin1String(bad), &untouched), bad);
        QCOMPARE(untouched, QTransform(3, 0, 0, 3, 0, 0));
    }
}

QTEST_GUILESS_MAIN(tst_CalibrationFit)
#include "tst_calibrationfit.moc"
