#ifndef QEVDEVTOUCHLOGGING_P_H
#define QEVDEVTOUCHLOGGING_P_H

#include <QtCore/QLoggingCategory>

// Shared by the manager, the handler threads and the handlers; QT_QPA_EVDEV_DEBUG switches it on.
Q_DECLARE_LOGGING_CATEGORY(qLcEvdevTouch)

#endif
