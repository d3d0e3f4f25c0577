// Turning contacts into touch points and mapping them onto the target: normalized and
// transformed positions, pixel areas, pressure, and the choice of target rectangle.
#include "testscreen.h"

#include "qevdevtouchframebuilder_p.h"
#include "qevdevtouchoptions_p.h"
#include "qevdevtouchreporter_p.h"

#include <QtGui/QGuiApplication>
#include <QtGui/QWindow>
#include <QtTest/QtTest>

#include <linux/input.h>

using Contact = QEvdevTouchContact;
using TouchPoint = QEvdevTouchPoint;

namespace {

// Without a majorAxis argument the contact has no size. The tracking id is 1 for each contact made
// here, so two of them in one frame share an id.
Contact contactAt(int x, int y, int majorAxis = -1, int state = Qt::TouchPointPressed)
{
    Contact c;
    c.trackingId = 1;
    c.x = x;
    c.y = y;
    c.majorAxis = majorAxis;
    c.state = state;
    return c;
}

// Leaves the pressure range as the device info has it by default; the pressure tests fill it in
// afterwards.
QEvdevTouchDeviceInfo ranges(int xMin, int xMax, int yMin, int yMax)
{
    QEvdevTouchDeviceInfo info;
    info.xMin = xMin;
    info.xMax = xMax;
    info.yMin = yMin;
    info.yMax = yMax;
    return info;
}

// One device's frames built and mapped without a handler, onto the target its reporter finds.
struct Reporting
{
    explicit Reporting(const QEvdevTouchDeviceInfo &info,
        const QEvdevTouchOptions &options = QEvdevTouchOptions(),
        const QTransform &transform = QTransform())
        : info(info)
        , builder(info.xMin, info.xMax, info.yMin, info.yMax, transform)
        , reporter(info, options.forceWindow, options.filtered)
    { }

    // One contact into a frame, as a decoder's frame close makes it; its points as built.
    const QEvdevTouchPoints &build(const QVector<Contact> &contacts)
    {
        // begin starts the next frame, so one Reporting can take several contacts in turn. The
        // returned reference reaches into the builder's frame and shows the new points after the
        // next build.
        builder.begin(input_event {});
        for (const Contact &contact : contacts)
            builder.append(contact);
        return builder.frame().points;
    }

    // The contact's point mapped onto the target, whatever its state; as built without one.
    TouchPoint report(const Contact &contact)
    {
        const QEvdevTouchPoints &built = build({ contact });
        // The target is looked up on each call, so a screen or focus window that came or went
        // since the last report counts at once.
        const QRect target = reporter.targetGeometry();
        mapped = !target.isNull();
        // No rectangle means nothing to map onto. The caller can tell from mapped, and gets the
        // point in device units with its raw pressure.
        if (!mapped)
            return built.front();
        // Mapping writes to a list of its own, so the builder's frame keeps its device units.
        QEvdevTouchPoints points;
        QEvdevTouchReporter::mapPoints(built, &points, target, info);
        return points.front();
    }

    const QEvdevTouchDeviceInfo info;
    QEvdevTouchFrameBuilder builder;
    QEvdevTouchReporter reporter;
    bool mapped = false;
};

// QTransform puts each further call in front of the earlier ones, so a point meets them from right
// to left: the centre moves to the origin, then scale, rotate, and move back. Turned by 90, (0.25,
// 0.1) becomes (-0.25, -0.4), then (0.4, -0.25), then (0.9, 0.25).
QTransform aroundCentre(qreal angle, qreal sx = 1, qreal sy = 1)
{
    return QTransform::fromTranslate(0.5, 0.5).rotate(angle).scale(sx, sy).translate(-0.5, -0.5);
}

// The tolerance is absolute because many expected coordinates are 0, where a relative one would
// shrink to nothing. A NaN fails too, as it compares false.
bool fuzzyPoint(const QPointF &a, const QPointF &b)
{
    return qAbs(a.x() - b.x()) < 1e-9 && qAbs(a.y() - b.y()) < 1e-9;
}

// A division by an empty range would show up here as infinity or NaN in one of these values.
bool allFinite(const TouchPoint &tp)
{
    return qIsFinite(tp.normalPosition.x()) && qIsFinite(tp.normalPosition.y())
        && qIsFinite(tp.area.x()) && qIsFinite(tp.area.y()) && qIsFinite(tp.area.width())
        && qIsFinite(tp.area.height()) && qIsFinite(tp.pressure);
}

} // namespace

// Each test compares targets and pixels on a known set of screens: the 800x600 primary one, plus
// those it adds itself. Screens added through addScreen are taken away by cleanup, so no test sees
// another's.
class tst_TouchReporting : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void appendKeepsRawValues();
    void transform_data();
    void transform();
    void calibration_data();
    void calibration();
    void pixelMapping_data();
    void pixelMapping();
    void area_data();
    void area();
    void pressure_data();
    void pressure();
    void emptyRanges_data();
    void emptyRanges();
    void namedScreen();
    void unknownScreenNameFallsBack();
    void cachedScreenRemoved();
    void forceWindow();

private:
    // Holds just the screens cleanup has to remove. A test that removes a screen itself must add
    // it with TestScreen::add, or it would be removed twice.
    QList<TestScreen *> added;
    TestScreen *addScreen(const QRect &geometry, const QString &name, bool primary = false)
    {
        TestScreen *s = TestScreen::add(geometry, name, primary);
        added << s;
        return s;
    }
};

// The factors 799 and 599 in the expected pixels of the tests below rest on this geometry.
void tst_TouchReporting::initTestCase()
{
    QCOMPARE(QGuiApplication::primaryScreen()->geometry(), QRect(0, 0, 800, 600));
}

// Qt Test runs this after every data row, also after a failed one, so a check that returned early
// leaves no screen behind.
void tst_TouchReporting::cleanup()
{
    for (TestScreen *s : qAsConst(added))
        QWindowSystemInterface::handleScreenRemoved(s);
    added.clear();
    // Checked here so that a screen left over is reported by the test that left it, and not by a
    // later one with a wrong target.
    QCOMPARE(QGuiApplication::screens().size(), 1);
    QCOMPARE(QGuiApplication::primaryScreen()->geometry(), QRect(0, 0, 800, 600));
}

// Until the frame is mapped the point holds device units; the frame's states are ORed.
void tst_TouchReporting::appendKeepsRawValues()
{
    QEvdevTouchDeviceInfo info = ranges(0, 1000, 0, 1000);
    // With a range of 0..255, a mapped 51 would be 0.2. The check below for 51.0 shows that
    // building leaves it unscaled.
    info.pressureMax = 255;
    Reporting state(info);
    Contact a = contactAt(200, 400, 30, Qt::TouchPointMoved);
    a.pressure = 51;
    const QEvdevTouchPoints &points
        = state.build({ a, contactAt(600, 800, -1, Qt::TouchPointReleased) });

    QCOMPARE(
        state.builder.frame().combinedStates, int(Qt::TouchPointMoved | Qt::TouchPointReleased));
    QCOMPARE(points.size(), size_t(2));
    const TouchPoint &first = points.at(0);
    QCOMPARE(first.id, 1);
    QCOMPARE(first.state, Qt::TouchPointMoved);
    QCOMPARE(first.pressure, 51.0);
    // The square is centred on the raw position with the major axis as its side: 200 - 15 = 185
    // and 400 - 15 = 385.
    QCOMPARE(first.area, QRectF(185, 385, 30, 30));
    // The normalized position is there before mapping already: 200 / 1000 and 400 / 1000.
    QCOMPARE(first.normalPosition, QPointF(0.2, 0.4));
    // without a major axis the width -1 marks a contact without size
    QCOMPARE(points.at(1).area.width(), -1.0);
}

void tst_TouchReporting::transform_data()
{
    QTest::addColumn<QTransform>("transform");
    QTest::addColumn<QPoint>("raw");
    QTest::addColumn<QPointF>("normal");

    // ranges 100..1100 and 200..1200: raw (350, 300) is (0.25, 0.1) on the device
    QTest::newRow("identity") << QTransform() << QPoint(350, 300) << QPointF(0.25, 0.1);
    QTest::newRow("rotate 90") << aroundCentre(90) << QPoint(350, 300) << QPointF(0.9, 0.25);
    // A half turn gives 1 - x and 1 - y: 0.75 and 0.9.
    QTest::newRow("rotate 180") << aroundCentre(180) << QPoint(350, 300) << QPointF(0.75, 0.9);
    QTest::newRow("rotate 270") << aroundCentre(270) << QPoint(350, 300) << QPointF(0.1, 0.75);
    // The raw minimum is (0, 0) on the device, so a half turn takes it to the far corner without
    // leaving the surface.
    QTest::newRow("rotate 180, minimum corner")
        << aroundCentre(180) << QPoint(100, 200) << QPointF(1, 1);
    // A scale of -1 about the centre mirrors one axis: 1 - 0.25 = 0.75, while y stays 0.1.
    QTest::newRow("invertx") << aroundCentre(0, -1, 1) << QPoint(350, 300) << QPointF(0.75, 0.1);
    QTest::newRow("inverty") << aroundCentre(0, 1, -1) << QPoint(350, 300) << QPointF(0.25, 0.9);
    QTest::newRow("invertx and inverty")
        << aroundCentre(0, -1, -1) << QPoint(350, 300) << QPointF(0.75, 0.9);
}

void tst_TouchReporting::transform()
{
    QFETCH(QTransform, transform);
    QFETCH(QPoint, raw);
    QFETCH(QPointF, normal);

    Reporting state(ranges(100, 1100, 200, 1200), QEvdevTouchOptions(), transform);
    const TouchPoint tp = state.report(contactAt(raw.x(), raw.y()));

    QVERIFY2(fuzzyPoint(tp.normalPosition, normal),
        qPrintable(QStringLiteral("%1,%2").arg(tp.normalPosition.x()).arg(tp.normalPosition.y())));
    // The transform touches the normalized position only; rawPosition still has the device's own
    // numbers.
    QCOMPARE(tp.rawPosition, QPointF(raw));
    // The pixel must follow the transformed position. Factor 799 instead of 800 puts a normalized
    // 1 on the last pixel of the screen.
    QVERIFY(fuzzyPoint(tp.area.center(), QPointF(normal.x() * 799, normal.y() * 599)));
}

// The six numbers a,b,c,d,e,f give x' = a*x + b*y + c and y' = d*x + e*y + f on normalized
// positions, and the result is held within 0..1.
void tst_TouchReporting::calibration_data()
{
    QTest::addColumn<QString>("options");
    QTest::addColumn<QPoint>("raw");
    QTest::addColumn<QPointF>("normal");

    // raw (350, 300) is (0.25, 0.1) on the device, as above
    const QPoint p(350, 300);
    QTest::newRow("identity") << "calibration=1,0,0,0,1,0" << p << QPointF(0.25, 0.1);
    QTest::newRow("scale") << "calibration=0.8,0,0,0,1.2,0" << p << QPointF(0.2, 0.12);
    QTest::newRow("offset") << "calibration=1,0,0.05,0,1,-0.05" << p << QPointF(0.3, 0.05);
    // x is 0.25 + 0.1 * 0.1 = 0.26 and y is 0.2 * 0.25 + 0.1 = 0.15.
    QTest::newRow("skew") << "calibration=1,0.1,0,0.2,1,0" << p << QPointF(0.26, 0.15);
    QTest::newRow("swapped axes") << "calibration=0,1,0,1,0,0" << p << QPointF(0.1, 0.25);
    // x comes to 0.25 + 0.9 = 1.15 and is held at 1; y comes to 0.1 - 0.5 = -0.4 and is held at 0.
    QTest::newRow("held at the right and top edges")
        << "calibration=1,0,0.9,0,1,-0.5" << p << QPointF(1, 0);
    // x comes to -0.25 and is held at 0, while y lands exactly on the edge: 10 * 0.1 = 1.
    QTest::newRow("held at the left and bottom edges")
        << "calibration=-1,0,0,0,10,0" << p << QPointF(0, 1);
    // The raw maximum is (1, 1), so x comes to 2000 and y to -3000 before they are held.
    QTest::newRow("the largest values stay on the surface")
        << "calibration=1000,1000,0,-1000,-1000,-1000" << QPoint(1100, 1200) << QPointF(1, 0);
    // Mirrored, the largest numbers add up far past the surface and stay finite.
    QTest::newRow("invertx:inverty, the largest offsets stay on the surface")
        << "invertx:inverty:calibration=1000,1000,1000,0,1,0" << p << QPointF(1, 0.9);
    // After the rotation: the calibration is measured on rotated positions.
    QTest::newRow("rotate=90, skew") << "rotate=90:calibration=1,0.1,0,0.2,1,0" << p
                                     << QPointF(0.925, 0.43); // rotated (0.9, 0.25)
    // The order shows in the result: the rotation gives (0.75, 0.9), and the offset then (0.8,
    // 0.85). Calibrating first would end at (0.7, 0.95).
    QTest::newRow("rotate=180, offset")
        << "rotate=180:calibration=1,0,0.05,0,1,-0.05" << p << QPointF(0.8, 0.85);
    // Rotated (0.1, 0.75), then scaled: 0.8 * 0.1 = 0.08 and 1.2 * 0.75 = 0.9.
    QTest::newRow("rotate=270, scale")
        << "rotate=270:calibration=0.8,0,0,0,1.2,0" << p << QPointF(0.08, 0.9);
    // y is 0.75 after the rotation, and 1.05 with the offset, held at 1.
    QTest::newRow("rotate=270, held at the bottom")
        << "rotate=270:calibration=1,0,0,0,1,0.3" << p << QPointF(0.1, 1);
    QTest::newRow("invertx, skew") << "invertx:calibration=1,0.1,0,0.2,1,0" << p
                                   << QPointF(0.76, 0.25); // mirrored (0.75, 0.1)
}

void tst_TouchReporting::calibration()
{
    QFETCH(QString, options);
    QFETCH(QPoint, raw);
    QFETCH(QPointF, normal);

    const QEvdevTouchOptions parsed(options);
    // An option string the parser complains about should fail here with its message, not further
    // down as a wrong position.
    QVERIFY2(parsed.problems().isEmpty(), qPrintable(parsed.problems().join(QLatin1Char('\n'))));
    // Rotation, mirroring and calibration all arrive in this one matrix. It is handed to the
    // builder; the reporter gets only the force_window and filtered flags.
    const QTransform t = parsed.positionTransform();
    for (const qreal v :
        { t.m11(), t.m12(), t.m13(), t.m21(), t.m22(), t.m23(), t.m31(), t.m32(), t.m33() })
        QVERIFY2(std::isfinite(v), qPrintable(QStringLiteral("transform entry %1").arg(v)));
    Reporting state(ranges(100, 1100, 200, 1200), parsed, t);
    const TouchPoint tp = state.report(contactAt(raw.x(), raw.y()));

    QVERIFY2(fuzzyPoint(tp.normalPosition, normal),
        qPrintable(QStringLiteral("%1,%2").arg(tp.normalPosition.x()).arg(tp.normalPosition.y())));
    QCOMPARE(tp.rawPosition, QPointF(raw));
    // The area is centred on the calibrated pixel.
    QVERIFY(fuzzyPoint(tp.area.center(), QPointF(normal.x() * 799, normal.y() * 599)));
    QVERIFY(allFinite(tp));
}

void tst_TouchReporting::pixelMapping_data()
{
    QTest::addColumn<bool>("ownScreen");
    QTest::addColumn<QPoint>("raw");
    QTest::addColumn<QPointF>("pixel");

    QTest::newRow("800x600, origin") << false << QPoint(0, 0) << QPointF(0, 0);
    // The maximum maps onto the last pixel, not one past it: 1 * (800 - 1) = 799 and 1 * (600 - 1)
    // = 599.
    QTest::newRow("800x600, far corner") << false << QPoint(1000, 1000) << QPointF(799, 599);
    QTest::newRow("800x480, origin") << true << QPoint(0, 0) << QPointF(0, 0);
    QTest::newRow("800x480, far corner") << true << QPoint(1000, 1000) << QPointF(799, 479);
    // Positions between pixels are not rounded: 0.5 * 799 = 399.5 and 0.25 * 479 = 119.75.
    QTest::newRow("800x480, inside") << true << QPoint(500, 250) << QPointF(399.5, 119.75);
}

void tst_TouchReporting::pixelMapping()
{
    QFETCH(bool, ownScreen);
    QFETCH(QPoint, raw);
    QFETCH(QPointF, pixel);

    // No screen name is set on the reporter, so the added screen becomes the target only by being
    // the primary one.
    if (ownScreen)
        addScreen(QRect(0, 0, 800, 480), QStringLiteral("panel-480"), true);
    Reporting state(ranges(0, 1000, 0, 1000));
    QCOMPARE(
        state.reporter.targetGeometry(), ownScreen ? QRect(0, 0, 800, 480) : QRect(0, 0, 800, 600));

    const TouchPoint tp = state.report(contactAt(raw.x(), raw.y()));
    QVERIFY(state.mapped);
    QVERIFY(fuzzyPoint(tp.area.center(), pixel));
    // The contact has no major axis, and the mapped point then gets a fixed size in pixels.
    QCOMPARE(tp.area.size(), QSizeF(8, 8));
}

void tst_TouchReporting::area_data()
{
    QTest::addColumn<int>("xMax");
    QTest::addColumn<int>("yMax");
    QTest::addColumn<int>("major");
    QTest::addColumn<double>("side");

    // One factor serves both sides, so the area stays square: (800 + 480) / (2000 + 2000) = 0.32
    // pixels per unit, times 1000 is 320.
    QTest::newRow("major 1000 of 2000+2000 on 800+480") << 2000 << 2000 << 1000 << 320.0;
    QTest::newRow("no major axis: 8x8") << 2000 << 2000 << -1 << 8.0;
    // Zero is a measured size and stays zero; only -1 asks for the 8x8 default.
    QTest::newRow("major 0: no size") << 2000 << 2000 << 0 << 0.0;
    // Just the sum of the two spans matters: 1280 / (1000 + 3000) * 500 = 160.
    QTest::newRow("unequal ranges") << 1000 << 3000 << 500 << 160.0;
}

void tst_TouchReporting::area()
{
    QFETCH(int, xMax);
    QFETCH(int, yMax);
    QFETCH(int, major);
    QFETCH(double, side);

    addScreen(QRect(0, 0, 800, 480), QStringLiteral("panel-480"), true);
    Reporting state(ranges(0, xMax, 0, yMax));
    // The divisions leave no remainder for the ranges above, so the position is exactly (0.25,
    // 0.5) in every row.
    const TouchPoint tp = state.report(contactAt(xMax / 4, yMax / 2, major));

    QVERIFY(qAbs(tp.area.width() - side) < 1e-9);
    QVERIFY(qAbs(tp.area.height() - side) < 1e-9);
    QVERIFY(fuzzyPoint(tp.area.center(), QPointF(0.25 * 799, 0.5 * 479)));
}

void tst_TouchReporting::pressure_data()
{
    QTest::addColumn<int>("pressureMin");
    QTest::addColumn<int>("pressureMax");
    QTest::addColumn<int>("raw");
    QTest::addColumn<int>("state");
    QTest::addColumn<double>("pressure");

    QTest::newRow("0..255, 255") << 0 << 255 << 255 << int(Qt::TouchPointPressed) << 1.0;
    QTest::newRow("0..255, 0") << 0 << 255 << 0 << int(Qt::TouchPointMoved) << 0.0;
    // With a usable range the state plays no part: a release keeps its 51 / 255 = 0.2.
    QTest::newRow("0..255, 51 released") << 0 << 255 << 51 << int(Qt::TouchPointReleased) << 0.2;
    // The minimum is taken off first: (75 - 50) / (150 - 50) = 0.25.
    QTest::newRow("50..150, 75") << 50 << 150 << 75 << int(Qt::TouchPointMoved) << 0.25;
    QTest::newRow("0..255, raw above range held at 1")
        << 0 << 255 << 300 << int(Qt::TouchPointMoved) << 1.0;
    // Without a range the state decides: 1 while the contact is down, whether pressed, moved or
    // stationary, and 0 once released.
    QTest::newRow("no range, pressed") << 0 << 0 << 0 << int(Qt::TouchPointPressed) << 1.0;
    QTest::newRow("no range, moved") << 0 << 0 << 0 << int(Qt::TouchPointMoved) << 1.0;
    QTest::newRow("no range, stationary") << 0 << 0 << 0 << int(Qt::TouchPointStationary) << 1.0;
    QTest::newRow("no range, released") << 0 << 0 << 0 << int(Qt::TouchPointReleased) << 0.0;
    // an empty or inverted range would divide by zero or go negative: state-based instead
    QTest::newRow("empty range, pressed") << 100 << 100 << 100 << int(Qt::TouchPointPressed) << 1.0;
    QTest::newRow("empty range, released")
        << 100 << 100 << 100 << int(Qt::TouchPointReleased) << 0.0;
    QTest::newRow("inverted range, moved") << 200 << 100 << 150 << int(Qt::TouchPointMoved) << 1.0;
}

void tst_TouchReporting::pressure()
{
    QFETCH(int, pressureMin);
    QFETCH(int, pressureMax);
    QFETCH(int, raw);
    QFETCH(int, state);
    QFETCH(double, pressure);

    QEvdevTouchDeviceInfo info = ranges(0, 1000, 0, 1000);
    info.pressureMin = pressureMin;
    info.pressureMax = pressureMax;
    Reporting record(info);
    Contact c = contactAt(500, 500, -1, state);
    c.pressure = raw;
    const TouchPoint tp = record.report(c);
    QVERIFY(qIsFinite(tp.pressure));
    QVERIFY2(qAbs(tp.pressure - pressure) < 1e-9, qPrintable(QString::number(tp.pressure)));
}

void tst_TouchReporting::emptyRanges_data()
{
    // QRect merely carries the four limits; its width and height mean nothing here.
    QTest::addColumn<QRect>("ranges"); // x = xMin, y = yMin, right = xMax, bottom = yMax
    QTest::addColumn<QPoint>("raw");
    QTest::addColumn<int>("major");
    QTest::addColumn<QPointF>("normal");
    QTest::addColumn<double>("side");

    // Built from two corners, the rectangle gives back xMax and yMax unchanged through right() and
    // bottom(). The lambda hides the function of the same name within this method.
    auto ranges = [](int xMin, int xMax, int yMin, int yMax) {
        return QRect(QPoint(xMin, yMin), QPoint(xMax, yMax));
    };
    // the span left (1000 + 0) still scales the area: 1400 / 1000
    QTest::newRow("x range empty")
        << ranges(500, 500, 0, 1000) << QPoint(500, 250) << 100 << QPointF(0.5, 0.25) << 140.0;
    // With no span on either axis there is no scale for the major axis, so 40 is dropped for the
    // default size and the position goes to the middle.
    QTest::newRow("both ranges empty, with major")
        << ranges(0, 0, 0, 0) << QPoint(0, 0) << 40 << QPointF(0.5, 0.5) << 8.0;
    QTest::newRow("both ranges empty, no major")
        << ranges(0, 0, 0, 0) << QPoint(0, 0) << -1 << QPointF(0.5, 0.5) << 8.0;
    // a contact that got no position event sits below the minimum: held on the edge
    QTest::newRow("no position event yet")
        << ranges(100, 1100, 200, 1200) << QPoint(0, 0) << -1 << QPointF(0, 0) << 8.0;
}

void tst_TouchReporting::emptyRanges()
{
    QFETCH(QRect, ranges);
    QFETCH(QPoint, raw);
    QFETCH(int, major);
    QFETCH(QPointF, normal);
    QFETCH(double, side);

    // The fetched column is also called ranges, so the function needs the global qualifier.
    Reporting state(::ranges(ranges.left(), ranges.right(), ranges.top(), ranges.bottom()));
    // Both states run through one Reporting. Without a pressure range they take the two different
    // fallbacks, 1 and 0, and both must stay within 0..1.
    for (int s : { int(Qt::TouchPointPressed), int(Qt::TouchPointReleased) }) {
        const TouchPoint tp = state.report(contactAt(raw.x(), raw.y(), major, s));
        QVERIFY(allFinite(tp));
        QVERIFY2(fuzzyPoint(tp.normalPosition, normal),
            qPrintable(
                QStringLiteral("%1,%2").arg(tp.normalPosition.x()).arg(tp.normalPosition.y())));
        QVERIFY(qAbs(tp.area.width() - side) < 1e-9);
        QVERIFY(fuzzyPoint(tp.area.center(), QPointF(normal.x() * 799, normal.y() * 599)));
        QVERIFY(tp.pressure >= 0.0 && tp.pressure <= 1.0);
    }
}

// Two screens share the name, and the one added first is taken.
void tst_TouchReporting::namedScreen()
{
    TestScreen *first = addScreen(QRect(800, 0, 1024, 600), QStringLiteral("DSI-1"));
    addScreen(QRect(0, 600, 640, 480), QStringLiteral("DSI-1"));
    Reporting state(ranges(0, 1000, 0, 1000));
    state.reporter.setScreenName(QStringLiteral("DSI-1"));

    QCOMPARE(state.reporter.targetGeometry(), QRect(800, 0, 1024, 600));
    QVERIFY(state.reporter.namedScreen());
    QCOMPARE(state.reporter.namedScreen()->handle(), first);

    const TouchPoint tp = state.report(contactAt(1000, 1000));
    // The target's origin is added after scaling: 800 + 1 * 1023 across, 0 + 1 * 599 down.
    QVERIFY(fuzzyPoint(tp.area.center(), QPointF(800 + 1023, 599)));
}

// An unknown name is no error: the primary screen serves until a screen of exactly that name turns
// up, without the name being set again.
void tst_TouchReporting::unknownScreenNameFallsBack()
{
    QEvdevTouchReporter state(QEvdevTouchDeviceInfo(), false, false);
    state.setScreenName(QStringLiteral("HDMI-9"));
    QCOMPARE(state.targetGeometry(), QRect(0, 0, 800, 600));
    QVERIFY(!state.namedScreen());
    // case matters
    addScreen(QRect(800, 0, 320, 240), QStringLiteral("hdmi-9"));
    QCOMPARE(state.targetGeometry(), QRect(0, 0, 800, 600));
    // looked up again once it exists
    addScreen(QRect(1120, 0, 320, 240), QStringLiteral("HDMI-9"));
    QCOMPARE(state.targetGeometry(), QRect(1120, 0, 320, 240));
    QVERIFY(state.namedScreen());
}

void tst_TouchReporting::cachedScreenRemoved()
{
    // Not through addScreen, since the test removes this screen itself before cleanup runs.
    TestScreen *panel = TestScreen::add(QRect(800, 0, 480, 272), QStringLiteral("LVDS-1"));
    QEvdevTouchReporter state(QEvdevTouchDeviceInfo(), false, false);
    state.setScreenName(QStringLiteral("LVDS-1"));
    QCOMPARE(state.targetGeometry(), QRect(800, 0, 480, 272));
    QVERIFY(state.namedScreen());

    QWindowSystemInterface::handleScreenRemoved(panel);
    // The reporter must let go of the screen it had found, or the next lookup would use a deleted
    // QScreen.
    QVERIFY(!state.namedScreen());
    QCOMPARE(state.targetGeometry(), QRect(0, 0, 800, 600));
    // The name outlives the screen, so a new one with the same name becomes the target again.
    addScreen(QRect(800, 0, 480, 272), QStringLiteral("LVDS-1"));
    QCOMPARE(state.targetGeometry(), QRect(800, 0, 480, 272));
}

void tst_TouchReporting::forceWindow()
{
    const QEvdevTouchOptions options(QStringLiteral("force_window"));
    QVERIFY(options.forceWindow);
    Reporting state(ranges(0, 1000, 0, 1000), options);
    QVERIFY(!QGuiApplication::focusWindow());
    QVERIFY(state.reporter.targetGeometry().isNull());

    // no target: the points stay as built, in device units
    TouchPoint tp = state.report(contactAt(1000, 1000, 100));
    QVERIFY(!state.mapped);
    // The square is still in device units around the raw position: 1000 - 100 / 2 = 950.
    QCOMPARE(tp.area, QRectF(950, 950, 100, 100));
    // The state gives a pressure only during mapping, so this pressed point still has its raw 0.
    // The mapped one below gets 1.
    QCOMPARE(tp.pressure, 0.0);

    QWindow window;
    window.create();
    window.setGeometry(100, 50, 400, 300);
    window.show();
    window.requestActivate();
    // Activation may arrive later through the event loop, and until it does there is no target.
    QTRY_COMPARE(QGuiApplication::focusWindow(), &window);
    QCOMPARE(state.reporter.targetGeometry(), QRect(100, 50, 400, 300));

    tp = state.report(contactAt(1000, 1000));
    QVERIFY(state.mapped);
    // The window's position counts as the origin: 100 + (400 - 1) and 50 + (300 - 1).
    QVERIFY(fuzzyPoint(tp.area.center(), QPointF(100 + 399, 50 + 299)));
    QCOMPARE(tp.pressure, 1.0);

    // a named screen plays no part while force_window is set
    state.reporter.setScreenName(QStringLiteral("nowhere"));
    QCOMPARE(state.reporter.targetGeometry(), QRect(100, 50, 400, 300));
}

QTEST_MAIN(tst_TouchReporting)
#include "tst_touchreporting.moc"
