/*
 * Turns JSON device descriptions into test devices and finger gestures into the evdev records a
 * touch screen would send. The axes of a description decide the touch protocol, which fixes the
 * number of contacts and the form of the reports. The touch methods only change the state of a
 * contact; frame() then compares it with what was last sent, builds one report ending in
 * SYN_REPORT and passes it through writeRecords() and writeBytes() to the backend's deliver().
 * Failures return false and leave their text in the last error.
 */
#include "testdevice.h"

#include "evdevcodes.h"
#include "inputevent.h"

#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <sys/time.h>

#include <algorithm>
#include <climits>
#include <cmath>

// ---- descriptions ----

namespace {

// JSON numbers arrive as doubles, so 42.0 passes and 1.5 does not. The range is checked before the
// cast because converting a double that does not fit an int is undefined. On failure *out is left
// alone, which the id parsing relies on.
bool toInt(const QJsonValue &v, int *out)
{
    if (!v.isDouble())
        return false;
    double d = v.toDouble();
    if (d != std::floor(d) || d < double(INT_MIN) || d > double(INT_MAX))
        return false;
    *out = int(d);
    return true;
}

// A code given as a name or a number.
int codeOf(const QJsonValue &v, int type)
{
    int n;
    if (toInt(v, &n))
        return n >= 0 ? n : -1;
    // A negative type stands for the input properties, which have names of their own but no event
    // type.
    if (v.isString())
        return type < 0 ? EvdevCodes::propertyFromName(v.toString())
                        : EvdevCodes::codeFromName(type, v.toString());
    return -1;
}

// Reads an optional array of codes into *out. A missing member is fine and adds nothing. `limit`
// is a count such as KEY_CNT, so the highest valid code is one less.
bool readCodes(const QJsonObject &o, const char *member, int type, int limit, QVector<int> *out,
    QString *error)
{
    const QJsonValue v = o.value(QLatin1String(member));
    if (v.isUndefined())
        return true;
    if (!v.isArray()) {
        *error = QStringLiteral("\"%1\" must be an array").arg(QLatin1String(member));
        return false;
    }
    for (const QJsonValue &item : v.toArray()) {
        int code = codeOf(item, type);
        if (code < 0 || code >= limit) {
            // A JSON document needs an array or object at the top, so the item is wrapped and the
            // brackets cut off again: 999 becomes [999], then 999.
            const QString shown = item.isString()
                ? QStringLiteral("\"%1\"").arg(item.toString())
                : QString::fromUtf8(
                    QJsonDocument(QJsonArray { item }).toJson(QJsonDocument::Compact))
                      .mid(1)
                      .chopped(1);
            *error = QStringLiteral("\"%1\": unknown or out-of-range code %2")
                         .arg(QLatin1String(member), shown);
            return false;
        }
        // Duplicates are dropped without an error. This also catches one code given once by name
        // and once by number.
        if (!out->contains(code))
            out->append(code);
    }
    return true;
}

} // namespace

bool TestDeviceDescription::fromJson(
    const QByteArray &json, TestDeviceDescription *out, QString *error)
{
    QString dummy;
    QString &err = error ? *error : dummy;
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(json, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        err = QStringLiteral("invalid JSON at offset %1: %2")
                  .arg(parseError.offset)
                  .arg(parseError.errorString());
        return false;
    }
    if (!doc.isObject()) {
        err = QStringLiteral("a device description must be a JSON object");
        return false;
    }
    const QJsonObject o = doc.object();
    static const QStringList known = { "name", "id", "properties", "keys", "relative", "misc",
        "absolute", "notEvdev", "grabbedByOther", "comment" };
    // Unknown members are refused so that a typo shows: "absolut" would otherwise give a device
    // without axes. "comment" is accepted and not read.
    for (const QString &key : o.keys()) {
        if (!known.contains(key)) {
            err = QStringLiteral("unknown member \"%1\"").arg(key);
            return false;
        }
    }
    // Filled locally and assigned to *out only at the end, so a failed parse leaves the caller's
    // description as it was.
    TestDeviceDescription d;
    if (!o.value("name").isString()) {
        err = QStringLiteral("\"name\" must be a string");
        return false;
    }
    d.name = o.value("name").toString();
    if (o.contains("id")) {
        if (!o.value("id").isObject()) {
            err = QStringLiteral("\"id\" must be an object");
            return false;
        }
        const QJsonObject id = o.value("id").toObject();
        // Ties each JSON key to the field it sets. Keys that are absent keep the field's default.
        const struct
        {
            const char *key;
            quint16 *field;
        } fields[] = { { "bustype", &d.bustype }, { "vendor", &d.vendor },
            { "product", &d.product }, { "version", &d.version } };
        for (const auto &f : fields) {
            const QJsonValue v = id.value(QLatin1String(f.key));
            if (v.isUndefined())
                continue;
            // Stays -1 when the value is neither a whole number nor a known string, so the range
            // check below reports that as well. Strings allow hexadecimal such as "0x35", which
            // JSON numbers cannot express.
            int n = -1;
            if (!toInt(v, &n) && v.isString())
                n = QLatin1String(f.key) == QLatin1String("bustype")
                    ? EvdevCodes::busFromName(v.toString())
                    : EvdevCodes::codeFromName(-1, v.toString());
            if (n < 0 || n > 0xffff) {
                err = QStringLiteral("\"id.%1\" must be a number 0..65535")
                          .arg(QLatin1String(f.key));
                return false;
            }
            *f.field = quint16(n);
        }
    }
    // The chain stops at the first failure, so the message left in err belongs to that member.
    if (!readCodes(o, "properties", -1, INPUT_PROP_CNT, &d.properties, &err)
        || !readCodes(o, "keys", EV_KEY, KEY_CNT, &d.keys, &err)
        || !readCodes(o, "relative", EV_REL, REL_CNT, &d.relative, &err)
        || !readCodes(o, "misc", EV_MSC, MSC_CNT, &d.misc, &err))
        return false;
    if (o.contains("absolute")) {
        if (!o.value("absolute").isObject()) {
            err = QStringLiteral("\"absolute\" must be an object of axes");
            return false;
        }
        const QJsonObject axes = o.value("absolute").toObject();
        for (auto it = axes.begin(); it != axes.end(); ++it) {
            // JSON keys are strings, so an axis given by number is written "53". If the same axis
            // appears under both its name and its number, the entry read later replaces the
            // earlier one.
            int code = EvdevCodes::codeFromName(EV_ABS, it.key());
            if (code < 0 || code >= ABS_CNT) {
                err = QStringLiteral("\"absolute\": unknown axis \"%1\"").arg(it.key());
                return false;
            }
            if (!it.value().isObject()) {
                err = QStringLiteral("\"absolute.%1\" must be an object").arg(it.key());
                return false;
            }
            const QJsonObject a = it.value().toObject();
            // Zeroed first, so the optional members that are left out count as 0.
            input_absinfo info {};
            // Serves twice: to refuse members that are not listed, then to read those that are. A
            // new member needs only a row here.
            const struct
            {
                const char *key;
                __s32 *field;
                bool required;
            } fields[] = { { "min", &info.minimum, true }, { "max", &info.maximum, true },
                { "resolution", &info.resolution, false }, { "fuzz", &info.fuzz, false },
                { "flat", &info.flat, false }, { "value", &info.value, false } };
            for (const QString &k : a.keys()) {
                bool ok = false;
                for (const auto &f : fields)
                    ok = ok || k == QLatin1String(f.key);
                if (!ok) {
                    err = QStringLiteral("\"absolute.%1\": unknown member \"%2\"").arg(it.key(), k);
                    return false;
                }
            }
            for (const auto &f : fields) {
                const QJsonValue v = a.value(QLatin1String(f.key));
                // A missing required member is not skipped: toInt() rejects the undefined value,
                // and the message below names the key.
                if (v.isUndefined() && !f.required)
                    continue;
                int n;
                if (!toInt(v, &n)) {
                    err = QStringLiteral("\"absolute.%1.%2\" must be an integer")
                              .arg(it.key(), QLatin1String(f.key));
                    return false;
                }
                *f.field = n;
            }
            // Equal limits are allowed, so code that divides by the span has to cope with zero.
            if (info.minimum > info.maximum) {
                err = QStringLiteral("\"absolute.%1\": min %2 is above max %3")
                          .arg(it.key())
                          .arg(info.minimum)
                          .arg(info.maximum);
                return false;
            }
            d.absolute.insert(code, info);
        }
    }
    for (const char *flag : { "notEvdev", "grabbedByOther" }) {
        const QJsonValue v = o.value(QLatin1String(flag));
        if (v.isUndefined())
            continue;
        if (!v.isBool()) {
            err = QStringLiteral("\"%1\" must be true or false").arg(QLatin1String(flag));
            return false;
        }
        (QLatin1String(flag) == QLatin1String("notEvdev") ? d.notEvdev : d.grabbedByOther)
            = v.toBool();
    }
    *out = d;
    return true;
}

// Reads a description from disk and puts the path in front of the message, so a failing test names
// the file as well as the cause.
bool TestDeviceDescription::load(const QString &path, TestDeviceDescription *out, QString *error)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        if (error)
            *error = QStringLiteral("%1: %2").arg(path, f.errorString());
        return false;
    }
    QString why;
    if (!fromJson(f.readAll(), out, &why)) {
        if (error)
            *error = QStringLiteral("%1: %2").arg(path, why);
        return false;
    }
    return true;
}

QString TestDeviceDescription::fixturePath(const QString &name)
{
    // The directory is a string literal set at build time. The name goes without its extension:
    // "protocol-b" gives devices/protocol-b.json below it.
    return QStringLiteral(EVDEVTOUCH_TEST_DATA_DIR "/devices/%1.json").arg(name);
}

bool TestDeviceDescription::loadFixture(
    const QString &name, TestDeviceDescription *out, QString *error)
{
    return load(fixturePath(name), out, error);
}

// The order of the tests matters. Multitouch screens often have ABS_X and ABS_Y as well, so the MT
// axes are tried first; protocol B devices have tracking ids too, so the slot axis is tried before
// those.
TouchProtocol touchProtocolOf(const TestDeviceDescription &d)
{
    if (d.hasAbs(ABS_MT_POSITION_X) && d.hasAbs(ABS_MT_POSITION_Y)) {
        if (d.hasAbs(ABS_MT_SLOT))
            return TouchProtocol::TypeB;
        return d.hasAbs(ABS_MT_TRACKING_ID) ? TouchProtocol::TypeAWithIds : TouchProtocol::TypeA;
    }
    if (d.hasAbs(ABS_X) && d.hasAbs(ABS_Y))
        return TouchProtocol::SingleTouch;
    return TouchProtocol::None;
}

QString touchProtocolName(TouchProtocol p)
{
    switch (p) {
    case TouchProtocol::None:
        return QStringLiteral("none");
    case TouchProtocol::SingleTouch:
        return QStringLiteral("single touch");
    case TouchProtocol::TypeA:
        return QStringLiteral("protocol A");
    case TouchProtocol::TypeAWithIds:
        return QStringLiteral("protocol A with tracking ids");
    case TouchProtocol::TypeB:
        return QStringLiteral("protocol B");
    }
    return QString();
}

// ---- TestDevice ----

namespace {
// Protocol A has no slot limit of its own; this many contacts are plenty for tests.
constexpr int kTypeASlots = 16;
} // namespace

TestDevice::TestDevice(const TestDeviceDescription &description, const QString &nodePath)
    : m_description(description)
    , m_protocol(touchProtocolOf(description))
    , m_nodePath(nodePath)
{
    // One entry per slot, never resized afterwards. Done in the body because slotCount() needs the
    // protocol and the description to be set.
    m_contacts.resize(slotCount());
    // The values the kernel starts from: slots at 0, single axes at their absinfo value.
    m_sentX = m_description.abs(ABS_X).value;
    // Only changes are sent, so an axis that already rests at the first touch's value produces no
    // event for it.
    m_sentY = m_description.abs(ABS_Y).value;
    m_sentPressure = m_description.abs(ABS_PRESSURE).value;
}

TestDevice::~TestDevice() = default;

int TestDevice::slotCount() const
{
    switch (m_protocol) {
    case TouchProtocol::TypeB:
        // The axis maximum is the last slot, so 9 means ten slots. A negative maximum gives none
        // instead of a negative size.
        return std::max(0, m_description.abs(ABS_MT_SLOT).maximum + 1);
    case TouchProtocol::TypeA:
    case TouchProtocol::TypeAWithIds:
        return kTypeASlots;
    case TouchProtocol::SingleTouch:
        return 1;
    case TouchProtocol::None:
        break;
    }
    return 0;
}

bool TestDevice::fail(const QString &message)
{
    m_lastError = message;
    return false;
}

// Maps 0 to the axis minimum and 100 to its maximum: 25 on 0..4095 is 1023.75, rounded to 1024.
// Percentages outside 0..100 are allowed and give values beyond the axis. Doubles keep the span
// from overflowing, and the clamp keeps the cast defined. NaN would pass the clamp, so callers
// test for finite input first.
int TestDevice::toValue(int axis, double percent) const
{
    const input_absinfo a = m_description.abs(axis);
    double v = double(a.minimum) + percent / 100.0 * (double(a.maximum) - double(a.minimum));
    v = std::round(v);
    return int(std::clamp(v, double(INT_MIN), double(INT_MAX)));
}

bool TestDevice::checkSlot(int slot)
{
    if (m_protocol == TouchProtocol::None)
        return fail(QStringLiteral("%1 has no position axes").arg(m_description.name));
    if (slot < 0 || slot >= m_contacts.size())
        return fail(QStringLiteral("slot %1 out of range 0..%2 (%3)")
                        .arg(slot)
                        .arg(m_contacts.size() - 1)
                        .arg(touchProtocolName(m_protocol)));
    return true;
}

// Starts a contact; nothing is sent until frame(). All checks come before the first change, so a
// refused call leaves the slot untouched.
bool TestDevice::touchDown(int slot, double xPercent, double yPercent, double pressurePercent)
{
    if (!checkSlot(slot))
        return false;
    if (!std::isfinite(xPercent) || !std::isfinite(yPercent) || !std::isfinite(pressurePercent))
        return fail(QStringLiteral("touchDown: coordinates must be finite"));
    Contact &c = m_contacts[slot];
    if (c.active)
        return fail(QStringLiteral("touchDown: slot %1 is already down").arg(slot));
    const bool mt = m_protocol != TouchProtocol::SingleTouch;
    c.active = true;
    c.down = true;
    // When a slot is lifted and touched again within one frame, this drops the pending lift.
    // Protocol B then reports just the new tracking id, without a -1 before it.
    c.up = false;
    c.x = toValue(mt ? ABS_MT_POSITION_X : ABS_X, xPercent);
    c.y = toValue(mt ? ABS_MT_POSITION_Y : ABS_Y, yPercent);
    const int pressureAxis
        = mt && m_description.hasAbs(ABS_MT_PRESSURE) ? ABS_MT_PRESSURE : ABS_PRESSURE;
    c.pressure = toValue(pressureAxis, pressurePercent);
    // Grows with each touch, so the smallest order among the active contacts marks the oldest one,
    // whatever its slot.
    c.order = ++m_downCounter;
    if (m_protocol == TouchProtocol::TypeB || m_protocol == TouchProtocol::TypeAWithIds) {
        // Like the kernel's input_mt_new_trkid(): increasing, wrapping within the axis range.
        const input_absinfo ids = m_description.abs(ABS_MT_TRACKING_ID);
        // On an axis of 0..65535 the id after 65535 is 0. The restart never goes below 0, because
        // -1 on the wire means that the contact has ended.
        if (m_nextTrackingId > ids.maximum || m_nextTrackingId < ids.minimum)
            m_nextTrackingId = std::max(ids.minimum, 0);
        c.trackingId = m_nextTrackingId++;
    }
    return true;
}

// Sets the target position only. Of several moves before a frame() the last one counts, and the
// readers never see the others.
bool TestDevice::touchMove(int slot, double xPercent, double yPercent)
{
    if (!checkSlot(slot))
        return false;
    if (!std::isfinite(xPercent) || !std::isfinite(yPercent))
        return fail(QStringLiteral("touchMove: coordinates must be finite"));
    Contact &c = m_contacts[slot];
    if (!c.active)
        return fail(QStringLiteral("touchMove: slot %1 is not down").arg(slot));
    const bool mt = m_protocol != TouchProtocol::SingleTouch;
    c.x = toValue(mt ? ABS_MT_POSITION_X : ABS_X, xPercent);
    c.y = toValue(mt ? ABS_MT_POSITION_Y : ABS_Y, yPercent);
    return true;
}

bool TestDevice::touchPressure(int slot, double pressurePercent)
{
    if (!checkSlot(slot))
        return false;
    if (!std::isfinite(pressurePercent))
        return fail(QStringLiteral("touchPressure: pressure must be finite"));
    Contact &c = m_contacts[slot];
    if (!c.active)
        return fail(QStringLiteral("touchPressure: slot %1 is not down").arg(slot));
    const bool mt = m_protocol != TouchProtocol::SingleTouch;
    // Must pick the same axis as touchDown(): without an MT pressure axis the value is in
    // ABS_PRESSURE units, which appendPointerEmulation() sends unscaled.
    c.pressure
        = toValue(mt && m_description.hasAbs(ABS_MT_PRESSURE) ? ABS_MT_PRESSURE : ABS_PRESSURE,
            pressurePercent);
    return true;
}

bool TestDevice::touchUp(int slot)
{
    if (!checkSlot(slot))
        return false;
    Contact &c = m_contacts[slot];
    if (!c.active)
        return fail(QStringLiteral("touchUp: slot %1 is not down").arg(slot));
    // `down` is left alone, so a touch and lift within one frame remain visible to frame() as
    // both.
    c.active = false;
    c.up = true;
    return true;
}

input_event TestDevice::event(int type, int code, int value)
{
    timeval tv;
    gettimeofday(&tv, nullptr);
    return makeInputEvent(type, code, value, tv.tv_sec, tv.tv_usec);
}

void TestDevice::appendPointerEmulation(QVector<input_event> &out)
{
    // As the kernel's input_mt_report_pointer_emulation() and the drivers of single-touch
    // screens do: BTN_TOUCH, finger-count tools, and the oldest contact as ABS_X/ABS_Y.
    const Contact *oldest = nullptr;
    int count = 0;
    // Finds the contact that stands for the pointer. When the oldest finger lifts, the next oldest
    // takes over and ABS_X/ABS_Y jump to it.
    for (const Contact &c : m_contacts) {
        if (!c.active)
            continue;
        ++count;
        if (!oldest || c.order < oldest->order)
            oldest = &c;
    }
    const bool mt = m_protocol != TouchProtocol::SingleTouch;
    QVector<input_event> keys, axes;
    if (oldest) {
        // The assignment inside the call records the value as sent while building the event. With
        // no contact left, neither axis is touched and both keep their last position.
        if (m_description.hasAbs(ABS_X) && oldest->x != m_sentX)
            axes.append(event(EV_ABS, ABS_X, m_sentX = oldest->x));
        if (m_description.hasAbs(ABS_Y) && oldest->y != m_sentY)
            axes.append(event(EV_ABS, ABS_Y, m_sentY = oldest->y));
    }
    if (m_description.hasAbs(ABS_PRESSURE)) {
        int p = oldest ? oldest->pressure : 0;
        if (mt && oldest && m_description.hasAbs(ABS_MT_PRESSURE)) {
            // Scaled from the MT axis to the single-touch one when both exist.
            const input_absinfo a = m_description.abs(ABS_MT_PRESSURE);
            const input_absinfo b = m_description.abs(ABS_PRESSURE);
            const double span = double(a.maximum) - a.minimum;
            // With MT pressure 0..255 and ABS_PRESSURE 0..1023, 51 becomes 204.6 and is sent as
            // 205. An MT axis without a span gives the minimum, which avoids dividing by zero.
            p = span > 0 ? int(std::lround(b.minimum
                    + (oldest->pressure - a.minimum) / span * (double(b.maximum) - b.minimum)))
                         : b.minimum;
        }
        if (p != m_sentPressure)
            axes.append(event(EV_ABS, ABS_PRESSURE, m_sentPressure = p));
    }
    const int touch = count > 0 ? 1 : 0;
    if (m_description.hasKey(BTN_TOUCH) && touch != m_sentTouch)
        keys.append(event(EV_KEY, BTN_TOUCH, m_sentTouch = touch));
    // Finger-count tools, one at a time.
    static const int tools[] = { BTN_TOOL_FINGER, BTN_TOOL_DOUBLETAP, BTN_TOOL_TRIPLETAP,
        BTN_TOOL_QUADTAP, BTN_TOOL_QUINTTAP };
    // Two contacts pick BTN_TOOL_DOUBLETAP, and more than five stay at BTN_TOOL_QUINTTAP. If the
    // device lacks that key, no tool is reported: a third finger on a screen without TRIPLETAP
    // just releases DOUBLETAP.
    int tool = count > 0 ? tools[std::min(count, 5) - 1] : -1;
    if (tool >= 0 && !m_description.hasKey(tool))
        tool = -1;
    // The old tool is released before the new one is pressed, so going from one finger to two
    // sends FINGER 0, then DOUBLETAP 1.
    if (tool != m_sentTool) {
        if (m_sentTool >= 0)
            keys.append(event(EV_KEY, m_sentTool, 0));
        if (tool >= 0)
            keys.append(event(EV_KEY, tool, 1));
        m_sentTool = tool;
    }
    // The kernel's emulation writes the keys first; single-touch drivers the axes first.
    if (mt)
        out << keys << axes;
    else
        out << axes << keys;
}

// Sends the current state as one report and clears the pending down and up marks. Calling it with
// nothing changed is allowed; protocol B and single touch then send a bare SYN_REPORT.
bool TestDevice::frame()
{
    QVector<input_event> out;
    const bool hasMtPressure = m_description.hasAbs(ABS_MT_PRESSURE);
    switch (m_protocol) {
    case TouchProtocol::TypeB:
        for (int s = 0; s < m_contacts.size(); ++s) {
            Contact &c = m_contacts[s];
            // Compared with the last values sent, so a move that rounds to the same axis value
            // leaves the slot out of the report.
            const bool moved = c.active
                && (c.x != c.sentX || c.y != c.sentY
                    || (hasMtPressure && c.pressure != c.sentPressure));
            if (!c.down && !c.up && !moved)
                continue;
            // The reader remembers the current slot across frames, and so does m_lastSlot. One
            // finger moving in the same slot sends no ABS_MT_SLOT at all.
            if (s != m_lastSlot)
                out.append(event(EV_ABS, ABS_MT_SLOT, m_lastSlot = s));
            if (c.down)
                out.append(event(EV_ABS, ABS_MT_TRACKING_ID, c.trackingId));
            // `down` is tested too because a contact touched and lifted within this frame is no
            // longer active, yet its position belongs between its id and the closing -1.
            if (c.active || c.down) {
                // Holds for a new contact as well: a second tap on the same spot sends a new id
                // but no position, and the reader has to use the slot's remembered values.
                if (c.x != c.sentX)
                    out.append(event(EV_ABS, ABS_MT_POSITION_X, c.sentX = c.x));
                if (c.y != c.sentY)
                    out.append(event(EV_ABS, ABS_MT_POSITION_Y, c.sentY = c.y));
                if (hasMtPressure && c.pressure != c.sentPressure)
                    out.append(event(EV_ABS, ABS_MT_PRESSURE, c.sentPressure = c.pressure));
            }
            if (c.up)
                out.append(event(EV_ABS, ABS_MT_TRACKING_ID, -1));
        }
        appendPointerEmulation(out);
        break;
    case TouchProtocol::TypeA:
    case TouchProtocol::TypeAWithIds: {
        bool any = false;
        // Protocol A keeps no state on the reader's side, so each active contact is sent in full,
        // moved or not, and closed by SYN_MT_REPORT. A lifted contact is known by its absence.
        for (Contact &c : m_contacts) {
            if (!c.active)
                continue;
            any = true;
            if (m_protocol == TouchProtocol::TypeAWithIds)
                out.append(event(EV_ABS, ABS_MT_TRACKING_ID, c.trackingId));
            out.append(event(EV_ABS, ABS_MT_POSITION_X, c.x));
            out.append(event(EV_ABS, ABS_MT_POSITION_Y, c.y));
            if (hasMtPressure)
                out.append(event(EV_ABS, ABS_MT_PRESSURE, c.pressure));
            out.append(event(EV_SYN, SYN_MT_REPORT, 0));
        }
        if (!any) // no contact left: an empty report
            out.append(event(EV_SYN, SYN_MT_REPORT, 0));
        appendPointerEmulation(out);
        break;
    }
    case TouchProtocol::SingleTouch:
        appendPointerEmulation(out);
        break;
    case TouchProtocol::None:
        break;
    }
    // The marks are cleared before the write, so a frame that fails to deliver is not repeated by
    // the next call.
    for (Contact &c : m_contacts) {
        if (c.up)
            c.trackingId = -1; // the slot keeps its last values, as in the kernel
        c.down = c.up = false;
    }
    // Ends the report, and makes sure that `out` has a last element for the loop below.
    out.append(event(EV_SYN, SYN_REPORT, 0));
    // One timestamp for the whole frame.
    for (input_event &ev : out) {
        ev.input_event_sec = out.last().input_event_sec;
        ev.input_event_usec = out.last().input_event_usec;
    }
    return writeRecords(out);
}

// Stamps records whose time is zero with the current time and leaves other times as given, so
// frame()'s own stamp survives. Records passed in directly do not update the contacts or the
// values remembered as sent, so a later frame() does not know about them.
bool TestDevice::writeRecords(const QVector<input_event> &records)
{
    QVector<input_event> stamped = records;
    const input_event now = event(0, 0, 0);
    for (input_event &ev : stamped) {
        if (ev.input_event_sec == 0 && ev.input_event_usec == 0) {
            ev.input_event_sec = now.input_event_sec;
            ev.input_event_usec = now.input_event_usec;
        }
    }
    return writeBytes(QByteArray(reinterpret_cast<const char *>(stamped.constData()),
        int(stamped.size() * int(sizeof(input_event)))));
}

// Hands the bytes to the backend without looking at them, so incomplete records can be sent as
// well. The backend's reason becomes the last error.
bool TestDevice::writeBytes(const QByteArray &bytes)
{
    QString why;
    if (!deliver(bytes, &why))
        return fail(why);
    return true;
}
