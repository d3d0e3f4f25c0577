#ifndef QEVDEVTOUCHIDMAP_P_H
#define QEVDEVTOUCHIDMAP_P_H

#include "qevdevtouchpoint_p.h"

#include <QtCore/QtGlobal>

#include <array>

// Gives the points of each frame the lowest free small ids in place of the device's ids: a
// device id takes one when its point first appears, keeps it while the point is held, and gives
// it up after the frame that releases it (or leaves it out). The framework keeps an entry per
// id until every finger of a device is up, so the kernel's ever new tracking ids would grow
// its table for as long as one finger stays down; small ids reuse the same few entries. A frame
// must list every point held (the decoder's frames do): a held point missing from it ends.
// Fixed storage, nothing allocated per frame.
class QEvdevTouchIdMap
{
public:
    // Ids 0 to kCapacity - 1: room for 64 contacts held and 64 more pressed in the same frame,
    // as many as a frame of the decoder can name.
    static constexpr int kCapacity = 128;

    // Writes the small id over each point's id. Points of one device id share their small id.
    // A point that finds no free id is removed from the frame.
    void apply(QEvdevTouchPoints *points);

private:
    static constexpr int kWords = kCapacity / 64;
    using Bits = std::array<quint64, kWords>;

    int find(const Bits &taken, int deviceId) const;

    // The device id under each small id, meaningful where held has its bit.
    std::array<int, kCapacity> deviceIds {};
    // The small ids held after the last frame.
    Bits held {};
};

#endif
