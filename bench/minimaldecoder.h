// The decoding no plugin can skip, as the baseline of the comparisons: protocol B slots into
// touch points in the target's pixels (ids, states, positions; no pressure, area, transform or
// matching), and mtdev in front of it for anonymous protocol A. Each contact is named by the
// lowest small id free at its press, as a plugin must: Qt 5.15 keeps an entry per touch id it
// has seen while any point is down, so the kernel's ever-rising tracking ids would grow it.
#pragma once

#include <QtCore/QList>
#include <QtCore/QRect>
#include <qpa/qwindowsysteminterface.h>

#include <linux/input.h>
#include <mtdev-plumbing.h>
#include <mtdev.h>

#include <vector>

namespace bench {

class MinimalDecoder
{
public:
    // Raw ranges 0..xMax and 0..yMax onto target.
    MinimalDecoder(int xMax, int yMax, const QRect &target);

    // True when the record closed a frame in which a point changed: points() holds the frame.
    bool handle(const input_event &e);
    const QList<QWindowSystemInterface::TouchPoint> &points() const { return list; }

private:
    int takeLowestFreeId();

    struct Slot
    {
        int id = -1; // the kernel's tracking id, -1: no contact
        int reportedId = -1; // the tracking id the last frame reported, -1 when none
        int touchId = -1; // the small id handed to the framework for the reported contact
        int x = 0;
        int y = 0;
        bool changed = false;
    };
    double xScale;
    double yScale;
    QRect target;
    std::vector<Slot> slotTable;
    int current = 0;
    quint64 usedIds = 0; // bit n: touch id n names a contact the framework holds
    QList<QWindowSystemInterface::TouchPoint> list;
};

// mtdev tracking anonymous protocol-A contacts into protocol-B slots.
class MtdevTracker
{
public:
    MtdevTracker(int xMax, int yMax);
    ~MtdevTracker();
    MtdevTracker(const MtdevTracker &) = delete;
    MtdevTracker &operator=(const MtdevTracker &) = delete;

    // Puts one record in and hands every record mtdev has ready to sink.
    template <typename Sink> void put(const input_event &e, Sink &&sink)
    {
        mtdev_put_event(&dev, &e);
        while (!mtdev_empty(&dev)) {
            input_event out;
            mtdev_get_event(&dev, &out);
            sink(out);
        }
    }

private:
    mtdev dev;
};

} // namespace bench
