#ifndef QEVDEVTOUCHCONTACT_P_H
#define QEVDEVTOUCHCONTACT_P_H

#include <QtCore/qnamespace.h>

// One contact as the decoder holds it between events, in device units.
struct QEvdevTouchContact
{
    int trackingId = -1;
    int x = 0;
    int y = 0;
    int majorAxis = -1;
    int pressure = 0;
    // A Qt::TouchPointState; 0 for a protocol-B slot that holds no contact.
    int state = Qt::TouchPointPressed;
};

#endif
