// The one-axis Kalman filter, against numbers worked out by hand in single precision.
#include "qevdevtouchaxisfilter_p.h"

#include <QtTest/QtTest>

namespace {

// Q puts 0.1 on the velocity and P starts at zero, so the first update after initialize has
// the gain K = [[0, 0], [0, 0.1 / (0.1 + 0.1)]]: position predicted, velocity half way.
struct FirstStep
{
    float position;
    float velocity;
    // Velocity variance after the update, the one covariance entry that the first step leaves
    // non-zero.
    float p11;
};

// Takes no measured position, since its gain is zero in this step. For position 0.2, velocity 0,
// measured velocity 2 and dt 0.01 the gain is 0.5, which gives position 0.2, velocity 0 + 0.5 * 2
// = 1 and p11 0.5 * 0.1 = 0.05.
FirstStep firstStep(float position, float velocity, float measuredVelocity, float dt)
{
    const float q = 0.1f;
    const float r = 0.1f;
    const float gain = q / (q + r);
    return { position + dt * velocity, velocity + gain * (measuredVelocity - velocity),
        (1.0f - gain) * q };
}

} // namespace

class tst_AxisFilter : public QObject
{
    Q_OBJECT

private slots:
    void firstUpdate_data();
    void firstUpdate();
    void creepsTowardMeasuredPosition();
    void initializeRestarts();
};

void tst_AxisFilter::firstUpdate_data()
{
    QTest::addColumn<float>("position");
    QTest::addColumn<float>("velocity");
    QTest::addColumn<float>("measuredPosition");
    QTest::addColumn<float>("measuredVelocity");
    QTest::addColumn<float>("dt");
    QTest::addColumn<float>("expectedPosition");
    QTest::addColumn<float>("expectedVelocity");

    // The measured 0.6 must not pull the position away from 0.5.
    QTest::newRow("measured position ignored")
        << 0.5f << 0.0f << 0.6f << 0.0f << 0.016f << 0.5f << 0.0f;
    // Measured and held velocity agree, so only the prediction acts: 0.5 + 0.016 * 1 = 0.516.
    QTest::newRow("moving at 1.0") << 0.5f << 1.0f << 0.5f << 1.0f << 0.016f << 0.516f << 1.0f;
    QTest::newRow("velocity half way") << 0.2f << 0.0f << 0.2f << 2.0f << 0.01f << 0.2f << 1.0f;
}

void tst_AxisFilter::firstUpdate()
{
    QFETCH(float, position);
    QFETCH(float, velocity);
    QFETCH(float, measuredPosition);
    QFETCH(float, measuredVelocity);
    QFETCH(float, dt);
    QFETCH(float, expectedPosition);
    QFETCH(float, expectedVelocity);

    QEvdevTouchAxisFilter filter;
    filter.initialize(position, velocity);
    QCOMPARE(filter.position(), position);
    QCOMPARE(filter.velocity(), velocity);
    filter.update(measuredPosition, measuredVelocity, dt);

    // The helper is checked against the table first and the filter against the helper after that,
    // so a failure shows whether the expectation or the filter is off.
    const FirstStep worked = firstStep(position, velocity, measuredVelocity, dt);
    QCOMPARE(worked.position, expectedPosition);
    QCOMPARE(worked.velocity, expectedVelocity);
    QCOMPARE(filter.position(), worked.position);
    QCOMPARE(filter.velocity(), worked.velocity);

    const QEvdevTouchAxisFilter::Matrix &p = filter.covariance();
    QCOMPARE(p.m[0][0], 0.0f);
    QCOMPARE(p.m[0][1], 0.0f);
    QCOMPARE(p.m[1][0], 0.0f);
    QCOMPARE(p.m[1][1], worked.p11);
    // The same for each row, whatever its dt: the covariance starts at zero and does not depend on
    // the measured values.
    QCOMPARE(p.m[1][1], 0.05f);
}

// A measured velocity of zero holds the position back: it only creeps toward 0.6.
void tst_AxisFilter::creepsTowardMeasuredPosition()
{
    QEvdevTouchAxisFilter filter;
    filter.initialize(0.5f, 0.0f);
    float last = filter.position();
    for (int i = 1; i <= 400; ++i) {
        filter.update(0.6f, 0.0f, 0.016f);
        // The position may neither fall back nor, by the next check, overshoot the measured 0.6.
        QVERIFY2(filter.position() >= last, qPrintable(QStringLiteral("step %1").arg(i)));
        QVERIFY(filter.position() <= 0.6f);
        // Held and measured velocity both start at zero, so the climb has to come from the
        // position gain and not from a velocity built up on the way.
        QVERIFY2(qAbs(filter.velocity()) < 0.001f,
            qPrintable(QStringLiteral("step %1: %2").arg(i).arg(filter.velocity())));
        QVERIFY(qIsFinite(filter.position()) && qIsFinite(filter.velocity()));
        last = filter.position();
        if (i == 1)
            QCOMPARE(filter.position(), 0.5f);
        // After 100 steps, 1.6 s of filter time, about 60% of the 0.1 distance is covered; the
        // full 400 steps bring it within 0.001.
        if (i == 100)
            QVERIFY2(qAbs(filter.position() - 0.56f) < 0.01f,
                qPrintable(QString::number(filter.position())));
    }
    QVERIFY2(
        qAbs(filter.position() - 0.6f) < 0.001f, qPrintable(QString::number(filter.position())));
}

void tst_AxisFilter::initializeRestarts()
{
    QEvdevTouchAxisFilter filter;
    filter.initialize(0.1f, 3.0f);
    // Twenty updates far from the starting values build up state and covariance that a restart has
    // to discard.
    for (int i = 0; i < 20; ++i)
        filter.update(0.9f, -2.0f, 0.02f);
    // a restart forgets the covariance: the first update has no position gain again
    filter.initialize(0.5f, 1.0f);
    filter.update(0.5f, 1.0f, 0.016f);
    // A position gain left over from before would pull the predicted 0.516 toward the measured
    // 0.5.
    QCOMPARE(filter.position(), 0.516f);
    QCOMPARE(filter.velocity(), 1.0f);
    QCOMPARE(filter.covariance().m[1][1], 0.05f);
    QCOMPARE(filter.covariance().m[0][0], 0.0f);
}

// The filter is plain arithmetic, so the test runs without an application object.
QTEST_APPLESS_MAIN(tst_AxisFilter)
#include "tst_axisfilter.moc"
