// Filtered delivery end to end: a fake protocol-B device read by a handler thread in filtered
// mode, frames with chosen time stamps, and a focused window that receives what the GUI thread
// delivers when its update requests are served.
//
// Frames are written in bursts while the GUI thread is not running its event loop, so which
// frames one delivery takes is decided by the test: a burst of N frames yields one delivery of
// the last of them, with velocities measured against the one before.

#include "filteredfixture.h"
#include "qevdevtouchhandlerthread_p.h"

#include <QtGui/private/qguiapplication_p.h>

#include <algorithm>
#include <limits>
#include <memory>

using namespace Filtered;

namespace {

constexpr int screenWidth = 800;
constexpr int screenHeight = 600;

// The velocity of a point delivered for the first time is the measured one: its normalized
// displacement divided by the touch-rate estimate, times the target width. So the estimate
// can be read back from it.
double touchRateFrom(const Point &p, int x1, int x2)
{
    return screenWidth * (normalizedX(x2) - normalizedX(x1)) / double(p.velocity.x());
}

// Relative comparison: a velocity passes through floats twice.
bool near(double actual, double expected, double relative = 1e-6)
{
    return qAbs(actual - expected) <= relative * qAbs(expected);
}

#define QVERIFY_NEAR(actual, expected)                                                             \
    QVERIFY2(near(actual, expected),                                                               \
        qPrintable(                                                                                \
            QStringLiteral("%1 is not %2").arg(actual, 0, 'g', 10).arg(expected, 0, 'g', 10)))

bool finite(const Point &p)
{
    return std::isfinite(p.velocity.x()) && std::isfinite(p.velocity.y())
        && std::isfinite(p.normalizedPos.x()) && std::isfinite(p.normalizedPos.y())
        && std::isfinite(p.screenPos.x()) && std::isfinite(p.screenPos.y())
        && std::isfinite(p.pressure) && std::isfinite(p.size.width())
        && std::isfinite(p.size.height());
}

// Runs after the delivery's own filter on every update request (installed before it), and
// makes the device vanish there: the delivery is then already on its way to the window.
class UnplugAfterDelivery : public QObject
{
public:
    TestDevice *device = nullptr;
    QString deviceName;
    bool unplugged = false;

    bool eventFilter(QObject *, QEvent *event) override
    {
        if (device && !unplugged && event->type() == QEvent::UpdateRequest) {
            unplugged = true;
            device->unplug();
            // The handler thread lets the touch device go once it reads ENODEV; the GUI thread,
            // held here, unregisters it only later.
            device->waitForClosed();
        }
        return false;
    }
};

} // namespace

class tst_FilteredDelivery : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void firstDelivery_data();
    void firstDelivery();
    void touchRateUpdate_data();
    void touchRateUpdate();
    void timeStep_data();
    void timeStep();
    void prediction_data();
    void prediction();
    void calibratedBeforeFiltering();
    void releasedPointIsForgotten();
    void newTouchUnderReusedId();
    void vanishedPointIsReleasedOnce();
    void pointsInIdOrder();
    void liftedBetweenDeliveries_data();
    void liftedBetweenDeliveries();
    void tapsBetweenDeliveries_data();
    void tapsBetweenDeliveries();
    void stationaryFrameIsMapped();
    void stoppedFingerComesToRest_data();
    void stoppedFingerComesToRest();
    void briefPauseIsNoStop();
    void noFocusWindow();
    void ownUpdateRequestDeliversNothing();
    void deviceGoneWhileDeliveryPending_data();
    void deviceGoneWhileDeliveryPending();

private:
    bool start(const QString &options = QStringLiteral("filtered"));
    // Writes the frames and returns once the handler thread has decoded all of them.
    bool burst(const Frames &frames);
    bool waitForDeliveries(int count);
    RateScreen *addPrimaryScreen(qreal rate);

    std::unique_ptr<RecordingWindow> window;
    std::unique_ptr<UnplugAfterDelivery> unplugger;
    std::unique_ptr<TestDevice> device;
    std::unique_ptr<QEvdevTouchScreenHandlerThread> thread;
    RateScreen *screen = nullptr;
    TestDeviceDescription description;
};

void tst_FilteredDelivery::initTestCase()
{
    QString error;
    QVERIFY2(TestDeviceDescription::loadFixture(QStringLiteral("protocol-b"), &description, &error),
        qPrintable(error));
    // The kernel drops codes a device does not announce; the contact size tests need this one.
    description.absolute.insert(ABS_MT_TOUCH_MAJOR, input_absinfo { 0, 0, 255, 0, 0, 0 });
    QCOMPARE(QGuiApplication::primaryScreen()->geometry(), QRect(0, 0, screenWidth, screenHeight));
    QCOMPARE(QGuiApplication::primaryScreen()->refreshRate(), 60.0);

    window.reset(new RecordingWindow);
    unplugger.reset(new UnplugAfterDelivery);
    // Installed before the delivery installs its own, so it sees each update request after it.
    window->installEventFilter(unplugger.get());
    window->setFlags(Qt::Window | Qt::FramelessWindowHint); // every pixel of the screen is ours
    window->create();
    window->setGeometry(0, 0, screenWidth, screenHeight);
    window->show();
    window->requestActivate();
    QTRY_COMPARE(QGuiApplication::focusWindow(), window.get());
    QCOMPARE(window->geometry(), QRect(0, 0, screenWidth, screenHeight));
}

void tst_FilteredDelivery::init()
{
    window->deliveries.clear();
    window->updateRequests = 0;
}

void tst_FilteredDelivery::cleanup()
{
    thread.reset();
    // Letting go of the device releases what the framework still holds of it; those
    // deliveries belong to this case, and after them no point is left pressed.
    QCoreApplication::processEvents();
    QWindowSystemInterface::flushWindowSystemEvents();
    const bool nothingPressed = TestTouch::frameworkPressedPoints() == 0;
    TestTouch::forgetFrameworkPoints();
    device.reset();
    unplugger->device = nullptr;
    unplugger->unplugged = false;
    if (screen) {
        QWindowSystemInterface::handleScreenRemoved(screen);
        screen = nullptr;
    }
    if (QGuiApplication::focusWindow() != window.get()) {
        window->requestActivate();
        QTRY_COMPARE(QGuiApplication::focusWindow(), window.get());
    }

    for (const Delivery &d : qAsConst(window->deliveries)) {
        QCOMPARE(d.deviceName, description.name);
        for (const Point &p : d.points)
            QVERIFY2(finite(p), qPrintable(QStringLiteral("point %1 is not finite").arg(p.id)));
    }
    QVERIFY2(nothingPressed, "a point is left pressed after the handler went away");
}

bool tst_FilteredDelivery::start(const QString &options)
{
    QString error;
    const QString node = DeviceTest::nextNode();
    device = createTestDevice(description, node, &error);
    if (!device) {
        qWarning("%s", qPrintable(error));
        return false;
    }
    thread.reset(new QEvdevTouchScreenHandlerThread(device->nodePath(), options));
    if (!device->waitForOpen())
        return false;
    QElapsedTimer timer;
    timer.start();
    while (!thread->isDeviceRegistered() && timer.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return thread->isDeviceRegistered() && touchDeviceNamed(description.name);
}

bool tst_FilteredDelivery::burst(const Frames &frames)
{
    const std::string node = device->nodePath().toStdString();
    if (!device->writeRecords(frames.records()) || FakeEvdev::waitForDrained(node) != 0)
        return false;
    // The handler reads the next bytes only after it has decoded those it read before. The
    // marker goes past the fake's input core, which would drop it as a code the device does
    // not announce, in a packet of nothing.
    const input_event marker = TestDevice::event(EV_MSC, MSC_SCAN, 0);
    return FakeEvdev::write(node, &marker, sizeof(marker)) > 0
        && FakeEvdev::waitForDrained(node) == 0;
}

bool tst_FilteredDelivery::waitForDeliveries(int count)
{
    QElapsedTimer timer;
    timer.start();
    while (window->deliveries.size() < count && timer.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    // Anything more already on its way shows up as an extra delivery.
    QCoreApplication::processEvents();
    QWindowSystemInterface::flushWindowSystemEvents();
    return window->deliveries.size() == count;
}

RateScreen *tst_FilteredDelivery::addPrimaryScreen(qreal rate)
{
    screen = new RateScreen(QRect(0, 0, screenWidth, screenHeight), rate);
    QWindowSystemInterface::handleScreenAdded(screen, true);
    return screen;
}

void tst_FilteredDelivery::firstDelivery_data()
{
    QTest::addColumn<bool>("ownScreen");
    QTest::addColumn<qreal>("refreshRate");
    QTest::addColumn<double>("touchRate");

    QTest::newRow("60 Hz") << false << 60.0 << 1.0 / 120;
    QTest::newRow("50 Hz") << true << 50.0 << 1.0 / 100;
    // A rate the screen does not know, or cannot mean, counts as 60 Hz. The framework itself
    // already takes a platform rate below 1 Hz as 60 Hz, so only NaN and infinity reach our own
    // guard; the other two rows show the outcome all the same.
    QTest::newRow("0 Hz") << true << 0.0 << 1.0 / 120;
    QTest::newRow("negative") << true << -30.0 << 1.0 / 120;
    QTest::newRow("NaN") << true << std::numeric_limits<qreal>::quiet_NaN() << 1.0 / 120;
    QTest::newRow("infinite") << true << std::numeric_limits<qreal>::infinity() << 1.0 / 120;
}

// The first delivery estimates the touch rate as half a display frame, without looking at the
// time stamps, and reports a point it has not seen before as pressed, whatever its frame says.
void tst_FilteredDelivery::firstDelivery()
{
    QFETCH(bool, ownScreen);
    QFETCH(qreal, refreshRate);
    QFETCH(double, touchRate);

    if (ownScreen) {
        addPrimaryScreen(refreshRate);
        QCOMPARE(QGuiApplication::primaryScreen()->name(), QStringLiteral("rate-screen"));
    }
    QVERIFY(start());
    // The filter gives each point its velocity, and the device says so: Qt 6 puts a velocity
    // of its own on the points of a device that does not.
    QVERIFY(TestTouch::capabilityNames(touchDeviceNamed(description.name))
                .endsWith(QLatin1String(" Velocity")));

    // The two frames are 50 ms apart: far more than the estimate, which must not see it.
    QVERIFY(burst(Frames(100.0).down(0, 1, 900, 540).syn(100.05).move(0, 924, 540).syn(100.1)));
    QVERIFY(waitForDeliveries(1));

    const Delivery &d = window->deliveries.first();
    QCOMPARE(d.type, QEvent::TouchBegin);
    QCOMPARE(d.points.size(), 1);
    const Point &p = d.points.first();
    QCOMPARE(p.state, Qt::TouchPointPressed); // the frame has it as moved
    QVERIFY(finite(p));
    QVERIFY_NEAR(touchRateFrom(p, 900, 924), touchRate);
    QCOMPARE(p.velocity.y(), 0.0f);
    // A first delivery starts the filters at the measured position.
    QCOMPARE(float(p.normalizedPos.x()), float(normalizedX(924)));
    QCOMPARE(float(p.normalizedPos.y()), float(normalizedY(540)));
    QCOMPARE(p.pressure, 100.0 / 255);
}

void tst_FilteredDelivery::touchRateUpdate_data()
{
    QTest::addColumn<double>("interval");
    QTest::addColumn<double>("touchRate");

    // The estimate is 0.010 s after a first delivery at 50 Hz; the display then runs at 60 Hz.
    QTest::newRow("0.008 s apart") << 0.008 << 0.00981835;
    QTest::newRow("0.016 s apart") << 0.016 << 0.01075174;
    // Longer than a display frame (1/60 s): not a touch interval, the estimate stays.
    QTest::newRow("0.020 s apart") << 0.020 << 0.010;
    // Stamps that stand still or run backwards (a clock step, a broken controller) are no
    // interval at all: taken in, they would shrink the estimate toward zero and the measured
    // velocities without bound.
    QTest::newRow("same time stamp") << 0.0 << 0.010;
    QTest::newRow("backwards") << -0.004 << 0.010;
}

void tst_FilteredDelivery::touchRateUpdate()
{
    QFETCH(double, interval);
    QFETCH(double, touchRate);

    RateScreen *rateScreen = addPrimaryScreen(50);
    QVERIFY(start());

    QVERIFY(burst(Frames(200.0).down(0, 1, 900, 540).syn(200.004).move(0, 930, 540).syn(201.0)));
    QVERIFY(waitForDeliveries(1));
    QVERIFY_NEAR(touchRateFrom(window->deliveries[0].points.first(), 900, 930), 0.010);

    rateScreen->setRate(60);
    QTRY_COMPARE(QGuiApplication::primaryScreen()->refreshRate(), 60.0);

    // A second finger, new to the filters, shows the refined estimate in its velocity.
    QVERIFY(burst(
        Frames(201.0).down(1, 2, 300, 200).syn(201.0 + interval).move(1, 340, 200).syn(202.0)));
    QVERIFY(waitForDeliveries(2));
    // The first finger's frame had it stationary: the second is the only one pressed.
    const Point *second = window->deliveries[1].pressed();
    QVERIFY(second);
    QVERIFY(second->id != window->deliveries[0].points.first().id);
    QVERIFY_NEAR(touchRateFrom(*second, 300, 340), touchRate);
}

void tst_FilteredDelivery::timeStep_data()
{
    QTest::addColumn<qreal>("refreshRate");
    QTest::addColumn<int>("gapMs");

    // Update requests follow the platform's timer and a busy GUI thread, not the display: the
    // filters step by the time that passed since the device's previous delivery...
    QTest::newRow("40 ms later") << 60.0 << 40;
    QTest::newRow("12 ms later, 50 Hz") << 50.0 << 12;
    // ... but never by less than a millisecond (the frame in between takes longer here),
    QTest::newRow("at once") << 60.0 << 0;
    // and after a pause longer than 100 ms by one display frame, as at the first delivery.
    QTest::newRow("200 ms later") << 60.0 << 200;
    QTest::newRow("200 ms later, 50 Hz") << 50.0 << 200;
}

// Two deliveries: the first starts the filters at the measured position and velocity, and the
// first update after that has a position gain of zero, so the second delivered position is the
// first plus the time step times the first velocity, wherever the next frame has the finger.
void tst_FilteredDelivery::timeStep()
{
    QFETCH(qreal, refreshRate);
    QFETCH(int, gapMs);

    if (refreshRate != 60.0)
        addPrimaryScreen(refreshRate);
    QVERIFY(start());
    QVERIFY(burst(Frames(1100.0).down(0, 1, 900, 540).syn(1100.005).move(0, 930, 540).syn(1101)));

    // Served here, not by the event loop, so that the test knows when each delivery happens.
    QEvent updateRequest(QEvent::UpdateRequest);
    QElapsedTimer outer;
    QElapsedTimer inner;
    thread->requestFilteredUpdate();
    outer.start();
    thread->eventFilter(window.get(), &updateRequest);
    inner.start();
    QThread::msleep(gapMs);
    QVERIFY(burst(Frames(1101.0).move(0, 1000, 540).syn(1101.005)));
    thread->requestFilteredUpdate();
    const double atLeast = inner.nsecsElapsed() / 1e9;
    thread->eventFilter(window.get(), &updateRequest);
    const double atMost = outer.nsecsElapsed() / 1e9;
    QWindowSystemInterface::flushWindowSystemEvents();
    QVERIFY(window->deliveries.size() >= 2);

    const Point &first = window->deliveries[0].points.first();
    const Point &second = window->deliveries[1].points.first();
    QCOMPARE(first.state, Qt::TouchPointPressed);
    QCOMPARE(second.id, first.id);
    QVERIFY(first.velocity.x() > 0);
    const double step = (second.normalizedPos.x() - first.normalizedPos.x()) * screenWidth
        / double(first.velocity.x());
    const QString figures = QStringLiteral("step %1 s, %2..%3 s passed")
                                .arg(step, 0, 'g', 6)
                                .arg(atLeast, 0, 'g', 6)
                                .arg(atMost, 0, 'g', 6);
    // What passed is known to lie between the two readings; a loaded machine may stretch the
    // gap of a row, which then shows the rule that applies to the time that really passed.
    const bool withinStep
        = step >= std::max(atLeast, 0.001) * 0.999 && step <= std::max(atMost, 0.001) * 1.001;
    const bool oneFrame = near(step, 1.0 / refreshRate, 1e-4);
    if (atMost <= 0.1)
        QVERIFY2(withinStep, qPrintable(figures));
    else if (atLeast > 0.1)
        QVERIFY2(oneFrame, qPrintable(figures));
    else
        QVERIFY2(withinStep || oneFrame, qPrintable(figures));
}

void tst_FilteredDelivery::prediction_data()
{
    QTest::addColumn<int>("prediction");
    QTest::addColumn<int>("x1");
    QTest::addColumn<int>("x2");
    QTest::addColumn<double>("expectedX");

    // On the 60 Hz screen the first estimate is 1/120 s, so the measured X velocity is
    // 120 times the normalized step: 16 of 1919 units is 1.0005 per second.
    const auto ahead = [](int prediction, int x1, int x2) {
        const double velocity = (normalizedX(x2) - normalizedX(x1)) * 120;
        return qBound(0.0, normalizedX(x2) + prediction * velocity / 1000, 1.0);
    };
    QTest::newRow("none") << 0 << 900 << 916 << normalizedX(916);
    QTest::newRow("50 ms ahead") << 50 << 900 << 916 << ahead(50, 900, 916);
    QTest::newRow("50 ms back") << 50 << 916 << 900 << ahead(50, 916, 900);
    QTest::newRow("off the right edge") << 50 << 1800 << 1900 << 1.0;
    QTest::newRow("off the left edge") << 50 << 100 << 10 << 0.0;
}

void tst_FilteredDelivery::prediction()
{
    QFETCH(int, prediction);
    QFETCH(int, x1);
    QFETCH(int, x2);
    QFETCH(double, expectedX);

    QVERIFY(start(QStringLiteral("filtered:prediction=%1").arg(prediction)));
    QVERIFY(burst(Frames(300.0).down(0, 1, x1, 540).syn(300.01).move(0, x2, 540).syn(301.0)));
    QVERIFY(waitForDeliveries(1));

    const Point &p = window->deliveries.first().points.first();
    if (prediction == 50 && x2 == 916) // 1.0005 per second: 0.05 further along X
        QVERIFY(qAbs(p.normalizedPos.x() - normalizedX(916) - 0.05) < 1e-4);
    QVERIFY2(qAbs(p.normalizedPos.x() - expectedX) < 1e-6,
        qPrintable(QString::number(p.normalizedPos.x(), 'g', 10)));
    QCOMPARE(float(p.normalizedPos.y()), float(normalizedY(540))); // no Y velocity, no Y step
    // The pixel position follows the prediction; the velocity does not.
    QVERIFY(qAbs(p.screenPos.x() - expectedX * (screenWidth - 1)) < 1e-3);
    QVERIFY_NEAR(touchRateFrom(p, x1, x2), 1.0 / 120);
}

// The filters see calibrated positions: the delivered position, its velocity and the prediction
// all follow the calibration, not just the position. Catches a calibration applied to the
// delivered point after filtering.
void tst_FilteredDelivery::calibratedBeforeFiltering()
{
    QVERIFY(start(QStringLiteral("filtered:prediction=50:calibration=0.5,0,0.25,0,0.5,0.25")));
    QVERIFY(burst(Frames(300.0).down(0, 1, 900, 540).syn(300.01).move(0, 916, 540).syn(301.0)));
    QVERIFY(waitForDeliveries(1));

    const auto calibrated = [](double n) { return 0.5 * n + 0.25; };
    // The first touch-rate estimate on the 60 Hz screen is 1/120 s.
    const double velocity = (calibrated(normalizedX(916)) - calibrated(normalizedX(900))) * 120;
    const double expectedX = calibrated(normalizedX(916)) + 50 * velocity / 1000;
    const Point &p = window->deliveries.first().points.first();
    QVERIFY2(qAbs(p.normalizedPos.x() - expectedX) < 1e-6,
        qPrintable(QString::number(p.normalizedPos.x(), 'g', 10)));
    QCOMPARE(float(p.normalizedPos.y()), float(calibrated(normalizedY(540))));
    QVERIFY2(qAbs(p.velocity.x() / (velocity * screenWidth) - 1) < 1e-4,
        qPrintable(QString::number(p.velocity.x())));
    QVERIFY(qAbs(p.screenPos.x() - expectedX * (screenWidth - 1)) < 1e-3);
}

// After a release has been delivered the id is forgotten: the same id touching again starts
// new filters and is pressed, even when its first delivered frame has it as moved.
void tst_FilteredDelivery::releasedPointIsForgotten()
{
    QVERIFY(start());
    QVERIFY(burst(Frames(400.0).down(0, 7, 500, 500).syn(400.01)));
    QVERIFY(waitForDeliveries(1));
    QVERIFY(burst(Frames(400.01).move(0, 560, 520).syn(400.02)));
    QVERIFY(waitForDeliveries(2));
    QVERIFY(burst(Frames(400.02).up(0).syn(400.03)));
    QVERIFY(waitForDeliveries(3));
    QCOMPARE(window->deliveries[2].type, QEvent::TouchEnd);
    QCOMPARE(window->deliveries[2].points.size(), 1);
    QCOMPARE(window->deliveries[2].points[0].state, Qt::TouchPointReleased);

    QVERIFY(burst(Frames(401.0).down(0, 7, 1500, 300).syn(401.01).move(0, 1520, 300).syn(401.02)));
    QVERIFY(waitForDeliveries(4));
    const Delivery &again = window->deliveries[3];
    QCOMPARE(again.type, QEvent::TouchBegin);
    QCOMPARE(again.points.size(), 1);
    QCOMPARE(again.points[0].state, Qt::TouchPointPressed);
    // Fresh filters deliver the measured position; the old ones would have predicted one.
    QCOMPARE(float(again.points[0].normalizedPos.x()), float(normalizedX(1520)));
}

// Single-touch panels give every touch the same id and many controllers reuse theirs, so the
// frame before a new touch may name its id as released, far away. The new touch starts at rest
// where it is, and is not predicted toward the old one or past it.
void tst_FilteredDelivery::newTouchUnderReusedId()
{
    QVERIFY(start(QStringLiteral("filtered:prediction=16")));
    QVERIFY(burst(Frames(450.0).down(0, 7, 500, 500).syn(450.008)));
    QVERIFY(waitForDeliveries(1));
    QVERIFY(burst(Frames(450.008).up(0).syn(450.016)));
    QVERIFY(waitForDeliveries(2));
    QCOMPARE(window->deliveries[1].type, QEvent::TouchEnd);

    QVERIFY(burst(Frames(450.016).down(0, 7, 1500, 300).syn(450.024)));
    QVERIFY(waitForDeliveries(3));
    const Point &p = window->deliveries[2].points.first();
    QCOMPARE(p.state, Qt::TouchPointPressed);
    QCOMPARE(p.velocity, QVector2D());
    QCOMPARE(float(p.normalizedPos.x()), float(normalizedX(1500)));
    QCOMPARE(float(p.normalizedPos.y()), float(normalizedY(300)));
}

// A release superseded by a later frame before the update request is served: the point is
// reported released once, where it was last delivered, at rest. The finger put down meanwhile
// takes the lifted one's id, the lowest free: its press follows in an event of its own.
void tst_FilteredDelivery::vanishedPointIsReleasedOnce()
{
    QVERIFY(start());
    // Delivered moving, so that the velocity it had then is not zero already.
    QVERIFY(burst(Frames(499.99).down(0, 3, 580, 400).syn(500.0).move(0, 600, 400).syn(500.01)));
    QVERIFY(waitForDeliveries(1));
    const Point first = window->deliveries[0].points.first();
    QVERIFY(first.velocity.x() > 0);

    QVERIFY(burst(Frames(500.01)
                      .move(0, 700, 450)
                      .syn(500.02)
                      .up(0)
                      .syn(500.03)
                      .down(1, 4, 1200, 800)
                      .syn(500.04)));
    QVERIFY(waitForDeliveries(3));
    const Delivery &d = window->deliveries[1];
    QCOMPARE(d.type, QEvent::TouchEnd);
    QCOMPARE(d.points.size(), 1);
    const Point &released = d.points.first();
    QCOMPARE(released.id, first.id);
    QCOMPARE(released.state, Qt::TouchPointReleased);
    QCOMPARE(released.normalizedPos, first.normalizedPos);
    QCOMPARE(released.screenPos, first.screenPos);
    QCOMPARE(released.velocity, QVector2D());
    const Delivery &next = window->deliveries[2];
    QCOMPARE(next.type, QEvent::TouchBegin);
    QCOMPARE(next.points.size(), 1);
    QVERIFY(next.pressed());
    QCOMPARE(float(next.pressed()->normalizedPos.x()), float(normalizedX(1200)));

    QVERIFY(burst(Frames(500.04).move(1, 1210, 800).syn(500.05)));
    QVERIFY(waitForDeliveries(4));
    QCOMPARE(window->deliveries[3].points.size(), 1);
    QCOMPARE(window->deliveries[3].points[0].state, Qt::TouchPointMoved);
}

// Points released because their release was superseded go out with the frame's own points in
// ascending id order, like every event: they were appended after the frame's points, in the
// order of a hash table, so two runs of one recording could differ.
void tst_FilteredDelivery::pointsInIdOrder()
{
    QVERIFY(start());
    // Ids rise with x: the order of the event shows in the positions (the framework renumbers).
    Frames down(499.99);
    for (int slot = 0; slot < 5; ++slot)
        down.down(slot, 10 + slot, 300 + 300 * slot, 400);
    QVERIFY(burst(down.syn(500.0)));
    QVERIFY(waitForDeliveries(1));
    QCOMPARE(window->deliveries[0].points.size(), 5);

    // The new finger comes down beside the lifts, so that it does not take a lifted one's id.
    Frames lifted(500.0);
    for (int slot = 0; slot < 5; ++slot)
        lifted.up(slot);
    lifted.down(5, 15, 1800, 800).syn(500.01);
    QVERIFY(burst(lifted.move(5, 1810, 800).syn(500.02)));
    QVERIFY(waitForDeliveries(2));
    const Delivery &d = window->deliveries[1];
    QCOMPARE(d.points.size(), 6);
    for (int i = 0; i < d.points.size(); ++i) {
        QCOMPARE(d.points[i].state, i < 5 ? Qt::TouchPointReleased : Qt::TouchPointPressed);
        if (i > 0)
            QVERIFY2(d.points[i].normalizedPos.x() > d.points[i - 1].normalizedPos.x(),
                qPrintable(QStringLiteral("point %1 before point %2").arg(i - 1).arg(i)));
    }
}

void tst_FilteredDelivery::liftedBetweenDeliveries_data()
{
    QTest::addColumn<bool>("besideHeldFinger");

    QTest::newRow("alone") << false;
    // The other finger stands still, so its frames bring nothing that would prompt a delivery.
    QTest::newRow("beside a finger held still") << true;
}

// Pressed, moved and lifted between two update requests (or while the GUI thread was busy):
// the one delivery that sees it reports it pressed, and the next update request, which that
// delivery asks for itself, releases it where it was delivered. No other touch is needed.
void tst_FilteredDelivery::liftedBetweenDeliveries()
{
    QFETCH(bool, besideHeldFinger);

    QVERIFY(start());
    int deliveries = 0;
    if (besideHeldFinger) {
        QVERIFY(burst(Frames(599.0).down(1, 20, 100, 100).syn(599.01)));
        QVERIFY(waitForDeliveries(++deliveries));
    }
    QVERIFY(burst(Frames(600.0)
                      .down(0, 9, 800, 500)
                      .syn(600.01)
                      .move(0, 830, 500)
                      .syn(600.02)
                      .up(0)
                      .syn(600.03)));
    QVERIFY(waitForDeliveries(deliveries + 2));
    const Delivery &pressed = window->deliveries[deliveries];
    QCOMPARE(pressed.points.size(), besideHeldFinger ? 2 : 1);
    QVERIFY(pressed.pressed());
    const Point lifted = *pressed.pressed();
    QCOMPARE(float(lifted.normalizedPos.x()), float(normalizedX(830)));

    const Delivery &released = window->deliveries[deliveries + 1];
    QCOMPARE(released.type, besideHeldFinger ? QEvent::TouchUpdate : QEvent::TouchEnd);
    QCOMPARE(released.points.size(), besideHeldFinger ? 2 : 1);
    QVERIFY(released.point(lifted.id));
    QCOMPARE(released.point(lifted.id)->state, Qt::TouchPointReleased);
    QCOMPARE(released.point(lifted.id)->normalizedPos, lifted.normalizedPos);
    QVERIFY(!released.pressed());

    // The frame is served again (a late update request): the tap it holds was released
    // already and must not come back, as a new touch or otherwise.
    const int requests = window->updateRequests;
    thread->requestFilteredUpdate();
    QTRY_VERIFY(window->updateRequests > requests);
    QCoreApplication::processEvents();
    QWindowSystemInterface::flushWindowSystemEvents();
    // What is left of the frame (nothing, or the finger held still) makes no touch event.
    QCOMPARE(window->deliveries.size(), deliveries + 2);
}

void tst_FilteredDelivery::tapsBetweenDeliveries_data()
{
    // Each tap: slot, tracking id, x; its press and release come in frames 10 ms apart, all
    // while the GUI thread is busy. In this order the taps' presses and releases follow each
    // other: a press is followed by its own release before the next tap's press, unless the
    // tap overlaps the next (both down at once).
    QTest::addColumn<QVector<int>>("slotNumbers");
    QTest::addColumn<QVector<int>>("ids");
    QTest::addColumn<bool>("overlapping");
    QTest::addColumn<bool>("besideHeldFinger");

    QTest::newRow("double tap") << QVector<int> { 0, 0 } << QVector<int> { 3, 4 } << false << false;
    // An id lifted and used again before the next delivery: pressed once per tap, released
    // once per press.
    QTest::newRow("triple tap, one id")
        << QVector<int> { 0, 0, 0 } << QVector<int> { 7, 7, 7 } << false << false;
    QTest::newRow("triple tap, one id, beside a held finger")
        << QVector<int> { 0, 0, 0 } << QVector<int> { 7, 7, 7 } << false << true;
    QTest::newRow("two overlapping fingers")
        << QVector<int> { 0, 1 } << QVector<int> { 5, 6 } << true << false;
}

// Taps that come and go between two deliveries arrive whole: each its press and its release,
// in order, where the tap was; no finger is lost and every press gets one release.
void tst_FilteredDelivery::tapsBetweenDeliveries()
{
    QFETCH(QVector<int>, slotNumbers);
    QFETCH(QVector<int>, ids);
    QFETCH(bool, overlapping);
    QFETCH(bool, besideHeldFinger);

    QVERIFY(start());
    int held = 0;
    if (besideHeldFinger) {
        QVERIFY(burst(Frames(649.0).down(5, 50, 100, 900).syn(649.01)));
        QVERIFY(waitForDeliveries(1));
        held = window->deliveries.first().points.first().id;
    }
    Frames frames(650.0);
    double t = 650.0;
    const auto x = [](int tap) { return 400 + 300 * tap; };
    if (overlapping) {
        for (int tap = 0; tap < slotNumbers.size(); ++tap)
            frames.down(slotNumbers[tap], ids[tap], x(tap), 500).syn(t += 0.01);
        for (int tap = 0; tap < slotNumbers.size(); ++tap)
            frames.up(slotNumbers[tap]).syn(t += 0.01);
    } else {
        for (int tap = 0; tap < slotNumbers.size(); ++tap) {
            frames.down(slotNumbers[tap], ids[tap], x(tap), 500).syn(t += 0.01);
            frames.up(slotNumbers[tap]).syn(t += 0.01);
        }
    }
    QVERIFY(burst(frames));

    // Per tap, in the order of the events: where it was pressed and whether it was released.
    struct Seen
    {
        int id;
        double pressedAt;
        int releases;
    };
    QVector<Seen> taps;
    const auto gather = [&]() {
        taps.clear();
        for (const Delivery &d : qAsConst(window->deliveries)) {
            for (const Point &p : d.points) {
                if (p.id == held && besideHeldFinger)
                    continue;
                if (p.state == Qt::TouchPointPressed) {
                    taps.append({ p.id, p.normalizedPos.x(), 0 });
                } else if (p.state == Qt::TouchPointReleased) {
                    for (Seen &tap : taps) {
                        if (tap.id == p.id && tap.releases == 0) {
                            ++tap.releases;
                            QCOMPARE(p.normalizedPos.x(), tap.pressedAt);
                            break;
                        }
                    }
                }
            }
        }
    };
    const auto allReleased = [&]() {
        gather();
        return taps.size() == slotNumbers.size()
            && std::all_of(taps.cbegin(), taps.cend(), [](const Seen &s) { return s.releases; });
    };
    QTRY_VERIFY2(allReleased(),
        qPrintable(
            QStringLiteral("%1 taps pressed of %2").arg(taps.size()).arg(slotNumbers.size())));
    QTest::qWait(50);
    QWindowSystemInterface::flushWindowSystemEvents();
    gather();
    QCOMPARE(taps.size(), slotNumbers.size());
    for (int tap = 0; tap < taps.size(); ++tap) {
        QCOMPARE(taps[tap].releases, 1);
        QCOMPARE(float(taps[tap].pressedAt), float(normalizedX(x(tap))));
    }
    // The held finger stays pressed through all of it.
    if (besideHeldFinger) {
        for (const Delivery &d : qAsConst(window->deliveries)) {
            QVERIFY(d.point(held));
            QVERIFY(d.point(held)->state != Qt::TouchPointReleased);
        }
        QVERIFY(burst(Frames(651.0).up(5).syn(651.01)));
        QTRY_COMPARE(window->deliveries.last().type, QEvent::TouchEnd);
    }
}

// A frame that changes only pressure and contact size is not reported by itself, but a
// delivery already requested takes it: with pixel areas and normalized pressure like any other.
void tst_FilteredDelivery::stationaryFrameIsMapped()
{
    QVERIFY(start());
    QVERIFY(burst(
        Frames(700.0).down(0, 2, 960, 540, 100).add(EV_ABS, ABS_MT_TOUCH_MAJOR, 100).syn(700.01)));
    QVERIFY(waitForDeliveries(1));
    // The contact size scales by (800 + 600) / (1919 + 1079) pixels per device unit.
    const double scale = double(screenWidth + screenHeight) / (xMax + yMax);
    QCOMPARE(window->deliveries[0].points[0].size, QSizeF(100 * scale, 100 * scale));

    QVERIFY(burst(Frames(700.01)
                      .move(0, 980, 540)
                      .syn(700.02)
                      .add(EV_ABS, ABS_PRESSURE, 200)
                      .add(EV_ABS, ABS_MT_TOUCH_MAJOR, 120)
                      .syn(700.03)));
    QVERIFY(waitForDeliveries(2));
    const Point &p = window->deliveries[1].points.first();
    QCOMPARE(p.state, Qt::TouchPointStationary);
    QCOMPARE(p.pressure, 200.0 / 255); // not the raw 200
    QCOMPARE(p.size, QSizeF(120 * scale, 120 * scale)); // not 120 device units
    // Centred on the point's pixel position.
    QVERIFY(qAbs(p.screenPos.x() - p.normalizedPos.x() * (screenWidth - 1)) < 1e-3);
}

// A finger that stops sends nothing more (the kernel drops values that did not change), yet the
// delivery must not leave it predicted ahead and moving: some frame intervals later, with no
// new frame, it is delivered at rest where the panel last saw it; then the requests stop, and
// lifting it hands on no velocity that would fling the content.
void tst_FilteredDelivery::stoppedFingerComesToRest_data()
{
    QTest::addColumn<bool>("pressInLastFrame");

    QTest::newRow("alone") << false;
    // The press of the second finger went out with the frame's first delivery: at rest it is
    // not pressed again.
    QTest::newRow("beside a press") << true;
}

void tst_FilteredDelivery::stoppedFingerComesToRest()
{
    QFETCH(bool, pressInLastFrame);

    QVERIFY(start(QStringLiteral("filtered:prediction=16")));
    QVERIFY(burst(Frames(1200.0)
                      .down(0, 4, 800, 540)
                      .syn(1200.008)
                      .move(0, 830, 540)
                      .syn(1200.016)
                      .move(0, 860, 540)
                      .syn(1200.024)));
    // Served here, without the event loop, so that the finger is still moving at the second.
    QEvent updateRequest(QEvent::UpdateRequest);
    thread->requestFilteredUpdate();
    thread->eventFilter(window.get(), &updateRequest);
    Frames last(1200.024);
    last.move(0, 890, 540);
    if (pressInLastFrame)
        last.down(1, 5, 300, 300);
    QVERIFY(burst(last.syn(1200.032)));
    thread->requestFilteredUpdate();
    thread->eventFilter(window.get(), &updateRequest);
    QWindowSystemInterface::flushWindowSystemEvents();
    QCOMPARE(window->deliveries.size(), 2);
    const auto isMoved = [](const Point &p) { return p.state == Qt::TouchPointMoved; };
    const QVector<Point> &second = window->deliveries[1].points;
    QVERIFY(std::any_of(second.begin(), second.end(), isMoved));
    const Point moving = *std::find_if(second.begin(), second.end(), isMoved);
    QVERIFY(moving.velocity.x() > 0);
    QVERIFY(moving.normalizedPos.x() > normalizedX(890)); // predicted ahead
    QCOMPARE(window->deliveries[1].points.size(), pressInLastFrame ? 2 : 1);

    QTRY_VERIFY_WITH_TIMEOUT(window->deliveries.last().point(moving.id)
            && window->deliveries.last().point(moving.id)->velocity.x() == 0,
        1000);
    QVERIFY(!window->deliveries.last().pressed());
    const Point rest = *window->deliveries.last().point(moving.id);
    QCOMPARE(float(rest.normalizedPos.x()), float(normalizedX(890)));
    QCOMPARE(rest.velocity, QVector2D());

    // At rest nothing more is asked for or delivered.
    QTest::qWait(50);
    const int deliveries = window->deliveries.size();
    const int requests = window->updateRequests;
    QTest::qWait(200);
    QCOMPARE(window->deliveries.size(), deliveries);
    QCOMPARE(window->updateRequests, requests);

    Frames lift(1201.0);
    lift.up(0);
    if (pressInLastFrame)
        lift.up(1);
    QVERIFY(burst(lift.syn(1201.008)));
    QVERIFY(waitForDeliveries(deliveries + 1));
    QVERIFY(window->deliveries.last().point(moving.id));
    const Point &released = *window->deliveries.last().point(moving.id);
    QCOMPARE(released.state, Qt::TouchPointReleased);
    QCOMPARE(released.velocity, QVector2D());
    QCOMPARE(float(released.normalizedPos.x()), float(normalizedX(890)));
}

// A handler thread held back for a few frame intervals (a busy board) is no stop: a moving
// finger keeps its filters, and the next frame carries on from them.
void tst_FilteredDelivery::briefPauseIsNoStop()
{
    QVERIFY(start());
    QVERIFY(burst(Frames(1300.0).down(0, 6, 800, 540).syn(1300.008).move(0, 830, 540).syn(1301)));
    QEvent updateRequest(QEvent::UpdateRequest);
    thread->requestFilteredUpdate();
    thread->eventFilter(window.get(), &updateRequest);
    QVERIFY(burst(Frames(1300.016).move(0, 860, 540).syn(1300.024)));
    thread->requestFilteredUpdate();
    QElapsedTimer pause;
    pause.start();
    thread->eventFilter(window.get(), &updateRequest);

    // Almost four frame intervals of 8 ms, less than the 50 ms a stop takes to show.
    QThread::msleep(30);
    thread->requestFilteredUpdate();
    if (pause.elapsed() >= 50)
        QSKIP("the machine held the test back for 50 ms, which is a stop");
    thread->eventFilter(window.get(), &updateRequest);
    QWindowSystemInterface::flushWindowSystemEvents();
    QCOMPARE(window->deliveries.size(), 2);
    const Point moving = window->deliveries[1].points.first();
    QVERIFY(moving.velocity.x() > 0);

    QVERIFY(burst(Frames(1300.064).move(0, 980, 540).syn(1300.072)));
    thread->requestFilteredUpdate();
    thread->eventFilter(window.get(), &updateRequest);
    QWindowSystemInterface::flushWindowSystemEvents();
    QCOMPARE(window->deliveries.size(), 3);
    const Point &next = window->deliveries[2].points.first();
    // Restarted at rest, the first update would not move the position at all.
    QVERIFY(next.normalizedPos.x() > moving.normalizedPos.x());
    QVERIFY(next.velocity.x() > 0);
}

// Without a focus window nothing is requested or delivered; the next frame that finds one is.
void tst_FilteredDelivery::noFocusWindow()
{
    QVERIFY(start());
    QWindowSystemInterface::handleWindowActivated(nullptr);
    QTRY_VERIFY(!QGuiApplication::focusWindow());
    window->updateRequests = 0;

    QVERIFY(burst(Frames(800.0).down(0, 5, 400, 300).syn(800.01)));
    QTest::qWait(100); // several update intervals of the platform
    QWindowSystemInterface::flushWindowSystemEvents();
    QCOMPARE(window->updateRequests, 0);
    QCOMPARE(window->deliveries.size(), 0);

    window->requestActivate();
    QTRY_COMPARE(QGuiApplication::focusWindow(), window.get());
    QVERIFY(burst(Frames(800.01).move(0, 420, 300).syn(800.02)));
    QVERIFY(waitForDeliveries(1));
    QCOMPARE(window->deliveries[0].points.size(), 1);
    QCOMPARE(window->deliveries[0].points[0].state, Qt::TouchPointPressed);
    QCOMPARE(float(window->deliveries[0].points[0].normalizedPos.x()), float(normalizedX(420)));
}

// An update request the application makes for itself is no cue to deliver.
void tst_FilteredDelivery::ownUpdateRequestDeliversNothing()
{
    QVERIFY(start());
    QVERIFY(burst(Frames(900.0).down(0, 1, 400, 300).syn(900.01)));
    QVERIFY(waitForDeliveries(1));

    const int requests = window->updateRequests;
    window->requestUpdate();
    QTRY_COMPARE(window->updateRequests, requests + 1);
    QVERIFY(waitForDeliveries(1));
}

void tst_FilteredDelivery::deviceGoneWhileDeliveryPending_data()
{
    QTest::addColumn<bool>("afterDelivery");

    // The handler thread lets go of the device before the update request is served: the frame
    // that waited for it goes out at its measured position, then the release, and the update
    // request finds no device and hands nothing on.
    QTest::newRow("before the update request") << false;
    // ... or just after the delivery has handed the frame on: the release follows it.
    QTest::newRow("after the delivery") << true;
}

void tst_FilteredDelivery::deviceGoneWhileDeliveryPending()
{
    QFETCH(bool, afterDelivery);

    QVERIFY(start());
    QVERIFY(burst(Frames(1000.0).down(0, 1, 400, 300).syn(1000.01)));
    QVERIFY(waitForDeliveries(1));
    QVERIFY(window->deliveries[0].deviceRegistered);

    QVERIFY(burst(Frames(1000.01).move(0, 420, 300).syn(1000.02)));
    if (afterDelivery) {
        unplugger->deviceName = description.name;
        unplugger->device = device.get();
    } else {
        QVERIFY(device->unplug());
        QTRY_VERIFY(!touchDeviceNamed(description.name));
    }
    // After the delivery the update request is served; before it, the device's retirement may
    // deliver the waiting frame first, and then none is asked for.
    if (afterDelivery)
        QTRY_VERIFY(window->updateRequests >= 2);
    else
        QTRY_VERIFY(window->deliveries.size() >= 3);
    QVERIFY(!touchDeviceNamed(description.name));
    QTest::qWait(50);
    QWindowSystemInterface::flushWindowSystemEvents();
    QCOMPARE(unplugger->unplugged, afterDelivery);

    // cleanup() reads the device of every delivery, so a deleted one would be caught there.
    // The move reaches the application either way, the last delivery ends the touch where the
    // application last saw the finger, and every event reached the window while its device was
    // still registered: the framework would have dropped it otherwise.
    QCOMPARE(window->deliveries.size(), 3);
    for (const Delivery &delivery : qAsConst(window->deliveries))
        QVERIFY(delivery.deviceRegistered);
    QCOMPARE(window->deliveries[1].type, QEvent::TouchUpdate);
    if (!afterDelivery) // unsmoothed: the panel's own last position
        QCOMPARE(float(window->deliveries[1].points[0].normalizedPos.x()), float(normalizedX(420)));
    const Delivery &end = window->deliveries.last();
    QCOMPARE(end.type, QEvent::TouchEnd);
    QCOMPARE(end.points.size(), 1);
    QCOMPARE(end.points[0].state, Qt::TouchPointReleased);
    const Delivery &before = window->deliveries[window->deliveries.size() - 2];
    QCOMPARE(end.points[0].id, before.points[0].id);
    QCOMPARE(end.points[0].normalizedPos, before.points[0].normalizedPos);
}

EVDEVTOUCH_TEST_MAIN(tst_FilteredDelivery)
#include "tst_filtereddelivery.moc"
