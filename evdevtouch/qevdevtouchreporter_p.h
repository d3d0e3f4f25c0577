#ifndef QEVDEVTOUCHREPORTER_P_H
#define QEVDEVTOUCHREPORTER_P_H

#include "qevdevtouchcontactmatcher_p.h"
#include "qevdevtouchdeviceinfo_p.h"
#include "qevdevtouchframe_p.h"
#include "qevdevtouchidset_p.h"

#include <QtCore/QPointer>
#include <QtCore/QRect>
#include <QtCore/QString>
#include <QtGui/QScreen>

class QEvdevTouchDelivery;

// Takes the frames a decoder closes on the handler thread and hands them on: maps each onto
// the target (native pixels, pixel areas, normalized pressures), keeps the application's view
// of the points whole, and posts the frame to the delivery. In filtered mode it hands the
// delivery every frame, posted or not, which filtered delivery smooths.
class QEvdevTouchReporter
{
public:
    enum class Output {
        MapOnly, // mapped and kept, never posted (tests and benchmarks)
        Post, // posted to the delivery
    };

    // The target is the delivery's, or without one worked out here (on the GUI thread) from
    // forceWindow and the screen name.
    QEvdevTouchReporter(const QEvdevTouchDeviceInfo &info, bool forceWindow, bool filtered,
        QEvdevTouchDelivery *delivery = nullptr, Output output = Output::MapOnly);
    QEvdevTouchReporter(const QEvdevTouchReporter &) = delete;
    QEvdevTouchReporter &operator=(const QEvdevTouchReporter &) = delete;

    // Hands one closed frame on. A frame of points that only hold still is neither mapped nor
    // posted, except that filtered mode maps it for a delivery that may take it.
    void report(const QEvdevTouchFrame &frame);

    // The rectangle in native pixels onto which the whole surface maps; null for no target.
    // With a delivery, the value the GUI thread last worked out: safe on any thread.
    QRect targetGeometry();
    // Without a delivery: the named screen whose geometry is the target, null for none.
    void setScreenName(const QString &name) { screenName = name; }
    QScreen *namedScreen() const { return screen; }

    // The latest frame as reported: mapped, and filtered down to the points the application
    // was given, when it was posted.
    const QEvdevTouchFrame &latestFrame() const { return latest; }
    // The points of the frame before it, as they were reported.
    const QEvdevTouchPoints &previousPoints() const { return previous; }
    // True while latestFrame() holds pixel areas and normalized pressures, so that a filtered
    // delivery never hands raw device units to the application.
    bool isMapped() const { return mapped; }

    // Maps points built on the device's ranges onto target into *mappedPoints (another vector,
    // whose storage is reused): pixel positions as the centres of their areas, areas scaled
    // from device units (8x8 without a major axis), pressures normalized on the device's range.
    static void mapPoints(const QEvdevTouchPoints &points, QEvdevTouchPoints *mappedPoints,
        const QRect &target, const QEvdevTouchDeviceInfo &info);

private:
    // Returns whether the frame is for the application: false without a target, or when it is
    // only mapped.
    bool reportChanges(const QEvdevTouchPoints &points);
    void keepGivenPoints();

    const QEvdevTouchDeviceInfo info;
    const bool forceWindow;
    const bool filtered;
    QEvdevTouchDelivery *const delivery;
    const Output output;
    QString screenName;
    QPointer<QScreen> screen;

    QEvdevTouchFrame latest;
    QEvdevTouchPoints previous;
    bool mapped = false;

    // The delivery's target as last read, and the version it had then.
    QRect deliveryTarget;
    quint64 deliveryTargetVersion = 0;
    // The target of the last reported frame, and whether it left points pressed.
    QRect lastTarget;
    bool pointsDown = false;
    // The ids whose press the application was given and whose release it was not given yet.
    QEvdevTouchIdSet<QEvdevTouchContactMatcher::kMaxContacts> givenIds;
};

#endif
