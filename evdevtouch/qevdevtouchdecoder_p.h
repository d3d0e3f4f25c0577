#ifndef QEVDEVTOUCHDECODER_P_H
#define QEVDEVTOUCHDECODER_P_H

#include "qevdevtouchcontact_p.h"
#include "qevdevtouchdeviceinfo_p.h"
#include "qevdevtouchdevicestate_p.h"
#include "qevdevtouchframe_p.h"
#include "qevdevtouchframebuilder_p.h"

#include <QtGui/QTransform>

#include <linux/input.h>
#include <memory>
#include <sys/time.h>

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

    // Takes records in order, up to and including the first that closes a frame (SYN_REPORT),
    // which frame() then holds, or up to the last; returns how many it took. The handler hands
    // over all it read at once, so that a frame costs one call into the decoder, not one per
    // record.
    virtual int handle(const input_event *records, int count) = 0;
    // Takes one record. True when it closed a frame, which frame() then holds.
    bool handle(const input_event &record)
    {
        handle(&record, 1);
        return closesFrame(record);
    }
    static bool closesFrame(const input_event &record)
    {
        return record.type == EV_SYN && record.code == SYN_REPORT;
    }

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
