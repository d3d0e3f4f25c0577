#include "qevdevtouchslotdecoder_p.h"

#include <algorithm>
#include <linux/input.h>

namespace {

constexpr quint64 slotBit(int slot)
{
    return quint64(1) << slot;
}

// Calls f for each slot of the set, lowest first.
template <typename F> void forEachSlot(quint64 set, F f)
{
    while (set) {
        f(__builtin_ctzll(set));
        set &= set - 1;
    }
}

input_event recordAt(const timeval &time, int type, int code, int value)
{
    input_event record {};
    record.input_event_sec = time.tv_sec;
    record.input_event_usec = time.tv_usec;
    record.type = quint16(type);
    record.code = quint16(code);
    record.value = value;
    return record;
}

} // namespace

QEvdevTouchSlotDecoder::QEvdevTouchSlotDecoder(
    const QEvdevTouchDeviceInfo &info, const QTransform &transform)
    : QEvdevTouchDecoder(info, transform)
    , currentSlot(info.selectedSlot)
{
    // A slot is a place for a contact, not a contact: it takes part once the kernel names one
    // with a tracking id.
    Contact empty;
    empty.state = 0;
    slotContacts.fill(empty);
    lastSlotContacts.fill(empty);
}

int QEvdevTouchSlotDecoder::occupied(const Slots &slotArray)
{
    return int(std::count_if(slotArray.cbegin(), slotArray.cend(),
        [](const Contact &c) { return c.state || c.trackingId != -1; }));
}

int QEvdevTouchSlotDecoder::handle(const input_event *records, int count)
{
    for (int i = 0; i < count; ++i) {
        if (handleRecord(records[i]))
            return i + 1;
    }
    return count;
}

inline bool QEvdevTouchSlotDecoder::handleRecord(const input_event &record)
{
    // Keys are the pointer emulation's: the slots say everything.
    if (record.type == EV_ABS) {
        handleAbs(record.code, record.value);
    } else if (record.type == EV_SYN && record.code == SYN_REPORT) {
        closeFrame(record);
        return true;
    }
    return false;
}

void QEvdevTouchSlotDecoder::handleAbs(int code, int value)
{
    // A device that lacks the multi-touch position axes moves the slot's contact with ABS_X
    // and ABS_Y.
    if (code == ABS_MT_POSITION_X || (info.singleAxes && code == ABS_X)) {
        setPosition(&Contact::x, clampX(value));
    } else if (code == ABS_MT_POSITION_Y || (info.singleAxes && code == ABS_Y)) {
        setPosition(&Contact::y, clampY(value));
    } else if (code == ABS_MT_TRACKING_ID) {
        if (slotSelected())
            setSlotTrackingId(value);
    } else if (code == ABS_MT_TOUCH_MAJOR) {
        if (slotSelected())
            slotContact()->majorAxis = value;
    } else if (code == pressureCode) {
        if (slotSelected())
            slotContact()->pressure = clampPressure(value);
    } else if (code == ABS_MT_SLOT) {
        selectSlot(value);
    }
}

void QEvdevTouchSlotDecoder::setPosition(int Contact::*axis, int value)
{
    if (!slotSelected())
        return;
    Contact &contact = *slotContact();
    // The kernel sends only changes; an equal value is one restated after the state was read
    // at open or after an overflow, and moves nothing.
    if (contact.*axis != value && contact.state == Qt::TouchPointStationary)
        contact.state = Qt::TouchPointMoved;
    contact.*axis = value;
}

QEvdevTouchSlotDecoder::Contact *QEvdevTouchSlotDecoder::slotContact()
{
    // A device may announce slots and lack the multi-touch position axes: its single-touch
    // events then have no slot of their own.
    if (!slotSelected())
        return nullptr;
    frameSlots |= slotBit(currentSlot);
    return &slotContacts[size_t(currentSlot)];
}

bool QEvdevTouchSlotDecoder::slotSelected() const
{
    return currentSlot >= 0
        && currentSlot < (info.slotCount > 0 ? qMin(info.slotCount, kMaxSlots) : kMaxSlots);
}

void QEvdevTouchSlotDecoder::selectSlot(int slot)
{
    currentSlot = slot;
    if (slot >= kMaxSlots && !warnedTooManySlots) {
        warnedTooManySlots = true;
        qWarning("evdevtouch: %s: more than %d slots, ignoring the contacts in slot %d and above",
            qPrintable(info.node), int(kMaxSlots), int(kMaxSlots));
    }
}

void QEvdevTouchSlotDecoder::setSlotTrackingId(int trackingId)
{
    Contact &contact = *slotContact();
    const Contact &last = lastSlotContacts[size_t(currentSlot)];
    // The id the application holds for this slot, -1 for none.
    const int deliveredId = last.state ? last.trackingId : -1;
    claimSlots &= ~slotBit(currentSlot);
    if (trackingId == -1) {
        if (contact.state)
            contact.state = Qt::TouchPointReleased;
    } else if (heldByAnotherSlot(trackingId)) {
        // Whether the contact moved here from the other slot, or the other slot keeps it, is
        // known only once the frame is whole. Until then this slot holds no contact, and the
        // one it held ends.
        contact.trackingId = trackingId;
        contact.state = 0;
        claimSlots |= slotBit(currentSlot);
    } else if (contact.trackingId == trackingId && contact.state
        && contact.state != Qt::TouchPointReleased) {
        // The id it has already: the state read again after an overflow restates it.
    } else if (trackingId == deliveredId) {
        // Ended and named again within one frame: the application sees the contact go on.
        contact.trackingId = trackingId;
        contact.state = Qt::TouchPointMoved;
    } else {
        contact.state = Qt::TouchPointPressed;
        contact.trackingId = trackingId;
    }
}

bool QEvdevTouchSlotDecoder::heldByAnotherSlot(int trackingId) const
{
    // The kernel numbers contacts itself and never gives one id to two slots; a device fed from
    // user space may, and may move a contact from one slot to another within a frame. Only the
    // frame's slots can hold a contact, now or in the last frame.
    bool held = false;
    forEachSlot(frameSlots & ~slotBit(currentSlot), [&](int slot) {
        const Contact &now = slotContacts[size_t(slot)];
        const Contact &last = lastSlotContacts[size_t(slot)];
        held = held || (now.state && now.trackingId == trackingId)
            || (last.state && last.trackingId == trackingId);
    });
    return held;
}

void QEvdevTouchSlotDecoder::resolveSlotClaims()
{
    // A slot that named an id held elsewhere: while another slot still has it, that slot keeps
    // it and this one waits (no id goes out twice in one event); once no other slot has it, the
    // contact is this slot's, going on from where the application last saw it when another
    // slot had it in the last frame.
    forEachSlot(claimSlots, [&](int slot) {
        Contact &claimant = slotContacts[size_t(slot)];
        bool heldElsewhere = false;
        int from = -1;
        forEachSlot(frameSlots & ~slotBit(slot), [&](int other) {
            const Contact &now = slotContacts[size_t(other)];
            const Contact &last = lastSlotContacts[size_t(other)];
            heldElsewhere = heldElsewhere
                || (now.state && now.state != Qt::TouchPointReleased
                    && now.trackingId == claimant.trackingId);
            if (last.state && last.trackingId == claimant.trackingId
                && !(handedOn & slotBit(other)))
                from = other;
        });
        if (heldElsewhere)
            return;
        claimSlots &= ~slotBit(slot);
        frameSlots |= slotBit(slot);
        if (from < 0) {
            claimant.state = Qt::TouchPointPressed;
            return;
        }
        claimant.state = Qt::TouchPointMoved;
        handedOn |= slotBit(from);
    });
}

void QEvdevTouchSlotDecoder::closeFrame(const input_event &record)
{
    // A slot without a tracking id (a finger already down when the device was opened, or
    // after SYN_DROPPED) keeps the id -1 until the kernel names it.
    builder.begin(record);
    if (claimSlots)
        resolveSlotClaims();
    quint64 live = 0;
    forEachSlot(frameSlots, [&](int slot) {
        Contact &contact = slotContacts[size_t(slot)];
        Contact &previous = lastSlotContacts[size_t(slot)];
        // Its last contact goes on in another slot: neither released nor restated here.
        const bool handedOver = handedOn & slotBit(slot);
        // Only a contact the application was given can end; one named and ended within this
        // frame never reaches it.
        const bool given
            = !handedOver && previous.state && previous.trackingId == contact.trackingId;
        if (contact.state && (contact.state != Qt::TouchPointReleased || given))
            builder.append(contact);
        if (previous.state && !given && !handedOver) {
            // Its tracking id changed or went: the contact the application holds ends where it
            // was last seen.
            previous.state = Qt::TouchPointReleased;
            builder.append(previous);
        }

        if (contact.state == Qt::TouchPointReleased)
            contact.state = 0;
        else if (contact.state)
            contact.state = Qt::TouchPointStationary;
        previous = contact;
        if (contact.state)
            live |= slotBit(slot);
    });
    frameSlots = live;
    // What was handed on belongs to this frame only.
    handedOn = 0;
    builder.finish();
}

bool QEvdevTouchSlotDecoder::synchronize(const QEvdevTouchDeviceState &device, const timeval &time)
{
    // The kernel's slots as records, where they differ from ours: they are taken as a frame is.
    const int count = qMin(int(device.slotValues.size()), kMaxSlots);
    for (int slot = 0; slot < count; ++slot)
        feedSlot(slot, device.slotValues.at(slot), time);
    currentSlot = device.currentSlot;
    if (device.hasPressure && slotSelected())
        handleRecord(recordAt(time, EV_ABS, ABS_PRESSURE, device.pressure));
    return handleRecord(recordAt(time, EV_SYN, SYN_REPORT, 0));
}

void QEvdevTouchSlotDecoder::feedSlot(
    int slot, const QEvdevTouchDeviceState::Slot &kernel, const timeval &time)
{
    const Contact current = slotContacts[size_t(slot)];
    const bool active = current.state && current.state != Qt::TouchPointReleased;
    const int activeId = active ? current.trackingId : -1;
    const bool changes = kernel.trackingId != activeId
        || (kernel.trackingId != -1
            && (kernel.x != current.x || kernel.y != current.y
                || (kernel.majorAxis != -1 && kernel.majorAxis != current.majorAxis)
                || (kernel.pressure != -1 && kernel.pressure != current.pressure)));
    if (!changes)
        return;
    const auto feed
        = [&](int code, int value) { handleRecord(recordAt(time, EV_ABS, code, value)); };
    feed(ABS_MT_SLOT, slot);
    if (kernel.trackingId != activeId)
        feed(ABS_MT_TRACKING_ID, kernel.trackingId);
    if (kernel.trackingId == -1)
        return; // released where it was last seen
    // A new contact takes its position whatever the slot held before.
    if (kernel.x != current.x || !active)
        feed(ABS_MT_POSITION_X, kernel.x);
    if (kernel.y != current.y || !active)
        feed(ABS_MT_POSITION_Y, kernel.y);
    if (kernel.majorAxis != -1 && kernel.majorAxis != current.majorAxis)
        feed(ABS_MT_TOUCH_MAJOR, kernel.majorAxis);
    if (kernel.pressure != -1 && kernel.pressure != current.pressure)
        feed(ABS_MT_PRESSURE, kernel.pressure);
}
