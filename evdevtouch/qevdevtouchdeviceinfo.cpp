/*
 * Asks the kernel what a touch node is and fills a QEvdevTouchDeviceInfo with the answers, in two
 * steps. probeProtocol() makes the value and settles the protocol and the slots, which decide the
 * axes that probeAxes() reads afterwards. A query that fails leaves the defaults or a fallback in
 * place, so neither step returns an error to its caller. The later stages of probeAxes() work on
 * what the earlier ones stored.
 */
#include "qevdevdevicefile_p.h"
#include "qevdevtouchdeviceinfo_p.h"
#include "qevdevtouchlogging_p.h"

#include <cstring>
#include <linux/input.h>
#include <utility>

namespace {

// Controllers that announce a range their positions never reach, and the range they do.
struct RangeQuirk
{
    const char *name;
    int announcedMin;
    int announcedMax;
    int xMin;
    int xMax;
    int yMin;
    int yMax;
};

constexpr RangeQuirk rangeQuirks[] = {
    { "ti-tsc", 0, 4095, 165, 4016, 220, 3907 },
};

} // namespace

QString QEvdevTouchDeviceInfo::protocolName() const
{
    if (singleAxes)
        return QStringLiteral("single touch");
    return slotted ? QStringLiteral("multi-touch B") : QStringLiteral("multi-touch A");
}

QEvdevTouchDeviceInfo QEvdevTouchDeviceInfo::probeProtocol(int fd, const QString &node)
{
    QEvdevTouchDeviceInfo info;
    info.node = node;
    // When this query fails both flags stay false, which isProtocolA() takes for protocol A.
    if (QEvdevDeviceFile::queryBits(fd, EV_ABS, &info.absBits, sizeof(info.absBits))) {
        info.slotted = info.hasAbs(ABS_MT_SLOT);
        info.singleAxes = !info.hasAbs(ABS_MT_POSITION_X);
    }
    if (info.slotted) {
        // The kernel sends ABS_MT_SLOT only on a change: what it queues next is for the slot
        // it has selected now.
        input_absinfo slotAxis;
        if (QEvdevDeviceFile::queryAbsInfo(fd, ABS_MT_SLOT, &slotAxis)) {
            // The axis maximum is the index of the last slot: a maximum of 9 gives 10 slots, 99 is
            // cut to 64, and -1 gives 0, which the fallback below turns into 64.
            info.slotCount = qBound(0, slotAxis.maximum + 1, int(kMaxSlots));
            info.selectedSlot = slotAxis.value;
        }
        if (info.slotCount == 0)
            info.slotCount = kMaxSlots;
    }
    return info;
}

void QEvdevTouchDeviceInfo::probeAxes(int fd)
{
    // The order matters: the ranges must be ascending before the quirks compare them, and the name
    // must be read before the quirks look it up.
    probeRanges(fd);
    unreverseRanges();
    probePressure(fd);
    probeName(fd);
    applyRangeQuirks();
}

void QEvdevTouchDeviceInfo::probeRanges(int fd)
{
    const QByteArray device = node.toLocal8Bit();
    const auto probe = [&](int axis, const char *label, int *low, int *high) {
        int minimum = 0;
        int maximum = 0;
        // Nothing is stored for an axis that gives no answer, so its range stays 0..0.
        if (!QEvdevDeviceFile::queryAbsRange(fd, axis, &minimum, &maximum))
            return false;
        qCDebug(qLcEvdevTouch, "evdevtouch: %s: min %s: %d max %s: %d", device.constData(), label,
            minimum, label, maximum);
        *low = minimum;
        *high = maximum;
        return true;
    };
    const bool hasXRange = probe(singleAxes ? ABS_X : ABS_MT_POSITION_X, "X", &xMin, &xMax);
    const bool hasYRange = probe(singleAxes ? ABS_Y : ABS_MT_POSITION_Y, "Y", &yMin, &yMax);
    if (!hasXRange || !hasYRange)
        qWarning("evdevtouch: %s: Invalid ABS limits, behavior unspecified", device.constData());
}

void QEvdevTouchDeviceInfo::unreverseRanges()
{
    // A range given the wrong way round (minimum above maximum) would squeeze every position
    // onto one edge. Taken as an axis that runs from its maximum to its minimum, the position
    // moves as the finger does.
    const auto unreverse = [this](const char *axis, int *low, int *high, qreal sx, qreal sy) {
        if (*low <= *high)
            return;
        qWarning("evdevtouch: %s: %s range %d..%d is reversed, taking the axis as inverted",
            qPrintable(node), axis, *low, *high);
        std::swap(*low, *high);
        // Mirrors a normalized position about the middle of the axis: with sx = -1 an x of 0.2
        // becomes -0.3, then 0.3, then 0.8, and y is unchanged. Multiplying keeps the first mirror
        // when both axes are reversed.
        reversedAxes *= QTransform::fromTranslate(0.5, 0.5).scale(sx, sy).translate(-0.5, -0.5);
    };
    unreverse("X", &xMin, &xMax, -1, 1);
    unreverse("Y", &yMin, &yMax, 1, -1);
}

void QEvdevTouchDeviceInfo::probePressure(int fd)
{
    // Each contact's own pressure where a multi-touch device has one; else the single pointer's.
    mtPressure = !singleAxes && hasAbs(ABS_MT_PRESSURE)
        && takePressureRange(fd, ABS_MT_PRESSURE, "MT pressure");
    // Also reached when ABS_MT_PRESSURE is announced but its range is unusable; mtPressure is then
    // false, and the decoder takes ABS_PRESSURE as its pressure axis.
    if (!mtPressure)
        takePressureRange(fd, ABS_PRESSURE, "pressure");
}

bool QEvdevTouchDeviceInfo::takePressureRange(int fd, int axis, const char *label)
{
    int minimum = 0;
    int maximum = 0;
    if (!QEvdevDeviceFile::queryAbsRange(fd, axis, &minimum, &maximum))
        return false;
    qCDebug(qLcEvdevTouch, "evdevtouch: %s: min %s: %d max %s: %d", qPrintable(node), label,
        minimum, label, maximum);
    // An empty or reversed range is refused before anything is stored, so hasPressureRange() stays
    // false unless another axis supplies a range.
    if (maximum <= minimum)
        return false;
    pressureMin = minimum;
    pressureMax = maximum;
    return true;
}

void QEvdevTouchDeviceInfo::probeName(int fd)
{
    char buffer[1024];
    if (QEvdevDeviceFile::queryName(fd, buffer, sizeof(buffer))) {
        name = QString::fromLocal8Bit(buffer);
        qCDebug(qLcEvdevTouch, "evdevtouch: %s: device name: %s", qPrintable(node), buffer);
    }
}

void QEvdevTouchDeviceInfo::applyRangeQuirks()
{
    for (const RangeQuirk &quirk : rangeQuirks) {
        if (name != QLatin1String(quirk.name))
            continue;
        // Each axis is replaced on its own, and only when both its limits match: an X of 0..4095
        // becomes 165..4016, while a Y of 0..1023 would stay as it is.
        if (xMin == quirk.announcedMin && xMax == quirk.announcedMax) {
            xMin = quirk.xMin;
            xMax = quirk.xMax;
        }
        if (yMin == quirk.announcedMin && yMax == quirk.announcedMax) {
            yMin = quirk.yMin;
            yMax = quirk.yMax;
        }
        qCDebug(qLcEvdevTouch,
            "evdevtouch: found %s, overriding: min X: %d max X: %d min Y: %d max Y: %d", quirk.name,
            xMin, xMax, yMin, yMax);
    }
}
