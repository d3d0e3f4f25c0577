#ifndef QTOUCHOUTPUTMAPPING_P_H
#define QTOUCHOUTPUTMAPPING_P_H

#include <QtCore/QHash>
#include <QtCore/QString>
#include <QtGui/QTransform>

// Reads which screen each touch device node belongs to from the JSON file that
// QT_QPA_EGLFS_KMS_CONFIG names ("outputs": [{"name": ..., "touchDevice": ...}]), and the
// calibration of the node's panel ("touchCalibration": [a, b, c, d, e, f]) where one is given.
class QTouchOutputMap
{
public:
    // The largest file taken; a configuration of a few outputs is a few hundred bytes.
    static constexpr qint64 maxFileSize = 1024 * 1024;

    // The file the variable names, read once per process by whoever asks first (handlers on
    // several threads start together); later calls get the same table and no second warning.
    // True when the file was read and holds a JSON object, whatever its "outputs" are; false
    // (with a warning, unless the variable is unset or empty) otherwise.
    bool load();

    // Reads path now, without blocking: only a regular file of at most maxFileSize bytes on an
    // ordinary file system; a FIFO, a device, a directory, a file under /proc or /sys or a
    // larger file gets "Failed to open" or "Failed to parse" with the reason. The result as for
    // load().
    bool loadFile(const QString &path);

    // The screen name stored for the node, or an empty string.
    QString screenNameFor(const QString &deviceNode) const;

    // The calibration given for the node, as x' = a·x + b·y + c, y' = d·x + e·y + f; false
    // when it has none.
    bool calibrationFor(const QString &deviceNode, QTransform *calibration) const;

private:
    QHash<QString, QString> deviceScreens;
    QHash<QString, QTransform> deviceCalibrations;
};

#endif
