#ifndef QEVDEVTOUCHSLOTDECODER_P_H
#define QEVDEVTOUCHSLOTDECODER_P_H

#include "qevdevtouchdecoder_p.h"

#include <array>

// Protocol B: each contact lives in a slot the kernel selects with ABS_MT_SLOT and names with
// a tracking id. Slots are the kernel's own contact identity and are never matched.
class QEvdevTouchSlotDecoder : public QEvdevTouchDecoder
{
public:
    static constexpr int kMaxSlots = QEvdevTouchDeviceInfo::kMaxSlots;
    using Slots = std::array<Contact, kMaxSlots>;

    QEvdevTouchSlotDecoder(const QEvdevTouchDeviceInfo &info, const QTransform &transform);

    using QEvdevTouchDecoder::handle;
    int handle(const input_event *records, int count) override;
    bool synchronize(const QEvdevTouchDeviceState &device, const timeval &time) override;
    int selectedSlot() const override { return currentSlot; }
    int pendingContactCount() const override { return occupied(slotContacts); }
    int keptContactCount() const override { return occupied(lastSlotContacts); }

    // Each slot's contact as the last frame left it; a slot holds no contact while its state
    // is 0.
    const Slots &keptSlots() const { return lastSlotContacts; }

private:
    // Takes one record; true when it closed a frame.
    bool handleRecord(const input_event &record);
    static int occupied(const Slots &slotArray);
    void handleAbs(int code, int value);
    void setPosition(int Contact::*axis, int value);
    // The selected slot's contact, null when no slot is selected.
    Contact *slotContact();
    bool slotSelected() const;
    void selectSlot(int slot);
    void setSlotTrackingId(int trackingId);
    bool heldByAnotherSlot(int trackingId) const;
    void resolveSlotClaims();
    void closeFrame(const input_event &record);
    void feedSlot(int slot, const QEvdevTouchDeviceState::Slot &kernel, const timeval &time);

    // Each slot's contact in the frame being built, and as the last frame left it.
    Slots slotContacts;
    Slots lastSlotContacts;
    int currentSlot = 0;
    bool warnedTooManySlots = false;
    // The slots the frame being built has to look at, one bit each: those that took an event
    // and those holding a contact.
    quint64 frameSlots = 0;
    // Slots that named an id another slot has or had in the last frame, decided at the frame's
    // close; and, during the close, the slots whose contact goes on in another one.
    quint64 claimSlots = 0;
    quint64 handedOn = 0;
};

#endif
