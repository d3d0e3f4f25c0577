// Synthetic evdev streams for each kind of device, and state records set up as a probe of
// such a device would leave them. Shared by the benchmark programs.
#pragma once

#include "qevdevtouchscreenstate_p.h"

#include <linux/input.h>

#include <memory>
#include <vector>

namespace bench {

enum class Kind { ProtocolB, ProtocolAIds, ProtocolAAnonymous, SingleTouch };

const char *kindName(Kind kind);

// Raw coordinate range of every synthetic device, on both axes.
constexpr int axisMax = 4095;
constexpr int pressureMax = 255;

struct Stream
{
    std::vector<input_event> prelude; // puts the fingers down; decoded before timing starts
    std::vector<input_event> loop; // whole frames, repeatable: the last one leads into the first
    std::vector<size_t> frameEnds; // index one past each frame's SYN_REPORT in loop
    int frames = 0;
    int events = 0; // in loop
    int points = 0; // touch points the loop reports, summed over its frames
};

// `contacts` fingers moving on small circles, `frames` frames per loop (a multiple of 8).
// With `churn`, every contact is missing from one frame in eight (a different one for each
// contact), so contacts vanish and appear again all the time.
Stream makeStream(Kind kind, int contacts, int frames = 64, bool churn = false);

// A state record without a handler (frames are mapped and then dropped), with the ranges and
// mode flags a probe of the synthetic device sets.
std::unique_ptr<QEvdevTouchScreenState> makeState(Kind kind, const QStringList &args = {});

// Where contact `index` of `contacts` lies in frame `frame`, in raw units.
void contactPosition(int index, int frame, int frames, int *x, int *y);

inline void feed(QEvdevTouchScreenState *state, const std::vector<input_event> &events)
{
    for (const input_event &e : events)
        state->handleInputEvent(&e);
}

} // namespace bench
