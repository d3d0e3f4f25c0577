// Event sequences for each kind of device, decoded frame by frame by a decoder and a reporter
// without a handler: what every SYN_REPORT leaves in the reported points, the previous frame's,
// the time stamps and the contacts kept for the next frame.
#include "eventscript.h"
#include "touchinvariant.h"

#include <QtGui/QGuiApplication>
#include <QtGui/QScreen>
#include <QtTest/QtTest>

#include <algorithm>

using namespace script;

namespace {

// Prints the state as its number, in the same layout as the overload for expected points, so both
// halves of a mismatch message can be compared by eye. Area and raw position are left out; a wrong
// area centre gets a message of its own in runScript().
QString describe(const QEvdevTouchPoint &tp)
{
    return QStringLiteral("{id %1 state %2 (%3, %4) p %5}")
        .arg(tp.id)
        .arg(int(tp.state))
        .arg(tp.normalPosition.x())
        .arg(tp.normalPosition.y())
        .arg(tp.pressure);
}

QString describe(const Point &p)
{
    return QStringLiteral("{id %1 state %2 (%3, %4) p %5}")
        .arg(p.id)
        .arg(p.state)
        .arg(p.x)
        .arg(p.y)
        .arg(p.pressure);
}

// Overload resolution picks the right describe() for the element type, so the same code prints the
// decoder's points and the script's. An empty list gives an empty string, and the message then
// reads "got , expected ...".
template <typename T> QString describeAll(const T &points)
{
    QStringList parts;
    for (const auto &p : points)
        parts << describe(p);
    return parts.join(QLatin1Char(' '));
}

// The tolerance is absolute and serves normalised values, pressures and pixel positions alike. A
// NaN on either side compares as not close, because NaN < 1e-9 is false, so a bad division in the
// decoder cannot pass here.
bool close(double a, double b)
{
    return qAbs(a - b) < 1e-9;
}

// Meant for points carried over from one frame to the next, not calculated again, so there is no
// tolerance as in close(); the pressure is compared with a plain ==.
bool samePoint(const QEvdevTouchPoint &a, const QEvdevTouchPoint &b)
{
    return a.id == b.id && a.state == b.state && a.normalPosition == b.normalPosition
        && a.area == b.area && a.pressure == b.pressure && a.rawPosition == b.rawPosition;
}

// Every frame's records and its SYN_REPORT, one and a half seconds after the last one.
std::vector<input_event> recordsOf(const Script &frames)
{
    std::vector<input_event> records;
    for (int i = 0; i < frames.size(); ++i) {
        for (const Event &e : frames.at(i).events)
            records.push_back(makeEvent(e));
        records.push_back(makeEvent({ EV_SYN, SYN_REPORT, 0 }, 1 + i, 500000));
    }
    return records;
}

void runScript(const Device &device, const Script &frames)
{
    Decoding state(device);
    const QRect target = QGuiApplication::primaryScreen()->geometry();
    double previousStamp = 0.0;
    TouchInvariant invariant;
    // The same records handed over all at once, as the handler hands over a read: each call
    // takes one frame's records and stops at its SYN_REPORT, and the frames are the same.
    Decoding batched(device);
    const std::vector<input_event> records = recordsOf(frames);
    int taken = 0;

    for (int i = 0; i < frames.size(); ++i) {
        const Frame &frame = frames.at(i);
        const QString where = QStringLiteral("frame %1: ").arg(i + 1);
        for (const Event &e : frame.events)
            feed(&state, e);
        const auto previousPoints = state.points();
        QVERIFY2(syn(&state, 1 + i, 500000), qPrintable(where + "no frame closed"));

        const int took
            = batched.decoder->handle(records.data() + taken, int(records.size()) - taken);
        QVERIFY2(took == frame.events.size() + 1,
            qPrintable(where + QStringLiteral("%1 records taken at once").arg(took)));
        taken += took;
        batched.reporter.report(batched.frame());
        QVERIFY2(batched.points().size() == state.points().size()
                && std::equal(batched.points().cbegin(), batched.points().cend(),
                    state.points().cbegin(), samePoint)
                && batched.frame().number == state.frame().number
                && batched.frame().timeStamp == state.frame().timeStamp,
            qPrintable(where + QStringLiteral("records taken at once give ")
                + describeAll(batched.points())));

        QCOMPARE(state.frame().timeStamp, 1.5 + i);
        QCOMPARE(state.frame().lastTimeStamp, previousStamp);
        QCOMPARE(state.frame().number, quint64(i + 1));
        previousStamp = state.frame().timeStamp;

        QVERIFY2(state.previousPoints().size() == previousPoints.size(), qPrintable(where));
        for (size_t k = 0; k < previousPoints.size(); ++k)
            QVERIFY2(samePoint(state.previousPoints().at(k), previousPoints.at(k)),
                qPrintable(where + QStringLiteral("previousPoints is not the last frame")));

        auto actual = state.points();
        auto expected = frame.points;
        std::sort(actual.begin(), actual.end(), [](const auto &a, const auto &b) {
            return a.id != b.id ? a.id < b.id : a.state < b.state;
        });
        std::sort(expected.begin(), expected.end(), [](const Point &a, const Point &b) {
            return a.id != b.id ? a.id < b.id : a.state < b.state;
        });
        const QString mismatch = where + QStringLiteral("got ") + describeAll(actual)
            + QStringLiteral(", expected ") + describeAll(expected);
        QVERIFY2(frame.outcome != Outcome::Empty || actual.empty(), qPrintable(mismatch));
        QVERIFY2(int(actual.size()) == expected.size(), qPrintable(mismatch));
        const bool mapped = frame.outcome == Outcome::Reported;
        QVERIFY2(state.frame().hasChanges() == mapped && state.mapped() == mapped,
            qPrintable(where + (mapped ? "not reported" : "reported")));
        if (mapped)
            QVERIFY2(invariant.observe(&state, toTouchPoints(state.points())),
                qPrintable(where + invariant.violations().join(QLatin1Char('\n'))));

        for (int k = 0; k < expected.size(); ++k) {
            const auto &tp = actual.at(size_t(k));
            const Point &want = expected.at(k);
            QVERIFY2(tp.id == want.id && int(tp.state) == want.state
                    && close(tp.normalPosition.x(), want.x) && close(tp.normalPosition.y(), want.y)
                    && close(tp.pressure, want.pressure),
                qPrintable(mismatch));
            // A reported point carries its pixel position as the centre of its area; a point
            // that was not reported still has its area around the raw device position.
            const QPointF centre = mapped ? QPointF(target.left() + want.x * (target.width() - 1),
                                       target.top() + want.y * (target.height() - 1))
                                          : tp.rawPosition;
            QVERIFY2(
                close(tp.area.center().x(), centre.x()) && close(tp.area.center().y(), centre.y()),
                qPrintable(where
                    + QStringLiteral("area centre %1,%2 expected %3,%4")
                          .arg(tp.area.center().x())
                          .arg(tp.area.center().y())
                          .arg(centre.x())
                          .arg(centre.y())));
        }

        if (frame.checkContacts) {
            const QMap<int, Contact> kept = state.keptContacts();
            int holding = 0;
            for (const ContactState &c : frame.contacts) {
                if (c.trackingId == -1 && c.state == 0) {
                    QVERIFY2(!kept.contains(c.key),
                        qPrintable(where + QStringLiteral("slot %1 holds a contact").arg(c.key)));
                    continue;
                }
                ++holding;
                QVERIFY2(kept.contains(c.key),
                    qPrintable(where + QStringLiteral("no contact %1").arg(c.key)));
                const auto &contact = kept[c.key];
                QVERIFY2(contact.trackingId == c.trackingId && contact.state == c.state,
                    qPrintable(where
                        + QStringLiteral("contact %1 is id %2 state %3")
                              .arg(c.key)
                              .arg(contact.trackingId)
                              .arg(contact.state)));
            }
            QVERIFY2(kept.size() == holding,
                qPrintable(where
                    + QStringLiteral("%1 contacts kept, expected %2")
                          .arg(kept.size())
                          .arg(holding)));
        }
    }
}

} // namespace

class tst_DecoderFrames : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this slot before all the others and skips them if it fails.
    void initTestCase();

    void protocolB_data();
    void protocolB() { run(); }
    void protocolATracked_data();
    void protocolATracked() { run(); }
    void protocolAAnonymous_data();
    void protocolAAnonymous() { run(); }
    void singleTouch_data();
    void singleTouch() { run(); }

    void clamping_data();
    void clamping();
    void timeStamps();
    void synDroppedClosesNoFrame();
    void firstEventMtReportAddsContact();
    void protocolBSlotWithoutIdKeepsTableBounded();
    void protocolBIdsStaySmall();
    void protocolBIdsOfFullSlots();

private:
    // Kept out of the slots section, since Qt Test would otherwise run these helpers as tests of
    // their own.
    void addColumns();
    void run();
};

void tst_DecoderFrames::initTestCase()
{
    QVERIFY(QGuiApplication::primaryScreen());
    // Ties the expected pixel positions to a known screen: x 0.25 is always 0.25 * 799 = 199.75
    // here. A different platform plugin or screen size stops the run at this point.
    QCOMPARE(QGuiApplication::primaryScreen()->geometry(), QRect(0, 0, 800, 600));
}

// Has to be called before the first newRow(). The order of the columns is the order in which the
// rows stream their values: the device, then its frames.
void tst_DecoderFrames::addColumns()
{
    QTest::addColumn<Device>("device");
    QTest::addColumn<Script>("frames");
}

// The types and names fetched must match addColumns(). A failed check inside runScript() returns
// only from that function, which does no harm because nothing follows the call.
void tst_DecoderFrames::run()
{
    QFETCH(Device, device);
    QFETCH(Script, frames);
    runScript(device, frames);
}

void tst_DecoderFrames::protocolB_data()
{
    addColumns();
    Device b;
    b.slotted = true;
    Device bPressure = b;
    bPressure.pressureMax = 255;

    QTest::newRow("press, move, hold, release, reuse")
        << b
        << Script {
               reported(
                   { slot(0), trackingId(10), mtX(250), mtY(500) }, { { 0, P, 0.25, 0.5, 1.0 } }),
               reported({ mtX(300) }, { { 0, M, 0.3, 0.5, 1.0 } }),
               // only the contact size changed: stationary, built but not reported
               held({ abs(ABS_MT_TOUCH_MAJOR, 30) }, { { 0, S, 0.3, 0.5, 0 } }),
               reported({ trackingId(-1) }, { { 0, R, 0.3, 0.5, 0.0 } })
                   .thenContacts({ { 0, 10, 0 } }),
               // the inactive slot is not delivered again, even when it moves
               empty({ mtX(700) }).thenContacts({ { 0, 10, 0 } }),
               empty({}),
               reported({ trackingId(11) }, { { 0, P, 0.7, 0.5, 1.0 } })
                   .thenContacts({ { 0, 11, S } }),
           };

    QTest::newRow("tracking id replaced within a frame")
        << b
        << Script {
               reported({ trackingId(5), mtX(100), mtY(100) }, { { 0, P, 0.1, 0.1, 1.0 } }),
               reported({ trackingId(6), mtX(200) },
                   { { 1, P, 0.2, 0.1, 1.0 }, { 0, R, 0.1, 0.1, 0.0 } })
                   .thenContacts({ { 0, 6, S } }),
               held({}, { { 1, S, 0.2, 0.1, 0 } }),
           };

    // A slot the kernel never named (a finger down before the open, a frame lost to
    // SYN_DROPPED) is not delivered: before, it went out as id -1, several in one event.
    QTest::newRow("slot without a tracking id is never delivered")
        << b
        << Script {
               empty({ mtX(100), mtY(100), slot(1), mtX(300) }),
               empty({ slot(0), mtX(150), trackingId(-1) }),
               reported({ slot(1), trackingId(8) }, { { 0, P, 0.3, 0.0, 1.0 } }),
               reported({ trackingId(-1) }, { { 0, R, 0.3, 0.0, 0.0 } }),
           };
    // Named and ended within one frame: the application never had it, so it gets nothing.
    QTest::newRow("pressed and released in one frame")
        << b
        << Script {
               empty({ trackingId(4), mtX(100), trackingId(-1) }),
               reported({ trackingId(5), mtX(200), mtY(100) }, { { 0, P, 0.2, 0.1, 1.0 } }),
               // 5 replaced by 6, and 6 ended: only 5's release
               reported({ trackingId(6), mtX(300), trackingId(-1) }, { { 0, R, 0.2, 0.1, 0.0 } }),
           };
    // The state read again after an overflow restates the id a slot has: no second press;
    // ended and named again in one frame: the contact goes on.
    QTest::newRow("tracking id restated")
        << b
        << Script {
               reported({ trackingId(5), mtX(200), mtY(100) }, { { 0, P, 0.2, 0.1, 1.0 } }),
               held({ trackingId(5) }, { { 0, S, 0.2, 0.1, 0 } }),
               reported({ trackingId(-1), trackingId(5) }, { { 0, M, 0.2, 0.1, 1.0 } }),
           };

    // Garbage the fuzzer found: a SYN_MT_REPORT added a contact beside the slots under a slot's
    // id, and a slot could take the id another slot holds: one id twice in an event.
    QTest::newRow("SYN_MT_REPORT adds no contact beside the slots")
        << b
        << Script {
               reported({ trackingId(12), mtX(100), mtY(100) }, { { 0, P, 0.1, 0.1, 1.0 } }),
               held({ mtReport() }, { { 0, S, 0.1, 0.1, 0 } }).thenContacts({ { 0, 12, S } }),
           };
    QTest::newRow("a tracking id another slot holds ends this slot's contact")
        << b
        << Script {
               reported({ trackingId(12), mtX(100), mtY(100), slot(1), trackingId(13), mtX(500) },
                   { { 0, P, 0.1, 0.1, 1.0 }, { 1, P, 0.5, 0.0, 1.0 } }),
               reported({ trackingId(12) }, { { 0, S, 0.1, 0.1, 1.0 }, { 1, R, 0.5, 0.0, 0.0 } }),
               held({ slot(2), trackingId(12), mtX(300) }, { { 0, S, 0.1, 0.1, 0 } }),
           };

    QTest::newRow("two slots") << b
                               << Script {
                                      reported({ slot(0), trackingId(1), mtX(100), mtY(100),
                                                   slot(1), trackingId(2), mtX(900), mtY(900) },
                                          { { 0, P, 0.1, 0.1, 1.0 }, { 1, P, 0.9, 0.9, 1.0 } }),
                                      // currentSlot is still 1
                                      reported({ mtX(800) },
                                          { { 0, S, 0.1, 0.1, 1.0 }, { 1, M, 0.8, 0.9, 1.0 } }),
                                      reported({ slot(0), trackingId(-1) },
                                          { { 0, R, 0.1, 0.1, 0.0 }, { 1, S, 0.8, 0.9, 1.0 } })
                                          .thenContacts({ { 0, 1, 0 }, { 1, 2, S } }),
                                      reported({ slot(1), mtY(850) }, { { 1, M, 0.8, 0.85, 1.0 } }),
                                      reported({ trackingId(-1) }, { { 1, R, 0.8, 0.85, 0.0 } })
                                          .thenContacts({ { 0, 1, 0 }, { 1, 2, 0 } }),
                                      empty({}),
                                  };

    QTest::newRow("pressure axes")
        << bPressure
        << Script {
               reported({ trackingId(3), mtX(500), mtY(500), abs(ABS_PRESSURE, 255) },
                   { { 0, P, 0.5, 0.5, 1.0 } }),
               // ABS_MT_PRESSURE is not decoded
               held({ abs(ABS_MT_PRESSURE, 10) }, { { 0, S, 0.5, 0.5, 255 } }),
               held({ abs(ABS_PRESSURE, 51) }, { { 0, S, 0.5, 0.5, 51 } }),
               reported({ mtX(600) }, { { 0, M, 0.6, 0.5, 0.2 } }),
               held({ abs(ABS_PRESSURE, 999) }, { { 0, S, 0.6, 0.5, 255 } }),
               held({ abs(ABS_PRESSURE, -5) }, { { 0, S, 0.6, 0.5, 0 } }),
               reported({ trackingId(-1) }, { { 0, R, 0.6, 0.5, 0.0 } }),
           };

    // Each slot its own pressure; the pointer emulation's ABS_PRESSURE is one finger's, and no
    // contact's here.
    Device bMtPressure = bPressure;
    bMtPressure.mtPressure = true;
    QTest::newRow("ABS_MT_PRESSURE per slot")
        << bMtPressure
        << Script {
               reported({ slot(0), trackingId(1), mtX(100), mtY(100), abs(ABS_MT_PRESSURE, 51),
                            slot(1), trackingId(2), mtX(900), mtY(900), abs(ABS_MT_PRESSURE, 204),
                            abs(ABS_PRESSURE, 255) },
                   { { 0, P, 0.1, 0.1, 0.2 }, { 1, P, 0.9, 0.9, 0.8 } }),
               held({ slot(0), abs(ABS_MT_PRESSURE, 102), abs(ABS_PRESSURE, 0) },
                   { { 0, S, 0.1, 0.1, 102 }, { 1, S, 0.9, 0.9, 204 } }),
               reported({ mtX(200) }, { { 0, M, 0.2, 0.1, 0.4 }, { 1, S, 0.9, 0.9, 0.8 } }),
               held({ abs(ABS_MT_PRESSURE, 999) },
                   { { 0, S, 0.2, 0.1, 255 }, { 1, S, 0.9, 0.9, 204 } }),
               // A lifted finger presses no more, whatever its slot last held.
               reported({ slot(1), trackingId(-1) },
                   { { 0, S, 0.2, 0.1, 1.0 }, { 1, R, 0.9, 0.9, 0.0 } }),
           };

    QTest::newRow("keys and stray axes change nothing")
        << b
        << Script {
               reported({ trackingId(4), mtX(250), mtY(250) }, { { 0, P, 0.25, 0.25, 1.0 } }),
               held({ key(BTN_TOUCH, 0) }, { { 0, S, 0.25, 0.25, 0 } })
                   .thenContacts({ { 0, 4, S } }),
               held({ abs(ABS_X, 900), abs(ABS_Y, 900) }, { { 0, S, 0.25, 0.25, 0 } }),
               held({ synDropped() }, { { 0, S, 0.25, 0.25, 0 } }),
               held({ key(BTN_TOUCH, 1), key(BTN_TOOL_DOUBLETAP, 1) }, { { 0, S, 0.25, 0.25, 0 } }),
               reported({ mtY(260) }, { { 0, M, 0.25, 0.26, 1.0 } }),
           };

    // SYN_MT_REPORT ends a protocol A contact; a slotted device that sends one anyway gets no
    // second contact under the slot's tracking id (before: the id went out twice, pressed twice).
    // One id in two slots (a device fed from user space): it stays with the slot that has it,
    // and the other slot counts as lifted until it gets an id of its own.
    // The kernel never gives one id to two slots; a driver in user space may. While another
    // slot has the id, the slot naming it waits: no id goes out twice in one event.
    QTest::newRow("tracking id of another slot")
        << b
        << Script {
               reported(
                   { slot(0), trackingId(9), mtX(100), mtY(100), slot(2), trackingId(9), mtX(900) },
                   { { 0, P, 0.1, 0.1, 1.0 } })
                   .thenContacts({ { 0, 9, S }, { 2, 9, 0 } }),
               reported({ slot(0), mtX(150), slot(2), trackingId(4) },
                   { { 0, M, 0.15, 0.1, 1.0 }, { 1, P, 0.9, 0.0, 1.0 } }),
               // named by another slot while the slot that had it lifts it: the contact goes
               // on in the other slot (before: released, and never delivered from there)
               reported({ slot(2), trackingId(9), slot(0), trackingId(-1) },
                   { { 1, R, 0.9, 0.0, 0.0 }, { 0, M, 0.9, 0.0, 1.0 } }),
               reported({ slot(2), mtX(500) }, { { 0, M, 0.5, 0.0, 1.0 } }),
               // and back, while the slot that had it takes a new id
               reported({ slot(2), trackingId(12), slot(0), trackingId(9) },
                   { { 0, M, 0.15, 0.1, 1.0 }, { 1, P, 0.5, 0.0, 1.0 } }),
               reported(
                   { slot(0), mtX(200) }, { { 0, M, 0.2, 0.1, 1.0 }, { 1, S, 0.5, 0.0, 1.0 } }),
           };

    // User-space drivers that move a contact to another slot, in either order within the frame.
    QTest::newRow("tracking id moved to another slot")
        << b
        << Script {
               reported(
                   { slot(0), trackingId(5), mtX(100), mtY(100) }, { { 0, P, 0.1, 0.1, 1.0 } }),
               reported({ trackingId(-1), slot(1), trackingId(5), mtX(300), mtY(300) },
                   { { 0, M, 0.3, 0.3, 1.0 } }),
               reported({ mtX(400) }, { { 0, M, 0.4, 0.3, 1.0 } }),
               held(
                   { trackingId(5), slot(0), trackingId(-1), mtX(100) }, { { 0, S, 0.4, 0.3, 0 } }),
               reported({ slot(1), trackingId(-1) }, { { 0, R, 0.4, 0.3, 0.0 } }),
           };

    // The slot that handed its contact on takes a new one and lifts it in the next frame: its
    // release goes out (found by fuzzing: the hand-over was remembered past its frame, and the
    // release was left out).
    QTest::newRow("new contact of a slot that handed its own on")
        << b
        << Script {
               reported(
                   { slot(0), trackingId(9), mtX(100), mtY(100) }, { { 0, P, 0.1, 0.1, 1.0 } }),
               reported({ slot(1), trackingId(9), mtX(300), mtY(300), slot(0), trackingId(42) },
                   { { 0, M, 0.3, 0.3, 1.0 }, { 1, P, 0.1, 0.1, 1.0 } }),
               reported({ trackingId(-1) }, { { 0, S, 0.3, 0.3, 1.0 }, { 1, R, 0.1, 0.1, 0.0 } }),
           };

    // A slot that waited for an id held elsewhere takes it once the other slot lifts it.
    QTest::newRow("waiting slot takes the id over")
        << b
        << Script {
               reported({ slot(0), trackingId(5), mtX(100), mtY(100), slot(1), trackingId(5),
                            mtX(300), mtY(300) },
                   { { 0, P, 0.1, 0.1, 1.0 } }),
               reported({ slot(0), trackingId(-1) }, { { 0, M, 0.3, 0.3, 1.0 } }),
               reported({ slot(1), mtX(350) }, { { 0, M, 0.35, 0.3, 1.0 } }),
               reported({ trackingId(-1) }, { { 0, R, 0.35, 0.3, 0.0 } }),
           };

    QTest::newRow("SYN_MT_REPORT adds no contact")
        << b
        << Script {
               reported(
                   { trackingId(7), mtX(250), mtY(250), mtReport() }, { { 0, P, 0.25, 0.25, 1.0 } })
                   .thenContacts({ { 0, 7, S } }),
               reported({ mtX(300), mtReport() }, { { 0, M, 0.3, 0.25, 1.0 } })
                   .thenContacts({ { 0, 7, S } }),
               reported({ trackingId(-1), mtReport() }, { { 0, R, 0.3, 0.25, 0.0 } })
                   .thenContacts({ { 0, 7, 0 } }),
               empty({ mtReport() }),
           };
}

void tst_DecoderFrames::protocolATracked_data()
{
    addColumns();
    Device a;
    Device aPressure = a;
    aPressure.pressureMax = 255;

    QTest::newRow("ids kept, moved, all released")
        << a
        << Script {
               reported({ trackingId(7), mtX(100), mtY(100), mtReport(), trackingId(9), mtX(900),
                            mtY(900), mtReport() },
                   { { 0, P, 0.1, 0.1, 1.0 }, { 1, P, 0.9, 0.9, 1.0 } }),
               reported({ trackingId(7), mtX(100), mtY(100), mtReport(), trackingId(9), mtX(800),
                            mtY(900), mtReport() },
                   { { 0, S, 0.1, 0.1, 1.0 }, { 1, M, 0.8, 0.9, 1.0 } })
                   .thenContacts({ { 7, 7, S }, { 9, 9, S } }),
               // a frame without contacts ends every contact
               reported({}, { { 0, R, 0.1, 0.1, 0.0 }, { 1, R, 0.8, 0.9, 0.0 } }).thenContacts({}),
               empty({}),
           };

    Device aMtPressure = aPressure;
    aMtPressure.mtPressure = true;
    QTest::newRow("ABS_MT_PRESSURE per report")
        << aMtPressure
        << Script {
               reported({ trackingId(7), mtX(100), mtY(100), abs(ABS_MT_PRESSURE, 51), mtReport(),
                            trackingId(9), mtX(900), mtY(900), abs(ABS_MT_PRESSURE, 204),
                            abs(ABS_PRESSURE, 255), mtReport() },
                   { { 0, P, 0.1, 0.1, 0.2 }, { 1, P, 0.9, 0.9, 0.8 } }),
               reported(
                   { trackingId(7), mtX(100), mtY(100), abs(ABS_MT_PRESSURE, 51), mtReport(),
                       trackingId(9), mtX(800), mtY(900), abs(ABS_MT_PRESSURE, 102), mtReport() },
                   { { 0, S, 0.1, 0.1, 0.2 }, { 1, M, 0.8, 0.9, 0.4 } }),
               reported({}, { { 0, R, 0.1, 0.1, 0.0 }, { 1, R, 0.8, 0.9, 0.0 } }).thenContacts({}),
           };

    QTest::newRow("stationary only is not reported")
        << aPressure
        << Script {
               reported({ trackingId(7), mtX(100), mtY(100), abs(ABS_PRESSURE, 51), mtReport() },
                   { { 0, P, 0.1, 0.1, 0.2 } }),
               held({ trackingId(7), mtX(100), mtY(100), abs(ABS_PRESSURE, 200), mtReport() },
                   { { 0, S, 0.1, 0.1, 200 } }),
               reported({ trackingId(7), mtX(150), mtY(100), abs(ABS_PRESSURE, 255), mtReport() },
                   { { 0, M, 0.15, 0.1, 1.0 } }),
           };

    QTest::newRow("touch major 0 releases at the previous position")
        << a
        << Script {
               reported(
                   { trackingId(3), mtX(250), mtY(500), abs(ABS_MT_TOUCH_MAJOR, 40), mtReport() },
                   { { 0, P, 0.25, 0.5, 1.0 } }),
               reported(
                   { trackingId(3), mtX(600), mtY(600), abs(ABS_MT_TOUCH_MAJOR, 0), mtReport() },
                   { { 0, R, 0.25, 0.5, 0.0 } })
                   .thenContacts({}),
               empty({}),
           };

    QTest::newRow("released before seen is dropped")
        << a
        << Script {
               empty({ trackingId(3), mtX(250), mtY(500), abs(ABS_MT_TOUCH_MAJOR, 0), mtReport() })
                   .thenContacts({}),
               reported({ trackingId(4), mtX(250), mtY(500), mtReport(), trackingId(5), mtX(100),
                            mtY(100), abs(ABS_MT_TOUCH_MAJOR, 0), mtReport() },
                   { { 0, P, 0.25, 0.5, 1.0 } })
                   .thenContacts({ { 4, 4, S } }),
           };

    QTest::newRow("ABS_X, ABS_Y and ABS_MT_PRESSURE are ignored")
        << aPressure
        << Script {
               reported({ trackingId(2), mtX(300), mtY(300), abs(ABS_X, 900), abs(ABS_Y, 900),
                            abs(ABS_MT_PRESSURE, 255), mtReport() },
                   { { 0, P, 0.3, 0.3, 0.0 } }),
               // ABS_X/ABS_Y are no position events here: the contact lands at 0,0
               reported({ trackingId(2), abs(ABS_X, 300), abs(ABS_Y, 300), mtReport() },
                   { { 0, M, 0.0, 0.0, 0.0 } })
                   .thenContacts({ { 2, 2, S } }),
           };
}

// These reports carry no tracking id, so the decoder assigns the ids itself: a contact takes over
// the id of the nearest one in the previous frame, and new contacts take the lowest free id. The
// expected ids below follow from the positions, not from the order of the reports.
void tst_DecoderFrames::protocolAAnonymous_data()
{
    addColumns();
    Device a;

    // The only contact pairs with the only previous one, so moving from 100 to 150 keeps id 0.
    // Sent again at the same place it is stationary and held.
    QTest::newRow("one finger keeps its id")
        << a
        << Script {
               reported({ mtX(100), mtY(100), mtReport() }, { { 0, P, 0.1, 0.1, 1.0 } }),
               reported({ mtX(150), mtY(100), mtReport() }, { { 0, M, 0.15, 0.1, 1.0 } }),
               held({ mtX(150), mtY(100), mtReport() }, { { 0, S, 0.15, 0.1, 0 } }),
               reported({}, { { 0, R, 0.15, 0.1, 0.0 } }),
               empty({}),
           };

    // X 105 is 5 units from the previous 100 and keeps id 0; the finger at 900, 900 is new and
    // gets 1. In the third frame the single report sits exactly on contact 1 and keeps that id
    // although it is now first, while 0 is released at 0.105.
    QTest::newRow("fingers added and lifted")
        << a
        << Script {
               reported({ mtX(100), mtY(100), mtReport() }, { { 0, P, 0.1, 0.1, 1.0 } }),
               reported({ mtX(105), mtY(100), mtReport(), mtX(900), mtY(900), mtReport() },
                   { { 0, M, 0.105, 0.1, 1.0 }, { 1, P, 0.9, 0.9, 1.0 } }),
               reported({ mtX(900), mtY(900), mtReport() },
                   { { 0, R, 0.105, 0.1, 0.0 }, { 1, S, 0.9, 0.9, 1.0 } })
                   .thenContacts({ { 1, 1, S } }),
               // the new finger takes the lowest free id, 0, so ids stay bounded while one
               // finger is held and others come and go
               reported({ mtX(100), mtY(100), mtReport(), mtX(900), mtY(900), mtReport() },
                   { { 0, P, 0.1, 0.1, 1.0 }, { 1, S, 0.9, 0.9, 1.0 } }),
           };

    // A SYN_MT_REPORT that directly follows another EV_SYN event has no axes to close and is
    // skipped. The event type is remembered across SYN_REPORT, so this also holds at the start of
    // a frame.
    QTest::newRow("empty reports add no contact")
        << a
        << Script {
               reported({ mtX(200), mtY(200), mtReport(), mtReport() }, { { 0, P, 0.2, 0.2, 1.0 } })
                   .thenContacts({ { 0, 0, S } }),
               // a SYN_MT_REPORT straight after SYN_REPORT adds nothing
               held({ mtReport(), mtX(200), mtY(200), mtReport() }, { { 0, S, 0.2, 0.2, 0 } })
                   .thenContacts({ { 0, 0, S } }),
           };

    // SYN_DROPPED is itself an EV_SYN event, so the SYN_MT_REPORT after it looks like an empty
    // report, although X and Y were sent just before. The frame ends up without contacts and the
    // previous one is released.
    QTest::newRow("SYN_DROPPED swallows the next report")
        << a
        << Script {
               reported({ mtX(200), mtY(200), mtReport() }, { { 0, P, 0.2, 0.2, 1.0 } }),
               // the report after an EV_SYN event counts as empty: the finger is gone
               reported(
                   { mtX(200), mtY(200), synDropped(), mtReport() }, { { 0, R, 0.2, 0.2, 0.0 } }),
           };

    // No SYN_MT_REPORT arrives with the key, so the frame has no contacts, and the outcome is the
    // same as for a frame without events: a release where the finger was last seen.
    QTest::newRow("BTN_TOUCH 0 releases at the last position")
        << a
        << Script {
               reported({ mtX(250), mtY(500), mtReport() }, { { 0, P, 0.25, 0.5, 1.0 } }),
               reported({ key(BTN_TOUCH, 0) }, { { 0, R, 0.25, 0.5, 0.0 } }).thenContacts({}),
               empty({}),
           };

    // Neither kind of release may produce a point when the previous frame had no contact: not a
    // touch major of 0 on first sight, and not BTN_TOUCH 0 with nothing down.
    QTest::newRow("released before seen is dropped")
        << a
        << Script {
               empty({ mtX(250), mtY(500), abs(ABS_MT_TOUCH_MAJOR, 0), mtReport() })
                   .thenContacts({}),
               empty({ key(BTN_TOUCH, 0) }).thenContacts({}),
           };
}

void tst_DecoderFrames::singleTouch_data()
{
    addColumns();
    Device st;
    st.singleAxes = true;
    st.hasTouchKey = true;
    Device noTouchKey = st;
    noTouchKey.hasTouchKey = false;
    Device stPressure = st;
    stPressure.pressureMax = 255;

    QTest::newRow("press, move, hold, release")
        << st
        << Script {
               reported({ abs(ABS_X, 250), abs(ABS_Y, 500), key(BTN_TOUCH, 1) },
                   { { 0, P, 0.25, 0.5, 1.0 } }),
               reported({ abs(ABS_X, 300) }, { { 0, M, 0.3, 0.5, 1.0 } }),
               held({ abs(ABS_PRESSURE, 7) }, { { 0, S, 0.3, 0.5, 0 } }),
               // released where the previous frame had it
               reported({ abs(ABS_X, 400), key(BTN_TOUCH, 0) }, { { 0, R, 0.3, 0.5, 0.0 } })
                   .thenContacts({}),
               empty({}).thenContacts({}),
           };

    QTest::newRow("second press at the same X")
        << st
        << Script {
               reported({ abs(ABS_X, 250), abs(ABS_Y, 500), key(BTN_TOUCH, 1) },
                   { { 0, P, 0.25, 0.5, 1.0 } }),
               reported({ key(BTN_TOUCH, 0) }, { { 0, R, 0.25, 0.5, 0.0 } }),
               // the kernel repeats no unchanged axis: only ABS_Y arrives
               reported({ abs(ABS_Y, 700), key(BTN_TOUCH, 1) }, { { 0, P, 0.25, 0.7, 1.0 } }),
               reported({ key(BTN_TOUCH, 0) }, { { 0, R, 0.25, 0.7, 0.0 } }).thenContacts({}),
               empty({}),
           };

    QTest::newRow("second tap at the same position")
        << st
        << Script {
               reported({ abs(ABS_X, 250), abs(ABS_Y, 500), key(BTN_TOUCH, 1) },
                   { { 0, P, 0.25, 0.5, 1.0 } }),
               reported({ key(BTN_TOUCH, 0) }, { { 0, R, 0.25, 0.5, 0.0 } }),
               reported({ key(BTN_TOUCH, 1) }, { { 0, P, 0.25, 0.5, 1.0 } }),
               reported({ key(BTN_TOUCH, 0) }, { { 0, R, 0.25, 0.5, 0.0 } }).thenContacts({}),
           };

    // A controller that sends its coordinates on other axes: BTN_TOUCH alone makes no touch
    // (before: one at the corner of the screen). Once one axis is known it does: the kernel
    // leaves out an axis that still has its initial value, here the top edge (before: no touch
    // until Y changed).
    QTest::newRow("no touch before a position is known")
        << st
        << Script {
               empty({ key(BTN_TOUCH, 1) }),
               empty({ key(BTN_TOUCH, 0) }),
               reported({ key(BTN_TOUCH, 1), abs(ABS_X, 250) }, { { 0, P, 0.25, 0.0, 1.0 } }),
               reported({ abs(ABS_Y, 500) }, { { 0, M, 0.25, 0.5, 1.0 } }),
               reported({ key(BTN_TOUCH, 0) }, { { 0, R, 0.25, 0.5, 0.0 } }),
           };

    // Where the device has BTN_TOUCH, that key alone says whether a finger is down: positions
    // without it (a pen hovering, positions queued behind keys the kernel took back) press
    // nothing. Before, they pressed until the next BTN_TOUCH 0, or for ever.
    QTest::newRow("positions without BTN_TOUCH press nothing")
        << st
        << Script {
               empty({ abs(ABS_X, 250), abs(ABS_Y, 500) }),
               empty({ abs(ABS_X, 300) }),
               reported({ key(BTN_TOUCH, 1) }, { { 0, P, 0.3, 0.5, 1.0 } }),
               reported({ key(BTN_TOUCH, 0) }, { { 0, R, 0.3, 0.5, 0.0 } }),
               empty({ abs(ABS_Y, 600) }).thenContacts({}),
           };

    // A device without BTN_TOUCH has nothing else to say a finger is down: its positions do.
    QTest::newRow("positions press on a device without BTN_TOUCH")
        << noTouchKey
        << Script {
               reported({ abs(ABS_X, 250), abs(ABS_Y, 500) }, { { 0, P, 0.25, 0.5, 1.0 } }),
               reported({ abs(ABS_X, 300) }, { { 0, M, 0.3, 0.5, 1.0 } }),
           };

    // Found by fuzzing: slot events made a single touch several contacts.
    QTest::newRow("ABS_MT_SLOT changes nothing")
        << st
        << Script {
               reported({ abs(ABS_X, 250), abs(ABS_Y, 500), key(BTN_TOUCH, 1) },
                   { { 0, P, 0.25, 0.5, 1.0 } }),
               reported({ slot(2), abs(ABS_X, 300) }, { { 0, M, 0.3, 0.5, 1.0 } })
                   .thenContacts({ { 0, 0, S } }),
           };

    QTest::newRow("pressure carried into the next touch")
        << stPressure
        << Script {
               reported(
                   { abs(ABS_X, 250), abs(ABS_Y, 500), abs(ABS_PRESSURE, 51), key(BTN_TOUCH, 1) },
                   { { 0, P, 0.25, 0.5, 0.2 } }),
               held({ abs(ABS_MT_PRESSURE, 255) }, { { 0, S, 0.25, 0.5, 51 } }),
               reported({ key(BTN_TOUCH, 0) }, { { 0, R, 0.25, 0.5, 0.2 } }),
               reported({ abs(ABS_X, 260), key(BTN_TOUCH, 1) }, { { 0, P, 0.26, 0.5, 0.2 } }),
           };

    // A device without multi-touch axes that sends SYN_MT_REPORT has still one contact (before:
    // a second one, which no BTN_TOUCH 0 ever released).
    QTest::newRow("SYN_MT_REPORT adds no contact")
        << st
        << Script {
               reported({ abs(ABS_X, 250), abs(ABS_Y, 500), key(BTN_TOUCH, 1), mtReport() },
                   { { 0, P, 0.25, 0.5, 1.0 } }),
               reported({ abs(ABS_X, 300), mtReport() }, { { 0, M, 0.3, 0.5, 1.0 } }),
               reported({ key(BTN_TOUCH, 0), mtReport() }, { { 0, R, 0.3, 0.5, 0.0 } })
                   .thenContacts({}),
               empty({ mtReport() }).thenContacts({}),
           };

    // Nor does ABS_MT_SLOT make a second one (before: a contact in the other slot, delivered
    // as held without ever being pressed).
    QTest::newRow("ABS_MT_SLOT adds no contact")
        << st
        << Script {
               reported({ abs(ABS_X, 250), abs(ABS_Y, 500), key(BTN_TOUCH, 1) },
                   { { 0, P, 0.25, 0.5, 1.0 } }),
               reported({ slot(3), abs(ABS_Y, 600) }, { { 0, M, 0.25, 0.6, 1.0 } }),
               reported({ abs(ABS_X, 300) }, { { 0, M, 0.3, 0.6, 1.0 } }),
               reported({ key(BTN_TOUCH, 0) }, { { 0, R, 0.3, 0.6, 0.0 } }).thenContacts({}),
           };
}

// The column "stored" is the value brought into the range from minimum to maximum, both included.
// clamping() applies each row to X and Y alike.
void tst_DecoderFrames::clamping_data()
{
    QTest::addColumn<int>("minimum");
    QTest::addColumn<int>("maximum");
    QTest::addColumn<int>("value");
    QTest::addColumn<int>("stored");

    QTest::newRow("inside") << 100 << 1100 << 600 << 600;
    QTest::newRow("beyond max") << 100 << 1100 << 5000 << 1100;
    QTest::newRow("below min") << 100 << 1100 << 5 << 100;
    QTest::newRow("negative range, below") << -100 << 100 << -500 << -100;
    // The extreme values catch arithmetic done before the bounds are checked: INT_MIN - 4095, for
    // one, does not fit into an int.
    QTest::newRow("INT_MIN on a narrow range") << 0 << 4095 << INT_MIN << 0;
    QTest::newRow("INT_MAX on a narrow range") << 0 << 4095 << INT_MAX << 4095;
    // With minimum and maximum both 0, any value is stored as 0. These rows also reach the
    // normalisation with a range of width zero, where a plain division would give a value that is
    // not finite.
    QTest::newRow("no range, positive") << 0 << 0 << 5 << 0;
    QTest::newRow("no range, negative") << 0 << 0 << -5 << 0;
}

void tst_DecoderFrames::clamping()
{
    QFETCH(int, minimum);
    QFETCH(int, maximum);
    QFETCH(int, value);
    QFETCH(int, stored);

    Device b;
    b.slotted = true;
    b.xMin = b.yMin = minimum;
    b.xMax = b.yMax = maximum;
    Decoding state(b);
    feed(&state, trackingId(1));
    feed(&state, mtX(value));
    feed(&state, mtY(value));
    syn(&state);

    QCOMPARE(state.keptContacts().value(0).x, stored);
    QCOMPARE(state.keptContacts().value(0).y, stored);
    QCOMPARE(state.points().size(), size_t(1));
    QCOMPARE(state.points().front().rawPosition, QPointF(stored, stored));
    const QPointF normal = state.points().front().normalPosition;
    QVERIFY(qIsFinite(normal.x()) && qIsFinite(normal.y()));
    QVERIFY(normal.x() >= 0.0 && normal.x() <= 1.0);
}

void tst_DecoderFrames::timeStamps()
{
    Decoding state;
    syn(&state, 12, 250000);
    QCOMPARE(state.frame().timeStamp, 12.25);
    QCOMPARE(state.frame().lastTimeStamp, 0.0);
    syn(&state, 13, 5);
    QCOMPARE(state.frame().timeStamp, 13.000005);
    QCOMPARE(state.frame().lastTimeStamp, 12.25);
    // the stamps follow the records, not a clock: going backwards is taken as it comes
    syn(&state, 2, 999999);
    QCOMPARE(state.frame().timeStamp, 2.999999);
    QCOMPARE(state.frame().lastTimeStamp, 13.000005);
}

void tst_DecoderFrames::synDroppedClosesNoFrame()
{
    Decoding state;
    feed(&state, mtX(300));
    feed(&state, mtY(400));
    QVERIFY(!feed(&state, synDropped(), 5, 0));
    QCOMPARE(state.decoder->pendingContactCount(), 0);
    QCOMPARE(state.frame().number, quint64(0));
    QCOMPARE(state.frame().timeStamp, 0.0);
    // Right after an EV_SYN record a SYN_MT_REPORT reports nothing.
    feed(&state, mtReport());
    QCOMPARE(state.decoder->pendingContactCount(), 0);
    // The values before SYN_DROPPED stay for the next contact, which has no tracking id.
    feed(&state, abs(ABS_MT_TOUCH_MAJOR, 10));
    feed(&state, mtReport());
    syn(&state, 6, 0);
    QCOMPARE(state.points().size(), size_t(1));
    QCOMPARE(state.points().front().rawPosition, QPointF(300, 400));
    QCOMPARE(state.points().front().state, Qt::TouchPointPressed);
}

void tst_DecoderFrames::firstEventMtReportAddsContact()
{
    Decoding state;
    feed(&state, mtReport());
    QCOMPARE(state.decoder->pendingContactCount(), 1);
    // the next one directly follows an EV_SYN event
    feed(&state, mtReport());
    QCOMPARE(state.decoder->pendingContactCount(), 1);
    syn(&state);
    QCOMPARE(state.points().size(), size_t(1));
    QCOMPARE(state.points().front().id, 0);
}

// A slot that never got a tracking id (a finger already down when the node was opened, or a
// frame lost to SYN_DROPPED) must stay one contact under its slot: re-keying slots by assigned
// ids made every later slot event add a fresh contact, growing the table without bound.
void tst_DecoderFrames::protocolBSlotWithoutIdKeepsTableBounded()
{
    Device b;
    b.slotted = true;
    Decoding state(b);
    feed(&state, slot(0));
    feed(&state, trackingId(5));
    feed(&state, mtX(100));
    feed(&state, slot(1));
    feed(&state, mtX(200));
    syn(&state);
    for (int frame = 0; frame < 40; ++frame) {
        feed(&state, slot(frame % 3));
        feed(&state, mtX(300 + frame));
        syn(&state, 1, frame * 1000);
        const auto occupied = state.keptContacts();
        QVERIFY2(occupied.size() <= 3,
            qPrintable(QStringLiteral("frame %1: %2 contacts").arg(frame).arg(occupied.size())));
        for (auto it = occupied.constBegin(); it != occupied.constEnd(); ++it)
            QVERIFY(it.key() >= 0 && it.key() <= 2);
    }
    // The named finger keeps the kernel's id throughout.
    QCOMPARE(state.keptContacts().value(0).trackingId, 5);
}

namespace {

// The ids of the frame last closed, as "id state" words in the frame's order.
QString frameIds(const Decoding &state)
{
    QStringList words;
    for (const QEvdevTouchPoint &tp : state.points())
        words << QStringLiteral("%1%2").arg(tp.id).arg(QLatin1Char("?PM?S???R"[int(tp.state)]));
    return words.join(QLatin1Char(' '));
}

} // namespace

// The kernel gives every new contact a tracking id of its own. One finger held in slot 0 while
// another taps in slot 1, and the state read again after overflows: the points keep the lowest
// free ids, never more than the fingers down at once (plus one in a frame where a lifted one
// is released beside its successor). Before, they carried the tracking ids, up to 1001.
void tst_DecoderFrames::protocolBIdsStaySmall()
{
    Device b;
    b.slotted = true;
    Decoding state(b);
    TouchInvariant invariant;
    const auto check = [&](const char *expected, int frame) {
        QVERIFY2(frameIds(state) == QLatin1String(expected),
            qPrintable(QStringLiteral("frame %1: %2, expected %3")
                           .arg(frame)
                           .arg(frameIds(state), QLatin1String(expected))));
        QVERIFY2(invariant.observe(&state, toTouchPoints(state.points())),
            qPrintable(invariant.violations().join(QLatin1Char('\n'))));
    };

    for (const Event &e : { slot(0), trackingId(1), mtX(100), mtY(100) })
        feed(&state, e);
    syn(&state, 1);
    check("0P", 0);
    for (int tap = 0; tap < 1000; ++tap) {
        for (const Event &e : { slot(1), trackingId(2 + tap), mtX(200 + tap % 500), mtY(500) })
            feed(&state, e);
        syn(&state, 2 + tap, 0);
        check("0S 1P", tap);
        feed(&state, trackingId(-1));
        syn(&state, 2 + tap, 5000);
        check("0S 1R", tap);
        if (QTest::currentTestFailed())
            return;
    }

    // After an overflow: a finger put down in slot 1 meanwhile, then the held one lifted and
    // put down again (a new tracking id) beside it.
    QEvdevTouchDeviceState device;
    device.slotValues.resize(2);
    device.slotValues[0] = { 1, 100, 100, -1, -1 };
    device.slotValues[1] = { 5000, 600, 600, -1, -1 };
    state.synchronize(device, { 2000, 0 });
    check("0S 1P", 1000);
    device.slotValues[0] = { 5001, 150, 150, -1, -1 };
    state.synchronize(device, { 2001, 0 });
    check("0R 1S 2P", 1001);
    feed(&state, slot(1));
    feed(&state, trackingId(-1));
    syn(&state, 2002);
    check("1R 2S", 1002);
    feed(&state, trackingId(5002));
    syn(&state, 2003);
    check("0P 2S", 1003);
}

// Every slot of the table held, then every one given a new tracking id in one frame: the 64
// releases and 64 presses all get ids of their own, and the presses keep theirs afterwards.
void tst_DecoderFrames::protocolBIdsOfFullSlots()
{
    constexpr int count = QEvdevTouchSlotDecoder::kMaxSlots;
    Device b;
    b.slotted = true;
    Decoding state(b);
    const auto pressAll = [&](int firstId, int sec) {
        for (int s = 0; s < count; ++s) {
            for (const Event &e : { slot(s), trackingId(firstId + s), mtX(10 * s), mtY(500) })
                feed(&state, e);
        }
        syn(&state, sec);
    };
    pressAll(100, 1);
    QCOMPARE(int(state.points().size()), count);
    for (int i = 0; i < count; ++i)
        QCOMPARE(state.points()[size_t(i)].id, i);

    pressAll(1000, 2);
    QCOMPARE(int(state.points().size()), 2 * count);
    for (int i = 0; i < 2 * count; ++i) {
        const QEvdevTouchPoint &tp = state.points()[size_t(i)];
        QCOMPARE(tp.id, i);
        QCOMPARE(tp.state, i < count ? Qt::TouchPointReleased : Qt::TouchPointPressed);
    }

    feed(&state, mtX(5));
    syn(&state, 3);
    QCOMPARE(int(state.points().size()), count);
    QCOMPARE(state.points().front().id, count);
    QCOMPARE(state.points().back().id, 2 * count - 1);
    QCOMPARE(state.points().back().state, Qt::TouchPointMoved);
}

// With Qt Gui in the build, the macro creates the GUI application object before the tests run, and
// QGuiApplication::primaryScreen() depends on that. The .moc file included next is needed because
// the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(tst_DecoderFrames)
#include "tst_decoderframes.moc"
