#ifndef QEVDEVTOUCHOPTIONS_P_H
#define QEVDEVTOUCHOPTIONS_P_H

#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtGui/QTransform>

// The options of the specification string (device nodes already taken out), parsed in one
// place. Every entry that is unknown, has a value it cannot take, or has no effect next to the
// others is ignored and described in problems(); an application would otherwise run with a
// rotation or a filter it believes it asked for.
class QEvdevTouchOptions
{
public:
    QEvdevTouchOptions() = default;
    explicit QEvdevTouchOptions(const QString &spec);

    // One text per ignored entry, in the order of the entries, ready to be warned about: the
    // first maxListedProblems of them, then one that counts the rest.
    const QStringList &problems() const { return ignored; }
    static constexpr int maxListedProblems = 5;

    // The entries that took effect, the last one of each option: parsed, they give these
    // options with no problems, however long the string these were parsed from.
    const QString &effectiveOptions() const { return effective; }

    // Warns once about each ignored entry.
    void warnAboutProblems() const;

    // What normalized positions go through: the rotation about the centre, the mirrors, then
    // the calibration, this one's or, without one, the given one (from the output file).
    QTransform positionTransform(const QTransform &fallbackCalibration = QTransform()) const;

    int rotationAngle = 0; // 0, 90, 180 or 270
    bool invertX = false;
    bool invertY = false;
    bool forceWindow = false;
    bool filtered = false;
    int prediction = 0; // milliseconds; 0 unless filtered
    bool grab = false;
    // An identity given as an option still overrides the output file's.
    bool hasCalibration = false;
    QTransform calibration;
    bool noHotplug = false; // scan once at start-up; a device that goes away stays away

private:
    QStringList ignored;
    QString effective;
};

#endif
