/*
 * Rebuilds the path of every touch from the text of an evemu recording. Description lines supply
 * the device name and axis ranges; event lines update the state of the current slot, and each
 * SYN_REPORT copies the positions of the slots that are down into their touches. Results add to
 * what the object already holds, so load() belongs on a fresh one.
 */
#include "evemutrack.h"

#include <QtCore/QFile>
#include <QtCore/QHash>
#include <QtCore/QRegularExpression>

namespace {

constexpr int evSyn = 0x00, evAbs = 0x03;
constexpr int synReport = 0x00;
constexpr int absMtSlot = 0x2f, absMtPositionX = 0x35, absMtPositionY = 0x36,
              absMtTrackingId = 0x39;

struct Slot
{
    // An index stays valid when touches reallocates as it grows; a pointer would not.
    int touch = -1; // index into touches while down
    // Kept after the finger lifts: the kernel omits unchanged values, so a new touch at the same x
    // may bring no X event.
    QPoint position;
};

} // namespace

QString EvemuTrack::load(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return QStringLiteral("cannot open %1").arg(path);

    static const QRegularExpression nameLine(QStringLiteral("^N: (.*)$"));
    // Takes the code, minimum and maximum, leaving the rest of the line unmatched: "A: 35 0 4095 0
    // 0 0" gives 0x35, 0 and 4095.
    static const QRegularExpression absLine(QStringLiteral("^A: ([0-9a-f]+) (-?\\d+) (-?\\d+)"));
    static const QRegularExpression eventLine(
        QStringLiteral("^E: \\d+\\.\\d+ ([0-9a-f]{4}) ([0-9a-f]{4}) (-?\\d+)"));

    QHash<int, Slot> slotState;
    // Events that come before any slot event belong to slot 0.
    int slot = 0;
    bool sawX = false, sawY = false;
    while (!file.atEnd()) {
        // Trimming also cuts a nameless "N: " to "N:", which no longer matches and ends in the
        // missing-name error.
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        QRegularExpressionMatch match;
        if ((match = nameLine.match(line)).hasMatch()) {
            deviceName = match.captured(1);
        } else if ((match = absLine.match(line)).hasMatch()) {
            const int code = match.captured(1).toInt(nullptr, 16);
            if (code == absMtPositionX) {
                xMin = match.captured(2).toInt();
                xMax = match.captured(3).toInt();
                sawX = true;
            } else if (code == absMtPositionY) {
                yMin = match.captured(2).toInt();
                yMax = match.captured(3).toInt();
                sawY = true;
            }
        } else if ((match = eventLine.match(line)).hasMatch()) {
            const int type = match.captured(1).toInt(nullptr, 16);
            const int code = match.captured(2).toInt(nullptr, 16);
            const int value = match.captured(3).toInt();
            if (type == evAbs && code == absMtSlot) {
                slot = value;
            } else if (type == evAbs && code == absMtTrackingId) {
                if (value < 0) {
                    // The lift precedes its frame's SYN_REPORT, so that frame adds no point to the
                    // path.
                    slotState[slot].touch = -1;
                } else {
                    // A new id in a slot that is still down starts another touch; the old path
                    // simply ends.
                    Touch touch;
                    touch.slot = slot;
                    touch.trackingId = value;
                    touches.append(touch);
                    slotState[slot].touch = touches.size() - 1;
                }
            } else if (type == evAbs && code == absMtPositionX) {
                slotState[slot].position.setX(value);
            } else if (type == evAbs && code == absMtPositionY) {
                slotState[slot].position.setY(value);
            } else if (type == evSyn && code == synReport) {
                // Counts reports with no finger down too.
                ++frames;
                // A resting finger repeats its point, so path length equals the number of reports
                // it was down for.
                for (const Slot &s : qAsConst(slotState)) {
                    if (s.touch >= 0)
                        touches[s.touch].path.append(s.position);
                }
            }
        }
    }
    if (deviceName.isEmpty())
        return QStringLiteral("%1 has no N: line").arg(path);
    if (!sawX || !sawY)
        return QStringLiteral("%1 has no multi-touch position axes").arg(path);
    if (touches.isEmpty())
        return QStringLiteral("%1 has no protocol B touches").arg(path);
    return QString();
}
