#include "qevdevtouchcontactmatcher_p.h"
#include "qevdevtouchdelivery_p.h"
#include "qevdevtouchhandler_p.h"
#include "qevdevtouchscreenstate_p.h"

#include <QtCore/QVarLengthArray>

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

} // namespace

QEvdevTouchScreenState::QEvdevTouchScreenState(
    QEvdevTouchScreenHandler *handler, const QEvdevTouchOptions &options)
    : handler(handler)
    , forceToActiveWindow(options.forceWindow)
    , filtered(options.filtered)
    , prediction(options.prediction)
{ }

QEvdevTouchScreenState::Contact &QEvdevTouchScreenState::slotContact()
{
    auto it = contacts.find(currentSlot);
    if (it == contacts.end()) {
        Contact contact;
        // A slot is a place for a contact, not a contact: it takes part once the kernel names
        // one with a tracking id.
        if (protocolTypeB)
            contact.state = 0;
        if (singleTouch) {
            // The kernel sends an axis only when its value changes, so a new touch at the last
            // X or Y brings no event for that axis: start from the last values seen.
            contact.x = currentData.x;
            contact.y = currentData.y;
            contact.pressure = currentData.pressure;
        }
        it = contacts.insert(currentSlot, contact);
    }
    return it.value();
}

bool QEvdevTouchScreenState::slotSelected() const
{
    return currentSlot >= 0 && currentSlot < (slotCount > 0 ? slotCount : kMaxSlots);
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
                Contact &contact = slotContact();
                int &position = isX ? contact.x : contact.y;
                // The kernel sends only changes; an equal value is one restated after the state
                // was read at open or after an overflow, and moves nothing.
                if (position != current && contact.state == Qt::TouchPointStationary)
                    contact.state = Qt::TouchPointMoved;
                position = current;
            } else if (singleTouch && positionKnown()) {
                Contact &contact = slotContact();
                (isX ? contact.x : contact.y) = current;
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
                slotContact().majorAxis = data->value;
        } else if (data->code == (mtPressure ? ABS_MT_PRESSURE : ABS_PRESSURE)) {
            // Per contact from ABS_MT_PRESSURE where the device has it; ABS_PRESSURE is then
            // only the pointer emulation's, one finger's pressure on another scale.
            currentData.pressure = clampToRange(data->value, pressureMin, pressureMax);
            if ((protocolTypeB && slotSelected())
                || (singleTouch && contacts.contains(currentSlot)))
                slotContact().pressure = currentData.pressure;
        } else if (data->code == ABS_MT_SLOT && protocolTypeB) {
            // A device without slots has its one contact; a stray slot must not start another.
            currentSlot = data->value;
        }
    } else if (data->type == EV_KEY && !protocolTypeB) {
        if (data->code == BTN_TOUCH && data->value == 0) {
            // Single touch: a touch that never had a position was never made.
            if (!singleTouch || contacts.contains(currentSlot))
                slotContact().state = Qt::TouchPointReleased;
        } else if (singleTouch && data->code == BTN_TOUCH && data->value == 1 && positionKnown()) {
            slotContact(); // a touch at exactly the last position brings no axis event at all
        }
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

void QEvdevTouchScreenState::setSlotTrackingId(int trackingId)
{
    Contact &contact = slotContact();
    const auto last = lastContacts.constFind(currentSlot);
    // The id the application holds for this slot, -1 for none.
    const int deliveredId = last != lastContacts.constEnd() && last->state ? last->trackingId : -1;
    if (trackingId == -1 || heldByAnotherSlot(trackingId)) {
        if (contact.state)
            contact.state = Qt::TouchPointReleased;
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
    // user space may. The id stays with the slot that has it, ends it in this frame or had it in
    // the last one, and this slot counts as lifted: no id goes out twice in one event.
    for (auto it = contacts.cbegin(); it != contacts.cend(); ++it) {
        if (it.key() != currentSlot && it->state && it->trackingId == trackingId)
            return true;
    }
    for (auto it = lastContacts.cbegin(); it != lastContacts.cend(); ++it) {
        if (it.key() != currentSlot && it->state && it->trackingId == trackingId)
            return true;
    }
    return false;
}

void QEvdevTouchScreenState::closeFrame(const input_event *data)
{
    // Slots are the kernel's own contact identity. Matching would re-key them by assigned ids,
    // and every slot event then adds a fresh contact under its slot again: a slot without a
    // tracking id (a finger already down when the device was opened, or after SYN_DROPPED)
    // would grow the table every frame. Its contact keeps the id -1 until the kernel names it.
    if (!protocolTypeB
        && std::any_of(contacts.cbegin(), contacts.cend(),
            [](const Contact &contact) { return contact.trackingId == -1; }))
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

    for (auto it = contacts.begin(); it != contacts.end();) {
        Contact &contact = it.value();
        if (!contact.state) {
            ++it;
            continue;
        }
        if (protocolTypeB && contact.state == Qt::TouchPointReleased) {
            // Only a contact the application was given can end; one named and ended within
            // this frame never reaches it.
            const auto previous = lastContacts.constFind(it.key());
            if (previous == lastContacts.constEnd() || !previous->state
                || previous->trackingId != contact.trackingId) {
                ++it;
                continue;
            }
        } else if (!protocolTypeB) {
            const auto previous = lastContacts.constFind(contact.trackingId);
            if (previous == lastContacts.constEnd()) {
                if (contact.state == Qt::TouchPointReleased) {
                    it = contacts.erase(it);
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
        }
        appendTouchPoint(contact, &combinedStates);
        ++it;
    }

    for (auto it = lastContacts.begin(); it != lastContacts.end(); ++it) {
        Contact &previous = it.value();
        const bool ended = protocolTypeB
            ? contacts[it.key()].trackingId != previous.trackingId && previous.state
            : !contacts.contains(previous.trackingId);
        if (ended) {
            previous.state = Qt::TouchPointReleased;
            appendTouchPoint(previous, &combinedStates);
        }
    }

    // Ascending ids, whatever order the tables keep: two replays of one recording give the
    // same events. Ids are unique within a frame, so a plain sort is as deterministic as a
    // stable one, and sorts in place where a stable sort allocates a buffer on every frame.
    std::sort(touchPoints.begin(), touchPoints.end(),
        [](const QEvdevTouchPoint &a, const QEvdevTouchPoint &b) { return a.id < b.id; });

    for (auto it = contacts.begin(); it != contacts.end();) {
        if (it->state == Qt::TouchPointReleased) {
            if (!protocolTypeB) {
                it = contacts.erase(it);
                continue;
            }
            it->state = 0;
        } else if (it->state) {
            it->state = Qt::TouchPointStationary;
        }
        ++it;
    }

    if (protocolTypeB || singleTouch) {
        rememberContacts();
    } else {
        lastContacts.swap(contacts);
        emptyForReuse(&contacts);
    }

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

void QEvdevTouchScreenState::emptyForReuse(QHash<int, Contact> *table)
{
    // Emptied node by node, an unshared table keeps its buckets: refilling it allocates only the
    // nodes. Its iteration order may then differ from a new table's, which nothing relies on.
    if (table->isDetached()) {
        for (auto it = table->begin(); it != table->end();)
            it = table->erase(it);
    } else {
        table->clear();
    }
}

void QEvdevTouchScreenState::rememberContacts()
{
    // Sharing contacts with lastContacts would make the next event copy the whole table (slots
    // and the single contact live on). When lastContacts already holds the same keys, which is
    // every frame of a steady stream, the values are written over instead: the same copy,
    // without a node allocated or freed, and in the same iteration order.
    if (lastContacts.size() == contacts.size() && lastContacts.isDetached()
        && contacts.isDetached()) {
        auto last = lastContacts.begin();
        bool sameKeys = true;
        for (auto it = contacts.constBegin(); it != contacts.constEnd(); ++it, ++last) {
            if (last.key() != it.key()) {
                sameKeys = false;
                break;
            }
        }
        if (sameKeys) {
            last = lastContacts.begin();
            for (auto it = contacts.constBegin(); it != contacts.constEnd(); ++it, ++last)
                last.value() = it.value();
            return;
        }
    }
    lastContacts = contacts;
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
        for (int slot = 0; slot < device.slotValues.size(); ++slot) {
            const DeviceState::Slot &kernel = device.slotValues.at(slot);
            const auto ours = contacts.constFind(slot);
            const Contact current = ours != contacts.constEnd() ? *ours : Contact();
            const bool active = ours != contacts.constEnd() && current.state
                && current.state != Qt::TouchPointReleased;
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
            if (kernel.x != current.x || ours == contacts.constEnd())
                feed(EV_ABS, ABS_MT_POSITION_X, kernel.x);
            if (kernel.y != current.y || ours == contacts.constEnd())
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
        const auto ours = contacts.find(currentSlot);
        if (ours != contacts.end()) {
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
    // Both sets in a fixed order, so that ties and new ids never depend on the tables' hashing:
    // the frame's contacts in the order they were reported (their provisional keys), the
    // previous ones by id.
    QVarLengthArray<int, kMaxContacts> pendingKeys;
    for (auto it = contacts.constBegin(); it != contacts.constEnd(); ++it)
        pendingKeys.append(it.key());
    std::sort(pendingKeys.begin(), pendingKeys.end());
    QVarLengthArray<QEvdevTouchContactMatcher::Position, kMaxContacts> pending;
    for (int key : qAsConst(pendingKeys)) {
        const Contact &contact = contacts[key];
        pending.append({ contact.x, contact.y, -1 });
    }
    QVarLengthArray<QEvdevTouchContactMatcher::Position, kMaxContacts> previous;
    for (const Contact &contact : qAsConst(lastContacts)) {
        if (contact.trackingId >= 0)
            previous.append({ contact.x, contact.y, contact.trackingId });
    }
    std::sort(
        previous.begin(), previous.end(), [](const auto &a, const auto &b) { return a.id < b.id; });

    QVarLengthArray<int, kMaxContacts> ids(pending.size());
    matcher.match(
        previous.constData(), previous.size(), pending.constData(), pending.size(), ids.data());

    QVarLengthArray<Contact, kMaxContacts> matched;
    for (int i = 0; i < pendingKeys.size(); ++i) {
        Contact contact = contacts.value(pendingKeys[i]);
        contact.trackingId = ids[i];
        matched.append(contact);
    }
    emptyForReuse(&contacts);
    for (const Contact &contact : qAsConst(matched))
        contacts.insert(contact.trackingId, contact);
}

void QEvdevTouchScreenState::appendTouchPoint(const Contact &contact, int *combinedStates)
{
    QEvdevTouchPoint &tp = touchPoints.emplace_back();
    tp.id = contact.trackingId;
    tp.flags = QTouchEvent::TouchPoint::InfoFlags(contact.flags);
    tp.state = Qt::TouchPointState(contact.state);
    *combinedStates |= contact.state;

    const double major = contact.majorAxis;
    tp.area = QRectF(contact.x - 0.5 * major, contact.y - 0.5 * major, major, major);
    tp.pressure = contact.pressure;

    tp.normalPosition = QPointF(normalize(contact.x, xMin, xMax), normalize(contact.y, yMin, yMax));
    if (transform.type() != QTransform::TxNone) {
        // A calibration may push a position near the edge off the surface; it stays on the edge.
        const QPointF p = transform.map(tp.normalPosition);
        tp.normalPosition = QPointF(qBound(0.0, p.x(), 1.0), qBound(0.0, p.y(), 1.0));
    }

    tp.rawPosition = QPointF(contact.x, contact.y);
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
    if (filtered) {
        emit handler->touchPointsUpdated();
        return;
    }
    if (delivery)
        delivery->post(touchPoints);
}

QRect QEvdevTouchScreenState::targetGeometry()
{
    // The GUI thread keeps the delivery's target current; a record of its own (tests and
    // benchmarks, on the GUI thread) looks it up where it is.
    if (delivery)
        return delivery->target();
    return QEvdevTouchDelivery::computeTarget(forceToActiveWindow, screenName, &screen);
}
