// A reader that fell behind until the kernel dropped its queue (SYN_DROPPED), end to end: after
// the overflow the handler reads the device's state again and the application's touch state
// follows the panel, whatever was lost. The decoder's own handling of SYN_DROPPED is in
// tests/decoder/tst_decoderframes; a dropped release frame that no state read can recover is
// in tests/soak/tst_stucktouch. The touch invariant is checked on every event by the test main.
#include "devicefixture.h"

#include <QtCore/QSemaphore>

using namespace DeviceTest;

namespace {

// The id the application got for the point first seen nearest to `where`.
int idNear(const QVector<SeenEvent> &events, const QPointF &where)
{
    for (const SeenEvent &e : events) {
        for (const SeenPoint &p : e.points) {
            if (near(p.screenPos, where, 1.0))
                return p.id;
        }
    }
    return -1;
}

} // namespace

class tst_DeviceOverflow : public QObject, protected Fixture
{
    Q_OBJECT
private slots:
    void init() { Fixture::init(); }
    void cleanup() { Fixture::cleanup(); }

    void readerFallsBehind();
    void overflowKeepsTheSlotSelection();
    void heldFingerAndTapsDuringAStall();
    void singleTouchTapsDuringAStall();
};

// The reader stops while the panel goes on: finger 1 comes down and moves, finger 0 lifts,
// more than the kernel's buffer holds. After SYN_DROPPED the handler reads the state again and
// delivers the difference: finger 0 released where it was last seen, finger 1 pressed where it
// is. Before, the partial stream moved finger 0 to finger 1's position and never pressed 1.
void tst_DeviceOverflow::readerFallsBehind()
{
    createDevice(QStringLiteral("protocol-b"));
    startManager();
    if (QTest::currentTestFailed())
        return;
    QVERIFY(device->touchDown(0, 20, 20));
    QVERIFY(device->frame());
    QTRY_COMPARE(window->events.size(), 1);
    const QPointF finger0 = window->events.first().points.first().screenPos;

    QSemaphore *reader = stopReader();
    QVERIFY(device->touchDown(1, 50, 50));
    QVERIFY(device->frame());
    // 2 records a frame (X and SYN_REPORT): 400 frames are more than the 512 records evdev keeps.
    for (int i = 0; i < 400; ++i) {
        QVERIFY(device->touchMove(1, 50 + (i % 40), 50));
        QVERIFY(device->frame());
    }
    QVERIFY(device->touchUp(0));
    QVERIFY(device->frame());
    QVERIFY(device->touchMove(1, 80, 70));
    QVERIFY(device->frame());
    reader->release();

    const QPointF finger1 = screenPoint(*device, 80, 70);
    QTRY_VERIFY2(heldPoints(window->events).size() == 1
            && near(heldPoints(window->events).cbegin().value(), finger1),
        describeHeld(heldPoints(window->events)).constData());
    // Finger 0 never took finger 1's place: it went from its own position to its release.
    const int finger0Id = window->events.first().points.first().id;
    for (const SeenEvent &e : qAsConst(window->events)) {
        if (const SeenPoint *p = e.point(finger0Id))
            VERIFY_NEAR(p->screenPos, finger0);
    }
    QVERIFY(!heldPoints(window->events).contains(finger0Id));

    QVERIFY(device->touchUp(1));
    QVERIFY(device->frame());
    QTRY_COMPARE(window->events.last().type, QEvent::TouchEnd);
}

// Two fingers down, finger 11 moving in slot 1 while the reader is stopped until the kernel's
// buffer overflows; then 11 lifts and 10 moves, each packet without ABS_MT_SLOT where the slot
// did not change. What is still queued behind SYN_DROPPED was written for slot 1, a selection
// the reader never saw. Before, it was read from the state's slot 0: finger 10 moved to 11's
// positions, then was released while it was still down, and its later moves were ignored.
void tst_DeviceOverflow::overflowKeepsTheSlotSelection()
{
    createDevice(QStringLiteral("protocol-b"));
    startManager();
    if (QTest::currentTestFailed())
        return;
    QVERIFY(device->writeRecords({ ev(EV_ABS, ABS_MT_SLOT, 0), ev(EV_ABS, ABS_MT_TRACKING_ID, 10),
        ev(EV_ABS, ABS_MT_POSITION_X, 200), ev(EV_ABS, ABS_MT_POSITION_Y, 200),
        ev(EV_ABS, ABS_MT_SLOT, 1), ev(EV_ABS, ABS_MT_TRACKING_ID, 11),
        ev(EV_ABS, ABS_MT_POSITION_X, 1500), ev(EV_ABS, ABS_MT_POSITION_Y, 900), syn() }));
    QTRY_COMPARE(window->events.size(), 1);
    const QPointF at10 = toPixel(QPointF(200 / 1919.0, 200 / 1079.0), QRect(0, 0, 800, 600));
    const int id10 = idNear(window->events, at10);
    QVERIFY(id10 >= 0);

    QSemaphore *reader = stopReader();
    for (int f = 0; f < 600; ++f)
        QVERIFY(device->writeRecords({ ev(EV_ABS, ABS_MT_POSITION_X, 1500 + f % 50), syn() }));
    QVERIFY(device->writeRecords({ ev(EV_ABS, ABS_MT_TRACKING_ID, -1), syn() }));
    QVERIFY(device->writeRecords(
        { ev(EV_ABS, ABS_MT_SLOT, 0), ev(EV_ABS, ABS_MT_POSITION_X, 201), syn() }));
    reader->release();

    const QPointF moved10 = toPixel(QPointF(201 / 1919.0, 200 / 1079.0), QRect(0, 0, 800, 600));
    QTRY_VERIFY2(heldPoints(window->events).size() == 1
            && near(heldPoints(window->events).value(id10, QPointF(-1, -1)), moved10),
        describeHeld(heldPoints(window->events)).constData());
    QVERIFY(device->writeRecords({ ev(EV_ABS, ABS_MT_POSITION_X, 400), syn() }));
    const QPointF later10 = toPixel(QPointF(400 / 1919.0, 200 / 1079.0), QRect(0, 0, 800, 600));
    QTRY_VERIFY2(near(heldPoints(window->events).value(id10, QPointF(-1, -1)), later10),
        describeHeld(heldPoints(window->events)).constData());
    for (const SeenEvent &e : qAsConst(window->events)) {
        if (const SeenPoint *p = e.point(id10))
            QVERIFY2(p->screenPos.x() < 200, describe(p->screenPos).constData());
    }
    QVERIFY(device->writeRecords({ ev(EV_ABS, ABS_MT_TRACKING_ID, -1), syn() }));
    QTRY_COMPARE(window->events.last().type, QEvent::TouchEnd);
}

// The everyday form of the same: one finger held and moving a little, another tapping, while
// the application's threads stand still for longer than the kernel's buffer lasts. The held
// finger must come back held, where it is, and the taps must leave nothing pressed.
void tst_DeviceOverflow::heldFingerAndTapsDuringAStall()
{
    createDevice(QStringLiteral("protocol-b"));
    startManager();
    if (QTest::currentTestFailed())
        return;
    QVERIFY(device->touchDown(0, 20, 20));
    QVERIFY(device->frame());
    QTRY_COMPARE(window->events.size(), 1);
    const int held = window->events.first().points.first().id;

    QSemaphore *reader = stopReader();
    for (int i = 0; i < 60; ++i) {
        QVERIFY(device->touchDown(1, 60, 60));
        QVERIFY(device->frame());
        for (int step = 1; step <= 3; ++step) {
            QVERIFY(device->touchMove(1, 60 + step, 60));
            QVERIFY(device->frame());
        }
        QVERIFY(device->touchUp(1));
        QVERIFY(device->frame());
        QVERIFY(device->touchMove(0, 20 + (i % 2), 20));
        QVERIFY(device->frame());
    }
    QVERIFY(device->touchMove(0, 25, 22));
    QVERIFY(device->frame());
    reader->release();

    QTRY_VERIFY2(heldPoints(window->events).size() == 1
            && near(heldPoints(window->events).value(held, QPointF(-1, -1)),
                screenPoint(*device, 25, 22)),
        describeHeld(heldPoints(window->events)).constData());
    QVERIFY(device->touchMove(0, 30, 22));
    QVERIFY(device->frame());
    QTRY_VERIFY2(
        near(heldPoints(window->events).value(held, QPointF(-1, -1)), screenPoint(*device, 30, 22)),
        describeHeld(heldPoints(window->events)).constData());
    QVERIFY(device->touchUp(0));
    QVERIFY(device->frame());
    QTRY_COMPARE(window->events.last().type, QEvent::TouchEnd);
}

// Taps on a single-touch screen while the reader is stopped past an overflow. Reading the key
// state takes the queued BTN_TOUCH records out of the queue, and the positions queued with
// them then pressed on their own: a touch whose release never came.
void tst_DeviceOverflow::singleTouchTapsDuringAStall()
{
    createDevice(QStringLiteral("single-touch"));
    startManager();
    if (QTest::currentTestFailed())
        return;
    QSemaphore *reader = stopReader();
    // Seven records a tap and a ring of 128: the last overflow leaves about 100 records, more
    // than one read takes, so some are still queued when the state is read.
    for (int i = 0; i < 194; ++i) {
        QVERIFY(device->touchDown(0, 20 + i % 50, 30));
        QVERIFY(device->frame());
        QVERIFY(device->touchUp(0));
        QVERIFY(device->frame());
    }
    reader->release();
    // Every tap ended before the reader went on: once it has read what is queued, nothing may
    // be pressed.
    if (TestSetUp::isFakeBackend())
        QCOMPARE(FakeEvdev::waitForDrained(node.toStdString(), 5000), 0);
    QTest::qWait(200);
    QVERIFY2(
        heldPoints(window->events).isEmpty(), describeHeld(heldPoints(window->events)).constData());
    // A tap after the stall comes whole.
    QVERIFY(device->touchDown(0, 80, 70));
    QVERIFY(device->frame());
    QTRY_VERIFY2(heldPoints(window->events).size() == 1
            && near(heldPoints(window->events).cbegin().value(), screenPoint(*device, 80, 70)),
        describeHeld(heldPoints(window->events)).constData());
    QVERIFY(device->touchUp(0));
    QVERIFY(device->frame());
    QTRY_COMPARE(window->events.last().type, QEvent::TouchEnd);
    QTest::qWait(50);
    QVERIFY2(
        heldPoints(window->events).isEmpty(), describeHeld(heldPoints(window->events)).constData());
}

EVDEVTOUCH_TEST_MAIN(tst_DeviceOverflow)
#include "tst_deviceoverflow.moc"
