#ifndef QEVDEVTOUCHFRAME_P_H
#define QEVDEVTOUCHFRAME_P_H

#include "qevdevtouchpoint_p.h"

#include <QtCore/QtGlobal>

// One frame as a decoder closes it at SYN_REPORT: a plain value the handler thread hands on.
struct QEvdevTouchFrame
{
    // In ascending ids, each the lowest free small id. Positions are normalized (calibrated and
    // held on the surface); areas lie around the raw position in device units, of width and
    // height -1 for a contact without a major axis; pressures are in device units.
    QEvdevTouchPoints points;
    // The states of the points, ORed.
    int combinedStates = 0;
    // The SYN_REPORT's stamp, and the previous frame's, in seconds.
    double timeStamp = 0.0;
    double lastTimeStamp = 0.0;
    // Frames closed so far, this one included.
    quint64 number = 0;

    // Whether the frame tells the application something: points that do more than hold still.
    bool hasChanges() const
    {
        return !points.empty() && combinedStates != Qt::TouchPointStationary;
    }
};

#endif
