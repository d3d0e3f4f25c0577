#ifndef QEVDEVTOUCHDECODER_P_H
#define QEVDEVTOUCHDECODER_P_H

#include "qevdevtouchcontact_p.h"
#include "qevdevtouchdeviceinfo_p.h"
#include "qevdevtouchdevicestate_p.h"
#include "qevdevtouchframe_p.h"
#include "qevdevtouchframebuilder_p.h"

#include <QtGui/QTransform>

#include <memory>
#include <sys/time.h>

struct input_event;

// Turns one device's records into frames. One kind per protocol, chosen once from the probe:
// the slot decoder for protocol B, the contact decoder for protocol A and single touch. A
// decoder knows nothing of the handler, the delivery or the threads; it holds the contacts
// between records and the last frame it closed.
class QEvdevTouchDecoder
{
public:
    using Contact = QEvdevTouchContact;

    // The decoder for the device's protocol; transform calibrates the normalized positions.
    static std::unique_ptr<QEvdevTouchDecoder> create(
        const QEvdevTouchDeviceInfo &info, const QTransform &transform = QTransform());

    virtual ~QEvdevTouchDecoder() = default;
    QEvdevTouchDecoder(const QEvdevTouchDecoder &) = delete;
    QEvdevTouchDecoder &operator=(const QEvdevTouchDecoder &) = delete;

    // Takes one record. True when it closed a frame (SYN_REPORT), which frame() then holds.
    virtual bool handle(const input_event &record) = 0;

    // Brings the contacts in step with what the kernel holds and closes the difference as one
    // frame stamped `time`: fingers lifted meanwhile released where they were last seen, new
    // ones pressed, changed tracking ids released and pressed, moved ones moved. True when it
    // closed a frame. Protocol A keeps no state in the kernel: its partial frame is dropped,
    // no frame closes, and the next frame restates every contact.
    virtual bool synchronize(const QEvdevTouchDeviceState &device, const timeval &time) = 0;

    // The frame closed last; empty before the first.
    const QEvdevTouchFrame &frame() const { return builder.frame(); }
    // The slot the records go to (protocol B); 0 for the other protocols.
    virtual int selectedSlot() const { return 0; }
    // The contacts of the frame being built, and those the last frame left to compare the
    // next one with.
    virtual int pendingContactCount() const = 0;
    virtual int keptContactCount() const = 0;

protected:
    QEvdevTouchDecoder(const QEvdevTouchDeviceInfo &info, const QTransform &transform);

    int clampX(int value) const { return clampToRange(value, info.xMin, info.xMax); }
    int clampY(int value) const { return clampToRange(value, info.yMin, info.yMax); }
    int clampPressure(int value) const
    {
        return clampToRange(value, info.pressureMin, info.pressureMax);
    }
    const QEvdevTouchDeviceInfo info;
    // The code of the axis that gives each contact's pressure, decided once: the records of
    // every other axis are compared with it.
    const int pressureCode;
    QEvdevTouchFrameBuilder builder;

private:
    // The smaller of value and high, but never below low: low wins when low >= high.
    static int clampToRange(int value, int low, int high)
    {
        const int bounded = qMin(value, high);
        return bounded > low ? bounded : low;
    }
};

#endif
