// End-to-end tests of the handler on fake devices: a window that records every touch event the
// application receives, and the expected mapping from raw device values to what it sees.
#pragma once

#include "inputevent.h"
#include "testmain.h"
#include "testtouch.h"

#include <QtCore/QHash>
#include <QtCore/QVector>
#include <QtGui/QScreen>
#include <QtGui/QTouchEvent>
#include <QtGui/QWindow>
#include <QtGui/private/qguiapplication_p.h>
#include <QtGui/private/qinputdevicemanager_p_p.h>

#include <cmath>
#include <memory>
#include <string>

namespace DeviceTest {

struct SeenPoint
{
    int id = -1;
    Qt::TouchPointState state = Qt::TouchPointStationary;
    QPointF pos; // window-local
    QPointF screenPos;
    QPointF normalizedPos;
    qreal pressure = -1;
    QSizeF diameters; // the contact area's size
    QVector<QPointF> raw; // raw device coordinates
};

struct SeenEvent
{
    QEvent::Type type = QEvent::None;
    QString device;
    bool pressure = false; // the device says it gives pressure
    QVector<SeenPoint> points;

    const SeenPoint *point(int id) const
    {
        for (const SeenPoint &p : points) {
            if (p.id == id)
                return &p;
        }
        return nullptr;
    }
};

// Records every touch event. Events are delivered on the GUI thread, where the tests read them.
class TouchRecorder : public QWindow
{
public:
    QVector<SeenEvent> events;

protected:
    void touchEvent(QTouchEvent *touch) override
    {
        SeenEvent seen;
        seen.type = touch->type();
        if (const TestTouchDevice *device = TestTouch::device(touch)) {
            seen.device = device->name();
            seen.pressure = TestTouch::hasPressure(device);
        }
        for (const TestTouch::Point &p : TestTouch::points(touch)) {
            SeenPoint s;
            s.id = p.id();
            s.state = TestTouch::state(p);
            s.pos = TestTouch::position(p);
            s.screenPos = TestTouch::screenPosition(p);
            s.normalizedPos = TestTouch::normalizedPosition(p);
            s.pressure = p.pressure();
            s.diameters = p.ellipseDiameters();
            // A copy: an application that keeps nothing of the event leaves the plugin its
            // raw-position arrays to write the next frames into.
            const QVector<QPointF> raw = TestTouch::rawPositions(p);
            s.raw = QVector<QPointF>(raw.cbegin(), raw.cend());
            seen.points.append(s);
        }
        events.append(seen);
        touch->accept();
    }
};

// Shows a window on the given geometry (full screen when null) and waits until it has focus.
inline bool showWindow(QWindow *window, const QRect &geometry = QRect())
{
    window->create(); // the offscreen platform applies a geometry only to a created window
    if (geometry.isNull()) {
        window->setGeometry(QGuiApplication::primaryScreen()->geometry());
        window->showFullScreen();
    } else {
        window->setGeometry(geometry);
        window->showNormal();
    }
    window->requestActivate();
    return QTest::qWaitForWindowExposed(window) && QTest::qWaitForWindowActive(window);
}

// A raw value as the test devices compute it from a percentage of the axis range.
inline int rawValue(const input_absinfo &axis, double percent)
{
    return int(std::round(axis.minimum + percent / 100.0 * (double(axis.maximum) - axis.minimum)));
}

inline double normalized(int raw, int minimum, int maximum)
{
    return double(raw - minimum) / double(maximum - minimum);
}

// A normalized position v lands on pixel left + v * (width - 1) of the target rectangle.
inline QPointF toPixel(const QPointF &n, const QRectF &target)
{
    return QPointF(
        target.left() + n.x() * (target.width() - 1), target.top() + n.y() * (target.height() - 1));
}

inline bool near(const QPointF &a, const QPointF &b, double tolerance = 1e-6)
{
    return std::abs(a.x() - b.x()) <= tolerance && std::abs(a.y() - b.y()) <= tolerance;
}

inline QByteArray describe(const QPointF &p)
{
    return QByteArray::number(p.x(), 'g', 10) + ", " + QByteArray::number(p.y(), 'g', 10);
}

inline bool finite(const SeenPoint &p)
{
    return std::isfinite(p.screenPos.x()) && std::isfinite(p.screenPos.y())
        && std::isfinite(p.normalizedPos.x()) && std::isfinite(p.normalizedPos.y())
        && std::isfinite(p.pressure) && std::isfinite(p.diameters.width())
        && std::isfinite(p.diameters.height());
}

// Touch devices the window system lists under this name.
inline QVector<const TestTouchDevice *> touchDevicesNamed(const QString &name)
{
    QVector<const TestTouchDevice *> result;
    const QList<const TestTouchDevice *> devices = TestTouch::touchDevices();
    for (const TestTouchDevice *d : devices) {
        if (d->name() == name)
            result.append(d);
    }
    return result;
}

inline int touchDeviceCount()
{
    return QInputDeviceManagerPrivate::get(QGuiApplicationPrivate::inputDeviceManager())
        ->deviceCount(QInputDeviceManager::DeviceTypeTouch);
}

inline FakeEvdevStats statsOf(const QString &node)
{
    FakeEvdevStats s;
    FakeEvdev::stats(node.toStdString(), &s);
    return s;
}

inline std::unique_ptr<TestDevice> fixtureDevice(
    const QString &fixture, const QString &node, QString *error)
{
    TestDeviceDescription d;
    if (!TestDeviceDescription::loadFixture(fixture, &d, error))
        return nullptr;
    return createTestDevice(d, node, error);
}

// What the application holds after the events so far: pressed ids and their last positions.
inline QHash<int, QPointF> heldPoints(const QVector<SeenEvent> &events)
{
    QHash<int, QPointF> held;
    for (const SeenEvent &e : events) {
        for (const SeenPoint &p : e.points) {
            if (p.state == Qt::TouchPointReleased)
                held.remove(p.id);
            else
                held.insert(p.id, p.screenPos);
        }
    }
    return held;
}

// Where a point of the protocol-b fixture at x %, y % of the axes lands on the 800x600 screen.
inline QPointF screenPoint(const TestDevice &device, double xPercent, double yPercent)
{
    const bool mt = device.protocol() != TouchProtocol::SingleTouch;
    const input_absinfo x = device.description().abs(mt ? ABS_MT_POSITION_X : ABS_X);
    const input_absinfo y = device.description().abs(mt ? ABS_MT_POSITION_Y : ABS_Y);
    const QPointF n(normalized(rawValue(x, xPercent), x.minimum, x.maximum),
        normalized(rawValue(y, yPercent), y.minimum, y.maximum));
    return toPixel(n, QRect(0, 0, 800, 600));
}

inline QByteArray describeHeld(const QHash<int, QPointF> &held)
{
    QByteArray out;
    for (auto it = held.cbegin(); it != held.cend(); ++it)
        out += QByteArray::number(it.key()) + " at " + describe(it.value()) + "; ";
    return out;
}

// A record for TestDevice::writeRecords, which stamps it with the current time.
inline input_event ev(int type, int code, int value)
{
    return makeInputEvent(type, code, value);
}

inline input_event syn()
{
    return makeInputEvent(EV_SYN, SYN_REPORT, 0);
}

// A press in slot 0 at raw X, Y of the protocol-b fixture.
inline QVector<input_event> press(int trackingId, int x, int y)
{
    return { TestDevice::event(EV_ABS, ABS_MT_SLOT, 0),
        TestDevice::event(EV_ABS, ABS_MT_TRACKING_ID, trackingId),
        TestDevice::event(EV_ABS, ABS_MT_POSITION_X, x),
        TestDevice::event(EV_ABS, ABS_MT_POSITION_Y, y), TestDevice::event(EV_SYN, SYN_REPORT, 0) };
}

// The 8x8 area of a point made by a test, where the reporter maps its normalized position onto
// the 800x600 screen: Qt 6 gives the application a normalized position made from it.
inline QRectF areaOnScreen(const QPointF &normalPosition)
{
    QRectF area(0, 0, 8, 8);
    area.moveCenter(toPixel(normalPosition, QRect(0, 0, 800, 600)));
    return area;
}

// Points a window left pressed in the framework must not leak into the next case.
inline void forgetActiveTouchPoints()
{
    TestTouch::forgetFrameworkPoints();
}

} // namespace DeviceTest

// Every descriptor the handler opened is closed again, and it holds no grab (the grab counters
// exist on the fake only; on the kernel's devices no descriptor of the node may be left open).
#define VERIFY_RELEASED(node)                                                                      \
    do {                                                                                           \
        if (!TestSetUp::isFakeBackend()) {                                                         \
            QCOMPARE(openDescriptorsOf(node), 0);                                                  \
            break;                                                                                 \
        }                                                                                          \
        const FakeEvdevStats s_ = DeviceTest::statsOf(node);                                       \
        QCOMPARE(s_.openNow, 0);                                                                   \
        QCOMPARE(s_.closes, s_.opens);                                                             \
        QVERIFY(!s_.grabbed);                                                                      \
        QCOMPARE(s_.grabs, s_.ungrabs);                                                            \
        QCOMPARE(s_.grabsReleasedByClose, 0);                                                      \
    } while (false)

#define VERIFY_NEAR(actual, expected)                                                              \
    QVERIFY2(DeviceTest::near((actual), (expected)),                                               \
        QByteArray("got " + DeviceTest::describe(actual) + ", expected "                           \
            + DeviceTest::describe(expected))                                                      \
            .constData())
