// What every touch stream handed to the application must satisfy, whatever the device, mode or
// fault: every point seen pressed gets exactly one release, no id appears twice in one event, no
// event names an id that is not pressed, and no value is NaN or infinite.
//
// TouchInvariant checks a stream of events per device. TouchInvariantMonitor watches every
// touch event the window system receives in this process (EVDEVTOUCH_TEST_MAIN installs one),
// so every test that drives the plugin checks the invariant without asking.
#pragma once

#include "testtouch.h"
#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QSet>
#include <QtCore/QStringList>

#include <QtGui/QTouchEvent>
#include <qpa/qwindowsysteminterface.h>
#include <qpa/qwindowsysteminterface_p.h>

class TouchInvariant
{
public:
    struct Point
    {
        int id = -1;
        Qt::TouchPointState state = Qt::TouchPointStationary;
        bool finite = true;
    };

    // Checks one event of `device` (any key that tells streams apart). Returns false when the
    // event breaks the invariant; the reasons go to violations(). The stream goes on from the
    // event as it came, so one fault is reported once, not at every later event.
    bool observe(const void *device, const QVector<Point> &points);
    bool observe(const void *device, const QList<QWindowSystemInterface::TouchPoint> &points);
    bool observe(const void *device, const QList<QTouchEvent::TouchPoint> &points);

    // The device's stream ended (the device went away): a point still pressed is a stuck touch.
    bool endStream(const void *device);
    // Drops the device's stream without judging it (a cancelled sequence).
    void forget(const void *device) { m_pressed.remove(device); }
    // Ids the application holds pressed for `device`, in ascending order.
    QList<int> pressed(const void *device) const;
    // Every device's stream ends here: false if any holds a pressed point.
    bool allReleased();

    QStringList violations() const { return m_violations; }
    void clearViolations() { m_violations.clear(); }
    // Forgets every stream and violation.
    void reset();

    static QVector<Point> pointsOf(const QList<QWindowSystemInterface::TouchPoint> &points);
    static QVector<Point> pointsOf(const QList<QTouchEvent::TouchPoint> &points);

private:
    QHash<const void *, QSet<int>> m_pressed;
    QStringList m_violations;
    int m_events = 0;
};

// Checks every touch event of the process on its way into the application (before the
// framework merges or drops anything), per touch device. A violation fails the running test
// function with the reason; outside one it is printed and counted.
class TouchInvariantMonitor : public QWindowSystemEventHandler
{
public:
    TouchInvariantMonitor();
    ~TouchInvariantMonitor() override;
    bool sendEvent(QWindowSystemInterfacePrivate::WindowSystemEvent *event) override;

    // The monitor of this process, or null.
    static TouchInvariantMonitor *instance();
    TouchInvariant &invariant() { return m_invariant; }
    // Violations seen while no test function ran.
    int unattributedViolations() const { return m_unattributed; }

private:
    TouchInvariant m_invariant;
    int m_unattributed = 0;
};
