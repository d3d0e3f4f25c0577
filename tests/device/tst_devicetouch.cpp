// The plugin's handler threads on fake devices, end to end: what a window on the offscreen
// platform (one 800x600 screen) receives for each kind of device, option and target.
#include "devicefixture.h"

#include <QtCore/QPluginLoader>
#include <QtGui/QGenericPlugin>
#include <qpa/qwindowsysteminterface.h>
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
#include <QtGui/private/qtouchdevice_p.h>
#endif

using namespace DeviceTest;

namespace {

enum Mapping {
    Identity,
    Rotate90,
    Rotate180,
    Rotate270,
    MirrorX,
    MirrorY,
    Swap,
    Calibrated,
    Rotate90Calibrated
};

// The calibration of the rows below: x' = 0.9x + 0.1y + 0.05, y' = 0.02x + 1.1y - 0.04.
const char calibration[] = "calibration=0.9,0.1,0.05,0.02,1.1,-0.04";

QPointF calibrated(const QPointF &n)
{
    return QPointF(0.9 * n.x() + 0.1 * n.y() + 0.05, 0.02 * n.x() + 1.1 * n.y() - 0.04);
}

QPointF mapped(Mapping mapping, const QPointF &n)
{
    switch (mapping) {
    case Identity:
        return n;
    case Rotate90:
        return QPointF(1 - n.y(), n.x());
    case Rotate180:
        return QPointF(1 - n.x(), 1 - n.y());
    case Rotate270:
        return QPointF(n.y(), 1 - n.x());
    case MirrorX:
        return QPointF(1 - n.x(), n.y());
    case MirrorY:
        return QPointF(n.x(), 1 - n.y());
    case Swap:
        return QPointF(n.y(), n.x());
    case Calibrated:
        return calibrated(n);
    case Rotate90Calibrated:
        return calibrated(mapped(Rotate90, n));
    }
    return n;
}

} // namespace

Q_DECLARE_METATYPE(Mapping)

class tst_DeviceTouch : public QObject, protected Fixture
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init() { Fixture::init(); }
    void cleanup() { Fixture::cleanup(); }

    void deviceKinds_data();
    void deviceKinds();
    void transforms_data();
    void transforms();
    void pressure_data();
    void pressure();
    void perFingerPressure_data();
    void perFingerPressure();
    void mtPressureOfFingersDownAtOpen();
    void touchDeviceRegistration_data();
    void touchDeviceRegistration();
    void areaFromMajorAxis_data();
    void areaFromMajorAxis();
    void tiTscRangeOverride();
    void forceWindow();
    void pressWithoutTargetStaysOut();
    void idsStaySmallBesideAHeldFinger();
    void twoScreensKeepTheirFingersApart();
    void pluginByPath();
    void shutdownClosesEverything();

private:
    // Creates the fixture's device on a fresh node and a manager for it; waits for the open.
    void start(const QString &fixture, const QString &options = QString());
    void start(const TestDeviceDescription &description, const QString &options = QString());
    // Checks one delivered point against the raw position it must come from.
    void verifyPoint(
        const SeenPoint *point, Qt::TouchPointState state, int rawX, int rawY, const QRect &target);
};

void tst_DeviceTouch::initTestCase()
{
    // Every expected pixel below assumes the offscreen platform's single 800x600 screen.
    QCOMPARE(QGuiApplication::primaryScreen()->geometry(), QRect(0, 0, 800, 600));
    QCOMPARE(QGuiApplication::primaryScreen()->devicePixelRatio(), 1.0);
}

void tst_DeviceTouch::start(const QString &fixture, const QString &options)
{
    TestDeviceDescription description;
    QString error;
    QVERIFY2(TestDeviceDescription::loadFixture(fixture, &description, &error), qPrintable(error));
    start(description, options);
}

void tst_DeviceTouch::start(const TestDeviceDescription &description, const QString &options)
{
    createDevice(description);
    if (QTest::currentTestFailed())
        return;
    startManager(options);
    QVERIFY(device->waitForOpen());
    // Set-up is done once the touch device is there; from then on every record is read.
    QTRY_COMPARE(touchDevicesNamed(device->description().name).size(), 1);
}

void tst_DeviceTouch::verifyPoint(
    const SeenPoint *point, Qt::TouchPointState state, int rawX, int rawY, const QRect &target)
{
    QVERIFY(point);
    QCOMPARE(point->state, state);
    const bool mt = device->protocol() != TouchProtocol::SingleTouch;
    const input_absinfo x = device->description().abs(mt ? ABS_MT_POSITION_X : ABS_X);
    const input_absinfo y = device->description().abs(mt ? ABS_MT_POSITION_Y : ABS_Y);
    const QPointF n(normalized(rawX, x.minimum, x.maximum), normalized(rawY, y.minimum, y.maximum));
    VERIFY_NEAR(point->normalizedPos, n);
    VERIFY_NEAR(point->screenPos, toPixel(n, target));
    VERIFY_NEAR(point->pos, point->screenPos - QPointF(window->position()));
    if (TestTouch::kApplicationGetsRawPositions)
        QCOMPARE(point->raw, QVector<QPointF>({ QPointF(rawX, rawY) }));
    // None of the fixtures reports a contact size: the fixed square.
    QCOMPARE(point->diameters, QSizeF(8, 8));
}

// On the kernel (uinput backend) the records are the input core's own, with its filtering of
// repeated values and its slot handling, not our model of them.
// Two fingers (one on single touch): press, move one, lift one, lift the other. Catches a
// protocol decoded wrongly (lost or doubled contacts, wrong states), ids that do not follow a
// finger, positions normalized with the wrong axis or range, and a wrong pixel mapping.
void tst_DeviceTouch::deviceKinds_data()
{
    QTest::addColumn<QString>("fixture");
    QTest::newRow("protocol B") << "protocol-b";
    QTest::newRow("protocol A with ids") << "protocol-a-ids";
    QTest::newRow("protocol A without ids") << "protocol-a";
    QTest::newRow("single touch") << "single-touch";
}

void tst_DeviceTouch::deviceKinds()
{
    QFETCH(QString, fixture);
    start(fixture);
    if (QTest::currentTestFailed())
        return;
    const bool two = device->slotCount() > 1;
    const bool mt = device->protocol() != TouchProtocol::SingleTouch;
    const input_absinfo ax = device->description().abs(mt ? ABS_MT_POSITION_X : ABS_X);
    const input_absinfo ay = device->description().abs(mt ? ABS_MT_POSITION_Y : ABS_Y);
    const int aX0 = rawValue(ax, 20), aY0 = rawValue(ay, 30);
    const int aX1 = rawValue(ax, 25), aY1 = rawValue(ay, 35);
    const int bX = rawValue(ax, 70), bY = rawValue(ay, 60);

    QVERIFY(device->touchDown(0, 20, 30));
    if (two)
        QVERIFY(device->touchDown(1, 70, 60));
    QVERIFY(device->frame());
    QVERIFY(device->touchMove(0, 25, 35));
    QVERIFY(device->frame());
    if (two) {
        QVERIFY(device->touchUp(1));
        QVERIFY(device->frame());
    }
    QVERIFY(device->touchUp(0));
    QVERIFY(device->frame());

    QTRY_COMPARE(window->events.size(), two ? 4 : 3);
    const QVector<SeenEvent> &ev = window->events;
    const QRect screen(0, 0, 800, 600);
    for (const SeenEvent &e : ev)
        QCOMPARE(e.device, device->description().name);

    QCOMPARE(ev[0].type, QEvent::TouchBegin);
    QCOMPARE(ev[0].points.size(), two ? 2 : 1);
    // Finger A is the left one.
    int idA = ev[0].points[0].id;
    if (two && ev[0].points[1].normalizedPos.x() < ev[0].points[0].normalizedPos.x())
        idA = ev[0].points[1].id;
    verifyPoint(ev[0].point(idA), Qt::TouchPointPressed, aX0, aY0, screen);
    int idB = -1;
    if (two) {
        idB = ev[0].points[0].id == idA ? ev[0].points[1].id : ev[0].points[0].id;
        QVERIFY(idB != idA);
        verifyPoint(ev[0].point(idB), Qt::TouchPointPressed, bX, bY, screen);
    }

    QCOMPARE(ev[1].type, QEvent::TouchUpdate);
    QCOMPARE(ev[1].points.size(), two ? 2 : 1);
    verifyPoint(ev[1].point(idA), Qt::TouchPointMoved, aX1, aY1, screen);
    if (two)
        verifyPoint(ev[1].point(idB), Qt::TouchPointStationary, bX, bY, screen);

    if (two) {
        QCOMPARE(ev[2].type, QEvent::TouchUpdate);
        QCOMPARE(ev[2].points.size(), 2);
        verifyPoint(ev[2].point(idA), Qt::TouchPointStationary, aX1, aY1, screen);
        verifyPoint(ev[2].point(idB), Qt::TouchPointReleased, bX, bY, screen);
    }

    const SeenEvent &last = ev.last();
    QCOMPARE(last.type, QEvent::TouchEnd);
    QCOMPARE(last.points.size(), 1);
    verifyPoint(last.point(idA), Qt::TouchPointReleased, aX1, aY1, screen);
}

// Rotation and mirroring act on the normalized position (and so on the pixel), never on the
// raw position. Catches a wrong rotation direction, mirrors applied before the rotation, a
// transform about the origin instead of the centre, and options ignored or misparsed.
void tst_DeviceTouch::transforms_data()
{
    QTest::addColumn<QString>("options");
    QTest::addColumn<Mapping>("mapping");
    QTest::newRow("none") << QString() << Identity;
    QTest::newRow("rotate=90") << "rotate=90" << Rotate90;
    QTest::newRow("rotate=180") << "rotate=180" << Rotate180;
    QTest::newRow("rotate=270") << "rotate=270" << Rotate270;
    QTest::newRow("invertx") << "invertx" << MirrorX;
    QTest::newRow("inverty") << "inverty" << MirrorY;
    QTest::newRow("invertx:inverty") << "invertx:inverty" << Rotate180;
    QTest::newRow("rotate=90:invertx") << "rotate=90:invertx" << Swap;
    QTest::newRow("rotate=45 is ignored") << "rotate=45" << Identity;
    QTest::newRow("calibration") << calibration << Calibrated;
    QTest::newRow("rotate=90, calibration")
        << QStringLiteral("rotate=90:") + QLatin1String(calibration) << Rotate90Calibrated;
    QTest::newRow("five numbers are ignored") << "calibration=0.9,0.1,0.05,0.02,1.1" << Identity;
}

void tst_DeviceTouch::transforms()
{
    QFETCH(QString, options);
    QFETCH(Mapping, mapping);
    start(QStringLiteral("protocol-b"), options);
    if (QTest::currentTestFailed())
        return;
    const input_absinfo ax = device->description().abs(ABS_MT_POSITION_X);
    const input_absinfo ay = device->description().abs(ABS_MT_POSITION_Y);
    const int rawX = rawValue(ax, 20), rawY = rawValue(ay, 10);
    QVERIFY(device->touchDown(0, 20, 10));
    QVERIFY(device->frame());
    QVERIFY(device->touchUp(0));
    QVERIFY(device->frame());
    QTRY_COMPARE(window->events.size(), 2);

    const QPointF n = mapped(mapping,
        QPointF(
            normalized(rawX, ax.minimum, ax.maximum), normalized(rawY, ay.minimum, ay.maximum)));
    for (const SeenEvent &e : qAsConst(window->events)) {
        QCOMPARE(e.points.size(), 1);
        const SeenPoint &p = e.points.first();
        VERIFY_NEAR(p.normalizedPos, n);
        VERIFY_NEAR(p.screenPos, toPixel(n, QRect(0, 0, 800, 600)));
        if (TestTouch::kApplicationGetsRawPositions)
            QCOMPARE(p.raw, QVector<QPointF>({ QPointF(rawX, rawY) }));
    }
}

// Pressure is normalized by the range of the pressure axis (ABS_MT_PRESSURE on a multi-touch
// device that has it, else ABS_PRESSURE); without one it is 1.0 while down and 0.0 on
// release, and the device has no Pressure capability. Catches raw pressure handed on, a range
// taken from the wrong axis, and a division by an empty range.
void tst_DeviceTouch::pressure_data()
{
    QTest::addColumn<QString>("fixture");
    QTest::addColumn<int>("axis"); // -1: none
    QTest::newRow("protocol B, ABS_PRESSURE 0..255") << "protocol-b" << ABS_PRESSURE;
    QTest::newRow("single touch, ABS_PRESSURE 0..255") << "single-touch" << ABS_PRESSURE;
    QTest::newRow("protocol A, no pressure axis") << "protocol-a-ids" << -1;
    QTest::newRow("ABS_MT_PRESSURE only, 0..1023") << "mt-pressure-only" << ABS_MT_PRESSURE;
}

void tst_DeviceTouch::pressure()
{
    QFETCH(QString, fixture);
    QFETCH(int, axis);
    start(fixture);
    if (QTest::currentTestFailed())
        return;
    const bool hasRange = axis >= 0;
    const input_absinfo range = device->description().abs(axis);
    QVERIFY(device->touchDown(0, 40, 50, 50)); // raw 128 of 0..255, 512 of 0..1023
    QVERIFY(device->frame());
    QVERIFY(device->touchMove(0, 60, 50));
    QVERIFY(device->touchPressure(0, 100));
    QVERIFY(device->frame());
    QVERIFY(device->touchUp(0));
    QVERIFY(device->frame());
    QTRY_COMPARE(window->events.size(), 3);

    const QVector<SeenEvent> &ev = window->events;
    QCOMPARE(ev[0].points.first().state, Qt::TouchPointPressed);
    QCOMPARE(ev[0].points.first().pressure,
        hasRange ? normalized(rawValue(range, 50), range.minimum, range.maximum) : 1.0);
    QCOMPARE(ev[1].points.first().state, Qt::TouchPointMoved);
    QCOMPARE(ev[1].points.first().pressure, 1.0);
    QCOMPARE(ev[2].points.first().state, Qt::TouchPointReleased);
    QCOMPARE(ev[2].points.first().pressure, 0.0);
    QCOMPARE(ev[0].pressure, hasRange);
}

// Every finger of a multi-touch device with ABS_MT_PRESSURE has its own pressure: its slot's
// (protocol B) or its report's (protocol A), over that axis's range, whatever the pointer
// emulation's ABS_PRESSURE says. Catches the first finger's pressure shown for all, the
// pressure written into the slot last selected, and ABS_PRESSURE's range used for it.
void tst_DeviceTouch::perFingerPressure_data()
{
    QTest::addColumn<QString>("fixture");
    QTest::addColumn<int>("mtPressureMax"); // 0: the fixture's own axis

    QTest::newRow("protocol B, ABS_MT_PRESSURE 0..1023 and ABS_PRESSURE 0..255")
        << "protocol-b" << 1023;
    QTest::newRow("protocol B, ABS_MT_PRESSURE only") << "mt-pressure-only" << 0;
    QTest::newRow("protocol A with ids, ABS_MT_PRESSURE 0..255") << "protocol-a-ids" << 255;
    QTest::newRow("protocol A, ABS_MT_PRESSURE 0..255") << "protocol-a" << 255;
}

void tst_DeviceTouch::perFingerPressure()
{
    QFETCH(QString, fixture);
    QFETCH(int, mtPressureMax);
    TestDeviceDescription description;
    QString error;
    QVERIFY2(TestDeviceDescription::loadFixture(fixture, &description, &error), qPrintable(error));
    if (mtPressureMax) {
        input_absinfo axis {};
        axis.maximum = mtPressureMax;
        description.absolute.insert(ABS_MT_PRESSURE, axis);
    }
    start(description);
    if (QTest::currentTestFailed())
        return;
    const input_absinfo range = device->description().abs(ABS_MT_PRESSURE);
    const auto expected = [&range](double percent) {
        return normalized(rawValue(range, percent), range.minimum, range.maximum);
    };

    // Left finger light, right finger firm; then the right one presses less and moves.
    QVERIFY(device->touchDown(0, 30, 40, 20));
    QVERIFY(device->touchDown(1, 70, 60, 80));
    QVERIFY(device->frame());
    QVERIFY(device->touchMove(1, 72, 60));
    QVERIFY(device->touchPressure(1, 50));
    QVERIFY(device->frame());
    QVERIFY(device->touchUp(0));
    QVERIFY(device->touchUp(1));
    QVERIFY(device->frame());
    QTRY_COMPARE(window->events.size(), 3);

    const QVector<SeenEvent> &ev = window->events;
    QCOMPARE(ev[0].pressure, true);
    for (int i = 0; i < 2; ++i) {
        QCOMPARE(ev[i].points.size(), 2);
        for (const SeenPoint &p : ev[i].points) {
            const bool left = p.screenPos.x() < 400;
            const double wanted = left ? expected(20) : expected(i == 0 ? 80 : 50);
            QVERIFY2(qAbs(p.pressure - wanted) < 1e-9,
                qPrintable(QStringLiteral("event %1, %2 finger: pressure %3, not %4")
                               .arg(i)
                               .arg(QLatin1String(left ? "left" : "right"))
                               .arg(p.pressure)
                               .arg(wanted)));
        }
    }
    for (const SeenPoint &p : ev[2].points)
        QCOMPARE(p.pressure, 0.0);
}

// Fingers already down when the node is opened are pressed at once from the kernel's state: with
// each its own slot's pressure too, not 0 until the next change the kernel sends.
void tst_DeviceTouch::mtPressureOfFingersDownAtOpen()
{
    TestDeviceDescription description;
    QString error;
    QVERIFY2(TestDeviceDescription::loadFixture(
                 QStringLiteral("mt-pressure-only"), &description, &error),
        qPrintable(error));
    createDevice(description);
    if (QTest::currentTestFailed())
        return;
    QVERIFY(device->touchDown(0, 30, 40, 20));
    QVERIFY(device->touchDown(1, 70, 60, 80));
    QVERIFY(device->frame());
    manager = std::make_unique<QEvdevTouchManager>(QStringLiteral("EvdevTouch"), node);
    QVERIFY(device->waitForOpen());
    QTRY_COMPARE(window->events.size(), 1);

    const input_absinfo range = description.abs(ABS_MT_PRESSURE);
    const SeenEvent &opened = window->events.first();
    QCOMPARE(opened.points.size(), 2);
    for (const SeenPoint &p : opened.points) {
        QCOMPARE(p.state, Qt::TouchPointPressed);
        const double percent = p.screenPos.x() < 400 ? 20 : 80;
        QCOMPARE(p.pressure, normalized(rawValue(range, percent), range.minimum, range.maximum));
    }
    QVERIFY(device->touchUp(0));
    QVERIFY(device->touchUp(1));
    QVERIFY(device->frame());
    QTRY_COMPARE(window->events.last().type, QEvent::TouchEnd);
}

// The window system lists one touch screen per device, named as the kernel names it, with
// positions, normalized positions and Area, Pressure only with a pressure range, and as many
// points as the device can report at once (its slots; one for single touch, the contact
// list's 64 for protocol A); it is gone after shut-down.
void tst_DeviceTouch::touchDeviceRegistration_data()
{
    QTest::addColumn<QString>("fixture");
    QTest::addColumn<bool>("pressure");
    QTest::addColumn<int>("maximumPoints");
    QTest::newRow("protocol-b") << "protocol-b" << true << 10;
    QTest::newRow("protocol-a-ids") << "protocol-a-ids" << false << 64;
    QTest::newRow("protocol-a") << "protocol-a" << false << 64;
    QTest::newRow("single-touch") << "single-touch" << true << 1;
    QTest::newRow("ti-tsc") << "ti-tsc" << true << 1;
    QTest::newRow("mt-pressure-only") << "mt-pressure-only" << true << 5;
}

void tst_DeviceTouch::touchDeviceRegistration()
{
    QFETCH(QString, fixture);
    QFETCH(bool, pressure);
    QFETCH(int, maximumPoints);
    start(fixture);
    if (QTest::currentTestFailed())
        return;
    const QString name = device->description().name;
    const QVector<const TestTouchDevice *> devices = touchDevicesNamed(name);
    QCOMPARE(devices.size(), 1);
    QVERIFY(TestTouch::isTouchScreen(devices.first()));
    QCOMPARE(TestTouch::capabilityNames(devices.first()),
        QStringLiteral("Position NormalizedPosition Area") + (pressure ? " Pressure" : ""));
    QCOMPARE(TestTouch::maximumPoints(devices.first()), maximumPoints);
    QTRY_COMPARE(touchDeviceCount(), 1);

    manager.reset();
    QVERIFY(touchDevicesNamed(name).isEmpty());
}

// A touch major axis gives a square scaled by (width + height) / (x span + y span), centred on
// the pixel position; 0 gives an empty area at the same place. Catches the size left in device
// units, a wrong scale, and an area that is not centred on the point.
void tst_DeviceTouch::areaFromMajorAxis_data()
{
    QTest::addColumn<int>("major");
    QTest::newRow("300") << 300;
    QTest::newRow("0") << 0;
}

void tst_DeviceTouch::areaFromMajorAxis()
{
    QFETCH(int, major);
    // The kernel drops codes a device does not announce: this one announces a major axis.
    TestDeviceDescription description;
    QString error;
    QVERIFY2(TestDeviceDescription::loadFixture(QStringLiteral("protocol-b"), &description, &error),
        qPrintable(error));
    description.absolute.insert(ABS_MT_TOUCH_MAJOR, input_absinfo { 0, 0, 255, 0, 0, 0 });
    start(description);
    if (QTest::currentTestFailed())
        return;
    // A slot's values start at 0 and the kernel sends only changes: the size is set in a
    // second frame, after one of another size.
    QVERIFY(device->writeRecords({ TestDevice::event(EV_ABS, ABS_MT_TRACKING_ID, 1),
        TestDevice::event(EV_ABS, ABS_MT_POSITION_X, 950),
        TestDevice::event(EV_ABS, ABS_MT_POSITION_Y, 540),
        TestDevice::event(EV_ABS, ABS_MT_TOUCH_MAJOR, 200),
        TestDevice::event(EV_SYN, SYN_REPORT, 0) }));
    QVERIFY(device->writeRecords({ TestDevice::event(EV_ABS, ABS_MT_POSITION_X, 960),
        TestDevice::event(EV_ABS, ABS_MT_TOUCH_MAJOR, major),
        TestDevice::event(EV_SYN, SYN_REPORT, 0) }));
    QTRY_COMPARE(window->events.size(), 2);
    const SeenPoint &p = window->events.last().points.first();
    const double side = major * (800.0 + 600.0) / (1919.0 + 1079.0);
    QCOMPARE(p.diameters, QSizeF(side, side));
    VERIFY_NEAR(p.screenPos, toPixel(QPointF(960 / 1919.0, 540 / 1079.0), QRect(0, 0, 800, 600)));
}

// The controller named "ti-tsc" announces 0..4095 but reports X 165..4016 and Y 220..3907;
// those become the ranges, so its edges reach the screen's edges. Values beyond them stay on
// the edge.
void tst_DeviceTouch::tiTscRangeOverride()
{
    start(QStringLiteral("ti-tsc"));
    if (QTest::currentTestFailed())
        return;
    auto e = &TestDevice::event;
    QVERIFY(device->writeRecords({ e(EV_ABS, ABS_X, 165), e(EV_ABS, ABS_Y, 3907),
        e(EV_ABS, ABS_PRESSURE, 2000), e(EV_KEY, BTN_TOUCH, 1), e(EV_SYN, SYN_REPORT, 0) }));
    QVERIFY(device->writeRecords(
        { e(EV_ABS, ABS_X, 4016), e(EV_ABS, ABS_Y, 220), e(EV_SYN, SYN_REPORT, 0) }));
    QVERIFY(device->writeRecords(
        { e(EV_ABS, ABS_X, 100), e(EV_ABS, ABS_Y, 4095), e(EV_SYN, SYN_REPORT, 0) }));
    QVERIFY(device->writeRecords({ e(EV_KEY, BTN_TOUCH, 0), e(EV_SYN, SYN_REPORT, 0) }));
    QTRY_COMPARE(window->events.size(), 4);

    const QVector<QPointF> expected
        = { QPointF(0, 1), QPointF(1, 0), QPointF(0, 1), QPointF(0, 1) };
    for (int i = 0; i < 4; ++i) {
        const SeenPoint &p = window->events[i].points.first();
        VERIFY_NEAR(p.normalizedPos, expected[i]);
        VERIFY_NEAR(p.screenPos, toPixel(expected[i], QRect(0, 0, 800, 600)));
    }
    VERIFY_NEAR(window->events[0].points.first().screenPos, QPointF(0, 599));
    QCOMPARE(window->events[0].points.first().pressure, (2000 - 0) / 4095.0);
}

// force_window maps onto the focus window: with none, frames are dropped without a trace;
// once a window has focus, the whole touch surface spans that window. Catches delivery to the
// screen when there is no focus window, and pixels computed against the screen.
void tst_DeviceTouch::forceWindow()
{
    SKIP_UNLESS_FAKE_BACKEND("waits until the reader has drained the node");
    const QRect geometry(100, 50, 400, 300);
    window = std::make_unique<TouchRecorder>();
    QVERIFY(showWindow(window.get(), geometry));
    QCOMPARE(window->geometry(), geometry);
    start(QStringLiteral("protocol-b"), QStringLiteral("force_window"));
    if (QTest::currentTestFailed())
        return;

    QWindowSystemInterface::handleWindowActivated<QWindowSystemInterface::SynchronousDelivery>(
        nullptr);
    QTRY_VERIFY(!QGuiApplication::focusWindow());
    QVERIFY(window->isVisible());
    QVERIFY(device->touchDown(0, 10, 10));
    QVERIFY(device->frame());
    QVERIFY(device->touchUp(0));
    QVERIFY(device->frame());
    QCOMPARE(FakeEvdev::waitForDrained(node.toStdString()), 0);
    QTest::qWait(50);
    QVERIFY(window->events.isEmpty());

    window->requestActivate();
    QVERIFY(QTest::qWaitForWindowActive(window.get()));
    const input_absinfo ax = device->description().abs(ABS_MT_POSITION_X);
    const input_absinfo ay = device->description().abs(ABS_MT_POSITION_Y);
    QVERIFY(device->touchDown(0, 25, 75));
    QVERIFY(device->frame());
    QVERIFY(device->touchUp(0));
    QVERIFY(device->frame());
    QTRY_COMPARE(window->events.size(), 2);
    QCOMPARE(window->events[0].type, QEvent::TouchBegin);
    const QPointF n(normalized(rawValue(ax, 25), ax.minimum, ax.maximum),
        normalized(rawValue(ay, 75), ay.minimum, ay.maximum));
    for (const SeenEvent &e : qAsConst(window->events)) {
        const SeenPoint &p = e.points.first();
        VERIFY_NEAR(p.normalizedPos, n);
        VERIFY_NEAR(p.screenPos, toPixel(n, geometry));
        VERIFY_NEAR(p.pos, p.screenPos - QPointF(geometry.topLeft()));
    }
    QCOMPARE(window->events[1].type, QEvent::TouchEnd);
}

// A finger pressed while there is no target (force_window and no focus window) never reached
// the application: once a window has the focus its moves and its release stay out too, and the
// next finger comes whole. Before, the application got a move and a release for an id it was
// never given (the invariant checker of the test main counts them).
void tst_DeviceTouch::pressWithoutTargetStaysOut()
{
    SKIP_UNLESS_FAKE_BACKEND("waits until the reader has drained the node");
    window = std::make_unique<TouchRecorder>();
    QVERIFY(showWindow(window.get(), QRect(100, 50, 400, 300)));
    start(QStringLiteral("protocol-b"), QStringLiteral("force_window"));
    if (QTest::currentTestFailed())
        return;
    QWindowSystemInterface::handleWindowActivated<QWindowSystemInterface::SynchronousDelivery>(
        nullptr);
    QTRY_VERIFY(!QGuiApplication::focusWindow());
    QVERIFY(device->touchDown(0, 10, 10));
    QVERIFY(device->frame());
    QCOMPARE(FakeEvdev::waitForDrained(node.toStdString()), 0);

    window->requestActivate();
    QVERIFY(QTest::qWaitForWindowActive(window.get()));
    QVERIFY(device->touchMove(0, 20, 20));
    QVERIFY(device->frame());
    QVERIFY(device->touchUp(0));
    QVERIFY(device->frame());
    QVERIFY(device->touchDown(1, 50, 50));
    QVERIFY(device->frame());
    QVERIFY(device->touchUp(1));
    QVERIFY(device->frame());
    QTRY_COMPARE(window->events.size(), 2);
    QTest::qWait(50);
    QCOMPARE(window->events.size(), 2);
    QCOMPARE(window->events[0].type, QEvent::TouchBegin);
    QCOMPARE(window->events[0].points.size(), 1);
    QCOMPARE(window->events[0].points.first().state, Qt::TouchPointPressed);
    QCOMPARE(window->events[1].type, QEvent::TouchEnd);
    QCOMPARE(window->events[1].points.first().id, window->events[0].points.first().id);
}

// The framework numbers the points it hands the application per (device, id) from a counter
// that restarts only once every finger of the device is up. Protocol B's kernel tracking ids
// are new for every touch: with one finger held, each tap took a new entry in the framework's
// table and a higher id (up to 1001 for 1000 taps). The ids the plugin hands on are the lowest
// free, so the taps reuse one entry and the application's ids stay at the two fingers'.
void tst_DeviceTouch::idsStaySmallBesideAHeldFinger()
{
    start(QStringLiteral("protocol-b"));
    if (QTest::currentTestFailed())
        return;
    constexpr int taps = 1000;
    constexpr int batch = 25; // taps written before waiting for them: no overflow, no merging
    QVERIFY(device->touchDown(0, 20, 30));
    QVERIFY(device->frame());
    QTRY_COMPARE(window->events.size(), 1);
    for (int tap = 0; tap < taps; ++tap) {
        QVERIFY(device->touchDown(1, 40 + tap % 50, 60));
        QVERIFY(device->frame());
        QVERIFY(device->touchUp(1));
        QVERIFY(device->frame());
        if ((tap + 1) % batch == 0)
            QTRY_COMPARE(window->events.size(), 1 + 2 * (tap + 1));
    }
    QVERIFY(device->touchUp(0));
    QVERIFY(device->frame());
    QTRY_COMPARE(window->events.size(), 2 + 2 * taps);
    QCOMPARE(window->events.last().type, QEvent::TouchEnd);

    // The framework's own counter starts at 1 for the first finger down.
    int highest = 0;
    int presses = 0;
    for (const SeenEvent &e : qAsConst(window->events)) {
        for (const SeenPoint &p : e.points) {
            highest = std::max(highest, p.id & 0xffffff);
            presses += p.state == Qt::TouchPointPressed;
        }
    }
    QCOMPARE(presses, 1 + taps);
    QVERIFY2(highest <= 2, qPrintable(QStringLiteral("ids up to %1").arg(highest)));
}

// Two screens whose touch devices the framework would number alike: Qt 5's counter wraps after
// 254 devices (a screen replugged that often) and is not locked (handler threads that start at
// once). With one number the two share the framework's point ids: lifting the finger on one
// screen renumbered the finger held on the other, and the window got moves of a point it never
// saw pressed. A third screen holds a finger too, so that the framework's table of ids is not
// empty and starting again from 1 cannot hand out the held finger's id by chance.
void tst_DeviceTouch::twoScreensKeepTheirFingersApart()
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    QSKIP("Qt 6 keeps the plugin's point ids per device and numbers no device");
#else
    start(QStringLiteral("protocol-b"));
    if (QTest::currentTestFailed())
        return;
    const auto numberOf = [](const QString &name) {
        const QTouchDevice *touchDevice = touchDevicesNamed(name).value(0);
        return touchDevice ? QTouchDevicePrivate::get(const_cast<QTouchDevice *>(touchDevice))->id
                           : -1;
    };
    const auto addScreen = [this](const QString &name) {
        TestDeviceDescription description;
        QString error;
        std::unique_ptr<TestDevice> screen;
        if (TestDeviceDescription::loadFixture(
                QStringLiteral("protocol-b"), &description, &error)) {
            description.name = name;
            screen = createTestDevice(description, nextNode(), &error);
        }
        if (!screen) {
            qWarning("%s", qPrintable(error));
            return screen;
        }
        manager->addDevice(screen->nodePath());
        if (!screen->waitForOpen()
            || !QTest::qWaitFor([&] { return touchDevicesNamed(name).size() == 1; }))
            screen.reset();
        return screen;
    };
    const QString held = device->description().name;
    const QString tapped = QStringLiteral("Tapped Screen");
    const std::unique_ptr<TestDevice> third = addScreen(QStringLiteral("Third Screen"));
    QVERIFY(third);
    const int number = numberOf(held);
    // The next device the framework makes gets the held screen's number.
    for (int made = 0; made < 256; ++made) {
        QTouchDevice spare;
        if (QTouchDevicePrivate::get(&spare)->id == quint8(number - 1))
            break;
    }
    const std::unique_ptr<TestDevice> second = addScreen(tapped);
    QVERIFY(second);
    QVERIFY(numberOf(tapped) != number);

    QVERIFY(third->touchDown(0, 80, 80));
    QVERIFY(third->frame());
    QVERIFY(second->touchDown(0, 60, 60));
    QVERIFY(second->frame());
    QTRY_COMPARE(window->events.size(), 2);
    QVERIFY(device->touchDown(0, 20, 30));
    QVERIFY(device->frame());
    QTRY_COMPARE(window->events.size(), 3);
    QCOMPARE(window->events.last().device, held);
    const int id = window->events.last().points.first().id;
    QVERIFY(second->touchUp(0));
    QVERIFY(second->frame());
    QTRY_COMPARE(window->events.size(), 4);
    QCOMPARE(window->events.last().device, tapped);
    QCOMPARE(window->events.last().type, QEvent::TouchEnd);
    QVERIFY(device->touchMove(0, 25, 35));
    QVERIFY(device->frame());
    QVERIFY(device->touchUp(0));
    QVERIFY(device->frame());
    QTRY_COMPARE(window->events.size(), 6);
    for (int i : { 4, 5 }) {
        const SeenEvent &e = window->events.at(i);
        QCOMPARE(e.device, held);
        QCOMPARE(e.points.size(), 1);
        QCOMPARE(e.points.first().id, id);
    }
    QCOMPARE(window->events.at(4).type, QEvent::TouchUpdate);
    QCOMPARE(window->events.at(5).type, QEvent::TouchEnd);
    QVERIFY(third->touchUp(0));
    QVERIFY(third->frame());
    QTRY_COMPARE(window->events.size(), 7);
#endif
}

// The module as the loader sees it, loaded by path: its own copy of the handler reaches the
// same interposed device and the same window.
void tst_DeviceTouch::pluginByPath()
{
    createDevice(QStringLiteral("protocol-b"));
    if (QTest::currentTestFailed())
        return;
    QPluginLoader loader(QStringLiteral(EVDEVTOUCH_PLUGIN_PATH));
    auto *plugin = qobject_cast<QGenericPlugin *>(loader.instance());
    QVERIFY2(plugin, qPrintable(loader.errorString()));
    // The module's own manager, not the fixture's: it goes with the test.
    const std::unique_ptr<QObject> loaded(
        plugin->create(QStringLiteral("EvdevTouch"), node + QLatin1String(":rotate=180")));
    QVERIFY(loaded);
    QVERIFY(device->waitForOpen());
    QTRY_COMPARE(touchDevicesNamed(device->description().name).size(), 1);

    QVERIFY(device->touchDown(0, 0, 0));
    QVERIFY(device->frame());
    QVERIFY(device->touchUp(0));
    QVERIFY(device->frame());
    QTRY_COMPARE(window->events.size(), 2);
    QCOMPARE(window->events[0].type, QEvent::TouchBegin);
    QCOMPARE(window->events[0].device, device->description().name);
    VERIFY_NEAR(window->events[0].points.first().normalizedPos, QPointF(1, 1));
    VERIFY_NEAR(window->events[0].points.first().screenPos, QPointF(799, 599));
    QCOMPARE(window->events[1].type, QEvent::TouchEnd);
}

// Deleting the manager closes every device once (an interrupted close is repeated), leaves no
// grab and unregisters every touch device, also with a finger still down.
void tst_DeviceTouch::shutdownClosesEverything()
{
    SKIP_UNLESS_FAKE_BACKEND("injects an interrupted close and counts close calls");
    const QString nodeA = nextNode(), nodeB = nextNode();
    QString error;
    auto a = fixtureDevice(QStringLiteral("protocol-b"), nodeA, &error);
    QVERIFY2(a, qPrintable(error));
    auto b = fixtureDevice(QStringLiteral("single-touch"), nodeB, &error);
    QVERIFY2(b, qPrintable(error));
    QCOMPARE(FakeEvdev::failClose(nodeA.toStdString(), EINTR), 0);
    manager = std::make_unique<QEvdevTouchManager>(
        QStringLiteral("EvdevTouch"), nodeA + QLatin1Char(':') + nodeB);
    QVERIFY(a->waitForOpen());
    QVERIFY(b->waitForOpen());
    QTRY_COMPARE(touchDevicesNamed(a->description().name).size(), 1);
    QTRY_COMPARE(touchDevicesNamed(b->description().name).size(), 1);
    QTRY_COMPARE(touchDeviceCount(), 2);
    QVERIFY(a->touchDown(0, 50, 50));
    QVERIFY(a->frame());
    QTRY_COMPARE(window->events.size(), 1);

    manager.reset();
    VERIFY_RELEASED(nodeA);
    VERIFY_RELEASED(nodeB);
    QCOMPARE(statsOf(nodeA).opens, 1);
    QCOMPARE(statsOf(nodeB).opens, 1);
    QCOMPARE(statsOf(nodeA).closeCalls, 2);
    QCOMPARE(statsOf(nodeA).closeFaults, 1);
    QCOMPARE(statsOf(nodeB).closeCalls, 1);
    QVERIFY(touchDevicesNamed(a->description().name).isEmpty());
    QVERIFY(touchDevicesNamed(b->description().name).isEmpty());
}

EVDEVTOUCH_TEST_MAIN(tst_DeviceTouch)
#include "tst_devicetouch.moc"
