/*
 * Translates evdev types, codes, properties and bus ids between their symbolic names and their
 * numbers by linear search through constant tables. Going from name to number, text that no table
 * holds is tried as a plain number, and -1 means that neither worked. Going from number to name, a
 * type or code without an entry is printed as digits that the parser accepts, so printed types and
 * codes can be read back.
 */
#include "evdevcodes.h"

#include <linux/input.h>

namespace {

struct Name
{
    const char *name;
    int code;
};

// The # operator takes its argument unexpanded while the second x is expanded, so N(EV_ABS)
// becomes { "EV_ABS", 3 }. Calling N through another macro would expand the argument first and
// store the number as the name.
#define N(x)                                                                                       \
    {                                                                                              \
#x, x                                                                                      \
    }

const Name kTypes[] = { N(EV_SYN), N(EV_KEY), N(EV_REL), N(EV_ABS), N(EV_MSC), N(EV_SW), N(EV_LED),
    N(EV_SND), N(EV_REP), N(EV_FF), N(EV_PWR), N(EV_FF_STATUS) };

const Name kSyn[] = { N(SYN_REPORT), N(SYN_CONFIG), N(SYN_MT_REPORT), N(SYN_DROPPED) };

const Name kAbs[] = {
    N(ABS_X),
    N(ABS_Y),
    N(ABS_Z),
    N(ABS_RX),
    N(ABS_RY),
    N(ABS_RZ),
    N(ABS_THROTTLE),
    N(ABS_RUDDER),
    N(ABS_WHEEL),
    N(ABS_GAS),
    N(ABS_BRAKE),
    N(ABS_HAT0X),
    N(ABS_HAT0Y),
    N(ABS_HAT1X),
    N(ABS_HAT1Y),
    N(ABS_HAT2X),
    N(ABS_HAT2Y),
    N(ABS_HAT3X),
    N(ABS_HAT3Y),
    N(ABS_PRESSURE),
    N(ABS_DISTANCE),
    N(ABS_TILT_X),
    N(ABS_TILT_Y),
    N(ABS_TOOL_WIDTH),
    N(ABS_VOLUME),
    N(ABS_MISC),
    N(ABS_MT_SLOT),
    N(ABS_MT_TOUCH_MAJOR),
    N(ABS_MT_TOUCH_MINOR),
    N(ABS_MT_WIDTH_MAJOR),
    N(ABS_MT_WIDTH_MINOR),
    N(ABS_MT_ORIENTATION),
    N(ABS_MT_POSITION_X),
    N(ABS_MT_POSITION_Y),
    N(ABS_MT_TOOL_TYPE),
    N(ABS_MT_BLOB_ID),
    N(ABS_MT_TRACKING_ID),
    N(ABS_MT_PRESSURE),
    N(ABS_MT_DISTANCE),
    N(ABS_MT_TOOL_X),
    N(ABS_MT_TOOL_Y),
};

// Order matters where two names share a number: BTN_LEFT and BTN_MOUSE are both 0x110, so either
// name parses, but 0x110 prints as BTN_LEFT.
const Name kKeys[] = {
    N(BTN_0),
    N(BTN_1),
    N(BTN_2),
    N(BTN_3),
    N(BTN_LEFT),
    N(BTN_RIGHT),
    N(BTN_MIDDLE),
    N(BTN_SIDE),
    N(BTN_EXTRA),
    N(BTN_FORWARD),
    N(BTN_BACK),
    N(BTN_TASK),
    N(BTN_TOOL_PEN),
    N(BTN_TOOL_RUBBER),
    N(BTN_TOOL_BRUSH),
    N(BTN_TOOL_PENCIL),
    N(BTN_TOOL_AIRBRUSH),
    N(BTN_TOOL_FINGER),
    N(BTN_TOOL_MOUSE),
    N(BTN_TOOL_LENS),
    N(BTN_TOOL_QUINTTAP),
    N(BTN_STYLUS3),
    N(BTN_TOUCH),
    N(BTN_STYLUS),
    N(BTN_STYLUS2),
    N(BTN_TOOL_DOUBLETAP),
    N(BTN_TOOL_TRIPLETAP),
    N(BTN_TOOL_QUADTAP),
    N(KEY_ESC),
    N(KEY_ENTER),
    N(KEY_SPACE),
    N(KEY_A),
    N(KEY_POWER),
    N(KEY_1),
    N(KEY_2),
    N(KEY_Q),
    N(KEY_W),
    N(KEY_E),
    N(KEY_S),
    N(KEY_LEFTSHIFT),
    N(BTN_TRIGGER),
    N(BTN_THUMB),
    N(BTN_TOP),
    N(BTN_A),
    N(BTN_B),
    N(BTN_X),
    N(BTN_Y),
    N(BTN_TL),
    N(BTN_TR),
    N(BTN_SELECT),
    N(BTN_START),
    N(BTN_MODE),
    N(BTN_THUMBL),
    N(BTN_THUMBR),
    // Aliases of codes named above; reverse look-ups find the first name.
    N(BTN_MOUSE),
    N(BTN_SOUTH),
    N(BTN_EAST),
    N(BTN_NORTH),
    N(BTN_WEST),
    N(BTN_JOYSTICK),
};

const Name kRel[] = { N(REL_X), N(REL_Y), N(REL_Z), N(REL_RX), N(REL_RY), N(REL_RZ), N(REL_HWHEEL),
    N(REL_DIAL), N(REL_WHEEL), N(REL_MISC), N(REL_WHEEL_HI_RES), N(REL_HWHEEL_HI_RES) };

const Name kMsc[]
    = { N(MSC_SERIAL), N(MSC_PULSELED), N(MSC_GESTURE), N(MSC_RAW), N(MSC_SCAN), N(MSC_TIMESTAMP) };

const Name kProps[]
    = { N(INPUT_PROP_POINTER), N(INPUT_PROP_DIRECT), N(INPUT_PROP_BUTTONPAD), N(INPUT_PROP_SEMI_MT),
          N(INPUT_PROP_TOPBUTTONPAD), N(INPUT_PROP_POINTING_STICK), N(INPUT_PROP_ACCELEROMETER) };

const Name kBus[] = { N(BUS_PCI), N(BUS_USB), N(BUS_BLUETOOTH), N(BUS_VIRTUAL), N(BUS_I8042),
    N(BUS_RS232), N(BUS_I2C), N(BUS_HOST), N(BUS_SPI) };

#undef N

// The array reference lets the compiler deduce the table's length. Matching is exact and
// case-sensitive. Zero is a valid result (SYN_REPORT, ABS_X), so callers must test for >= 0, not
// for non-zero.
template <size_t n> int lookup(const Name (&table)[n], const QString &name)
{
    for (const Name &entry : table)
        if (name == QLatin1String(entry.name))
            return entry.code;
    return -1;
}

// The first entry with the code wins; a null string tells the caller to print the number instead.
template <size_t n> QString reverse(const Name (&table)[n], int code)
{
    for (const Name &entry : table)
        if (entry.code == code)
            return QString::fromLatin1(entry.name);
    return QString();
}

// Accepts decimal, or hexadecimal after a lower-case "0x": "0x1f" gives 31, while "010" is ten
// because the base is fixed and not guessed from a leading zero. Negative, malformed, empty and
// overflowing input all give -1, which keeps that value free to mean failure.
int parseNumber(const QString &s)
{
    bool ok = false;
    int v = s.startsWith(QLatin1String("0x")) ? s.mid(2).toInt(&ok, 16) : s.toInt(&ok, 10);
    return ok && v >= 0 ? v : -1;
}

} // namespace

// The type selects the table because code numbers repeat across types: 0 is SYN_REPORT, REL_X or
// ABS_X. A name from another type's table therefore fails, as "ABS_X" does with EV_KEY. Types
// without a table here, such as EV_LED, take numbers only. A number is not checked against the
// type's highest code.
int EvdevCodes::codeFromName(int type, const QString &name)
{
    int code = -1;
    switch (type) {
    case EV_SYN:
        code = lookup(kSyn, name);
        break;
    case EV_KEY:
        code = lookup(kKeys, name);
        break;
    case EV_REL:
        code = lookup(kRel, name);
        break;
    case EV_ABS:
        code = lookup(kAbs, name);
        break;
    case EV_MSC:
        code = lookup(kMsc, name);
        break;
    default:
        break;
    }
    return code >= 0 ? code : parseNumber(name);
}

int EvdevCodes::typeFromName(const QString &name)
{
    int t = lookup(kTypes, name);
    // "EV_ABS", "3" and "0x3" all give 3.
    return t >= 0 ? t : parseNumber(name);
}

int EvdevCodes::propertyFromName(const QString &name)
{
    int p = lookup(kProps, name);
    return p >= 0 ? p : parseNumber(name);
}

int EvdevCodes::busFromName(const QString &name)
{
    int b = lookup(kBus, name);
    return b >= 0 ? b : parseNumber(name);
}

QString EvdevCodes::typeName(int type)
{
    QString s = reverse(kTypes, type);
    return s.isEmpty() ? QString::number(type) : s;
}

QString EvdevCodes::codeName(int type, int code)
{
    QString s;
    switch (type) {
    case EV_SYN:
        s = reverse(kSyn, code);
        break;
    case EV_KEY:
        s = reverse(kKeys, code);
        break;
    case EV_REL:
        s = reverse(kRel, code);
        break;
    case EV_ABS:
        s = reverse(kAbs, code);
        break;
    case EV_MSC:
        s = reverse(kMsc, code);
        break;
    default:
        break;
    }
    // Hexadecimal with the prefix that parseNumber() looks for: under EV_KEY, code 59 has no entry
    // and prints as "0x3b", which codeFromName() turns back into 59.
    return s.isEmpty() ? QStringLiteral("0x%1").arg(code, 0, 16) : s;
}

QString EvdevCodes::describe(const input_event &ev)
{
    // The two names are filled in by one call and the signed value by the next, giving for example
    // "EV_ABS ABS_MT_TRACKING_ID -1".
    return QStringLiteral("%1 %2 %3")
        .arg(typeName(ev.type), codeName(ev.type, ev.code))
        .arg(ev.value);
}
