#ifndef QEVDEVTOUCHLATESTFRAME_P_H
#define QEVDEVTOUCHLATESTFRAME_P_H

#include "qevdevtouchframe_p.h"
#include "qevdevtouchpoint_p.h"

// Filtered mode: the latest frame as the reporter left it, posted or not, with the points of the
// frame before it. Filtered delivery smooths the latest frame's points and measures their
// velocity against the ones before, so it needs the frames of fingers that hold still too,
// which are never posted.
struct QEvdevTouchLatestFrame
{
    // Mapped, and filtered down to the points the application was given when it was posted.
    QEvdevTouchFrame frame;
    QEvdevTouchPoints previousPoints;
    // The frame holds pixel areas and normalized pressures, not device units.
    bool mapped = false;
};

#endif
