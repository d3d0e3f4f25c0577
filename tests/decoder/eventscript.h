// Table fixtures for the decoder: input_event sequences cut into report frames, and what each
// frame must leave in the points a decoder closes and a reporter maps.
#pragma once

#include "inputevent.h"
#include "qevdevtouchcontactdecoder_p.h"
#include "qevdevtouchoptions_p.h"
#include "qevdevtouchreporter_p.h"
#include "qevdevtouchslotdecoder_p.h"

#include <QtCore/QMap>
#include <QtCore/QMetaType>
#include <QtCore/QVector>

#include <linux/input.h>
#include <memory>

namespace script {

struct Event
{
    quint16 type;
    quint16 code;
    qint32 value;
};

inline Event abs(int code, int value)
{
    return { EV_ABS, quint16(code), value };
}
inline Event key(int code, int value)
{
    return { EV_KEY, quint16(code), value };
}
inline Event mtReport()
{
    return { EV_SYN, SYN_MT_REPORT, 0 };
}
inline Event synDropped()
{
    return { EV_SYN, SYN_DROPPED, 0 };
}
// Protocol type B helpers, the way drivers emit them.
inline Event slot(int n)
{
    return abs(ABS_MT_SLOT, n);
}
inline Event trackingId(int id)
{
    return abs(ABS_MT_TRACKING_ID, id);
}
inline Event mtX(int x)
{
    return abs(ABS_MT_POSITION_X, x);
}
inline Event mtY(int y)
{
    return abs(ABS_MT_POSITION_Y, y);
}

enum State : int {
    P = Qt::TouchPointPressed,
    M = Qt::TouchPointMoved,
    S = Qt::TouchPointStationary,
    R = Qt::TouchPointReleased,
};

// One expected touch point: normalized position, and the pressure as the reporter holds it
// (normalized in a reported frame, raw device units in a frame that was not reported).
struct Point
{
    int id;
    int state;
    double x;
    double y;
    double pressure;
};

// One expected entry of keptContacts after the frame (what the next frame is compared with);
// id -1 and state 0: the slot holds nothing.
struct ContactState
{
    int key;
    int trackingId;
    int state;
};

enum class Outcome {
    Reported, // mapped onto the target: pixel areas, normalized pressure
    Held, // built but not reported (stationary only): raw areas and pressure
    Empty, // no touch point at all
};

// The events of one frame; the runner closes each frame with a time-stamped SYN_REPORT.
struct Frame
{
    QVector<Event> events;
    Outcome outcome;
    QVector<Point> points;
    bool checkContacts = false;
    QVector<ContactState> contacts;

    Frame thenContacts(const QVector<ContactState> &expected) const
    {
        Frame f = *this;
        f.checkContacts = true;
        f.contacts = expected;
        return f;
    }
};

inline Frame reported(const QVector<Event> &events, const QVector<Point> &points)
{
    return { events, Outcome::Reported, points, false, {} };
}
inline Frame held(const QVector<Event> &events, const QVector<Point> &points)
{
    return { events, Outcome::Held, points, false, {} };
}
inline Frame empty(const QVector<Event> &events)
{
    return { events, Outcome::Empty, {}, false, {} };
}

// What the handler's probe would have found: protocol A on 0..1000 unless a row says more.
struct Device : QEvdevTouchDeviceInfo
{
    Device()
    {
        node = QStringLiteral("/dev/input/event9");
        xMax = 1000;
        yMax = 1000;
    }
};

using Script = QVector<Frame>;
using Contact = QEvdevTouchContact;

// A contact list by key, in key order.
inline QMap<int, Contact> table(const QEvdevTouchContactList &list)
{
    QMap<int, Contact> map;
    for (const QEvdevTouchContactList::Entry &entry : list)
        map.insert(entry.key, entry.contact);
    return map;
}

// Protocol B's slots that hold a contact or an id, by slot.
inline QMap<int, Contact> occupiedSlots(const QEvdevTouchSlotDecoder::Slots &slotArray)
{
    QMap<int, Contact> map;
    for (int slot = 0; slot < int(slotArray.size()); ++slot) {
        const Contact &c = slotArray[size_t(slot)];
        if (c.state || c.trackingId != -1)
            map.insert(slot, c);
    }
    return map;
}

// A decoder for the device and a reporter without a delivery, as the handler thread joins
// them: every closed frame is reported, mapped onto the primary screen, and never posted.
struct Decoding
{
    explicit Decoding(const Device &device = Device(),
        const QEvdevTouchOptions &options = QEvdevTouchOptions(),
        const QTransform &transform = QTransform())
        : info(device)
        , decoder(QEvdevTouchDecoder::create(info, transform))
        , reporter(info, options.forceWindow, options.filtered)
    { }

    bool handle(const input_event &record)
    {
        const bool closed = decoder->handle(record);
        if (closed)
            reporter.report(decoder->frame());
        return closed;
    }
    bool synchronize(const QEvdevTouchDeviceState &device, const timeval &time)
    {
        const bool closed = decoder->synchronize(device, time);
        if (closed)
            reporter.report(decoder->frame());
        return closed;
    }

    // The frame the decoder closed last, as it closed it.
    const QEvdevTouchFrame &frame() const { return decoder->frame(); }
    // Its points as reported: mapped when the frame was reported.
    const QEvdevTouchPoints &points() const { return reporter.latestFrame().points; }
    const QEvdevTouchPoints &previousPoints() const { return reporter.previousPoints(); }
    bool mapped() const { return reporter.isMapped(); }

    // What a closed frame leaves for the next one to compare with, by key: protocol B's
    // occupied slots, or the contacts of protocol A and single touch under their ids.
    QMap<int, Contact> keptContacts() const
    {
        if (const auto *slotted = dynamic_cast<const QEvdevTouchSlotDecoder *>(decoder.get()))
            return occupiedSlots(slotted->keptSlots());
        return table(static_cast<const QEvdevTouchContactDecoder &>(*decoder).keptContacts());
    }

    const QEvdevTouchDeviceInfo info;
    const std::unique_ptr<QEvdevTouchDecoder> decoder;
    QEvdevTouchReporter reporter;
};

inline input_event makeEvent(const Event &e, long sec = 0, long usec = 0)
{
    return makeInputEvent(e.type, e.code, e.value, sec, usec);
}

// Feeds one record; true when it closed a frame.
inline bool feed(Decoding *decoding, const Event &e, long sec = 0, long usec = 0)
{
    return decoding->handle(makeEvent(e, sec, usec));
}

inline bool syn(Decoding *decoding, long sec = 0, long usec = 0)
{
    return feed(decoding, { EV_SYN, SYN_REPORT, 0 }, sec, usec);
}

} // namespace script

Q_DECLARE_METATYPE(script::Device)
Q_DECLARE_METATYPE(script::Script)
