#include "qevdevtouchcontactdecoder_p.h"

#include <algorithm>
#include <array>
#include <linux/input.h>

namespace {

// The contact of single touch, and of a protocol A frame's key events, is under this key.
constexpr int singleKey = 0;

} // namespace

QEvdevTouchContactDecoder::QEvdevTouchContactDecoder(
    const QEvdevTouchDeviceInfo &info, const QTransform &transform)
    : QEvdevTouchDecoder(info, transform)
{ }

int QEvdevTouchContactDecoder::handle(const input_event *records, int count)
{
    for (int i = 0; i < count; ++i) {
        if (handleRecord(records[i]))
            return i + 1;
    }
    return count;
}

inline bool QEvdevTouchContactDecoder::handleRecord(const input_event &record)
{
    bool closed = false;
    if (record.type == EV_ABS) {
        handleAbs(record.code, record.value);
    } else if (record.type == EV_KEY) {
        if (record.code == BTN_TOUCH)
            handleTouchKey(record.value);
    } else if (record.type == EV_SYN && record.code == SYN_MT_REPORT && lastEventType != EV_SYN
        && info.isProtocolA()) {
        // Only protocol A reports contacts this way: the single contact is kept by its own
        // events, and one more under the same id would go out twice.
        reportContact();
    } else if (record.type == EV_SYN && record.code == SYN_REPORT) {
        closeFrame(record);
        closed = true;
    }
    lastEventType = record.type;
    return closed;
}

void QEvdevTouchContactDecoder::handleAbs(int code, int value)
{
    const bool single = info.singleAxes;
    if (code == ABS_MT_POSITION_X || (single && code == ABS_X)) {
        setPosition(true, clampX(value));
    } else if (code == ABS_MT_POSITION_Y || (single && code == ABS_Y)) {
        setPosition(false, clampY(value));
    } else if (code == ABS_MT_TRACKING_ID) {
        currentData.trackingId = value;
    } else if (code == ABS_MT_TOUCH_MAJOR) {
        currentData.majorAxis = value;
        if (value == 0)
            currentData.state = Qt::TouchPointReleased;
    } else if (code == pressureCode) {
        currentData.pressure = clampPressure(value);
        if (Contact *contact = single ? contacts.find(singleKey) : nullptr)
            contact->pressure = currentData.pressure;
    }
}

void QEvdevTouchContactDecoder::setPosition(bool isX, int value)
{
    (isX ? currentData.x : currentData.y) = value;
    (isX ? xKnown : yKnown) = true;
    if (info.singleAxes && fingerDown() && positionKnown()) {
        if (Contact *contact = singleContact())
            (isX ? contact->x : contact->y) = value;
    }
}

void QEvdevTouchContactDecoder::handleTouchKey(int value)
{
    if (value == 0) {
        touchKeyDown = false;
        // Single touch: a touch that never had a position was never made.
        if (!info.singleAxes || contacts.contains(singleKey)) {
            if (Contact *contact = singleContact())
                contact->state = Qt::TouchPointReleased;
        }
    } else if (value == 1 && info.singleAxes) {
        touchKeyDown = true;
        // A touch at exactly the last position brings no axis event at all.
        if (positionKnown())
            singleContact();
    }
}

void QEvdevTouchContactDecoder::reportContact()
{
    if (contacts.size() < kMaxContacts) {
        const int key = currentData.trackingId == -1 ? contacts.size() : currentData.trackingId;
        contacts.insert(key, currentData);
    } else if (!warnedTooManyContacts) {
        // Matching grows with the square of the contacts: a bound keeps a frame's cost bounded
        // whatever the device sends.
        warnedTooManyContacts = true;
        qWarning("evdevtouch: %s: more than %d contacts in one frame, ignoring the rest",
            qPrintable(info.node), kMaxContacts);
    }
    currentData = Contact();
}

QEvdevTouchContactDecoder::Contact *QEvdevTouchContactDecoder::singleContact()
{
    if (Contact *contact = contacts.find(singleKey))
        return contact;
    Contact contact;
    if (info.singleAxes) {
        // The kernel sends an axis only when its value changes, so a new touch at the last
        // X or Y brings no event for that axis: start from the last values seen.
        contact.x = currentData.x;
        contact.y = currentData.y;
        contact.pressure = currentData.pressure;
    }
    return contacts.insert(singleKey, contact);
}

void QEvdevTouchContactDecoder::closeFrame(const input_event &record)
{
    if (std::any_of(contacts.begin(), contacts.end(),
            [](const QEvdevTouchContactList::Entry &e) { return e.contact.trackingId == -1; }))
        matchContacts(&matcher, &contacts, lastContacts);
    builder.begin(record);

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
        builder.append(contact);
        ++i;
    }

    for (const QEvdevTouchContactList::Entry &entry : lastContacts) {
        if (!contacts.contains(entry.contact.trackingId)) {
            Contact ended = entry.contact;
            ended.state = Qt::TouchPointReleased;
            builder.append(ended);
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
    if (!info.singleAxes)
        contacts.clear();
    builder.finish();
}

bool QEvdevTouchContactDecoder::synchronize(
    const QEvdevTouchDeviceState &device, const timeval &time)
{
    if (!info.singleAxes) {
        // Protocol A: what was collected of the interrupted frame is incomplete.
        contacts.clear();
        currentData = Contact();
        lastEventType = EV_SYN;
        return false;
    }
    synchronizeSingle(device);
    input_event record {};
    record.input_event_sec = time.tv_sec;
    record.input_event_usec = time.tv_usec;
    record.type = EV_SYN;
    record.code = SYN_REPORT;
    return handleRecord(record);
}

void QEvdevTouchContactDecoder::synchronizeSingle(const QEvdevTouchDeviceState &device)
{
    // A position outside the axis range was never reported: the device keeps its initial
    // value there, or sends its coordinates on other axes. Drivers start both axes at 0,
    // which most ranges include: 0, 0 says nothing about a finger, and a real touch in that
    // very corner brings its position with its next move.
    const bool inRange = device.hasPosition && device.x >= info.xMin && device.x <= info.xMax
        && device.y >= info.yMin && device.y <= info.yMax;
    const bool initialValues = device.x == 0 && device.y == 0;
    if (inRange && !initialValues) {
        currentData.x = device.x;
        currentData.y = device.y;
        xKnown = yKnown = true;
    }
    if (device.hasPressure)
        currentData.pressure = clampPressure(device.pressure);
    // Without BTN_TOUCH the kernel cannot say whether a finger is down: a contact stays as it
    // is and none is made.
    const bool down = device.hasTouchKey && device.touching;
    if (device.hasTouchKey)
        touchKeyDown = down;
    if (Contact *ours = contacts.find(singleKey)) {
        if (device.hasTouchKey && !down) {
            ours->state = Qt::TouchPointReleased;
        } else {
            ours->x = currentData.x;
            ours->y = currentData.y;
            ours->pressure = currentData.pressure;
        }
    } else if (down && positionKnown()) {
        singleContact();
    }
}

void QEvdevTouchContactDecoder::matchContacts(QEvdevTouchContactMatcher *matcher,
    QEvdevTouchContactList *frame, const QEvdevTouchContactList &previous)
{
    // Both sets in a fixed order, so that ties and new ids never depend on anything but the
    // frames: the frame's contacts by their keys (the order they were reported in), the
    // previous ones by id.
    std::sort(frame->begin(), frame->end(),
        [](const QEvdevTouchContactList::Entry &a, const QEvdevTouchContactList::Entry &b) {
            return a.key < b.key;
        });
    std::array<QEvdevTouchContactMatcher::Position, QEvdevTouchContactList::kCapacity> pending;
    int pendingCount = 0;
    for (const QEvdevTouchContactList::Entry &entry : *frame)
        pending[size_t(pendingCount++)] = { entry.contact.x, entry.contact.y, -1 };
    std::array<QEvdevTouchContactMatcher::Position, QEvdevTouchContactList::kCapacity> last;
    int lastCount = 0;
    for (const QEvdevTouchContactList::Entry &entry : previous) {
        if (entry.contact.trackingId >= 0)
            last[size_t(lastCount++)]
                = { entry.contact.x, entry.contact.y, entry.contact.trackingId };
    }
    std::sort(last.begin(), last.begin() + lastCount,
        [](const auto &a, const auto &b) { return a.id < b.id; });

    std::array<int, QEvdevTouchContactList::kCapacity> ids;
    matcher->match(last.data(), lastCount, pending.data(), pendingCount, ids.data());
    for (int i = 0; i < frame->size(); ++i) {
        (*frame)[i].key = ids[size_t(i)];
        (*frame)[i].contact.trackingId = ids[size_t(i)];
    }
}
