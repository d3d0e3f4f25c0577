#ifndef QEVDEVTOUCHDEVICESTATE_P_H
#define QEVDEVTOUCHDEVICESTATE_P_H

#include <QtCore/QVector>

struct QEvdevTouchDeviceInfo;

// What the kernel holds for a device right now (its answers to EVIOCGMTSLOTS, EVIOCGABS and
// EVIOCGKEY): the fingers down when the node is opened, or after the kernel dropped events the
// handler had not read yet.
struct QEvdevTouchDeviceState
{
    struct Slot
    {
        int trackingId = -1;
        int x = 0;
        int y = 0;
        int majorAxis = -1; // -1: the device reports no major axis
        int pressure = -1; // ABS_MT_PRESSURE; -1: not the device's pressure axis
    };
    QVector<Slot> slotValues; // protocol B
    int currentSlot = 0; // ABS_MT_SLOT as the reader last got it
    bool hasTouchKey = false; // BTN_TOUCH is announced
    bool touching = false; // BTN_TOUCH is down
    bool hasPosition = false; // ABS_X and ABS_Y were read (single touch)
    int x = 0;
    int y = 0;
    bool hasPressure = false;
    int pressure = 0;

    // Single touch: whether BTN_TOUCH is announced and held. The kernel takes every queued key
    // record out of the queue as it answers.
    void readTouchKey(int fd);
    // What the kernel holds now of the slots or the single contact's axes (not the key). False
    // when it did not answer; protocol A keeps nothing there and always succeeds.
    bool readAxes(int fd, const QEvdevTouchDeviceInfo &info);
    // A state that releases every contact, slot `currentSlot` selected: what is taken when the
    // kernel's cannot be read.
    static QEvdevTouchDeviceState released(const QEvdevTouchDeviceInfo &info, int currentSlot);
};

#endif
