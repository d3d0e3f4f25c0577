#include "streams.h"

#include "inputevent.h"
#include "qevdevtouchoptions_p.h"

#include <cmath>

namespace bench {

namespace {

class Writer
{
public:
    explicit Writer(std::vector<input_event> *out)
        : out(out)
    { }

    void event(int type, int code, int value)
    {
        out->push_back(makeInputEvent(type, code, value, sec, usec));
    }
    void syn()
    {
        event(EV_SYN, SYN_REPORT, 0);
        // 125 Hz panel.
        usec += 8000;
        if (usec >= 1000000) {
            usec -= 1000000;
            ++sec;
        }
    }

    std::vector<input_event> *out;
    long sec = 1;
    long usec = 0;
};

bool present(int contact, int frame, bool churn)
{
    return !churn || (frame + 3 * contact) % 8 != 0;
}

} // namespace

const char *kindName(Kind kind)
{
    switch (kind) {
    case Kind::ProtocolB:
        return "B";
    case Kind::ProtocolAIds:
        return "A-ids";
    case Kind::ProtocolAAnonymous:
        return "A-anon";
    case Kind::SingleTouch:
        return "single";
    }
    return "?";
}

void contactPosition(int index, int frame, int frames, int *x, int *y)
{
    // Fingers 800 units apart on a grid, each on a circle of radius 100: about 10 units a frame,
    // far less than the spacing, so the nearest previous contact is always the same finger.
    const double centreX = 300 + (index % 5) * 800;
    const double centreY = 400 + (index / 5) * 800;
    const double angle = 2 * M_PI * frame / frames + index;
    *x = int(std::lround(centreX + 100 * std::cos(angle)));
    *y = int(std::lround(centreY + 100 * std::sin(angle)));
}

Stream makeStream(Kind kind, int contacts, int frames, bool churn)
{
    Stream s;
    s.frames = frames;
    if (kind == Kind::SingleTouch)
        contacts = 1;

    Writer prelude(&s.prelude);
    if (kind == Kind::ProtocolB) {
        for (int i = 0; i < contacts; ++i) {
            int x, y;
            contactPosition(i, frames - 1, frames, &x, &y);
            prelude.event(EV_ABS, ABS_MT_SLOT, i);
            prelude.event(EV_ABS, ABS_MT_TRACKING_ID, 100 + i);
            prelude.event(EV_ABS, ABS_MT_POSITION_X, x);
            prelude.event(EV_ABS, ABS_MT_POSITION_Y, y);
        }
        prelude.event(EV_KEY, BTN_TOUCH, 1);
        prelude.syn();
    } else if (kind == Kind::SingleTouch) {
        int x, y;
        contactPosition(0, frames - 1, frames, &x, &y);
        prelude.event(EV_KEY, BTN_TOUCH, 1);
        prelude.event(EV_ABS, ABS_X, x);
        prelude.event(EV_ABS, ABS_Y, y);
        prelude.event(EV_ABS, ABS_PRESSURE, 200);
        prelude.syn();
    }

    Writer loop(&s.loop);
    for (int f = 0; f < frames; ++f) {
        int live = 0;
        for (int i = 0; i < contacts; ++i) {
            int x, y;
            contactPosition(i, f, frames, &x, &y);
            switch (kind) {
            case Kind::ProtocolB:
                loop.event(EV_ABS, ABS_MT_SLOT, i);
                loop.event(EV_ABS, ABS_MT_POSITION_X, x);
                loop.event(EV_ABS, ABS_MT_POSITION_Y, y);
                ++live;
                break;
            case Kind::ProtocolAIds:
            case Kind::ProtocolAAnonymous:
                if (!present(i, f, churn))
                    break;
                if (kind == Kind::ProtocolAIds)
                    loop.event(EV_ABS, ABS_MT_TRACKING_ID, 100 + i);
                loop.event(EV_ABS, ABS_MT_POSITION_X, x);
                loop.event(EV_ABS, ABS_MT_POSITION_Y, y);
                loop.event(EV_SYN, SYN_MT_REPORT, 0);
                ++live;
                break;
            case Kind::SingleTouch:
                loop.event(EV_ABS, ABS_X, x);
                loop.event(EV_ABS, ABS_Y, y);
                ++live;
                break;
            }
        }
        loop.syn();
        s.frameEnds.push_back(s.loop.size());
        s.points += live;
    }
    s.events = int(s.loop.size());
    return s;
}

std::unique_ptr<QEvdevTouchScreenState> makeState(Kind kind, const QStringList &args)
{
    auto state = std::make_unique<QEvdevTouchScreenState>(
        nullptr, QEvdevTouchOptions(args.join(QLatin1Char(':'))));
    state->protocolTypeB = kind == Kind::ProtocolB;
    state->singleTouch = kind == Kind::SingleTouch;
    state->xMin = 0;
    state->xMax = axisMax;
    state->yMin = 0;
    state->yMax = axisMax;
    state->pressureMin = 0;
    state->pressureMax = pressureMax;
    state->hwName = QStringLiteral("synthetic");
    state->deviceNode = QStringLiteral("/dev/input/synthetic");
    return state;
}

} // namespace bench
