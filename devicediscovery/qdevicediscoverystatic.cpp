/*
 * Finds touch devices by asking each node in /dev/input for its axes and keys. scanDevices() lists
 * the nodes and hands each to deviceMatches(), which logs the outcome of probeDevice(). The probe
 * itself prints nothing and reports through its result and two optional pointers, so it can also
 * be called for a single node.
 */
#include "qdevicediscoverystatic_p.h"
#include "qevdevdevicefile_p.h"

#include <QtCore/QDebug>
#include <QtCore/QDir>
#include <QtCore/QLoggingCategory>

#include <cerrno>
#include <linux/input.h>

// Deliberately a category object of its own: QT_QPA_EVDEV_DEBUG does not reach it.
Q_LOGGING_CATEGORY(lcDD, "qt.qpa.input")

namespace {

constexpr int wordBits = 64;

// Bit `code` counted from the lowest bit of the first word: BTN_TOUCH, 330, is bit 10 of word 5.
template <size_t N> bool testBit(const quint64 (&bits)[N], int code)
{
    return (bits[code / wordBits] >> (code % wordBits)) & 1;
}

} // namespace

QDeviceDiscoveryStatic::QDeviceDiscoveryStatic(QDeviceTypes types, QObject *parent)
    : QDeviceDiscovery(types, parent)
{
    qCDebug(lcDD) << "static device discovery for type" << types;
}

QStringList QDeviceDiscoveryStatic::scanDevices() const
{
    QStringList devices;
    QDir dir;
    // On Unix this filter lists device files, which QDir otherwise leaves out; subfolders such as
    // by-path are not entered.
    dir.setFilter(QDir::System);
    const auto scan = [&](const QString &path) {
        dir.setPath(path);
        const QStringList entries = dir.entryList();
        for (const QString &entry : entries) {
            const QString node = dir.absolutePath() + QLatin1Char('/') + entry;
            if (deviceMatches(node))
                devices.append(node);
        }
    };

    scan(QStringLiteral("/dev/input/"));

    // Spelled out as Qt 5 prints a list: Qt 6 would print QList(...).
    QStringList quoted;
    for (const QString &node : qAsConst(devices))
        quoted.append(QLatin1Char('"') + node + QLatin1Char('"'));
    qCDebug(lcDD).noquote() << "Found matching devices"
                            << QLatin1Char('(') + quoted.join(QLatin1String(", "))
            + QLatin1Char(')');
    return devices;
}

bool QDeviceDiscoveryStatic::deviceMatches(const QString &deviceNode) const
{
    const char *found = nullptr;
    const ProbeResult result = probeDevice(deviceNode, types, &found);
    // A node that cannot be opened costs a warning and is skipped; the scan goes on.
    if (result == ProbeResult::CannotOpen) {
        qWarning() << "Device discovery cannot open device" << deviceNode;
        return false;
    }
    qCDebug(lcDD) << "doing static device discovery for " << deviceNode;
    if (result != ProbeResult::Wanted)
        return false;
    if (found)
        qCDebug(lcDD) << found << deviceNode;
    return true;
}

QDeviceDiscovery::ProbeResult QDeviceDiscovery::probeDevice(
    const QString &deviceNode, QDeviceTypes types, const char **found, int *openError)
{
    const int fd = QEvdevDeviceFile::open(deviceNode);
    if (fd < 0) {
        // Read right after the failed open, before another call can change errno. `found` is left
        // untouched on this path.
        if (openError)
            *openError = errno;
        return ProbeResult::CannotOpen;
    }

    // Zeroed, so that a failed query reads as "no such axis or key".
    quint64 absBits[ABS_CNT / wordBits + 1] = {};
    quint64 keyBits[KEY_CNT / wordBits + 1] = {};
    // Every evdev device answers this, whatever axes it has.
    const bool evdev = QEvdevDeviceFile::queryBits(fd, EV_ABS, absBits, sizeof(absBits));
    QEvdevDeviceFile::queryBits(fd, EV_KEY, keyBits, sizeof(keyBits));
    QEvdevDeviceFile::close(fd);

    const char *rule = nullptr;
    // A pen digitizer has BTN_TOUCH too, for the tip: a tablet that reports where the pen
    // hovers, not a touch screen.
    const bool penOnly = testBit(keyBits, BTN_TOOL_PEN) && !testBit(keyBits, BTN_TOOL_FINGER);
    // A node with both ABS_X and ABS_Y is judged by its keys alone, even if it has MT axes too. If
    // both types are wanted, BTN_TOOL_FINGER makes it a touchpad although BTN_TOUCH is set.
    if (testBit(absBits, ABS_X) && testBit(absBits, ABS_Y)) {
        if ((types & Device_Touchpad) && testBit(keyBits, BTN_TOOL_FINGER))
            rule = "Found touchpad at";
        else if ((types & Device_Touchscreen) && testBit(keyBits, BTN_TOUCH) && !penOnly)
            rule = "Found touchscreen at";
    } else if (testBit(absBits, ABS_MT_POSITION_X) && testBit(absBits, ABS_MT_POSITION_Y)) {
        // Reached only without the ABS_X and ABS_Y pair; neither the keys nor the wanted types are
        // consulted here.
        rule = "Found new-style touchscreen at";
    }

    if (found)
        *found = rule;
    if (rule)
        return ProbeResult::Wanted;
    return evdev ? ProbeResult::Unwanted : ProbeResult::NotEvdev;
}
