#include "qevdevtouchidmap_p.h"

#include <algorithm>

namespace {

constexpr quint64 bitOf(int id)
{
    return quint64(1) << (id % 64);
}

} // namespace

int QEvdevTouchIdMap::find(const Bits &taken, int deviceId) const
{
    for (int word = 0; word < kWords; ++word) {
        for (quint64 set = taken[size_t(word)]; set; set &= set - 1) {
            const int id = word * 64 + __builtin_ctzll(set);
            if (deviceIds[size_t(id)] == deviceId)
                return id;
        }
    }
    return -1;
}

void QEvdevTouchIdMap::apply(QEvdevTouchPoints *points)
{
    // Taken: held before this frame or given in it. An id released in this frame stays taken
    // until the frame is over, so that a press beside the release gets an id of its own.
    Bits taken = held;
    Bits live {};
    bool full = false;
    for (QEvdevTouchPoint &tp : *points) {
        int id = find(taken, tp.id);
        for (int word = 0; id < 0 && word < kWords; ++word) {
            const quint64 freeBits = ~taken[size_t(word)];
            if (freeBits) {
                id = word * 64 + __builtin_ctzll(freeBits);
                taken[size_t(word)] |= bitOf(id);
                deviceIds[size_t(id)] = tp.id;
            }
        }
        if (id >= 0 && tp.state != Qt::TouchPointReleased)
            live[size_t(id / 64)] |= bitOf(id);
        full = full || id < 0;
        tp.id = id;
    }
    held = live;
    if (full) {
        points->erase(std::remove_if(points->begin(), points->end(),
                          [](const QEvdevTouchPoint &tp) { return tp.id < 0; }),
            points->end());
    }
}
