#ifndef TOUCHLOG_H
#define TOUCHLOG_H

#include "viewertouch.h"
#include <QtCore/QList>
#include <QtCore/QString>

// The viewer's line format, one touch event per line, documented in --help and the README:
//   t=SECONDS dev="NAME" n=COUNT | id=ID STATE px=(X,Y) norm=(NX,NY) p=P area=(X,Y WxH) | ...
namespace TouchLog {

// The framework hands the application its own point ids: the device's number in the top byte,
// a running count of the points below. The count alone is what a person reads and compares.
int pointNumber(int id);
QString stateName(Qt::TouchPointState state);
QString formatPoint(const ViewerTouch::Point &point);
QString formatEvent(
    double seconds, const QString &deviceName, const QList<ViewerTouch::Point> &points);
// The help text that describes the format above.
QString formatDescription();

} // namespace TouchLog

#endif
