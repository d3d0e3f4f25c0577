#ifndef EVEMUTRACK_H
#define EVEMUTRACK_H

#include <QtCore/QPoint>
#include <QtCore/QString>
#include <QtCore/QVector>

// What a multi-touch protocol B evemu recording says happened, read independently of the
// system under test: every touch (one per tracking id handed out) with its raw position after
// each frame it was down in.
struct EvemuTrack
{
    struct Touch
    {
        int slot = 0;
        int trackingId = -1;
        QVector<QPoint> path;
    };

    QString deviceName;
    int xMin = 0, xMax = 0, yMin = 0, yMax = 0;
    int frames = 0;
    QVector<Touch> touches;

    // Empty on success, otherwise what is wrong with the file.
    QString load(const QString &path);
};

#endif
