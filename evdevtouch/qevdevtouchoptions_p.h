#ifndef QEVDEVTOUCHOPTIONS_P_H
#define QEVDEVTOUCHOPTIONS_P_H

#include <QtCore/QString>
#include <QtCore/QStringList>

// The options of the specification string (device nodes already taken out), parsed in one
// place. Every entry that is unknown, has a value it cannot take, or has no effect next to the
// others is ignored and described in problems(); an application would otherwise run with a
// rotation or a filter it believes it asked for.
class QEvdevTouchOptions
{
public:
    QEvdevTouchOptions() = default;
    explicit QEvdevTouchOptions(const QString &spec);

    // One text per ignored entry, in the order of the entries, ready to be warned about.
    const QStringList &problems() const { return ignored; }

    // Warns once about each ignored entry.
    void warnAboutProblems() const;

    int rotationAngle = 0; // 0, 90, 180 or 270
    bool invertX = false;
    bool invertY = false;
    bool forceWindow = false;
    bool filtered = false;
    int prediction = 0; // milliseconds; 0 unless filtered

private:
    QStringList ignored;
};

#endif
