#ifndef QEVDEVTOUCHCLOSEDFRAME_P_H
#define QEVDEVTOUCHCLOSEDFRAME_P_H

#include "qevdevtouchpoint_p.h"

#include <QtCore/QtGlobal>

// Filtered mode: a frame as the decoder closed it, posted or not. Filtered delivery smooths the
// latest one, measured against the one before, so it sees the frames of fingers that hold still
// too, which are never posted.
struct QEvdevTouchClosedFrame
{
    // With pixel areas and normalized pressures only when mapped.
    QEvdevTouchPoints points;
    double time = 0; // the frame's time stamp, in seconds; 0 before the first frame
    quint64 number = 0; // counts the frames closed, this one included
    bool mapped = false;
};

#endif
