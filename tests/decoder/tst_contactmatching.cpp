// Ids for anonymous contacts: greedy nearest pairs with the previous frame, the lowest free ids
// for new contacts, and the cases where the plain rules would hang or overflow.
#include "eventscript.h"

#include <QtCore/QRandomGenerator>
#include <QtCore/QSet>
#include <QtGui/QGuiApplication>
#include <QtTest/QtTest>

#include <algorithm>
#include <climits>
#include <tuple>

using namespace script;

struct Previous
{
    int id;
    int x;
    int y;
};
Q_DECLARE_METATYPE(QVector<Previous>)

namespace {

Contact at(int x, int y, int trackingId = -1)
{
    Contact c;
    c.trackingId = trackingId;
    c.x = x;
    c.y = y;
    return c;
}

// The previous frame as frame closing leaves it: each contact under its own id. Without ids
// (a frame that was never matched) they sit under their report index with trackingId -1.
QEvdevTouchContactList previousFrame(const QVector<Previous> &contacts, bool withIds = true)
{
    QEvdevTouchContactList list;
    for (int i = 0; i < contacts.size(); ++i) {
        const Previous &p = contacts.at(i);
        list.insert(withIds ? p.id : i, at(p.x, p.y, withIds ? p.id : -1));
    }
    return list;
}

// The frame being closed: anonymous contacts under their report index.
QEvdevTouchContactList pendingFrame(const QVector<QPoint> &positions)
{
    QEvdevTouchContactList list;
    for (int i = 0; i < positions.size(); ++i) {
        Contact c = at(positions.at(i).x(), positions.at(i).y());
        c.pressure = 100 + i; // marks the contact through the matching
        c.majorAxis = 10 + i;
        list.insert(i, c);
    }
    return list;
}

// The two frames matching works on, and the matcher.
struct Matching
{
    QEvdevTouchContactList contacts;
    QEvdevTouchContactList lastContacts;
    QEvdevTouchContactMatcher matcher;

    void matchContacts()
    {
        QEvdevTouchContactDecoder::matchContacts(&matcher, &contacts, lastContacts);
    }
};

void checkResultShape(const Matching &state, int count)
{
    QCOMPARE(state.contacts.size(), count);
    QSet<int> seen;
    const QMap<int, Contact> contacts = table(state.contacts);
    for (auto it = contacts.cbegin(); it != contacts.cend(); ++it) {
        QCOMPARE(it->trackingId, it.key());
        const int index = it->pressure - 100;
        QVERIFY(index >= 0 && index < count);
        QVERIFY2(!seen.contains(index), "a contact was stored twice");
        seen.insert(index);
        QCOMPARE(it->majorAxis, 10 + index);
        QCOMPARE(it->state, int(Qt::TouchPointPressed));
    }
}

int idOf(const Matching &state, int index)
{
    for (const Contact &c : table(state.contacts))
        if (c.pressure == 100 + index)
            return c.trackingId;
    return -2;
}

// Greedy pairing as it is defined: every candidate pair in the order (distance, pending index,
// previous index), each taken when both of its contacts are still free; then the lowest free
// ids in the frame's order. Slow and plain, to check the matcher against.
QVector<int> greedyOverSortedPairs(const QVector<QEvdevTouchContactMatcher::Position> &previous,
    const QVector<QEvdevTouchContactMatcher::Position> &pending)
{
    struct Pair
    {
        unsigned __int128 distance;
        int pending;
        int previous;
    };
    QVector<Pair> pairs;
    for (int i = 0; i < pending.size(); ++i) {
        for (int j = 0; j < previous.size(); ++j) {
            const qint64 dx = qint64(pending[i].x) - previous[j].x;
            const qint64 dy = qint64(pending[i].y) - previous[j].y;
            const unsigned __int128 d
                = (unsigned __int128)(dx * (__int128)dx) + (unsigned __int128)(dy * (__int128)dy);
            // The matcher's squared distance saturates at 2^64 - 1.
            pairs.append({ std::min(d, (unsigned __int128)(~quint64(0))), i, j });
        }
    }
    std::sort(pairs.begin(), pairs.end(), [](const Pair &a, const Pair &b) {
        return std::tie(a.distance, a.pending, a.previous)
            < std::tie(b.distance, b.pending, b.previous);
    });
    QVector<int> ids(pending.size(), -1);
    QSet<int> taken;
    for (const Pair &pair : qAsConst(pairs)) {
        if (ids[pair.pending] != -1 || taken.contains(pair.previous))
            continue;
        ids[pair.pending] = previous[pair.previous].id;
        taken.insert(pair.previous);
    }
    const QSet<int> used(ids.cbegin(), ids.cend());
    int candidate = 0;
    for (int &id : ids) {
        if (id != -1)
            continue;
        while (used.contains(candidate) || ids.contains(candidate))
            ++candidate;
        id = candidate;
    }
    return ids;
}

} // namespace

class tst_ContactMatching : public QObject
{
    Q_OBJECT

private slots:
    void matching_data();
    void matching();
    void newIdsFromZero_data();
    void newIdsFromZero();
    void tieGoesToFirstPending();
    void nearestPrevious_data();
    void nearestPrevious();
    void sameAsGreedyOverSortedPairs_data();
    void sameAsGreedyOverSortedPairs();
    void lowestFreeIdAfterReleases();
    void idsStayBoundedWhileAFingerIsHeld();
    void contactsBoundedPerFrame();
    void hugeRangeThroughFrames();
};

void tst_ContactMatching::matching_data()
{
    QTest::addColumn<QVector<Previous>>("previous");
    QTest::addColumn<QVector<QPoint>>("positions");
    QTest::addColumn<QVector<int>>("ids");

    QTest::newRow("greedy: closest pair first")
        << QVector<Previous> { { 0, 0, 0 }, { 1, 10, 0 } }
        << QVector<QPoint> { { 6, 0 }, { 20, 0 } } << QVector<int> { 1, 0 };
    QTest::newRow("far contact gets the next id")
        << QVector<Previous> { { 0, 100, 100 } } << QVector<QPoint> { { 105, 100 }, { 900, 900 } }
        << QVector<int> { 0, 1 };
    QTest::newRow("extra contact takes the lowest free id")
        << QVector<Previous> { { 2, 100, 100 }, { 5, 500, 500 } }
        << QVector<QPoint> { { 110, 100 }, { 510, 500 }, { 900, 900 } } << QVector<int> { 2, 5, 0 };
    QTest::newRow("extra contacts skip the ids taken")
        << QVector<Previous> { { 0, 100, 100 }, { 2, 500, 500 } }
        << QVector<QPoint> { { 900, 900 }, { 110, 100 }, { 510, 500 }, { 950, 950 } }
        << QVector<int> { 1, 0, 2, 3 };
    QTest::newRow("one contact takes the nearest of three")
        << QVector<Previous> { { 0, 100, 100 }, { 1, 500, 500 }, { 2, 900, 900 } }
        << QVector<QPoint> { { 890, 900 } } << QVector<int> { 2 };
    QTest::newRow("however far, a previous id is taken")
        << QVector<Previous> { { 0, 0, 0 } } << QVector<QPoint> { { 4000, 4000 } }
        << QVector<int> { 0 };
    QTest::newRow("crossing fingers keep the nearest, not the old order")
        << QVector<Previous> { { 3, 100, 0 }, { 4, 200, 0 } }
        << QVector<QPoint> { { 195, 0 }, { 105, 0 } } << QVector<int> { 4, 3 };
    // Differences beyond the int range: 32-bit arithmetic would overflow here.
    QTest::newRow("huge coordinates")
        << QVector<Previous> { { 0, INT_MIN, 0 }, { 1, INT_MAX, 0 } }
        << QVector<QPoint> { { INT_MAX - 10, 0 }, { INT_MIN + 5, 0 } } << QVector<int> { 1, 0 };
    QTest::newRow("huge coordinates, saturated distances")
        << QVector<Previous> { { 0, INT_MIN, INT_MIN }, { 1, INT_MAX, INT_MAX } }
        << QVector<QPoint> { { INT_MAX, INT_MAX - 1 }, { INT_MIN + 1, INT_MIN } }
        << QVector<int> { 1, 0 };
    QTest::newRow("huge coordinates, 60000 apart beats 70000 apart")
        << QVector<Previous> { { 0, 0, 0 } } << QVector<QPoint> { { 70000, 0 }, { 60000, 0 } }
        << QVector<int> { 1, 0 };
    // ++INT_MAX would overflow: the lowest free id is taken instead.
    QTest::newRow("previous id INT_MAX plus one")
        << QVector<Previous> { { INT_MAX, 100, 100 } }
        << QVector<QPoint> { { 100, 100 }, { 900, 900 } } << QVector<int> { INT_MAX, 0 };
    QTest::newRow("previous ids 0 and INT_MAX plus one")
        << QVector<Previous> { { 0, 100, 100 }, { INT_MAX, 500, 500 } }
        << QVector<QPoint> { { 100, 100 }, { 500, 500 }, { 900, 900 } }
        << QVector<int> { 0, INT_MAX, 1 };
}

void tst_ContactMatching::matching()
{
    QFETCH(QVector<Previous>, previous);
    QFETCH(QVector<QPoint>, positions);
    QFETCH(QVector<int>, ids);

    Matching state;
    state.lastContacts = previousFrame(previous);
    state.contacts = pendingFrame(positions);
    const QMap<int, Contact> lastBefore = table(state.lastContacts);

    state.matchContacts();

    checkResultShape(state, positions.size());
    if (QTest::currentTestFailed())
        return;
    for (int i = 0; i < positions.size(); ++i) {
        QCOMPARE(idOf(state, i), ids.at(i));
        const Contact c = table(state.contacts).value(ids.at(i));
        QCOMPARE(QPoint(c.x, c.y), positions.at(i));
    }
    QCOMPARE(state.lastContacts.size(), lastBefore.size());
    for (auto it = lastBefore.cbegin(); it != lastBefore.cend(); ++it) {
        QCOMPARE(table(state.lastContacts).value(it.key()).trackingId, it->trackingId);
        QCOMPARE(table(state.lastContacts).value(it.key()).x, it->x);
    }
}

void tst_ContactMatching::newIdsFromZero_data()
{
    QTest::addColumn<QVector<Previous>>("previous");
    QTest::addColumn<int>("count");

    QTest::newRow("no previous frame, one") << QVector<Previous>() << 1;
    QTest::newRow("no previous frame, three") << QVector<Previous>() << 3;
    // A previous frame without ids pairs with nothing; the pairing must still end.
    QTest::newRow("previous frame without ids, one")
        << QVector<Previous> { { 0, 100, 100 }, { 0, 200, 200 } } << 1;
    QTest::newRow("previous frame without ids, three")
        << QVector<Previous> { { 0, 100, 100 }, { 0, 200, 200 } } << 3;
}

void tst_ContactMatching::newIdsFromZero()
{
    QFETCH(QVector<Previous>, previous);
    QFETCH(int, count);

    Matching state;
    state.lastContacts = previousFrame(previous, false);
    QVector<QPoint> positions;
    for (int i = 0; i < count; ++i)
        positions << QPoint(100 + 300 * i, 100);
    state.contacts = pendingFrame(positions);

    state.matchContacts();

    checkResultShape(state, count);
    QSet<int> ids;
    for (const Contact &c : table(state.contacts))
        ids.insert(c.trackingId);
    QSet<int> expected;
    for (int i = 0; i < count; ++i)
        expected.insert(i);
    QCOMPARE(ids, expected);
}

void tst_ContactMatching::tieGoesToFirstPending()
{
    Matching state;
    state.lastContacts = previousFrame({ { 0, 100, 0 } });
    state.contacts = pendingFrame({ { 90, 0 }, { 110, 0 } });

    // The one reported first, whatever order the tables keep.
    state.matchContacts();

    checkResultShape(state, 2);
    QCOMPARE(idOf(state, 0), 0);
    QCOMPARE(idOf(state, 1), 1);
}

// One contact against a set of previous ones: the matcher pairs it with the nearest, on
// squared distances that may pass 32 bits and saturate without overflowing.
void tst_ContactMatching::nearestPrevious_data()
{
    QTest::addColumn<QVector<Previous>>("candidates");
    QTest::addColumn<QPoint>("position");
    QTest::addColumn<int>("id");

    QTest::newRow("no previous contact: the lowest id") << QVector<Previous>() << QPoint(5, 5) << 0;
    QTest::newRow("nearest of three")
        << QVector<Previous> { { 4, 0, 0 }, { 7, 30, 40 }, { 9, 100, 100 } } << QPoint(33, 44) << 7;
    QTest::newRow("same position") << QVector<Previous> { { 2, 10, 10 } } << QPoint(10, 10) << 2;
    QTest::newRow("full int span")
        << QVector<Previous> { { 1, INT_MAX, 0 } } << QPoint(INT_MIN, 0) << 1;
    QTest::newRow("both saturate: the earlier previous contact")
        << QVector<Previous> { { 3, INT_MAX, INT_MAX }, { 5, INT_MAX, INT_MAX - 1 } }
        << QPoint(INT_MIN, INT_MIN) << 3;
    QTest::newRow("beyond 32 bits, smaller still wins")
        << QVector<Previous> { { 1, 70000, 0 }, { 2, 0, 60000 } } << QPoint(0, 0) << 2;
    QTest::newRow("tie: the earlier previous contact")
        << QVector<Previous> { { 0, 90, 0 }, { 1, 110, 0 } } << QPoint(100, 0) << 0;
}

void tst_ContactMatching::nearestPrevious()
{
    QFETCH(QVector<Previous>, candidates);
    QFETCH(QPoint, position);
    QFETCH(int, id);

    QVector<QEvdevTouchContactMatcher::Position> previous;
    for (const Previous &p : qAsConst(candidates))
        previous.append({ p.x, p.y, p.id });
    const QEvdevTouchContactMatcher::Position pending[] = { { position.x(), position.y(), -1 } };
    int assigned = -2;
    QEvdevTouchContactMatcher matcher;
    matcher.match(previous.constData(), previous.size(), pending, 1, &assigned);
    QCOMPARE(assigned, id);
}

// Previous ids 0, 1, 2 and one finger left near 2; a finger added next gets the free 0.
// Random frames of every shape the matcher has a path for: fingers far apart that moved a little
// (one round of mutual nearest pairs), tight clusters and exact ties on a grid (several rounds,
// then the sorted rest), fingers coming and going, coordinates at the ends of the int range.
void tst_ContactMatching::sameAsGreedyOverSortedPairs_data()
{
    QTest::addColumn<int>("spacing"); // between fingers, or 0 for anywhere
    QTest::addColumn<int>("motion"); // per frame at most
    QTest::addColumn<int>("grid"); // positions rounded to this, making ties; 1 for none
    QTest::addColumn<bool>("huge");

    QTest::newRow("spread, small moves") << 4000 << 30 << 1 << false;
    QTest::newRow("cluster, moves as large as the gaps") << 24 << 24 << 1 << false;
    QTest::newRow("ties on a grid") << 20 << 10 << 10 << false;
    QTest::newRow("anywhere") << 0 << 0 << 1 << false;
    QTest::newRow("anywhere on a coarse grid") << 0 << 0 << 500 << false;
    QTest::newRow("whole int range") << 0 << 0 << 1 << true;
}

void tst_ContactMatching::sameAsGreedyOverSortedPairs()
{
    QFETCH(int, spacing);
    QFETCH(int, motion);
    QFETCH(int, grid);
    QFETCH(bool, huge);

    QRandomGenerator random(20261221);
    QEvdevTouchContactMatcher matcher; // one for all frames, as a device keeps its own
    const auto coordinate = [&](int base) {
        qint64 v;
        if (huge)
            v = qint64(random.generate()) + INT_MIN;
        else if (spacing == 0)
            v = random.bounded(32768);
        else
            v = base + (motion ? random.bounded(2 * motion + 1) - motion : 0);
        return int(v / grid * grid);
    };
    // Enough frames for every path many times over, few enough for an emulated CPU.
    for (int frame = 0; frame < 600; ++frame) {
        const int previousCount = random.bounded(QEvdevTouchContactMatcher::kMaxContacts + 1);
        const int pendingCount = random.bounded(QEvdevTouchContactMatcher::kMaxContacts + 1);
        QVector<QEvdevTouchContactMatcher::Position> previous;
        QVector<QEvdevTouchContactMatcher::Position> pending;
        for (int j = 0; j < previousCount; ++j)
            previous.append({ coordinate(spacing * (j % 8)), coordinate(spacing * (j / 8)), j });
        for (int i = 0; i < pendingCount; ++i) {
            // Mostly the previous fingers moved, in another order; some new.
            const int near = random.bounded(previousCount + 2);
            const int column = near < previousCount ? near % 8 : random.bounded(8);
            const int row = near < previousCount ? near / 8 : random.bounded(8);
            pending.append({ coordinate(spacing * column), coordinate(spacing * row), -1 });
        }
        // Ids as frame closing leaves them: distinct, not in position order.
        std::shuffle(previous.begin(), previous.end(), random);
        for (int j = 0; j < previous.size(); ++j)
            previous[j].id = (j * 7) % 97;
        std::sort(previous.begin(), previous.end(),
            [](const auto &a, const auto &b) { return a.id < b.id; });

        QVector<int> ids(pendingCount, -2);
        matcher.match(
            previous.constData(), previous.size(), pending.constData(), pending.size(), ids.data());
        const QVector<int> expected = greedyOverSortedPairs(previous, pending);
        if (ids != expected) {
            QString layout;
            for (const auto &p : qAsConst(previous))
                layout += QStringLiteral(" %1:(%2,%3)").arg(p.id).arg(p.x).arg(p.y);
            layout += QStringLiteral(" | ");
            for (const auto &p : qAsConst(pending))
                layout += QStringLiteral(" (%1,%2)").arg(p.x).arg(p.y);
            QFAIL(qPrintable(QStringLiteral("frame %1:%2").arg(frame).arg(layout)));
        }
    }
}

void tst_ContactMatching::lowestFreeIdAfterReleases()
{
    Decoding state;
    // The previous frame: three contacts under their tracking ids.
    for (const Previous &p : { Previous { 0, 100, 100 }, { 1, 500, 500 }, { 2, 900, 900 } }) {
        feed(&state, abs(ABS_MT_TRACKING_ID, p.id));
        feed(&state, mtX(p.x));
        feed(&state, mtY(p.y));
        feed(&state, mtReport());
    }
    syn(&state);
    QCOMPARE(state.keptContacts().keys(), QList<int>({ 0, 1, 2 }));

    feed(&state, mtX(880));
    feed(&state, mtY(900));
    feed(&state, mtReport());
    syn(&state);
    QCOMPARE(state.keptContacts().keys(), QList<int>({ 2 }));
    QCOMPARE(state.points().size(), size_t(3)); // 2 moved, 0 and 1 released

    feed(&state, mtX(870));
    feed(&state, mtY(900));
    feed(&state, mtReport());
    feed(&state, mtX(100));
    feed(&state, mtY(100));
    feed(&state, mtReport());
    syn(&state);
    QCOMPARE(state.keptContacts().size(), 2);
    QCOMPARE(state.keptContacts().value(2).x, 870);
    QCOMPARE(state.keptContacts().value(0).x, 100);
}

// One finger held while another taps, a million times over: ids stay 0 and 1. With ids
// "highest + 1" they grew with every tap, and the framework's table of ids with them.
void tst_ContactMatching::idsStayBoundedWhileAFingerIsHeld()
{
    Decoding state;
    int highest = -1;
    for (int tap = 0; tap < 2000; ++tap) {
        for (int frame = 0; frame < 2; ++frame) {
            feed(&state, mtX(100));
            feed(&state, mtY(100));
            feed(&state, mtReport());
            if (frame == 0) {
                feed(&state, mtX(800));
                feed(&state, mtY(800));
                feed(&state, mtReport());
            }
            syn(&state);
            for (const auto &tp : state.points())
                highest = qMax(highest, tp.id);
        }
    }
    QCOMPARE(highest, 1);
}

// More contacts than a frame keeps: the first 64 in report order, one warning for the device;
// and matching 64 contacts that all tie stays quick (it was cubic: seconds per frame).
void tst_ContactMatching::contactsBoundedPerFrame()
{
    Decoding state;
    QTest::ignoreMessage(QtWarningMsg,
        "evdevtouch: /dev/input/event9: more than 64 contacts in one frame, ignoring the rest");
    for (int frame = 0; frame < 200; ++frame) {
        for (int i = 0; i < 3000; ++i) {
            feed(&state, mtX(500));
            feed(&state, mtY(500));
            feed(&state, mtReport());
        }
        syn(&state);
        QCOMPARE(state.keptContacts().size(), 64);
    }
    QList<int> ids = state.keptContacts().keys();
    std::sort(ids.begin(), ids.end());
    QCOMPARE(ids.first(), 0);
    QCOMPARE(ids.last(), 63);
}

// A device whose X axis spans the whole int range: two fingers near the two ends keep their
// ids from frame to frame.
void tst_ContactMatching::hugeRangeThroughFrames()
{
    Device huge;
    huge.xMin = INT_MIN;
    huge.xMax = INT_MAX;
    Decoding state(huge);

    auto frame = [&](int leftX, int rightX, bool leftFirst) {
        const int first = leftFirst ? leftX : rightX;
        const int second = leftFirst ? rightX : leftX;
        feed(&state, mtX(first));
        feed(&state, mtY(500));
        feed(&state, mtReport());
        feed(&state, mtX(second));
        feed(&state, mtY(500));
        feed(&state, mtReport());
        syn(&state);
    };
    frame(INT_MIN + 100, INT_MAX - 100, true);
    QCOMPARE(state.keptContacts().size(), 2);
    const int leftId = state.keptContacts().value(0).x < 0 ? 0 : 1;

    // reported in the other order and moved: matching by position, not by report order
    frame(INT_MIN + 300, INT_MAX - 300, false);
    QCOMPARE(state.keptContacts().size(), 2);
    QCOMPARE(state.keptContacts().value(leftId).x, INT_MIN + 300);
    QCOMPARE(state.keptContacts().value(1 - leftId).x, INT_MAX - 300);
    for (const auto &tp : state.points()) {
        QCOMPARE(tp.state, Qt::TouchPointMoved);
        QVERIFY(qIsFinite(tp.normalPosition.x()));
        QVERIFY(tp.normalPosition.x() >= 0.0 && tp.normalPosition.x() <= 1.0);
    }
}

QTEST_MAIN(tst_ContactMatching)
#include "tst_contactmatching.moc"
