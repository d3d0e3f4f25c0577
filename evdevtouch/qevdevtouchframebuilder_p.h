#ifndef QEVDEVTOUCHFRAMEBUILDER_P_H
#define QEVDEVTOUCHFRAMEBUILDER_P_H

#include "qevdevtouchcontact_p.h"
#include "qevdevtouchframe_p.h"
#include "qevdevtouchidmap_p.h"

#include <QtGui/QTransform>

struct input_event;

// Turns a decoder's contacts into the points of a frame: positions normalized on the device's
// ranges and calibrated, ids made small, points in ascending ids. The frame keeps its storage
// from one frame to the next.
class QEvdevTouchFrameBuilder
{
public:
    QEvdevTouchFrameBuilder(
        int xMin, int xMax, int yMin, int yMax, const QTransform &transform = QTransform());

    // Starts the next frame, stamped with the record that closes it.
    void begin(const input_event &record);
    void append(const QEvdevTouchContact &contact);
    // Gives the points their small ids and puts them in order.
    void finish();

    const QEvdevTouchFrame &frame() const { return current; }

private:
    const int xMin;
    const int xMax;
    const int yMin;
    const int yMax;
    const QTransform transform;
    QEvdevTouchFrame current;
    // The ids of the points the decoder builds (tracking ids, matched ids) to the ids they are
    // reported with. Anonymous contacts and the single contact already have the lowest free
    // ids from matching, which the map gives them again.
    QEvdevTouchIdMap idMap;
};

#endif
