// Fake protocol-B touch screens for the soak and fault tests, and a window that records, per
// touch device name, what the application received.
#pragma once

#include "fakeevdev.h"
#include "inputevent.h"
#include "testtouch.h"

#include <QtCore/QHash>
#include <QtCore/QMutex>
#include <QtCore/QVector>
#include <QtGui/QGuiApplication>
#include <QtGui/QScreen>
#include <QtGui/QTouchEvent>
#include <QtGui/QWindow>
#include <QtTest/QTest>

#include <string>

namespace Soak {

// X carries a frame number: with the range 0..xMax a normalized X maps back exactly.
// Frame numbers start at xOffset, away from the screen's edge, where a framed window would not
// be hit.
constexpr int xMax = 65535;
constexpr int xOffset = 10000;
constexpr int yMax = 1000;

inline FakeEvdevDescription describeDevice(const std::string &name)
{
    FakeEvdevDescription d;
    d.name = name;
    d.setEvent(EV_KEY, BTN_TOUCH);
    d.setAbs(ABS_MT_SLOT, 0, 9);
    d.setAbs(ABS_MT_TRACKING_ID, 0, 65535);
    d.setAbs(ABS_MT_POSITION_X, 0, xMax);
    d.setAbs(ABS_MT_POSITION_Y, 0, yMax);
    d.setProperty(INPUT_PROP_DIRECT);
    return d;
}

inline input_event record(int type, int code, int value)
{
    return makeInputEvent(type, code, value);
}

struct Received
{
    QVector<int>
        frames; // frame numbers (X - xOffset) of pressed and moved points, in arrival order
    int touchEvents = 0;
    int releases = 0;
    int pressedPoints = 0;
    QEvent::Type lastType = QEvent::None;
};

class RecordingWindow : public QWindow
{
public:
    QHash<QString, Received> byDevice;

protected:
    void touchEvent(QTouchEvent *touch) override
    {
        const TestTouchDevice *device = TestTouch::device(touch);
        Received &r = byDevice[device ? device->name() : QString()];
        ++r.touchEvents;
        r.lastType = touch->type();
        for (const TestTouch::Point &p : TestTouch::points(touch)) {
            if (TestTouch::state(p) == Qt::TouchPointReleased) {
                ++r.releases;
                continue;
            }
            if (TestTouch::state(p) == Qt::TouchPointPressed)
                ++r.pressedPoints;
            r.frames.append(qRound(TestTouch::normalizedPosition(p).x() * xMax) - xOffset);
        }
        touch->accept();
    }
};

// Shows the window frameless over the whole primary screen and waits until touches find it.
inline bool showCoveringScreen(QWindow *window)
{
    window->setFlags(Qt::FramelessWindowHint);
    window->setGeometry(QGuiApplication::primaryScreen()->geometry());
    window->show();
    // The offscreen platform finds the window under a touch only once it is active.
    window->requestActivate();
    return QTest::qWaitForWindowActive(window)
        && QGuiApplication::topLevelAt(window->geometry().center()) == window;
}

} // namespace Soak
