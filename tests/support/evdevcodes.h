// Names of evdev event types and codes, for device descriptions and readable test failures.
#pragma once

#include <QtCore/QString>

struct input_event;

namespace EvdevCodes {
// Code of `name` ("ABS_MT_POSITION_X", "BTN_TOUCH"...) for the event type, or of a number
// ("53", "0x35"). Returns -1 for an unknown name.
int codeFromName(int type, const QString &name);
// "EV_ABS" or a number. Returns -1 for an unknown name.
int typeFromName(const QString &name);
// "INPUT_PROP_DIRECT" or a number. Returns -1 for an unknown name.
int propertyFromName(const QString &name);
// "BUS_I2C" or a number. Returns -1 for an unknown name.
int busFromName(const QString &name);
// The names, or the number when the code has none here.
QString typeName(int type);
QString codeName(int type, int code);
// "EV_ABS ABS_MT_POSITION_X 42".
QString describe(const input_event &event);
} // namespace EvdevCodes
