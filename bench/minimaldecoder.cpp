#include "minimaldecoder.h"
#include "qevdevtouchqt_p.h"

namespace bench {

namespace {

// More than any panel has; a slot beyond it is ignored.
constexpr int maxSlots = 64;

} // namespace

MinimalDecoder::MinimalDecoder(int xMax, int yMax, const QRect &target)
    : xScale(xMax > 0 ? 1.0 / xMax : 0.0)
    , yScale(yMax > 0 ? 1.0 / yMax : 0.0)
    , target(target)
    , slotTable(maxSlots)
{ }

bool MinimalDecoder::handle(const input_event &e)
{
    if (e.type == EV_ABS) {
        if (e.code == ABS_MT_SLOT) {
            current = e.value >= 0 && e.value < maxSlots ? e.value : -1;
            return false;
        }
        if (current < 0)
            return false;
        Slot &slot = slotTable[size_t(current)];
        if (e.code == ABS_MT_TRACKING_ID) {
            slot.id = e.value < 0 ? -1 : e.value;
            slot.changed = true;
        } else if (e.code == ABS_MT_POSITION_X) {
            slot.x = e.value;
            slot.changed = true;
        } else if (e.code == ABS_MT_POSITION_Y) {
            slot.y = e.value;
            slot.changed = true;
        }
        return false;
    }
    if (e.type != EV_SYN || e.code != SYN_REPORT)
        return false;

    int n = 0;
    bool moved = false;
    for (Slot &slot : slotTable) {
        if (slot.id < 0 && slot.reportedId < 0)
            continue;
        if (n == list.size())
            list.append(QWindowSystemInterface::TouchPoint());
        QWindowSystemInterface::TouchPoint &tp = list[n++];
        Qt::TouchPointState state;
        if (slot.id != slot.reportedId && slot.reportedId >= 0) {
            // Released, or another contact in the same slot without a release in between,
            // which a minimal plugin reports as a press under the new id.
            state = slot.id < 0 ? Qt::TouchPointReleased : Qt::TouchPointPressed;
        } else if (slot.reportedId < 0) {
            state = Qt::TouchPointPressed;
        } else {
            state = slot.changed ? Qt::TouchPointMoved : Qt::TouchPointStationary;
        }
        moved = moved || state != Qt::TouchPointStationary;
        if (state == Qt::TouchPointPressed) {
            // A new contact in a slot whose previous one was not released first: the old id
            // goes back to the pool as the new contact takes one.
            if (slot.touchId >= 0)
                usedIds &= ~(quint64(1) << slot.touchId);
            slot.touchId = takeLowestFreeId();
        }
        tp.id = slot.touchId;
        QEvdevTouchQt::setState(&tp, state);
        const double nx = slot.x * xScale;
        const double ny = slot.y * yScale;
        tp.normalPosition = QPointF(nx, ny);
        tp.area = QRectF(target.left() + nx * (target.width() - 1) - 4,
            target.top() + ny * (target.height() - 1) - 4, 8, 8);
        tp.pressure = state == Qt::TouchPointReleased ? 0.0 : 1.0;
        if (state == Qt::TouchPointReleased) {
            usedIds &= ~(quint64(1) << slot.touchId);
            slot.touchId = -1;
        }
        slot.reportedId = slot.id;
        slot.changed = false;
    }
    while (list.size() > n)
        list.removeLast();
    return moved;
}

int MinimalDecoder::takeLowestFreeId()
{
    // At most maxSlots (64) contacts are down, so a free bit always exists.
    const int id = __builtin_ctzll(~usedIds);
    usedIds |= quint64(1) << id;
    return id;
}

MtdevTracker::MtdevTracker(int xMax, int yMax)
{
    mtdev_init(&dev);
    // What mtdev_configure derives from the axes of such a node.
    mtdev_set_mt_event(&dev, ABS_MT_POSITION_X, 1);
    mtdev_set_mt_event(&dev, ABS_MT_POSITION_Y, 1);
    mtdev_set_abs_minimum(&dev, ABS_MT_POSITION_X, 0);
    mtdev_set_abs_maximum(&dev, ABS_MT_POSITION_X, xMax);
    mtdev_set_abs_minimum(&dev, ABS_MT_POSITION_Y, 0);
    mtdev_set_abs_maximum(&dev, ABS_MT_POSITION_Y, yMax);
    dev.caps.has_mtdata = 1;
    // Multitouch data without slots is the form for which mtdev does the contact tracking itself.
    dev.caps.has_slot = 0;
    dev.caps.slot.minimum = 0;
    dev.caps.slot.maximum = 31;
}

MtdevTracker::~MtdevTracker()
{
    mtdev_close(&dev);
}

} // namespace bench
