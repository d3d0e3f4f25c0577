// The map from the device's contact ids to the lowest free small ids, frame by frame.
#include "qevdevtouchidmap_p.h"

#include <QtTest/QtTest>

#include <climits>

namespace {

// A frame written as "id state id state ...": "100P 7S 12R" (states P, M, S, R).
QEvdevTouchPoints parseFrame(const QString &text)
{
    QEvdevTouchPoints points;
    const QStringList words = text.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    for (const QString &word : words) {
        QEvdevTouchPoint tp;
        tp.id = word.chopped(1).toInt();
        switch (word.back().toLatin1()) {
        case 'P':
            tp.state = Qt::TouchPointPressed;
            break;
        case 'M':
            tp.state = Qt::TouchPointMoved;
            break;
        case 'S':
            tp.state = Qt::TouchPointStationary;
            break;
        default:
            tp.state = Qt::TouchPointReleased;
            break;
        }
        points.push_back(tp);
    }
    return points;
}

QString describe(const QEvdevTouchPoints &points)
{
    QStringList words;
    for (const QEvdevTouchPoint &tp : points) {
        const char state = tp.state == Qt::TouchPointPressed ? 'P'
            : tp.state == Qt::TouchPointMoved                ? 'M'
            : tp.state == Qt::TouchPointStationary           ? 'S'
                                                             : 'R';
        words << QString::number(tp.id) + QLatin1Char(state);
    }
    return words.join(QLatin1Char(' '));
}

QEvdevTouchPoints frameOf(int first, int count, Qt::TouchPointState state)
{
    QEvdevTouchPoints points;
    points.resize(size_t(count));
    for (int i = 0; i < count; ++i) {
        points[size_t(i)].id = first + i;
        points[size_t(i)].state = state;
    }
    return points;
}

} // namespace

class tst_IdMap : public QObject
{
    Q_OBJECT

private slots:
    void frames_data();
    void frames();
    void fullTable();
};

void tst_IdMap::frames_data()
{
    // Each step: the frame as the decoder built it, and as the application gets it.
    QTest::addColumn<QStringList>("input");
    QTest::addColumn<QStringList>("expected");

    QTest::newRow("press, hold, release, next press") << QStringList { "100P", "100M", "100S",
        "100R", "", "101P" } << QStringList { "0P", "0M", "0S", "0R", "", "0P" };
    QTest::newRow("taps beside a held finger reuse one id")
        << QStringList { "100P", "100S 101P", "100S 101R", "100M 102P", "100S 102R", "100S 103P" }
        << QStringList { "0P", "0S 1P", "0S 1R", "0M 1P", "0S 1R", "0S 1P" };
    QTest::newRow("a release and a press in one frame get two ids")
        << QStringList { "100P", "100R 101P", "101S" } << QStringList { "0P", "0R 1P", "1S" };
    QTest::newRow("the lowest free id, in the frame's order") << QStringList { "30P 20P 10P",
        "30S 20R 10S", "30S 10S 40P 50P" } << QStringList { "0P 1P 2P", "0S 1R 2S", "0S 2S 1P 3P" };
    // Anonymous contacts come from matching with the lowest free ids already: they stay.
    QTest::newRow("ids that are the lowest free stay") << QStringList { "0P 1P", "0R 1S", "0P 1S",
        "0S 1R 2R" } << QStringList { "0P 1P", "0R 1S", "0P 1S", "0S 1R 2R" };
    // Never held: the release still needs an id the frame's other points do not have.
    QTest::newRow("a release never pressed")
        << QStringList { "100P", "100S 7R", "100S 8P" } << QStringList { "0P", "0S 1R", "0S 1P" };
    // The decoder's frames list every point held: one left out has ended.
    QTest::newRow("a held point missing from a frame ends") << QStringList { "100P 101P", "101S",
        "101S 102P" } << QStringList { "0P 1P", "1S", "1S 0P" };
    // One id twice (released in one slot, pressed in another): one small id, still held.
    QTest::newRow("one device id twice in a frame") << QStringList { "100P", "100R 100P",
        "100S 101P" } << QStringList { "0P", "0R 0P", "0S 1P" };
    QTest::newRow("any int is a device id")
        << QStringList { QStringLiteral("%1P -1P %2P").arg(INT_MIN).arg(INT_MAX),
               QStringLiteral("%1S -1R %2S").arg(INT_MIN).arg(INT_MAX) }
        << QStringList { "0P 1P 2P", "0S 1R 2S" };
}

void tst_IdMap::frames()
{
    QFETCH(QStringList, input);
    QFETCH(QStringList, expected);
    QCOMPARE(input.size(), expected.size());
    QEvdevTouchIdMap map;
    for (int i = 0; i < input.size(); ++i) {
        QEvdevTouchPoints points = parseFrame(input.at(i));
        map.apply(&points);
        QVERIFY2(describe(points) == expected.at(i),
            qPrintable(QStringLiteral("frame %1: got \"%2\", expected \"%3\"")
                           .arg(i + 1)
                           .arg(describe(points), expected.at(i))));
    }
}

// As many points as the table has ids get them all; a point beyond finds none and is left out,
// and the table takes new points once ids are free again.
void tst_IdMap::fullTable()
{
    constexpr int capacity = QEvdevTouchIdMap::kCapacity;
    QEvdevTouchIdMap map;
    QEvdevTouchPoints points = frameOf(1000, capacity + 3, Qt::TouchPointPressed);
    map.apply(&points);
    QCOMPARE(int(points.size()), capacity);
    for (int i = 0; i < capacity; ++i) {
        QCOMPARE(points[size_t(i)].id, i);
        QCOMPARE(points[size_t(i)].state, Qt::TouchPointPressed);
    }

    // The same device ids go on under their ids; those left out still find none.
    points = frameOf(1000, capacity + 3, Qt::TouchPointStationary);
    map.apply(&points);
    QCOMPARE(int(points.size()), capacity);
    QCOMPARE(points.back().id, capacity - 1);

    points = frameOf(1000, capacity, Qt::TouchPointReleased);
    map.apply(&points);
    QCOMPARE(int(points.size()), capacity);
    points = frameOf(5000, 2, Qt::TouchPointPressed);
    map.apply(&points);
    QCOMPARE(describe(points), QStringLiteral("0P 1P"));
}

QTEST_APPLESS_MAIN(tst_IdMap)
#include "tst_idmap.moc"
