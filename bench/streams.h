// Synthetic evdev streams as a kernel sends them, for each kind of device, and decoders
// set up as a probe of such a device leaves them. Shared by the benchmark programs.
#pragma once

#include "qevdevtouchdecoder_p.h"
#include "qevdevtouchdelivery_p.h"
#include "qevdevtouchreporter_p.h"

#include <linux/input.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace bench {

enum class Protocol { B, AIds, AAnonymous, Single };

const char *protocolName(Protocol protocol);

// What a probe of the device finds.
struct Device
{
    Protocol protocol = Protocol::B;
    int xMax = 4095; // ranges start at 0
    int yMax = 4095;
    int pressureMax = 255;
    int slotCount = 10; // protocol B
};

// A finger down in a frame: `finger` names it across frames, positions are raw units.
struct Touch
{
    int finger;
    int x;
    int y;
};

// The fingers down in each frame.
using Scene = std::vector<std::vector<Touch>>;

struct Stream
{
    std::vector<input_event> prelude; // the loop once: afterwards the loop starts from its own end
    std::vector<input_event> loop; // whole frames, repeatable
    std::vector<size_t> frameEnds; // index one past each frame's SYN_REPORT in loop
    int frames = 0;
    int events = 0; // in loop
};

// The frames of an event list, each up to and with its SYN_REPORT.
std::vector<std::vector<input_event>> splitFrames(const std::vector<input_event> &events);

// One frame lifting the `fingers` fingers of a scene of `device` (slots from 0 in protocol B).
std::vector<input_event> liftAll(const Device &device, int fingers);

// `fingers` fingers moving on small circles over 64 frames, far apart on 0..4095. With
// `churn` every finger is lifted in one frame of eight (a different one for each finger), so
// fingers come and go all the time.
Scene circles(int fingers, bool churn = false);

// Anonymous contacts for matching on 0..32767, 64 frames: `Spread` far apart on a grid, each on
// a small circle; `Cluster` 24 units apart, each moving about 6 units a frame in its own phase;
// `Ties` 20 units apart in rows, every other frame shifted by 10 units along the row, so that
// each contact is exactly as far from its own previous position as from its neighbour's.
enum class Layout { Spread, Cluster, Ties };
const char *layoutName(Layout layout);
Scene layout(Layout kind, int contacts);
constexpr int layoutAxisMax = 32767;

// The scene in the device's protocol, through a model of the input core: ABS_MT_SLOT only
// before a value of another slot, unchanged values and key states dropped (not protocol A's MT
// values, which the kernel does not track), no frame without a value. Protocol B also reports
// the pointer emulation (BTN_TOUCH, ABS_X/ABS_Y of the oldest contact) and MSC_TIMESTAMP, as
// real controllers do; protocol A BTN_TOUCH and ABS_X/ABS_Y of the first contact. 125 Hz.
Stream encode(const Device &device, const Scene &scene);

// Wraps a recorded event list as a loop (the recording's prelude is the recording itself).
Stream fromRecording(const std::vector<input_event> &events);

// A decoder and a reporter without a handler: frames are decoded, mapped and then dropped. The
// target is the primary screen, read as a value from a delivery object as a handler thread
// reads it.
struct Record
{
    std::unique_ptr<QEvdevTouchDelivery> delivery; // outlives the reporter, which reads it
    std::unique_ptr<QEvdevTouchDecoder> decoder;
    std::unique_ptr<QEvdevTouchReporter> reporter;

    // One record, as the handler takes it.
    void handle(const input_event &e)
    {
        if (decoder->handle(e))
            reporter->report(decoder->frame());
    }
    // The points of the frame reported last.
    const QEvdevTouchPoints &points() const { return reporter->latestFrame().points; }
};

// A record with the ranges and mode flags a probe of the device finds. On the GUI thread.
Record makeState(const Device &device, const QStringList &args = {});

// The records as the handler takes them: up to 32 at once, as many as one read brings.
inline void feed(Record *record, const std::vector<input_event> &events)
{
    constexpr int readSize = 32;
    const int count = int(events.size());
    for (int begin = 0; begin < count; begin += readSize) {
        const int end = std::min(count, begin + readSize);
        for (int i = begin; i < end;) {
            i += record->decoder->handle(events.data() + i, end - i);
            if (QEvdevTouchDecoder::closesFrame(events[size_t(i - 1)]))
                record->reporter->report(record->decoder->frame());
        }
    }
}

} // namespace bench
