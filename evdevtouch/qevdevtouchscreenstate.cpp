#include "qevdevtouchcontactmatcher_p.h"
#include "qevdevtouchdelivery_p.h"
#include "qevdevtouchhandler_p.h"
#include "qevdevtouchscreenstate_p.h"

#include <array>

#include <algorithm>
#include <climits>
#include <linux/input.h>
#include <sys/time.h>

namespace {

// The smaller of value and high, but never below low: low wins when low >= high.
int clampToRange(int value, int low, int high)
{
    const int bounded = qMin(value, high);
    return bounded > low ? bounded : low;
}

// An axis whose range is empty (failed query, or minimum equal to maximum) has no meaningful
// position; its middle keeps the point on the surface instead of dividing by zero. A value
// outside the range (a contact that never got a position event) is held at the edge.
double normalize(int value, int minimum, int maximum)
{
    if (minimum == maximum)
        return 0.5;
    const double normalized = (double(value) - minimum) / (double(maximum) - minimum);
    return qBound(0.0, normalized, 1.0);
}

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

} // namespace

QEvdevTouchScreenState::QEvdevTouchScreenState(
    QEvdevTouchScreenHandler *handler, const QEvdevTouchOptions &options)
    : handler(handler)
    , forceToActiveWindow(options.forceWindow)
    , filtered(options.filtered)
    , prediction(options.prediction)
{
    // A slot is a place for a contact, not a contact: it takes part once the kernel names one
    // with a tracking id.
    Contact empty;
    empty.state = 0;
    slotContacts.fill(empty);
    lastSlotContacts.fill(empty);
}

QEvdevTouchScreenState::Contact *QEvdevTouchScreenState::slotContact()
{
    if (protocolTypeB) {
        // A device may announce slots and lack the multi-touch position axes: its single-touch
        // events then have no slot of their own.
        if (!slotSelected())
            return nullptr;
        frameSlots |= slotBit(currentSlot);
        return &slotContacts[size_t(currentSlot)];
    }
    if (Contact *contact = contacts.find(currentSlot))
        return contact;
    Contact contact;
    if (singleTouch) {
        // The kernel sends an axis only when its value changes, so a new touch at the last
        // X or Y brings no event for that axis: start from the last values seen.
        contact.x = currentData.x;
        contact.y = currentData.y;
        contact.pressure = currentData.pressure;
    }
    return contacts.insert(currentSlot, contact);
}

bool QEvdevTouchScreenState::slotSelected() const
{
    return currentSlot >= 0
        && currentSlot < (slotCount > 0 ? qMin(slotCount, kMaxSlots) : kMaxSlots);
}

void QEvdevTouchScreenState::handleInputEvent(const input_event *data)
{
    if (data->type == EV_ABS) {
        const bool isX = data->code == ABS_MT_POSITION_X || (singleTouch && data->code == ABS_X);
        const bool isY = data->code == ABS_MT_POSITION_Y || (singleTouch && data->code == ABS_Y);
        if (isX || isY) {
            int &current = isX ? currentData.x : currentData.y;
            current = isX ? clampToRange(data->value, xMin, xMax)
                          : clampToRange(data->value, yMin, yMax);
            (isX ? xKnown : yKnown) = true;
            if (protocolTypeB && slotSelected()) {
                Contact &contact = *slotContact();
                int &position = isX ? contact.x : contact.y;
                // The kernel sends only changes; an equal value is one restated after the state
                // was read at open or after an overflow, and moves nothing.
                if (position != current && contact.state == Qt::TouchPointStationary)
                    contact.state = Qt::TouchPointMoved;
                position = current;
            } else if (singleTouch && fingerDown() && positionKnown()) {
                if (Contact *contact = slotContact())
                    (isX ? contact->x : contact->y) = current;
            }
        } else if (data->code == ABS_MT_TRACKING_ID) {
            currentData.trackingId = data->value;
            if (protocolTypeB && slotSelected())
                setSlotTrackingId(data->value);
        } else if (data->code == ABS_MT_TOUCH_MAJOR) {
            currentData.majorAxis = data->value;
            if (data->value == 0)
                currentData.state = Qt::TouchPointReleased;
            if (protocolTypeB && slotSelected())
                slotContact()->majorAxis = data->value;
        } else if (data->code == (mtPressure ? ABS_MT_PRESSURE : ABS_PRESSURE)) {
            // Per contact from ABS_MT_PRESSURE where the device has it; ABS_PRESSURE is then
            // only the pointer emulation's, one finger's pressure on another scale.
            currentData.pressure = clampToRange(data->value, pressureMin, pressureMax);
            Contact *contact = nullptr;
            if (protocolTypeB && slotSelected())
                contact = slotContact();
            else if (singleTouch)
                contact = contacts.find(currentSlot);
            if (contact)
                contact->pressure = currentData.pressure;
        } else if (data->code == ABS_MT_SLOT && protocolTypeB) {
            // A device without slots has its one contact; a stray slot must not start another.
            selectSlot(data->value);
        }
    } else if (data->type == EV_KEY && !protocolTypeB) {
        if (data->code == BTN_TOUCH)
            handleTouchKey(data->value);
    } else if (data->type == EV_SYN && data->code == SYN_MT_REPORT && lastEventType != EV_SYN
        && !protocolTypeB && !singleTouch) {
        // Only protocol A reports contacts this way: slots, and the single contact, are kept
        // by their own events, and one more under the same id would go out twice.
        if (contacts.size() < kMaxContacts) {
            const int key = currentData.trackingId == -1 ? contacts.size() : currentData.trackingId;
            contacts.insert(key, currentData);
        } else if (!warnedTooManyContacts) {
            // Matching grows with the square of the contacts: a bound keeps a frame's cost
            // bounded whatever the device sends.
            warnedTooManyContacts = true;
            qWarning("evdevtouch: %s: more than %d contacts in one frame, ignoring the rest",
                qPrintable(deviceNode), kMaxContacts);
        }
        currentData = Contact();
    } else if (data->type == EV_SYN && data->code == SYN_REPORT) {
        closeFrame(data);
    }
    lastEventType = data->type;
}

void QEvdevTouchScreenState::handleTouchKey(int value)
{
    if (value == 0) {
        touchKeyDown = false;
        // Single touch: a touch that never had a position was never made.
        if (!singleTouch || contacts.contains(currentSlot)) {
            if (Contact *contact = slotContact())
                contact->state = Qt::TouchPointReleased;
        }
    } else if (value == 1 && singleTouch) {
        touchKeyDown = true;
        // A touch at exactly the last position brings no axis event at all.
        if (positionKnown())
            slotContact();
    }
}

void QEvdevTouchScreenState::selectSlot(int slot)
{
    currentSlot = slot;
    if (slot >= kMaxSlots && !warnedTooManySlots) {
        warnedTooManySlots = true;
        qWarning("evdevtouch: %s: more than %d slots, ignoring the contacts in slot %d and above",
            qPrintable(deviceNode), int(kMaxSlots), int(kMaxSlots));
    }
}

void QEvdevTouchScreenState::setSlotTrackingId(int trackingId)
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

bool QEvdevTouchScreenState::heldByAnotherSlot(int trackingId) const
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

void QEvdevTouchScreenState::closeFrame(const input_event *data)
{
    // Slots are the kernel's own contact identity and are never matched: a slot without a
    // tracking id (a finger already down when the device was opened, or after SYN_DROPPED)
    // keeps the id -1 until the kernel names it.
    if (!protocolTypeB
        && std::any_of(contacts.begin(), contacts.end(),
            [](const QEvdevTouchContactList::Entry &e) { return e.contact.trackingId == -1; }))
        matchContacts();

    if (filtered)
        mutex.lock();

    lastTimeStamp = timeStamp;
    timeStamp = data->input_event_usec / 1000000.0 + data->input_event_sec;
    ++frameNumber;

    lastTouchPoints.swap(touchPoints);
    touchPoints.clear();
    touchPointsMapped = false;
    int combinedStates = 0;
    if (protocolTypeB)
        closeSlotFrame(&combinedStates);
    else
        closeContactFrame(&combinedStates);
    // The application gets the lowest free ids, whatever the device numbers its contacts with.
    idMap.apply(&touchPoints);

    // Ascending ids, whatever order the contacts were kept in: two replays of one recording
    // give the same events. Ids are unique within a frame, so a plain sort is as deterministic
    // as a stable one, and sorts in place where a stable sort allocates a buffer.
    const auto byId
        = [](const QEvdevTouchPoint &a, const QEvdevTouchPoint &b) { return a.id < b.id; };
    // Slots mostly hold ascending ids already.
    if (!std::is_sorted(touchPoints.cbegin(), touchPoints.cend(), byId))
        std::sort(touchPoints.begin(), touchPoints.end(), byId);

    if (!touchPoints.empty()) {
        if (combinedStates != Qt::TouchPointStationary) {
            reportTouchPoints();
        } else if (filtered) {
            // Not reported, yet a pending filtered delivery may take this frame: give it pixel
            // areas and normalized pressures like every reported frame.
            const QRect target = targetGeometry();
            if (!target.isNull())
                mapTouchPoints(target);
        }
    }

    if (filtered)
        mutex.unlock();
}

void QEvdevTouchScreenState::resolveSlotClaims()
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

void QEvdevTouchScreenState::closeSlotFrame(int *combinedStates)
{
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
            appendTouchPoint(contact, combinedStates);
        if (previous.state && !given && !handedOver) {
            // Its tracking id changed or went: the contact the application holds ends where it
            // was last seen.
            previous.state = Qt::TouchPointReleased;
            appendTouchPoint(previous, combinedStates);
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
}

void QEvdevTouchScreenState::closeContactFrame(int *combinedStates)
{
    // After matching every contact's key is its id.
    for (int i = 0; i < contacts.size();) {
        Contact &contact = contacts[i].contact;
        const Contact *previous = lastContacts.find(contact.trackingId);
        if (!previous) {
            if (contact.state == Qt::TouchPointReleased) {
                contacts.removeAt(i); // never given to the application
                continue;
            }
        } else if (contact.state == Qt::TouchPointReleased) {
            contact.x = previous->x;
            contact.y = previous->y;
            contact.majorAxis = previous->majorAxis;
        } else {
            contact.state = (contact.x == previous->x && contact.y == previous->y)
                ? Qt::TouchPointStationary
                : Qt::TouchPointMoved;
        }
        appendTouchPoint(contact, combinedStates);
        ++i;
    }

    for (const QEvdevTouchContactList::Entry &entry : lastContacts) {
        if (!contacts.contains(entry.contact.trackingId)) {
            Contact ended = entry.contact;
            ended.state = Qt::TouchPointReleased;
            appendTouchPoint(ended, combinedStates);
        }
    }

    for (int i = 0; i < contacts.size();) {
        Contact &contact = contacts[i].contact;
        if (contact.state == Qt::TouchPointReleased) {
            contacts.removeAt(i);
            continue;
        }
        contact.state = Qt::TouchPointStationary;
        ++i;
    }

    // Protocol A restates every contact in every frame; the single contact lives on.
    lastContacts = contacts;
    if (!singleTouch)
        contacts.clear();
}

void QEvdevTouchScreenState::synchronize(const DeviceState &device, const timeval &time)
{
    input_event record {};
    record.input_event_sec = time.tv_sec;
    record.input_event_usec = time.tv_usec;
    const auto feed = [this, &record](int type, int code, int value) {
        record.type = quint16(type);
        record.code = quint16(code);
        record.value = value;
        handleInputEvent(&record);
    };

    if (protocolTypeB) {
        // The kernel's slots as events, where they differ from ours: the decoder takes them
        // as it takes a frame.
        const int count = qMin(int(device.slotValues.size()), kMaxSlots);
        for (int slot = 0; slot < count; ++slot) {
            const DeviceState::Slot &kernel = device.slotValues.at(slot);
            const Contact current = slotContacts[size_t(slot)];
            const bool active = current.state && current.state != Qt::TouchPointReleased;
            const int activeId = active ? current.trackingId : -1;
            const bool changes = kernel.trackingId != activeId
                || (kernel.trackingId != -1
                    && (kernel.x != current.x || kernel.y != current.y
                        || (kernel.majorAxis != -1 && kernel.majorAxis != current.majorAxis)
                        || (kernel.pressure != -1 && kernel.pressure != current.pressure)));
            if (!changes)
                continue;
            feed(EV_ABS, ABS_MT_SLOT, slot);
            if (kernel.trackingId != activeId)
                feed(EV_ABS, ABS_MT_TRACKING_ID, kernel.trackingId);
            if (kernel.trackingId == -1)
                continue; // released where it was last seen
            // A new contact takes its position whatever the slot held before.
            if (kernel.x != current.x || !active)
                feed(EV_ABS, ABS_MT_POSITION_X, kernel.x);
            if (kernel.y != current.y || !active)
                feed(EV_ABS, ABS_MT_POSITION_Y, kernel.y);
            if (kernel.majorAxis != -1 && kernel.majorAxis != current.majorAxis)
                feed(EV_ABS, ABS_MT_TOUCH_MAJOR, kernel.majorAxis);
            if (kernel.pressure != -1 && kernel.pressure != current.pressure)
                feed(EV_ABS, ABS_MT_PRESSURE, kernel.pressure);
        }
        currentSlot = device.currentSlot;
        if (device.hasPressure && slotSelected())
            feed(EV_ABS, ABS_PRESSURE, device.pressure);
    } else if (singleTouch) {
        // A position outside the axis range was never reported: the device keeps its initial
        // value there, or sends its coordinates on other axes. Drivers start both axes at 0,
        // which most ranges include: 0, 0 says nothing about a finger, and a real touch in
        // that very corner brings its position with its next move.
        const bool inRange = device.hasPosition && device.x >= xMin && device.x <= xMax
            && device.y >= yMin && device.y <= yMax;
        const bool initialValues = device.x == 0 && device.y == 0;
        if (inRange && !initialValues) {
            currentData.x = device.x;
            currentData.y = device.y;
            xKnown = yKnown = true;
        }
        if (device.hasPressure)
            currentData.pressure = clampToRange(device.pressure, pressureMin, pressureMax);
        // Without BTN_TOUCH the kernel cannot say whether a finger is down: a contact stays
        // as it is and none is made.
        const bool down = device.hasTouchKey && device.touching;
        if (device.hasTouchKey)
            touchKeyDown = down;
        if (Contact *ours = contacts.find(currentSlot)) {
            if (device.hasTouchKey && !down) {
                ours->state = Qt::TouchPointReleased;
            } else {
                ours->x = currentData.x;
                ours->y = currentData.y;
                ours->pressure = currentData.pressure;
            }
        } else if (down && positionKnown()) {
            slotContact();
        }
    } else {
        // Protocol A: what was collected of the interrupted frame is incomplete.
        contacts.clear();
        currentData = Contact();
        lastEventType = EV_SYN;
        return;
    }
    feed(EV_SYN, SYN_REPORT, 0);
}

void QEvdevTouchScreenState::matchContacts()
{
    // Both sets in a fixed order, so that ties and new ids never depend on anything but the
    // frames: the frame's contacts by their keys (the order they were reported in), the
    // previous ones by id.
    std::sort(contacts.begin(), contacts.end(),
        [](const QEvdevTouchContactList::Entry &a, const QEvdevTouchContactList::Entry &b) {
            return a.key < b.key;
        });
    std::array<QEvdevTouchContactMatcher::Position, QEvdevTouchContactList::kCapacity> pending;
    int pendingCount = 0;
    for (const QEvdevTouchContactList::Entry &entry : contacts)
        pending[size_t(pendingCount++)] = { entry.contact.x, entry.contact.y, -1 };
    std::array<QEvdevTouchContactMatcher::Position, QEvdevTouchContactList::kCapacity> previous;
    int previousCount = 0;
    for (const QEvdevTouchContactList::Entry &entry : lastContacts) {
        if (entry.contact.trackingId >= 0)
            previous[size_t(previousCount++)]
                = { entry.contact.x, entry.contact.y, entry.contact.trackingId };
    }
    std::sort(previous.begin(), previous.begin() + previousCount,
        [](const auto &a, const auto &b) { return a.id < b.id; });

    std::array<int, QEvdevTouchContactList::kCapacity> ids;
    matcher.match(previous.data(), previousCount, pending.data(), pendingCount, ids.data());
    for (int i = 0; i < contacts.size(); ++i) {
        contacts[i].key = ids[size_t(i)];
        contacts[i].contact.trackingId = ids[size_t(i)];
    }
}

void QEvdevTouchScreenState::appendTouchPoint(const Contact &contact, int *combinedStates)
{
    *combinedStates |= contact.state;
    QPointF normalPosition(normalize(contact.x, xMin, xMax), normalize(contact.y, yMin, yMax));
    if (transform.type() != QTransform::TxNone) {
        // A calibration may push a position near the edge off the surface; it stays on the edge.
        const QPointF p = transform.map(normalPosition);
        normalPosition = QPointF(qBound(0.0, p.x(), 1.0), qBound(0.0, p.y(), 1.0));
    }
    const double major = contact.majorAxis;
    // Every member given: a point is written once, not cleared first.
    touchPoints.push_back({ contact.trackingId, Qt::TouchPointState(contact.state),
        QTouchEvent::TouchPoint::InfoFlags(contact.flags), normalPosition,
        QRectF(contact.x - 0.5 * major, contact.y - 0.5 * major, major, major),
        qreal(contact.pressure), QPointF(contact.x, contact.y) });
}

void QEvdevTouchScreenState::mapTouchPoints(const QRect &target)
{
    const int width = target.width();
    const int height = target.height();
    const double deviceSpan = (double(xMax) - xMin) + (double(yMax) - yMin);
    for (QEvdevTouchPoint &tp : touchPoints) {
        const QPointF pixel(target.left() + tp.normalPosition.x() * (width - 1),
            target.top() + tp.normalPosition.y() * (height - 1));
        // Without a major axis, or without ranges to scale it by, the contact gets a fixed size.
        if (tp.area.width() == -1.0 || deviceSpan == 0.0) {
            tp.area = QRectF(pixel.x() - 4, pixel.y() - 4, 8, 8);
        } else {
            const double sizeScale = double(width + height) / deviceSpan;
            const double w = sizeScale * tp.area.width();
            const double h = sizeScale * tp.area.height();
            tp.area = QRectF(pixel.x() - w / 2, pixel.y() - h / 2, w, h);
        }
        if (mtPressure && tp.state == Qt::TouchPointReleased) {
            // A lifted finger presses no more; its slot only keeps the last value it was sent.
            tp.pressure = 0.0;
        } else if (pressureMax > pressureMin) {
            const double pressure
                = (tp.pressure - pressureMin) / (double(pressureMax) - pressureMin);
            tp.pressure = qBound(0.0, pressure, 1.0);
        } else {
            tp.pressure = tp.state == Qt::TouchPointReleased ? 0.0 : 1.0;
        }
    }
    touchPointsMapped = true;
}

void QEvdevTouchScreenState::reportTouchPoints()
{
    QRect target = targetGeometry();
    // The points the application holds pressed still go where their presses went, so that
    // their releases reach it (force_window after the focus window went, or with none left).
    if (target.isNull())
        target = pointsDown ? lastTarget : QRect();
    if (target.isNull())
        return;
    lastTarget = target;
    mapTouchPoints(target);
    pointsDown = std::any_of(touchPoints.cbegin(), touchPoints.cend(),
        [](const QEvdevTouchPoint &tp) { return tp.state != Qt::TouchPointReleased; });

    if (!handler)
        return;
    keepGivenPoints();
    // Filtered frames too: they wait in the delivery's queue for the next update request.
    if (delivery)
        delivery->post(touchPoints);
}

void QEvdevTouchScreenState::keepGivenPoints()
{
    // A frame without a target is dropped, presses and all. A finger pressed then stays out of
    // every frame until it is lifted: the application never sees a move or a release of a point
    // it was not given.
    touchPoints.erase(std::remove_if(touchPoints.begin(), touchPoints.end(),
                          [this](const QEvdevTouchPoint &tp) {
                              if (tp.state == Qt::TouchPointPressed)
                                  return !givenIds.insert(tp.id);
                              if (!givenIds.contains(tp.id))
                                  return true;
                              if (tp.state == Qt::TouchPointReleased)
                                  givenIds.remove(tp.id);
                              return false;
                          }),
        touchPoints.end());
}

QRect QEvdevTouchScreenState::targetGeometry()
{
    // The GUI thread keeps the delivery's target current; a record of its own (tests and
    // benchmarks, on the GUI thread) looks it up where it is.
    if (delivery) {
        delivery->refreshTarget(&deliveryTarget, &deliveryTargetVersion);
        return deliveryTarget;
    }
    return QEvdevTouchDelivery::computeTarget(forceToActiveWindow, screenName, &screen);
}
