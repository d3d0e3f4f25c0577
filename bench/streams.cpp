/*
 * Turns scenes of moving fingers into evdev event streams for the benchmarks, without a device. A
 * scene comes from circles() or layout(); encode() runs it frame by frame through encodeFrame(),
 * which feeds the reports of one device kind into an InputCore, and the core passes on what a
 * reader would receive. One Tracker and one InputCore live through both passes over the scene, so
 * ids, slot values, key states and time carry over from the prelude into the loop. liftAll() and
 * fromRecording() bypass the core. makeState() builds the decoder and reporter that consume the
 * events.
 */
#include "streams.h"

#include "inputevent.h"
#include "qevdevtouchoptions_p.h"

#include <algorithm>
#include <array>
#include <bitset>
#include <cmath>
#include <map>

namespace bench {

namespace {

constexpr int frameCount = 64;
// The MT value codes start right after ABS_MT_SLOT, so code - mtFirst indexes a slot's array: 0x30
// to 0x3d gives 14 entries.
constexpr int mtFirst = ABS_MT_SLOT + 1;
constexpr int mtCount = ABS_MT_TOOL_Y - mtFirst + 1;

bool isMtValue(int code)
{
    return code >= mtFirst && code <= ABS_MT_TOOL_Y;
}

// What drivers/input/input.c lets through to an evdev reader.
class InputCore
{
public:
    InputCore(std::vector<input_event> *out, int slotCount)
        : out(out)
        , slotCount(slotCount)
    {
        mt.resize(size_t(std::max(slotCount, 0)));
        for (auto &slot : mt) {
            slot.fill(0);
            // An unused slot holds -1, not 0: otherwise the first -1 for a slot that never had a
            // finger would count as a change and go out as a release.
            slot[ABS_MT_TRACKING_ID - mtFirst] = -1;
        }
    }

    // Drops what repeats the stored state and collects the rest in pending until SYN_REPORT.
    // Events without a branch of their own, such as EV_MSC and SYN_MT_REPORT, go through every
    // time, so a frame holding one is never empty.
    void event(int type, int code, int value)
    {
        if (type == EV_SYN && code == SYN_REPORT) {
            // The core passes a frame on only when it holds a value besides the report.
            if (!pending.empty()) {
                pending.push_back(stamped(type, code, value));
                out->insert(out->end(), pending.begin(), pending.end());
                pending.clear();
            }
            return;
        }
        if (type == EV_KEY) {
            if (keys.test(size_t(code)) == (value != 0))
                return;
            keys.set(size_t(code), value != 0);
        } else if (type == EV_ABS && code == ABS_MT_SLOT) {
            // Staged: sent only before a value of that slot.
            stagedSlot = value;
            return;
        } else if (type == EV_ABS && isMtValue(code) && slotCount > 0) {
            // The staged slot is an unchecked index and must lie in 0 to slotCount - 1. With
            // slotCount 0 this branch is skipped: protocol A repeats the same codes for each
            // contact, and a comparison would drop a coordinate that two contacts share.
            int &old = mt[size_t(stagedSlot)][size_t(code - mtFirst)];
            if (old == value)
                return;
            old = value;
            // If only the finger in slot 1 moves, slot 0 is staged but sends nothing, and one
            // ABS_MT_SLOT 1 goes out. If it alone moves in the next frame too, no slot event is
            // needed.
            if (stagedSlot != sentSlot) {
                sentSlot = stagedSlot;
                pending.push_back(stamped(EV_ABS, ABS_MT_SLOT, sentSlot));
            }
        } else if (type == EV_ABS && !isMtValue(code)) {
            if (abs[size_t(code)] == value)
                return;
            abs[size_t(code)] = value;
        }
        pending.push_back(stamped(type, code, value));
    }

    // 125 Hz.
    void nextFrameTime() { usec += 8000; }
    long long time() const { return usec; }

private:
    input_event stamped(int type, int code, int value) const
    {
        // Splits the time into seconds and microseconds: 1008000 becomes 1 and 8000.
        return makeInputEvent(type, code, value, long(usec / 1000000), long(usec % 1000000));
    }

    std::vector<input_event> *out;
    int slotCount;
    std::vector<std::array<int, mtCount>> mt;
    std::array<int, ABS_CNT> abs {};
    std::bitset<KEY_CNT> keys;
    int stagedSlot = 0;
    int sentSlot = 0;
    std::vector<input_event> pending;
    long long usec = 1000000;
};

// The fingers' tracking ids and ages across frames: each new touch gets the next id.
class Tracker
{
public:
    // Ids of this frame's fingers, assigning new ones to fingers that were not down before.
    void next(const std::vector<Touch> &touches)
    {
        // Only this frame's fingers enter the new map, so a lifted finger loses its id. Fingers 0
        // and 1 get ids 1 and 2; if 0 lifts and returns it gets 3, and finger 1 is then the
        // oldest.
        std::map<int, int> now;
        for (const Touch &t : touches) {
            const auto known = ids.find(t.finger);
            now[t.finger] = known == ids.end() ? nextId++ : known->second;
        }
        ids.swap(now);
    }
    // Throws std::out_of_range for a finger that was not in the frame last given to next().
    int id(int finger) const { return ids.at(finger); }
    bool down(int finger) const { return ids.count(finger) != 0; }
    // The finger down longest: the lowest id.
    const Touch *oldest(const std::vector<Touch> &touches) const
    {
        // Stays null for a frame without fingers; otherwise it points into touches and lives no
        // longer than that vector.
        const Touch *best = nullptr;
        for (const Touch &t : touches) {
            if (!best || id(t.finger) < id(best->finger))
                best = &t;
        }
        return best;
    }

private:
    std::map<int, int> ids;
    int nextId = 1;
};

void encodeFrame(
    const Device &device, const std::vector<Touch> &touches, Tracker *tracker, InputCore *core)
{
    // Must come first: id() and oldest() below look up the fingers of this very frame.
    tracker->next(touches);
    switch (device.protocol) {
    case Protocol::B: {
        // A slot per finger; every slot that was or is down says so each frame, the core drops
        // what did not change.
        std::vector<const Touch *> bySlot(size_t(device.slotCount), nullptr);
        // The finger number serves as the slot, so it must be below slotCount.
        for (const Touch &t : touches)
            bySlot[size_t(t.finger)] = &t;
        for (int s = 0; s < device.slotCount; ++s) {
            core->event(EV_ABS, ABS_MT_SLOT, s);
            if (const Touch *t = bySlot[size_t(s)]) {
                core->event(EV_ABS, ABS_MT_TRACKING_ID, tracker->id(t->finger));
                core->event(EV_ABS, ABS_MT_POSITION_X, t->x);
                core->event(EV_ABS, ABS_MT_POSITION_Y, t->y);
            } else {
                // Repeated for every free slot in each frame; the core lets only the first -1
                // after a touch through.
                core->event(EV_ABS, ABS_MT_TRACKING_ID, -1);
            }
        }
        core->event(EV_KEY, BTN_TOUCH, !touches.empty());
        if (const Touch *t = tracker->oldest(touches)) {
            core->event(EV_ABS, ABS_X, t->x);
            core->event(EV_ABS, ABS_Y, t->y);
        }
        // The modulo keeps the microseconds within an int. This event is never dropped, so even a
        // frame in which nothing moved reaches the stream.
        core->event(EV_MSC, MSC_TIMESTAMP, int(core->time() % 1000000000));
        break;
    }
    case Protocol::AIds:
    case Protocol::AAnonymous:
        // Protocol A has no slots: SYN_MT_REPORT ends each contact, and all contacts are sent
        // again in every frame.
        for (const Touch &t : touches) {
            if (device.protocol == Protocol::AIds)
                core->event(EV_ABS, ABS_MT_TRACKING_ID, tracker->id(t.finger));
            core->event(EV_ABS, ABS_MT_POSITION_X, t.x);
            core->event(EV_ABS, ABS_MT_POSITION_Y, t.y);
            core->event(EV_SYN, SYN_MT_REPORT, 0);
        }
        // A lone SYN_MT_REPORT stands for "no contacts"; it also keeps the frame from being empty
        // and dropped.
        if (touches.empty())
            core->event(EV_SYN, SYN_MT_REPORT, 0);
        core->event(EV_KEY, BTN_TOUCH, !touches.empty());
        if (!touches.empty()) {
            core->event(EV_ABS, ABS_X, touches.front().x);
            core->event(EV_ABS, ABS_Y, touches.front().y);
        }
        break;
    case Protocol::Single:
        if (!touches.empty()) {
            core->event(EV_ABS, ABS_X, touches.front().x);
            core->event(EV_ABS, ABS_Y, touches.front().y);
        }
        // Three quarters of the range while touched, in integer arithmetic: 255 gives 191. A
        // second frame in a row without a finger changes neither pressure nor key, so the core
        // drops it whole.
        core->event(EV_ABS, ABS_PRESSURE, touches.empty() ? 0 : device.pressureMax * 3 / 4);
        core->event(EV_KEY, BTN_TOUCH, !touches.empty());
        break;
    }
    // The report goes out before the clock moves on, so all events of a frame carry the same time.
    core->event(EV_SYN, SYN_REPORT, 0);
    core->nextFrameTime();
}

// Each end is one past its SYN_REPORT, so it is also the beginning of the next frame: reports at 5
// and 9 give 6 and 10.
std::vector<size_t> frameEndsOf(const std::vector<input_event> &events)
{
    std::vector<size_t> ends;
    for (size_t i = 0; i < events.size(); ++i) {
        if (events[i].type == EV_SYN && events[i].code == SYN_REPORT)
            ends.push_back(i + 1);
    }
    return ends;
}

} // namespace

const char *protocolName(Protocol protocol)
{
    switch (protocol) {
    case Protocol::B:
        return "B";
    case Protocol::AIds:
        return "A-ids";
    case Protocol::AAnonymous:
        return "A-anon";
    case Protocol::Single:
        return "single";
    }
    return "?";
}

const char *layoutName(Layout kind)
{
    switch (kind) {
    case Layout::Spread:
        return "spread";
    case Layout::Cluster:
        return "cluster";
    case Layout::Ties:
        return "ties";
    }
    return "?";
}

std::vector<std::vector<input_event>> splitFrames(const std::vector<input_event> &events)
{
    std::vector<std::vector<input_event>> frames;
    size_t begin = 0;
    // Events after the last report end up in no frame.
    for (size_t end : frameEndsOf(events)) {
        frames.emplace_back(events.begin() + long(begin), events.begin() + long(end));
        begin = end;
    }
    return frames;
}

std::vector<input_event> liftAll(const Device &device, int fingers)
{
    // Written by hand: the releases a core sends, with perhaps one ABS_MT_SLOT too many.
    std::vector<input_event> events;
    if (device.protocol == Protocol::B) {
        // Every slot below `fingers` is released, including those whose finger is already up,
        // since no core filters this list.
        for (int s = 0; s < fingers; ++s) {
            events.push_back(makeInputEvent(EV_ABS, ABS_MT_SLOT, s));
            events.push_back(makeInputEvent(EV_ABS, ABS_MT_TRACKING_ID, -1));
        }
        events.push_back(makeInputEvent(EV_KEY, BTN_TOUCH, 0));
        events.push_back(makeInputEvent(EV_SYN, SYN_REPORT, 0));
        return events;
    }
    if (device.protocol != Protocol::Single)
        events.push_back(makeInputEvent(EV_SYN, SYN_MT_REPORT, 0));
    else
        events.push_back(makeInputEvent(EV_ABS, ABS_PRESSURE, 0));
    events.push_back(makeInputEvent(EV_KEY, BTN_TOUCH, 0));
    events.push_back(makeInputEvent(EV_SYN, SYN_REPORT, 0));
    return events;
}

Scene circles(int fingers, bool churn)
{
    // The angle makes one full turn in frameCount frames, so the last frame leads into the first
    // without a jump when the scene repeats.
    Scene scene(frameCount);
    for (int f = 0; f < frameCount; ++f) {
        for (int i = 0; i < fingers; ++i) {
            // Finger 0 is up in frames 0, 8, 16 and so on, finger 1 in 5, 13, 21. The frames
            // differ among eight fingers in a row; finger 8 shares those of finger 0.
            if (churn && (f + 3 * i) % 8 == 0)
                continue;
            // 800 units apart on a grid, each on a circle of radius 100: about 10 units a
            // frame, far less than the spacing, so the nearest previous contact is the same finger.
            const double angle = 2 * M_PI * f / frameCount + i;
            // Five fingers to a row: x stays within 200 to 3600, and five rows, up to y 3700, fit
            // into 0..4095.
            scene[size_t(f)].push_back(
                { i, int(std::lround(300 + (i % 5) * 800 + 100 * std::cos(angle))),
                    int(std::lround(400 + (i / 5) * 800 + 100 * std::sin(angle))) });
        }
    }
    return scene;
}

Scene layout(Layout kind, int contacts)
{
    Scene scene(frameCount);
    for (int f = 0; f < frameCount; ++f) {
        for (int i = 0; i < contacts; ++i) {
            // Eight contacts to a row; with Spread, eight rows reach 30100 at most, which is
            // within layoutAxisMax.
            const int column = i % 8;
            const int row = i / 8;
            double x = 0;
            double y = 0;
            switch (kind) {
            case Layout::Spread: {
                const double angle = 2 * M_PI * f / frameCount + i;
                x = 2000 + column * 4000 + 100 * std::cos(angle);
                y = 2000 + row * 4000 + 100 * std::sin(angle);
                break;
            }
            case Layout::Cluster: {
                // Radius 8, period 8 frames: steps of about 6 units, a quarter of the spacing.
                const double angle = 2 * M_PI * f / 8 + i;
                x = 16000 + column * 24 + 8 * std::cos(angle);
                y = 16000 + row * 24 + 8 * std::sin(angle);
                break;
            }
            case Layout::Ties:
                // Contacts 0 and 1 start at 16000 and 16020. In the next frame contact 0 is at
                // 16010, 10 units from both of these old positions.
                x = 16000 + column * 20 + (f % 2) * 10;
                y = 16000 + row * 20;
                break;
            }
            scene[size_t(f)].push_back({ i, int(std::lround(x)), int(std::lround(y)) });
        }
    }
    return scene;
}

Stream encode(const Device &device, const Scene &scene)
{
    std::vector<input_event> events;
    // Slot count 0 switches off the filtering of MT values for the protocols without slots.
    InputCore core(&events, device.protocol == Protocol::B ? device.slotCount : 0);
    Tracker tracker;
    for (const auto &touches : scene)
        encodeFrame(device, touches, &tracker, &core);
    // An index, not an iterator: the second pass appends to the vector and may reallocate it.
    const long firstPass = long(events.size());
    // The second pass starts where the first ended, so it can follow itself for ever.
    for (const auto &touches : scene)
        encodeFrame(device, touches, &tracker, &core);
    Stream s;
    s.prelude.assign(events.begin(), events.begin() + firstPass);
    s.loop.assign(events.begin() + firstPass, events.end());
    s.frameEnds = frameEndsOf(s.loop);
    // Counted from the output, not from the scene, as the core may have dropped frames without a
    // value.
    s.frames = int(s.frameEnds.size());
    s.events = int(s.loop.size());
    return s;
}

Stream fromRecording(const std::vector<input_event> &events)
{
    Stream s;
    s.loop = events;
    // Events after the last report belong to no frame.
    s.frameEnds = frameEndsOf(events);
    if (!s.frameEnds.empty())
        s.loop.resize(s.frameEnds.back());
    // Copied after the cut, so the prelude ends with a whole frame too.
    s.prelude = s.loop;
    s.frames = int(s.frameEnds.size());
    s.events = int(s.loop.size());
    return s;
}

Record makeState(const Device &device, const QStringList &args)
{
    const QEvdevTouchOptions options(args.join(QLatin1Char(':')));
    QEvdevTouchDeviceInfo info;
    info.node = QStringLiteral("/dev/input/synthetic");
    info.name = QStringLiteral("synthetic");
    // The flags must match what encode() sends for the same device, as the decoder is created from
    // this info.
    info.slotted = device.protocol == Protocol::B;
    info.singleAxes = device.protocol == Protocol::Single;
    info.xMax = device.xMax;
    info.yMax = device.yMax;
    info.pressureMax = device.pressureMax;
    Record record;
    record.delivery = std::make_unique<QEvdevTouchDelivery>(false, QString());
    record.decoder = QEvdevTouchDecoder::create(info);
    // The reporter gets a plain pointer to the delivery, so that is created first. Moving the
    // record leaves the pointer valid, because the object itself stays on the heap.
    record.reporter = std::make_unique<QEvdevTouchReporter>(
        info, options.forceWindow, options.filtered, record.delivery.get());
    return record;
}

} // namespace bench
