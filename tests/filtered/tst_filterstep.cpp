// QEvdevTouchFilter as a plain function: scripted deliveries with the frames, the clock and the
// target of the test's choosing, no thread and no window. Each row ends with the step under
// test, and the row says what that step hands over.
#include "qevdevtouchfilter_p.h"
#include "qevdevtouchlatestframe_p.h"

#include <QtTest/QtTest>

namespace {

using TouchPoint = QWindowSystemInterface::TouchPoint;

// 1001 x 501 pixels: a normalized x of 0.25 is the pixel column 250.
const QRect target(0, 0, 1001, 501);

QEvdevTouchPoint point(int id, Qt::TouchPointState state, double x, double y)
{
    QEvdevTouchPoint tp;
    tp.id = id;
    tp.state = state;
    tp.normalPosition = QPointF(x, y);
    tp.area = QRectF(x * 1000 - 4, y * 500 - 4, 8, 8);
    tp.pressure = state == Qt::TouchPointReleased ? 0.0 : 1.0;
    return tp;
}

// One delivery at the clock reading nowMs: the frames posted since the one before, the last of
// them also the latest frame, stamped time. With none posted, the latest frame stays.
struct Delivery
{
    std::vector<QEvdevTouchPoints> posted;
    double time = 0;
    qint64 nowMs = 0;
};

Delivery deliver(std::vector<QEvdevTouchPoints> posted, double time, qint64 nowMs)
{
    return { std::move(posted), time, nowMs };
}

// The same latest frame again, with nothing posted.
Delivery again(qint64 nowMs)
{
    return { {}, 0, nowMs };
}

// What a step hands over, point by point: the states of each event.
using States = QVector<QVector<Qt::TouchPointState>>;

States statesOf(const QEvdevTouchFilter::Events &events)
{
    States states;
    for (const QList<TouchPoint> &event : events) {
        states.append(QVector<Qt::TouchPointState>());
        for (const TouchPoint &tp : event)
            states.last().append(QEvdevTouchQt::state(tp));
    }
    return states;
}

} // namespace

Q_DECLARE_METATYPE(QVector<Delivery>)
Q_DECLARE_METATYPE(States)

class tst_FilterStep : public QObject
{
    Q_OBJECT
private slots:
    void step_data();
    void step();
    void retireDeliversTheTapWhole();
};

void tst_FilterStep::step_data()
{
    QTest::addColumn<int>("prediction");
    QTest::addColumn<QVector<Delivery>>("deliveries");
    QTest::addColumn<States>("states");
    // The last event's first point: where it is (normalized x) within [xMin, xMax], and its
    // velocity in pixels per second.
    QTest::addColumn<double>("xMin");
    QTest::addColumn<double>("xMax");
    QTest::addColumn<bool>("moving");
    QTest::addColumn<bool>("settling");

    const QEvdevTouchPoints press { point(0, Qt::TouchPointPressed, 0.25, 0.5) };
    const QEvdevTouchPoints move { point(0, Qt::TouchPointMoved, 0.26, 0.5) };
    const QEvdevTouchPoints lift { point(0, Qt::TouchPointReleased, 0.26, 0.5) };

    // The first delivery of a finger is its press, at rest where it is.
    QTest::newRow("a press") << 0 << QVector<Delivery> { deliver({ press }, 1.0, 0) }
                             << States { { Qt::TouchPointPressed } } << 0.25 << 0.25 << false
                             << false;
    // Moving 0.01 in 10 ms: the filter lags behind the finger, the prediction of 100 ms puts
    // it ahead, and the next update has to look again.
    QTest::newRow("a move with prediction")
        << 100 << QVector<Delivery> { deliver({ press }, 1.0, 0), deliver({ move }, 1.01, 16) }
        << States { { Qt::TouchPointMoved } } << 0.2601 << 0.4 << true << true;
    QTest::newRow("a move without prediction")
        << 0 << QVector<Delivery> { deliver({ press }, 1.0, 0), deliver({ move }, 1.01, 16) }
        << States { { Qt::TouchPointMoved } } << 0.25 << 0.26 << true << true;
    // No newer frame yet, sooner than a still finger: nothing goes out, and the next update
    // looks again while the filter still moves.
    QTest::newRow("a moving finger not yet still")
        << 100
        << QVector<Delivery> { deliver({ press }, 1.0, 0), deliver({ move }, 1.01, 16), again(32) }
        << States {} << 0.0 << 0.0 << false << true;
    // Long after the latest frame, the finger counts as held still: at rest where the panel
    // saw it last, with no velocity, and nothing more to settle.
    QTest::newRow("a still finger settles")
        << 100
        << QVector<Delivery> { deliver({ press }, 1.0, 0), deliver({ move }, 1.01, 16), again(32),
               again(300) }
        << States { { Qt::TouchPointMoved } } << 0.26 << 0.26 << false << false;
    // Pressed and lifted between two deliveries: the tap arrives whole, press then release.
    QTest::newRow("a tap between deliveries")
        << 100 << QVector<Delivery> { deliver({ press, lift }, 1.01, 0) }
        << States { { Qt::TouchPointPressed }, { Qt::TouchPointReleased } } << 0.25 << 0.26 << false
        << false;
}

void tst_FilterStep::step()
{
    QFETCH(int, prediction);
    QFETCH(QVector<Delivery>, deliveries);
    QFETCH(States, states);
    QFETCH(double, xMin);
    QFETCH(double, xMax);
    QFETCH(bool, moving);
    QFETCH(bool, settling);

    QEvdevTouchFilter filter(prediction);
    QEvdevTouchLatestFrame latest;
    QEvdevTouchFilter::Step step;
    for (const Delivery &d : qAsConst(deliveries)) {
        if (!d.posted.empty()) {
            latest.previousPoints = latest.frame.points;
            latest.frame = { d.posted.back(), Qt::TouchPointMoved, d.time, latest.frame.timeStamp,
                latest.frame.number + 1 };
            latest.mapped = true;
        }
        step = filter.step({ d.posted, latest, target, 60.0, d.nowMs * 1000000 });
    }

    QCOMPARE(statesOf(step.events), states);
    QCOMPARE(step.settling, settling);
    if (states.isEmpty())
        return;
    const TouchPoint &tp = step.events.last().first();
    const double x = tp.normalPosition.x();
    QVERIFY2(x >= xMin - 1e-6 && x <= xMax + 1e-6, qPrintable(QString::number(x, 'g', 10)));
    QVERIFY(std::isfinite(x));
    // The contact follows the point onto the target.
    QCOMPARE(tp.area.center().x(), x * (target.width() - 1));
    QCOMPARE(tp.velocity.x() > 0, moving);
    QCOMPARE(tp.velocity.y(), 0.0f);
    QCOMPARE(filter.holdsPoints(), QEvdevTouchQt::state(tp) != Qt::TouchPointReleased);
}

// The device went while a tap and a move waited: the tap goes out whole, and the held finger
// ends at its last position, not where the filter had it.
void tst_FilterStep::retireDeliversTheTapWhole()
{
    QEvdevTouchFilter filter(100);
    const QEvdevTouchPoints press { point(0, Qt::TouchPointPressed, 0.25, 0.5) };
    const QEvdevTouchLatestFrame latest { { press, Qt::TouchPointPressed, 1.0, 0.0, 1 }, {}, true };
    filter.step({ { press }, latest, target, 60.0, 0 });
    QVERIFY(filter.holdsPoints());

    const std::vector<QEvdevTouchPoints> waiting {
        { point(0, Qt::TouchPointMoved, 0.3, 0.5), point(1, Qt::TouchPointPressed, 0.7, 0.2) },
        { point(0, Qt::TouchPointMoved, 0.3, 0.5), point(1, Qt::TouchPointReleased, 0.7, 0.2) },
    };
    const QEvdevTouchFilter::Events events = filter.retire(waiting);
    QCOMPARE(statesOf(events),
        (States { { Qt::TouchPointStationary, Qt::TouchPointPressed },
            { Qt::TouchPointMoved, Qt::TouchPointReleased } }));
    QCOMPARE(events.last().first().normalPosition.x(), double(float(0.3)));
    QVERIFY(!filter.holdsPoints());
}

QTEST_APPLESS_MAIN(tst_FilterStep)
#include "tst_filterstep.moc"
