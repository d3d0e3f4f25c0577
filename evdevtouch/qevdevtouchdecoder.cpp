#include "qevdevtouchcontactdecoder_p.h"
#include "qevdevtouchdecoder_p.h"
#include "qevdevtouchslotdecoder_p.h"

#include <linux/input.h>

std::unique_ptr<QEvdevTouchDecoder> QEvdevTouchDecoder::create(
    const QEvdevTouchDeviceInfo &info, const QTransform &transform)
{
    if (info.slotted)
        return std::make_unique<QEvdevTouchSlotDecoder>(info, transform);
    return std::make_unique<QEvdevTouchContactDecoder>(info, transform);
}

QEvdevTouchDecoder::QEvdevTouchDecoder(
    const QEvdevTouchDeviceInfo &info, const QTransform &transform)
    : info(info)
    // Per contact from ABS_MT_PRESSURE where the device has it; ABS_PRESSURE is then only the
    // pointer emulation's, one finger's pressure on another scale.
    , pressureCode(info.mtPressure ? ABS_MT_PRESSURE : ABS_PRESSURE)
    , builder(info.xMin, info.xMax, info.yMin, info.yMax, transform)
{ }
