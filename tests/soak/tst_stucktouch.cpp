// What the application sees when the end of a touch never arrives as such: the device vanishes
// mid-touch, the kernel drops the frame that lifted the finger (SYN_DROPPED), or the bytes of
// that frame are lost to a short read followed by EAGAIN. A vanished device releases its
// fingers itself; in the other two cases the point stays pressed in the framework until the
// slot is used again.
#include "soakdevice.h"
#include "testmain.h"

#include "qevdevtouchhandlerthread_p.h"
#include "qevdevtouchmanager_p.h"

#include <QtGui/QScreen>
#include <QtGui/private/qguiapplication_p.h>

#include <memory>
#include <vector>

namespace {

bool write(const std::string &path, std::vector<input_event> records)
{
    return FakeEvdev::writeEvents(path, records.data(), records.size()) > 0;
}

std::vector<input_event> press(int trackingId, int x)
{
    return { Soak::record(EV_ABS, ABS_MT_SLOT, 0),
        Soak::record(EV_ABS, ABS_MT_TRACKING_ID, trackingId),
        Soak::record(EV_ABS, ABS_MT_POSITION_X, Soak::xOffset + x),
        Soak::record(EV_ABS, ABS_MT_POSITION_Y, Soak::yMax / 2),
        Soak::record(EV_SYN, SYN_REPORT, 0) };
}

std::vector<input_event> move(int x)
{
    return { Soak::record(EV_ABS, ABS_MT_POSITION_X, Soak::xOffset + x),
        Soak::record(EV_SYN, SYN_REPORT, 0) };
}

std::vector<input_event> release()
{
    return { Soak::record(EV_ABS, ABS_MT_TRACKING_ID, -1), Soak::record(EV_SYN, SYN_REPORT, 0) };
}

int pressedInFramework()
{
    return TestTouch::frameworkPressedPoints();
}

} // namespace

class tst_StuckTouch : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void releaseReachesWindow();
    void deviceVanishesMidTouch();
    void releaseFrameDropped();
    void releaseBytesLostToEagain();

private:
    // A device touched and moved once; returns once the window has both frames.
    void touchAndMove();

    Soak::RecordingWindow window;
    std::unique_ptr<QEvdevTouchManager> manager;
    std::string path;
    QString name;
    int counter = 0;
};

void tst_StuckTouch::initTestCase()
{
    QVERIFY(Soak::showCoveringScreen(&window));
}

void tst_StuckTouch::init()
{
    // A fresh node and name for every case, so that nothing carries over in the framework.
    path = "/dev/input/event" + std::to_string(800 + counter);
    name = QStringLiteral("stuck %1").arg(counter++);
    QCOMPARE(FakeEvdev::addDevice(path, Soak::describeDevice(name.toStdString())), 0);
    manager = std::make_unique<QEvdevTouchManager>(
        QStringLiteral("EvdevTouch"), QString::fromStdString(path));
    QCOMPARE(FakeEvdev::waitForOpen(path), 0);
    // Set up: what is written from now on is newer than the state the handler read at open.
    QTRY_VERIFY(manager->handlerThread(QString::fromStdString(path))->isDeviceRegistered());
    TestTouch::forgetFrameworkPoints();
}

void tst_StuckTouch::cleanup()
{
    // Deleting the handler releases whatever its device still holds pressed.
    manager.reset();
    QCoreApplication::processEvents();
    QWindowSystemInterface::flushWindowSystemEvents();
    const int left = pressedInFramework();
    FakeEvdev::reset();
    TestTouch::forgetFrameworkPoints();
    QCOMPARE(left, 0);
}

void tst_StuckTouch::touchAndMove()
{
    QVERIFY(write(path, press(5, 100)));
    QVERIFY(write(path, move(200)));
    QTRY_COMPARE(window.byDevice.value(name).frames, QVector<int>({ 100, 200 }));
    QCOMPARE(window.byDevice.value(name).lastType, QEvent::TouchUpdate);
    QCOMPARE(pressedInFramework(), 1);
}

// The reference: a release that arrives ends the touch in the window and in the framework.
void tst_StuckTouch::releaseReachesWindow()
{
    touchAndMove();
    QVERIFY(write(path, release()));
    QTRY_COMPARE(window.byDevice.value(name).releases, 1);
    QCOMPARE(window.byDevice.value(name).lastType, QEvent::TouchEnd);
    QCOMPARE(pressedInFramework(), 0);
}

// ENODEV: before the handler unregisters its touch device it releases the finger where it was
// last reported, so the window's touch ends and the framework keeps nothing pressed.
void tst_StuckTouch::deviceVanishesMidTouch()
{
    touchAndMove();
    QCOMPARE(FakeEvdev::waitForDrained(path), 0);
    QCOMPARE(FakeEvdev::unplug(path), 0);
    QCOMPARE(FakeEvdev::waitForClosed(path), 0);
    QTRY_COMPARE(window.byDevice.value(name).releases, 1);
    QTest::qWait(50); // nothing else follows
    const Soak::Received r = window.byDevice.value(name);
    QCOMPARE(r.lastType, QEvent::TouchEnd);
    QCOMPARE(r.touchEvents, 3);
    QCOMPARE(r.frames, QVector<int>({ 100, 200 }));
    QCOMPARE(pressedInFramework(), 0);
}

// A SYN_DROPPED arrives while the device never sent the frame with tracking id -1: the handler
// reads the slots again, the kernel still holds the finger in slot 0, and it stays pressed.
// Only the next touch in that slot, with a new tracking id, releases the old one.
void tst_StuckTouch::releaseFrameDropped()
{
    touchAndMove();
    QVERIFY(write(path, { Soak::record(EV_SYN, SYN_DROPPED, 0) }));
    QVERIFY(write(path, { Soak::record(EV_SYN, SYN_REPORT, 0) })); // next frame: nothing new
    QCOMPARE(FakeEvdev::waitForDrained(path), 0);
    QTest::qWait(50);
    QCOMPARE(window.byDevice.value(name).releases, 0);
    QCOMPARE(window.byDevice.value(name).lastType, QEvent::TouchUpdate);
    QCOMPARE(pressedInFramework(), 1);

    QVERIFY(write(path, press(6, 300)));
    QTRY_COMPARE(window.byDevice.value(name).releases, 1);
    QCOMPARE(window.byDevice.value(name).frames.last(), 300);
    QCOMPARE(pressedInFramework(), 1); // the new finger
}

// A read that returns part of the release frame and then EAGAIN: the bytes of this activation
// are dropped, the rest of the frame no longer fills whole records and is dropped too. The
// stream is whole again with the next write, and the next touch releases the old finger.
void tst_StuckTouch::releaseBytesLostToEagain()
{
    touchAndMove();
    QCOMPARE(FakeEvdev::failReadShort(path, 30), 0);
    QCOMPARE(FakeEvdev::failRead(path, EAGAIN), 0);
    QVERIFY(write(path, release()));
    QCOMPARE(FakeEvdev::waitForDrained(path), 0);
    QTest::qWait(50);
    QCOMPARE(window.byDevice.value(name).releases, 0);
    QCOMPARE(pressedInFramework(), 1);

    QVERIFY(write(path, press(6, 300)));
    QTRY_COMPARE(window.byDevice.value(name).releases, 1);
    QCOMPARE(window.byDevice.value(name).frames.last(), 300);
}

EVDEVTOUCH_TEST_MAIN(tst_StuckTouch)
#include "tst_stucktouch.moc"
