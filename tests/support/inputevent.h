#ifndef INPUTEVENT_H
#define INPUTEVENT_H

#include <linux/input.h>

// One evdev record as the kernel hands it to a reader, stamped with the given time.
inline input_event makeInputEvent(int type, int code, int value, long sec = 0, long usec = 0)
{
    input_event ev {};
    ev.input_event_sec = sec;
    ev.input_event_usec = usec;
    ev.type = __u16(type);
    ev.code = __u16(code);
    ev.value = value;
    return ev;
}

#endif
