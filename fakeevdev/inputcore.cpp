// What the kernel's input core and evdev do with the records a driver (here: a test) emits:
// codes the device does not announce and values that did not change are dropped, the state
// is kept for the EVIOCG* requests, records reach the readers a packet at a time at SYN_REPORT,
// and a reader that falls behind loses its queue to SYN_DROPPED.
#include "fakeevdev_p.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace fakeevdev {

namespace {

// Slot counts beyond this are refused by the fake rather than allocated (uinput's own limit
// depends on memory).
constexpr int kMaxSlots = 1024;

bool isMtValue(int code)
{
    return code >= ABS_MT_TOUCH_MAJOR && code <= ABS_MT_TOOL_Y;
}

bool isMtAxis(int code)
{
    return code == ABS_MT_SLOT || isMtValue(code);
}

// input_estimate_events_per_packet() of drivers/input/input.c.
size_t estimateEventsPerPacket(const FakeEvdevDescription &d, int slots)
{
    int mtSlots = 0;
    if (slots > 0) {
        mtSlots = slots;
    } else if (d.hasEvent(EV_ABS, ABS_MT_TRACKING_ID)) {
        const input_absinfo &id = d.absinfo[ABS_MT_TRACKING_ID];
        mtSlots = std::clamp(id.maximum - id.minimum + 1, 2, 32);
    } else if (d.hasEvent(EV_ABS, ABS_MT_POSITION_X)) {
        mtSlots = 2;
    }
    size_t events = size_t(mtSlots) + 1;
    if (d.types.test(EV_ABS)) {
        for (int i = 0; i < ABS_CNT; ++i)
            if (d.hasEvent(EV_ABS, i))
                events += isMtAxis(i) ? size_t(mtSlots) : 1;
    }
    if (d.types.test(EV_REL)) {
        for (int i = 0; i < REL_CNT; ++i)
            if (d.hasEvent(EV_REL, i))
                ++events;
    }
    return events + 7;
}

size_t roundUpToPowerOfTwo(size_t n)
{
    size_t p = 1;
    while (p < n)
        p <<= 1;
    return p;
}

// input_defuzz_abs_event() of drivers/input/input.c.
int defuzz(int value, int old, int fuzz)
{
    if (fuzz) {
        if (value > old - fuzz / 2 && value < old + fuzz / 2)
            return old;
        if (value > old - fuzz && value < old + fuzz)
            return (old * 3 + value) / 4;
        if (value > old - fuzz * 2 && value < old + fuzz * 2)
            return (old + value) / 2;
    }
    return value;
}

input_event record(int type, int code, int value, const input_event &timeOf)
{
    input_event ev = timeOf;
    ev.type = uint16_t(type);
    ev.code = uint16_t(code);
    ev.value = value;
    return ev;
}

void stamp(input_event &ev, clockid_t clock)
{
    if (ev.input_event_sec != 0 || ev.input_event_usec != 0)
        return;
    timespec now;
    clock_gettime(clock, &now);
    ev.input_event_sec = decltype(ev.input_event_sec)(now.tv_sec);
    ev.input_event_usec = decltype(ev.input_event_usec)(now.tv_nsec / 1000);
}

void raiseToken(OpenFile &file)
{
    if (file.token || file.peer < 0 || file.queue.empty())
        return;
    file.token = ::send(file.peer, "r", 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1;
}

// evdev's __pass_event(): a full ring keeps only SYN_DROPPED and the newest record.
void passRecord(OpenFile &file, input_event ev)
{
    stamp(ev, file.clock);
    file.queue.append(reinterpret_cast<const char *>(&ev), sizeof ev);
    if (file.queue.size() / sizeof(input_event) >= file.capacity) {
        const input_event dropped = record(EV_SYN, SYN_DROPPED, 0, ev);
        file.queue.assign(reinterpret_cast<const char *>(&dropped), sizeof dropped);
        file.queue.append(reinterpret_cast<const char *>(&ev), sizeof ev);
    }
}

// The readers that receive events now: the grabbing one alone, or every one, or none while
// another process holds the grab.
template <typename F> int forEachReceiver(Device &d, F f)
{
    if (d.description.grabbedByOther)
        return 0;
    int receivers = 0;
    for (OpenFile *file : d.files) {
        if (file->peer < 0 || file->revoked)
            continue;
        if (d.grabber && d.grabber != file)
            continue;
        f(*file);
        ++receivers;
    }
    return receivers;
}

// What the kernel queued behind its packet head becomes readable with the next packet.
void releaseHeld(OpenFile &file)
{
    file.queue.append(file.held);
    file.held.clear();
}

void flushPacket(Device &d)
{
    InputCore &core = d.core;
    forEachReceiver(d, [&](OpenFile &file) {
        releaseHeld(file);
        for (const input_event &ev : core.packet)
            passRecord(file, ev);
        raiseToken(file);
    });
    core.packet.clear();
}

// input_get_disposition() and input_handle_abs_event(): whether the record goes on, with the
// core's state updated. A slot change is staged and sent before the slot's next value.
void handleRecord(Device &d, input_event ev)
{
    const FakeEvdevDescription &desc = d.description;
    InputCore &core = d.core;
    if (ev.type >= EV_CNT || (ev.type != EV_SYN && !desc.types.test(ev.type)))
        return;
    bool pass = false;
    switch (ev.type) {
    case EV_SYN:
        if (ev.code == SYN_REPORT) {
            if (!core.packet.empty()) {
                core.packet.push_back(ev);
                flushPacket(d);
            }
            return;
        }
        pass = ev.code == SYN_MT_REPORT || ev.code == SYN_CONFIG;
        break;
    case EV_KEY:
        if (desc.hasEvent(EV_KEY, ev.code)) {
            if (ev.value == 2) {
                pass = true;
            } else if (core.keys.test(ev.code) != (ev.value != 0)) {
                core.keys.flip(ev.code);
                pass = true;
            }
        }
        break;
    case EV_ABS: {
        if (!desc.hasEvent(EV_ABS, ev.code))
            return;
        if (ev.code == ABS_MT_SLOT) {
            if (!core.slots.empty() && ev.value >= 0 && ev.value < int(core.slots.size()))
                core.stagedSlot = ev.value;
            return;
        }
        const bool mt = isMtValue(ev.code);
        int *old = nullptr;
        if (!mt)
            old = &core.abs[ev.code];
        else if (!core.slots.empty())
            old = &core.slots[size_t(core.stagedSlot)][size_t(ev.code - ABS_MT_TOUCH_MAJOR)];
        if (old) {
            ev.value = defuzz(ev.value, *old, desc.absinfo[ev.code].fuzz);
            if (ev.value == *old)
                return;
            *old = ev.value;
        }
        if (mt && !core.slots.empty() && core.stagedSlot != core.abs[ABS_MT_SLOT]) {
            core.abs[ABS_MT_SLOT] = core.stagedSlot;
            core.packet.push_back(record(EV_ABS, ABS_MT_SLOT, core.stagedSlot, ev));
        }
        pass = true;
        break;
    }
    case EV_REL:
        pass = desc.hasEvent(EV_REL, ev.code) && ev.value != 0;
        break;
    case EV_MSC:
        pass = desc.hasEvent(EV_MSC, ev.code);
        break;
    case EV_LED:
    case EV_SND:
    case EV_SW: {
        if (!desc.hasEvent(ev.type, ev.code))
            return;
        const bool on = ev.value != 0;
        if (ev.type == EV_LED && core.leds.test(ev.code) != on) {
            core.leds.flip(ev.code);
            pass = true;
        } else if (ev.type == EV_SND && core.sounds.test(ev.code) != on) {
            core.sounds.flip(ev.code);
            pass = true;
        } else if (ev.type == EV_SW && core.switches.test(ev.code) != on) {
            core.switches.flip(ev.code);
            pass = true;
        }
        break;
    }
    default:
        pass = ev.value >= 0;
        break;
    }
    if (!pass)
        return;
    core.packet.push_back(ev);
    // A packet longer than the core expects goes out early, closed by a SYN_REPORT of its own.
    if (core.packet.size() >= core.maxPacket) {
        core.packet.push_back(record(EV_SYN, SYN_REPORT, 0, ev));
        flushPacket(d);
    }
}

} // namespace

void initInputCore(Device &d)
{
    const FakeEvdevDescription &desc = d.description;
    InputCore &core = d.core;
    core = InputCore();
    for (int i = 0; i < ABS_CNT; ++i)
        core.abs[size_t(i)] = desc.absinfo[size_t(i)].value;
    int slots = 0;
    if (desc.hasEvent(EV_ABS, ABS_MT_SLOT))
        slots = std::clamp(desc.absinfo[ABS_MT_SLOT].maximum + 1, 0, kMaxSlots);
    core.slots.assign(size_t(slots), {});
    for (auto &slot : core.slots)
        slot[ABS_MT_TRACKING_ID - ABS_MT_TOUCH_MAJOR] = -1;
    core.abs[ABS_MT_SLOT] = 0;
    const size_t perPacket = estimateEventsPerPacket(desc, slots);
    core.maxPacket = perPacket;
    // evdev_compute_buffer_size(): eight packets, at least 64 records, a power of two.
    d.bufferRecords = roundUpToPowerOfTwo(std::max<size_t>(perPacket * 8, 64));
}

int deliver(const std::shared_ptr<Device> &device, const void *data, size_t size)
{
    auto &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    Device &d = *device;
    if (!d.plugged)
        return -ENODEV;
    return forEachReceiver(d, [&](OpenFile &file) {
        releaseHeld(file);
        file.queue.append(static_cast<const char *>(data), size);
        raiseToken(file);
    });
}

int deliverEvents(const std::shared_ptr<Device> &device, const input_event *events, size_t count)
{
    auto &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return deliverEventsLocked(*device, events, count);
}

int deliverEventsLocked(Device &d, const input_event *events, size_t count)
{
    if (!d.plugged)
        return -ENODEV;
    for (size_t i = 0; i < count; ++i)
        handleRecord(d, events[i]);
    return forEachReceiver(d, [](OpenFile &) {});
}

} // namespace fakeevdev
