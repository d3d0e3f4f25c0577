#ifndef QTOUCHOUTPUTMAPPING_P_H
#define QTOUCHOUTPUTMAPPING_P_H

#include <QtCore/QHash>
#include <QtCore/QString>

// Reads which screen each touch device node belongs to from the JSON file that
// QT_QPA_EGLFS_KMS_CONFIG names ("outputs": [{"name": ..., "touchDevice": ...}]).
class QTouchOutputMap
{
public:
    // Returns true when the file opened and holds a JSON object, whatever its "outputs" are;
    // false (with a warning, unless the variable is unset or empty) otherwise.
    bool load();

    // The screen name stored for the node, or an empty string.
    QString screenNameFor(const QString &deviceNode) const;

private:
    QHash<QString, QString> deviceScreens;
};

#endif
