// Table fixtures for the decoder: input_event sequences cut into report frames, and what each
// frame must leave in the state record's touch point list.
#pragma once

#include "inputevent.h"
#include "qevdevtouchscreenstate_p.h"

#include <QtCore/QMap>
#include <QtCore/QMetaType>
#include <QtCore/QVector>

#include <linux/input.h>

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

// One expected touch point: normalized position, and the pressure as touchPoints holds it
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

// What the handler's probe would have written into the record.
struct Device
{
    bool protocolTypeB = false;
    bool singleTouch = false;
    int xMin = 0;
    int xMax = 1000;
    int yMin = 0;
    int yMax = 1000;
    int pressureMin = 0;
    int pressureMax = 0;
    bool mtPressure = false; // the range is ABS_MT_PRESSURE's
    bool hasTouchKey = false; // single touch: BTN_TOUCH is announced

    void applyTo(QEvdevTouchScreenState *state) const
    {
        state->hasTouchKey = hasTouchKey;
        state->protocolTypeB = protocolTypeB;
        state->singleTouch = singleTouch;
        state->xMin = xMin;
        state->xMax = xMax;
        state->yMin = yMin;
        state->yMax = yMax;
        state->pressureMin = pressureMin;
        state->pressureMax = pressureMax;
        state->mtPressure = mtPressure;
    }
};

using Script = QVector<Frame>;

// A contact list by key, in key order.
inline QMap<int, QEvdevTouchScreenState::Contact> table(const QEvdevTouchContactList &list)
{
    QMap<int, QEvdevTouchScreenState::Contact> map;
    for (const QEvdevTouchContactList::Entry &entry : list)
        map.insert(entry.key, entry.contact);
    return map;
}

// Protocol B's slotArray that hold a contact or an id, by slot.
inline QMap<int, QEvdevTouchScreenState::Contact> occupiedSlots(
    const std::array<QEvdevTouchScreenState::Contact, QEvdevTouchScreenState::kMaxSlots> &slotArray)
{
    QMap<int, QEvdevTouchScreenState::Contact> map;
    for (int slot = 0; slot < int(slotArray.size()); ++slot) {
        const QEvdevTouchScreenState::Contact &c = slotArray[size_t(slot)];
        if (c.state || c.trackingId != -1)
            map.insert(slot, c);
    }
    return map;
}

// What a closed frame leaves for the next one to compare with, by key: protocol B's occupied
// slotArray, or the contacts of protocol A and single touch under their ids.
inline QMap<int, QEvdevTouchScreenState::Contact> keptContacts(const QEvdevTouchScreenState &state)
{
    return state.protocolTypeB ? occupiedSlots(state.lastSlotContacts) : table(state.lastContacts);
}

inline input_event makeEvent(const Event &e, long sec = 0, long usec = 0)
{
    return makeInputEvent(e.type, e.code, e.value, sec, usec);
}

inline void feed(QEvdevTouchScreenState *state, const Event &e, long sec = 0, long usec = 0)
{
    const input_event ev = makeEvent(e, sec, usec);
    state->handleInputEvent(&ev);
}

inline void syn(QEvdevTouchScreenState *state, long sec = 0, long usec = 0)
{
    feed(state, { EV_SYN, SYN_REPORT, 0 }, sec, usec);
}

} // namespace script

Q_DECLARE_METATYPE(script::Device)
Q_DECLARE_METATYPE(script::Script)
