#ifndef QEVDEVTOUCHDEVICEINFO_P_H
#define QEVDEVTOUCHDEVICEINFO_P_H

#include <QtCore/QString>
#include <QtGui/QTransform>

// What the probe of one node found: its name, its protocol, the ranges of its axes and the
// quirks applied to them. A plain value, made once at the open; the handler, the decoder and
// the tests take it as it is.
struct QEvdevTouchDeviceInfo
{
    // Slots beyond this are ignored when the kernel's slot count is not known.
    static constexpr int kMaxSlots = 64;

    QString node;
    QString name;
    // Protocol B: the device announces ABS_MT_SLOT and reports each contact in its slot.
    bool slotted = false;
    // The positions come on ABS_X and ABS_Y: the device lacks ABS_MT_POSITION_X. Without
    // slots it has one contact (single touch); with slots, ABS_X and ABS_Y move the slot's.
    bool singleAxes = false;
    // Single touch: BTN_TOUCH is announced, and then that key alone says whether a finger is
    // down (a pen reports positions while it hovers).
    bool hasTouchKey = false;
    // The ABS axes the device announces, one bit each.
    quint64 absBits = 0;
    // The kernel's slot count (protocol B), at most kMaxSlots; 0 when not known.
    int slotCount = 0;
    // ABS_MT_SLOT's value when the probe read it: the slot the records queued next are for.
    int selectedSlot = 0;
    int xMin = 0;
    int xMax = 0;
    int yMin = 0;
    int yMax = 0;
    int pressureMin = 0;
    int pressureMax = 0;
    // The pressure range is ABS_MT_PRESSURE's, and that axis the pressure of each contact.
    bool mtPressure = false;
    // Turns the positions of an axis whose range was given the wrong way round back.
    QTransform reversedAxes;

    bool isSingleTouch() const { return singleAxes && !slotted; }
    bool isProtocolA() const { return !singleAxes && !slotted; }
    bool hasAbs(int axis) const { return (absBits >> axis) & 1; }
    bool hasPressureRange() const { return pressureMax > pressureMin; }
    // "single touch", "multi-touch B" or "multi-touch A".
    QString protocolName() const;

    // The first part of the probe, all that reading the kernel's state needs: the protocol
    // and, for protocol B, the slots. The handler reads the state next (single touch's
    // BTN_TOUCH first, which sets hasTouchKey), then probes the axes.
    static QEvdevTouchDeviceInfo probeProtocol(int fd, const QString &node);
    // The rest of the probe: the ranges, the pressure axis, the name and the quirks of known
    // controllers, each said in a debug line, or warned about.
    void probeAxes(int fd);

private:
    void probeRanges(int fd);
    void unreverseRanges();
    void probePressure(int fd);
    bool takePressureRange(int fd, int axis, const char *label);
    void probeName(int fd);
    void applyRangeQuirks();
};

#endif
