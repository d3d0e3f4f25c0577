// The state record's defaults and the options its constructor takes from the handler's list:
// force_window, filtered and prediction=, each matched exactly as written.

#include "qevdevtouchscreenstate_p.h"

#include <QtGui/QGuiApplication>
#include <QtTest/QtTest>

#include <climits>

// Builds the state record directly, with a null handler, and checks the fields its constructor
// leaves behind, so no device or input events are involved. One test covers the record built from
// an empty option list, down to the mutex. The other is data-driven: Qt Test runs options() once
// per row of options_data(), handing over an argument list and the three values expected from it.
// Each run builds a fresh record, so no row depends on another.
class tst_StateOptions : public QObject
{
    Q_OBJECT
private slots:
    void defaults();
    void options_data();
    void options();
};

void tst_StateOptions::defaults()
{
    QEvdevTouchScreenState state(nullptr, QStringList());

    QCOMPARE(state.handler, nullptr);
    // Event type 0 is EV_SYN, so "nothing read yet" needs a value outside the valid types.
    QCOMPARE(state.lastEventType, -1);
    QCOMPARE(state.currentSlot, 0);

    const QEvdevTouchScreenState::Contact &c = state.currentData;
    // 0 is a valid tracking id; -1 is what the kernel reports for an empty slot.
    QCOMPARE(c.trackingId, -1);
    QCOMPARE(c.x, 0);
    QCOMPARE(c.y, 0);
    QCOMPARE(c.majorAxis, -1);
    QCOMPARE(c.pressure, 0);
    // QCOMPARE wants the same type on both sides, and the field is an int, hence the cast.
    QCOMPARE(c.state, int(Qt::TouchPointPressed));
    QCOMPARE(c.flags, 0);

    QCOMPARE(state.xMin, 0);
    QCOMPARE(state.xMax, 0);
    QCOMPARE(state.yMin, 0);
    QCOMPARE(state.yMax, 0);
    QCOMPARE(state.pressureMin, 0);
    QCOMPARE(state.pressureMax, 0);
    QVERIFY(state.transform.isIdentity());
    // QCOMPARE is fuzzy for doubles, but relative to the smaller value, so against 0.0 just an
    // exact zero passes.
    QCOMPARE(state.timeStamp, 0.0);
    QCOMPARE(state.lastTimeStamp, 0.0);

    QVERIFY(state.touchPoints.isEmpty());
    QVERIFY(state.lastTouchPoints.isEmpty());
    QVERIFY(state.contacts.isEmpty());
    QVERIFY(state.lastContacts.isEmpty());
    QVERIFY(state.hwName.isEmpty());
    QVERIFY(state.deviceNode.isEmpty());
    QVERIFY(state.screenName.isEmpty());
    QVERIFY(state.screen.isNull());

    QCOMPARE(state.forceToActiveWindow, false);
    QCOMPARE(state.protocolTypeB, false);
    QCOMPARE(state.singleTouch, false);
    QCOMPARE(state.filtered, false);
    QCOMPARE(state.prediction, 0);
    QCOMPARE(state.touchPointsMapped, false);

    // Unlocked, and not recursive: a second lock attempt from the same thread must fail.
    QVERIFY(state.mutex.tryLock());
    QVERIFY(!state.mutex.tryLock());
    // Destroying a locked QMutex is undefined behaviour, and the record goes out of scope here.
    state.mutex.unlock();
}

void tst_StateOptions::options_data()
{
    // options() fetches the columns by these names and types, and each row streams its values in
    // this order.
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<bool>("forceWindow");
    QTest::addColumn<bool>("filtered");
    QTest::addColumn<int>("prediction");

    QTest::newRow("no options") << QStringList() << false << false << 0;
    // QString::split() gives this list, not an empty one, for an empty string.
    QTest::newRow("one empty entry") << QStringList { "" } << false << false << 0;
    QTest::newRow("filtered with prediction")
        << QStringList { "filtered", "prediction=16" } << false << true << 16;
    // The number is kept even when filtering is off; neither option implies the other.
    QTest::newRow("prediction without filtered")
        << QStringList { "prediction=16" } << false << false << 16;
    QTest::newRow("all three") << QStringList { "force_window", "filtered", "prediction=8" } << true
                               << true << 8;

    QTest::newRow("prediction not a number")
        << QStringList { "prediction=abc" } << false << false << 0;
    QTest::newRow("prediction empty") << QStringList { "prediction=" } << false << false << 0;
    QTest::newRow("prediction beyond int")
        << QStringList { "prediction=99999999999" } << false << false << 0;
    // One more than INT_MAX: it counts as a failed conversion and gives 0, neither wrapping to
    // INT_MIN nor clamping to INT_MAX.
    QTest::newRow("prediction just beyond int")
        << QStringList { "prediction=2147483648" } << false << false << 0;
    QTest::newRow("prediction int max")
        << QStringList { "prediction=2147483647" } << false << false << INT_MAX;
    QTest::newRow("prediction int min")
        << QStringList { "prediction=-2147483648" } << false << false << INT_MIN;
    // No lower bound is applied: -20 arrives as -20.
    QTest::newRow("prediction negative")
        << QStringList { "prediction=-20" } << false << false << -20;
    QTest::newRow("prediction with unit")
        << QStringList { "prediction=16ms" } << false << false << 0;
    // Detecting the base from the prefix would turn 0x10 into 16.
    QTest::newRow("prediction is decimal, not hex")
        << QStringList { "prediction=0x10" } << false << false << 0;
    QTest::newRow("prediction without equals sign")
        << QStringList { "prediction" } << false << false << 0;
    QTest::newRow("prediction prefix is case-sensitive")
        << QStringList { "Prediction=16" } << false << false << 0;
    // The failed conversion of "x" stores 0 over the earlier 16 instead of being skipped.
    QTest::newRow("last prediction wins, also when invalid")
        << QStringList { "prediction=16", "prediction=x" } << false << false << 0;
    QTest::newRow("last prediction wins")
        << QStringList { "prediction=x", "prediction=16" } << false << false << 16;

    // Surrounding spaces are not trimmed, and a flag with "=1" appended is a different word.
    QTest::newRow("words matched whole and case-sensitively") << QStringList { "Filtered",
        "filtered=1", "FORCE_WINDOW", " force_window", "force_window " }
                                                              << false << false << 0;
    QTest::newRow("force_window twice")
        << QStringList { "force_window", "force_window" } << true << false << 0;
    // Unknown and empty entries are passed over without ending the scan.
    QTest::newRow("force_window after other options")
        << QStringList { "rotate=90", "", "invertx", "force_window" } << true << false << 0;
    QTest::newRow("handler options ignored")
        << QStringList { "rotate=90", "invertx", "inverty" } << false << false << 0;
    // "filtered=0" is just another unknown word, so the flag set by the first entry stays true.
    QTest::newRow("a flag is never cleared")
        << QStringList { "filtered", "Filtered", "", "filtered=0" } << false << true << 0;
}

void tst_StateOptions::options()
{
    QFETCH(QStringList, args);
    QFETCH(bool, forceWindow);
    QFETCH(bool, filtered);
    QFETCH(int, prediction);

    const QEvdevTouchScreenState state(nullptr, args);
    QCOMPARE(state.forceToActiveWindow, forceWindow);
    QCOMPARE(state.filtered, filtered);
    QCOMPARE(state.prediction, prediction);
    // Options touch nothing else of the record.
    QVERIFY(state.transform.isIdentity());
    QVERIFY(state.contacts.isEmpty());
    QCOMPARE(state.lastEventType, -1);
}

QTEST_MAIN(tst_StateOptions)
#include "tst_stateoptions.moc"
