#include "qdevicediscoverystatic_p.h"
#include "qevdevdevicefile_p.h"

#include <QtCore/QDebug>
#include <QtCore/QDir>
#include <QtCore/QLoggingCategory>

#include <linux/input.h>

// Deliberately a category object of its own: QT_QPA_EVDEV_DEBUG does not reach it.
Q_LOGGING_CATEGORY(lcDD, "qt.qpa.input")

namespace {

constexpr int wordBits = 64;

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

    if (types & Device_InputMask)
        scan(QStringLiteral("/dev/input/"));
    if (types & Device_VideoMask)
        scan(QStringLiteral("/dev/dri/"));

    qCDebug(lcDD) << "Found matching devices" << devices;
    return devices;
}

bool QDeviceDiscoveryStatic::deviceMatches(const QString &deviceNode) const
{
    const int fd = QEvdevDeviceFile::open(deviceNode);
    if (fd < 0) {
        qWarning() << "Device discovery cannot open device" << deviceNode;
        return false;
    }

    qCDebug(lcDD) << "doing static device discovery for " << deviceNode;

    if ((types & Device_DRM) && deviceNode.contains(QLatin1String("card"))) {
        QEvdevDeviceFile::close(fd);
        return true;
    }

    quint64 absBits[ABS_CNT / wordBits + 1] = {};
    quint64 keyBits[KEY_CNT / wordBits + 1] = {};
    quint64 relBits[REL_CNT / wordBits + 1] = {};
    QEvdevDeviceFile::queryBits(fd, EV_ABS, absBits, sizeof(absBits));
    QEvdevDeviceFile::queryBits(fd, EV_KEY, keyBits, sizeof(keyBits));
    QEvdevDeviceFile::queryBits(fd, EV_REL, relBits, sizeof(relBits));
    QEvdevDeviceFile::close(fd);

    const char *found = nullptr;
    if ((types & Device_Keyboard) && testBit(keyBits, KEY_Q)) {
        found = "Found keyboard at";
    } else if ((types & Device_Mouse) && testBit(relBits, REL_X) && testBit(relBits, REL_Y)
        && testBit(keyBits, BTN_MOUSE)) {
        found = "Found mouse at";
    } else if (types & (Device_Touchpad | Device_Touchscreen)) {
        if (testBit(absBits, ABS_X) && testBit(absBits, ABS_Y)) {
            if ((types & Device_Touchpad) && testBit(keyBits, BTN_TOOL_FINGER))
                found = "Found touchpad at";
            else if ((types & Device_Touchscreen) && testBit(keyBits, BTN_TOUCH))
                found = "Found touchscreen at";
            else if ((types & Device_Tablet)
                && (testBit(keyBits, BTN_STYLUS) || testBit(keyBits, BTN_TOOL_PEN)))
                found = "Found tablet at";
        } else if (testBit(absBits, ABS_MT_POSITION_X) && testBit(absBits, ABS_MT_POSITION_Y)) {
            found = "Found new-style touchscreen at";
        }
    }
    if (!found && (types & Device_Joystick)
        && (testBit(keyBits, BTN_A) || testBit(keyBits, BTN_TRIGGER) || testBit(absBits, ABS_RX)))
        found = "Found joystick/gamepad at";

    if (!found)
        return false;
    qCDebug(lcDD) << found << deviceNode;
    return true;
}
