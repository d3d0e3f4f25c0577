#include "qevdevdevicefile_p.h"
#include "qtouchcalibration_p.h"
#include "qtouchoutputmapping_p.h"

#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QVariantMap>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace {

void failed(const char *what, const QByteArray &name, const QByteArray &reason)
{
    qWarning(
        "touch input support: Failed to %s %s (%s)", what, name.constData(), reason.constData());
}

// Words the reason for a file type that loadFile() refuses; a socket, for one, gets the general
// text at the end.
QByteArray notRegular(mode_t mode)
{
    if (S_ISDIR(mode))
        return "a directory, not a regular file";
    if (S_ISFIFO(mode))
        return "a FIFO, not a regular file";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "a device, not a regular file";
    return "not a regular file";
}

// Six numbers, a to f, as the calibration option takes them; anything else is no calibration.
bool readCalibration(const QJsonValue &value, QTransform *result)
{
    const QJsonArray numbers = value.toArray();
    if (!value.isArray() || numbers.size() != 6)
        return false;
    double v[6];
    for (int i = 0; i < 6; ++i) {
        if (!numbers.at(i).isDouble())
            return false;
        v[i] = numbers.at(i).toDouble();
    }
    return QTouchCalibration::fromValues(v, result);
}

QByteArray tooLarge()
{
    return "larger than " + QByteArray::number(QTouchOutputMap::maxFileSize) + " bytes";
}

// Reads the opened file into contents; false after the warning when it is no regular file on
// an ordinary file system (info holds what the path's stat found) or larger than maxFileSize.
bool readSmallFile(int fd, const QByteArray &name, struct stat *info, QByteArray *contents)
{
    if (!QEvdevDeviceFile::statDescriptor(fd, info) || !S_ISREG(info->st_mode)) {
        failed("open", name, notRegular(info->st_mode));
        return false;
    }
    if (!QEvdevDeviceFile::onOrdinaryFileSystem(fd)) {
        failed("open", name, "a kernel interface file, not a regular file");
        return false;
    }
    const qint64 maxSize = QTouchOutputMap::maxFileSize;
    // Read one byte past the limit, so that a file that grew since the check is refused too.
    if (info->st_size <= maxSize)
        *contents = QEvdevDeviceFile::readUpTo(fd, maxSize + 1);
    if (info->st_size > maxSize || contents->size() > maxSize) {
        failed("parse", name, tooLarge());
        return false;
    }
    return true;
}

} // namespace

bool QTouchOutputMap::load()
{
    struct Loaded
    {
        bool loaded = false;
        QHash<QString, QString> deviceScreens;
        QHash<QString, QTransform> deviceCalibrations;
    };
    // A magic static: the first caller reads the file, the others wait for it and share it.
    static const Loaded once = [] {
        Loaded result;
        const QByteArray configFile = qgetenv("QT_QPA_EGLFS_KMS_CONFIG");
        // Unset and empty look the same here: no warning, empty tables and loaded still false.
        if (configFile.isEmpty())
            return result;
        QTouchOutputMap map;
        result.loaded = map.loadFile(QString::fromUtf8(configFile.constData()));
        result.deviceScreens = map.deviceScreens;
        result.deviceCalibrations = map.deviceCalibrations;
        return result;
    }();
    // Replaces whatever this object held, also after a failed read, when the shared tables are
    // empty.
    deviceScreens = once.deviceScreens;
    deviceCalibrations = once.deviceCalibrations;
    return once.loaded;
}

bool QTouchOutputMap::loadFile(const QString &path)
{
    deviceScreens.clear();
    deviceCalibrations.clear();
    const QByteArray name = QFile::encodeName(path);

    // Opening a FIFO would wait for a writer, and some devices act on an open: check the name
    // first, then check again what was opened, in case the name changed hands in between.
    struct stat info;
    if (!QEvdevDeviceFile::statPath(name, &info)) {
        failed("open", name, std::strerror(errno));
        return false;
    }
    if (!S_ISREG(info.st_mode)) {
        failed("open", name, notRegular(info.st_mode));
        return false;
    }
    const int fd = QEvdevDeviceFile::openFile(name);
    if (fd < 0) {
        failed("open", name, std::strerror(errno));
        return false;
    }
    QByteArray contents;
    const bool read = readSmallFile(fd, name, &info, &contents);
    QEvdevDeviceFile::close(fd);
    if (!read)
        return false;

    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(contents, &error);
    if (!doc.isObject()) {
        failed("parse", name,
            error.error != QJsonParseError::NoError
                ? error.errorString().toUtf8() + " at offset " + QByteArray::number(error.offset)
                : QByteArray("not a JSON object"));
        return false;
    }

    const QJsonArray outputs = doc.object().value(QLatin1String("outputs")).toArray();
    for (int i = 0; i < outputs.size(); ++i) {
        const QVariantMap output = outputs.at(i).toObject().toVariantMap();
        if (!output.contains(QStringLiteral("touchDevice")))
            continue;
        if (!output.contains(QStringLiteral("name"))) {
            qWarning("evdevtouch: Output %d specifies touchDevice but not name, this is wrong", i);
            continue;
        }
        const QString node = output.value(QStringLiteral("touchDevice")).toString();
        deviceScreens.insert(node, output.value(QStringLiteral("name")).toString());
        // When several outputs name the node, the last one's calibration wins, as its screen
        // name does.
        deviceCalibrations.remove(node);
        const QJsonValue calibration
            = outputs.at(i).toObject().value(QLatin1String("touchCalibration"));
        QTransform transform;
        if (readCalibration(calibration, &transform))
            deviceCalibrations.insert(node, transform);
        else if (!calibration.isUndefined())
            qWarning("touch input support: Output %d: touchCalibration must be six numbers "
                     "[a, b, c, d, e, f], each from -1000 to 1000, ignoring it",
                i);
    }
    return true;
}

QString QTouchOutputMap::screenNameFor(const QString &deviceNode) const
{
    return deviceScreens.value(deviceNode);
}

// On false *calibration is left untouched, so a value the caller put there survives a miss.
bool QTouchOutputMap::calibrationFor(const QString &deviceNode, QTransform *calibration) const
{
    const auto it = deviceCalibrations.constFind(deviceNode);
    if (it == deviceCalibrations.constEnd())
        return false;
    *calibration = it.value();
    return true;
}
