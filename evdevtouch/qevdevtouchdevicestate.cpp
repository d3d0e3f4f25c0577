/*
 * Takes a snapshot of the contacts the kernel holds, so that a decoder can be brought in step
 * without the records it did not see. The touch key and the axes are read by separate calls, and
 * readAxes() follows the protocol that the probe found. Where no snapshot can be had, released()
 * builds one with no finger down.
 */
#include "qevdevdevicefile_p.h"
#include "qevdevtouchdeviceinfo_p.h"
#include "qevdevtouchdevicestate_p.h"

#include <QtCore/QVarLengthArray>

#include <linux/input.h>

namespace {

bool testBit(quint64 bits, int bit)
{
    return (bits >> bit) & 1;
}

} // namespace

void QEvdevTouchDeviceState::readTouchKey(int fd)
{
    // KEY_MAX is 0x2ff, so each array has 12 words of 64 bits. BTN_TOUCH, 0x14a or 330, is bit 10
    // of word 5.
    quint64 keys[(KEY_MAX + 1) / 64] = {};
    quint64 keyBits[(KEY_MAX + 1) / 64] = {};
    hasTouchKey = QEvdevDeviceFile::queryBits(fd, EV_KEY, keyBits, sizeof(keyBits))
        && testBit(keyBits[BTN_TOUCH / 64], BTN_TOUCH % 64);
    // If the held keys cannot be read, touching keeps its value, which is false in a fresh state.
    if (hasTouchKey && QEvdevDeviceFile::queryKeys(fd, keys, sizeof(keys)))
        touching = testBit(keys[BTN_TOUCH / 64], BTN_TOUCH % 64);
}

bool QEvdevTouchDeviceState::readAxes(int fd, const QEvdevTouchDeviceInfo &info)
{
    if (info.slotted) {
        input_absinfo slot;
        if (!QEvdevDeviceFile::queryAbsInfo(fd, ABS_MT_SLOT, &slot))
            return false;
        currentSlot = slot.value;
        const int count = info.slotCount;
        QVarLengthArray<int, QEvdevTouchDeviceInfo::kMaxSlots> ids(count), xs(count), ys(count),
            majors(count), pressures(count);
        // Ids and positions are required: if one query fails, slotValues is left as it was, though
        // currentSlot is already updated. Major axis and pressure are optional and become -1 for
        // every slot when missing.
        if (!QEvdevDeviceFile::queryMtSlots(fd, ABS_MT_TRACKING_ID, ids.data(), count)
            || !QEvdevDeviceFile::queryMtSlots(fd, ABS_MT_POSITION_X, xs.data(), count)
            || !QEvdevDeviceFile::queryMtSlots(fd, ABS_MT_POSITION_Y, ys.data(), count))
            return false;
        const bool hasMajor = info.hasAbs(ABS_MT_TOUCH_MAJOR)
            && QEvdevDeviceFile::queryMtSlots(fd, ABS_MT_TOUCH_MAJOR, majors.data(), count);
        // Whether the axis has a usable range is decided later; a decoder without it ignores
        // ABS_MT_PRESSURE.
        const bool hasPressures = info.hasAbs(ABS_MT_PRESSURE)
            && QEvdevDeviceFile::queryMtSlots(fd, ABS_MT_PRESSURE, pressures.data(), count);
        slotValues.resize(count);
        for (int i = 0; i < count; ++i) {
            Slot &values = slotValues[i];
            // Positions as the kernel holds them: the ranges may not be probed yet, and the
            // decoder holds them in range as it takes them.
            values.trackingId = ids[i] < 0 ? -1 : ids[i];
            values.x = xs[i];
            values.y = ys[i];
            values.majorAxis = hasMajor ? majors[i] : -1;
            values.pressure = hasPressures ? pressures[i] : -1;
        }
    } else if (info.singleAxes) {
        input_absinfo ax, ay;
        // Both axes must answer, or x and y keep their values; the caller learns this from
        // hasPosition, as the result is still true.
        hasPosition = info.hasAbs(ABS_X) && info.hasAbs(ABS_Y)
            && QEvdevDeviceFile::queryAbsInfo(fd, ABS_X, &ax)
            && QEvdevDeviceFile::queryAbsInfo(fd, ABS_Y, &ay);
        if (hasPosition) {
            x = ax.value;
            y = ay.value;
        }
    } else {
        return true; // protocol A: the kernel keeps no contacts
    }
    input_absinfo axis;
    // Taken by the decoder only where ABS_PRESSURE is its pressure axis.
    hasPressure
        = info.hasAbs(ABS_PRESSURE) && QEvdevDeviceFile::queryAbsInfo(fd, ABS_PRESSURE, &axis);
    if (hasPressure)
        pressure = axis.value;
    return true;
}

QEvdevTouchDeviceState QEvdevTouchDeviceState::released(
    const QEvdevTouchDeviceInfo &info, int currentSlot)
{
    QEvdevTouchDeviceState state;
    // New slots have tracking id -1, so every one of them counts as empty.
    state.slotValues.resize(info.slotCount);
    state.currentSlot = currentSlot;
    // Set whatever the device announces, so that touching, still false, says that the single
    // contact is up.
    state.hasTouchKey = true;
    return state;
}
