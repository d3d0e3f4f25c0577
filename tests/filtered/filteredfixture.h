// Filtered delivery seen by the application: a focused window that records the touch events it
// receives and the update requests that pace them, a screen whose refresh rate a test chooses,
// and protocol-B frames with time stamps of the test's choosing. Nodes come from the device
// fixture's allocator (DeviceTest::nextNode).
#pragma once

#include "devicefixture.h"
#include "inputevent.h"
#include "testmain.h"
#include "testtouch.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QThread>
#include <QtCore/QVector>
#include <QtGui/QTouchEvent>
#include <QtGui/QVector2D>
#include <QtGui/QWindow>
#include <QtGui/qpa/qplatformscreen.h>
#include <qpa/qwindowsysteminterface.h>

#include <cmath>
#include <functional>

namespace Filtered {

// The protocol-b fixture's ranges.
constexpr int xMax = 1919;
constexpr int yMax = 1079;

inline double normalizedX(int x)
{
    return double(x) / xMax;
}

inline double normalizedY(int y)
{
    return double(y) / yMax;
}

struct Point
{
    int id;
    Qt::TouchPointState state;
    QPointF normalizedPos;
    QPointF screenPos;
    QSizeF size; // of the contact area, in pixels
    QVector2D velocity;
    qreal pressure;
};

struct Delivery
{
    QEvent::Type type;
    const TestTouchDevice *device;
    bool deviceRegistered; // at the moment the window received the event
    QString deviceName;
    QVector<Point> points;

    // The framework hands out ids of its own, steady while a touch lasts.
    const Point *point(int id) const
    {
        for (const Point &p : points) {
            if (p.id == id)
                return &p;
        }
        return nullptr;
    }
    const Point *pressed() const
    {
        for (const Point &p : points) {
            if (p.state == Qt::TouchPointPressed)
                return &p;
        }
        return nullptr;
    }
};

class RecordingWindow : public QWindow
{
public:
    QVector<Delivery> deliveries;
    int updateRequests = 0;

protected:
    bool event(QEvent *e) override
    {
        if (e->type() == QEvent::UpdateRequest)
            ++updateRequests;
        return QWindow::event(e);
    }

    void touchEvent(QTouchEvent *touch) override
    {
        // Read on purpose: a device already deleted shows up here (under AddressSanitizer for
        // certain, otherwise as a wrong name or worse).
        const TestTouchDevice *device = TestTouch::device(touch);
        Delivery d { touch->type(), device, TestTouch::touchDevices().contains(device),
            device ? device->name() : QString(), {} };
        for (const TestTouch::Point &p : TestTouch::points(touch))
            d.points.append({ p.id(), TestTouch::state(p), TestTouch::normalizedPosition(p),
                TestTouch::screenPosition(p), p.ellipseDiameters(), p.velocity(), p.pressure() });
        deliveries.append(d);
        touch->accept();
    }
};

// A screen with a refresh rate of the test's choosing; made primary it paces filtered delivery.
class RateScreen : public QPlatformScreen
{
public:
    RateScreen(const QRect &geometry, qreal rate)
        : m_geometry(geometry)
        , m_rate(rate)
    { }

    QRect geometry() const override { return m_geometry; }
    int depth() const override { return 32; }
    QImage::Format format() const override { return QImage::Format_RGB32; }
    QString name() const override { return QStringLiteral("rate-screen"); }
    qreal refreshRate() const override { return m_rate; }

    void setRate(qreal rate)
    {
        m_rate = rate;
        QWindowSystemInterface::handleScreenRefreshRateChange(screen(), rate);
    }

private:
    QRect m_geometry;
    qreal m_rate;
};

// Protocol-B records, every one stamped with the frame's time.
class Frames
{
public:
    explicit Frames(double seconds) { at(seconds); }

    Frames &at(double seconds)
    {
        m_sec = long(seconds);
        m_usec = long(std::lround((seconds - double(m_sec)) * 1e6));
        return *this;
    }
    Frames &down(int slot, int id, int x, int y, int pressure = 100)
    {
        add(EV_ABS, ABS_MT_SLOT, slot);
        add(EV_ABS, ABS_MT_TRACKING_ID, id);
        add(EV_ABS, ABS_MT_POSITION_X, x);
        add(EV_ABS, ABS_MT_POSITION_Y, y);
        return add(EV_ABS, ABS_PRESSURE, pressure);
    }
    Frames &move(int slot, int x, int y)
    {
        add(EV_ABS, ABS_MT_SLOT, slot);
        add(EV_ABS, ABS_MT_POSITION_X, x);
        return add(EV_ABS, ABS_MT_POSITION_Y, y);
    }
    Frames &up(int slot)
    {
        add(EV_ABS, ABS_MT_SLOT, slot);
        return add(EV_ABS, ABS_MT_TRACKING_ID, -1);
    }
    Frames &add(int type, int code, int value)
    {
        m_records.append(makeInputEvent(type, code, value, m_sec, m_usec));
        return *this;
    }
    // Closes the frame and moves the clock on to the next one.
    Frames &syn(double nextSeconds)
    {
        add(EV_SYN, SYN_REPORT, 0);
        return at(nextSeconds);
    }
    const QVector<input_event> &records() const { return m_records; }

private:
    long m_sec = 0;
    long m_usec = 0;
    QVector<input_event> m_records;
};

inline bool waitUntil(const std::function<bool()> &condition, int timeoutMs = 5000)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QThread::msleep(1);
    }
    return true;
}

inline const TestTouchDevice *touchDeviceNamed(const QString &name)
{
    for (const TestTouchDevice *device : TestTouch::touchDevices()) {
        if (device->name() == name)
            return device;
    }
    return nullptr;
}

} // namespace Filtered
