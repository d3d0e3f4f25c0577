/*
 * Defines the touch code's logging category, which logging rules match as qt.qpa.input.
 */
#include "qevdevtouchlogging_p.h"

Q_LOGGING_CATEGORY(qLcEvdevTouch, "qt.qpa.input")
