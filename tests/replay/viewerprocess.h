#ifndef VIEWERPROCESS_H
#define VIEWERPROCESS_H

#include <QtCore/QString>
#include <QtCore/QStringList>

// One run of a tool of ours on the offscreen platform, with no plugin of the system's taking
// part: its exit status (-1 for a crash or a time-out) and what it printed.
struct ViewerRun
{
    int exitCode = -1;
    QString out;
    QString err;
};

// environment: more NAME=VALUE settings for the program; a bare NAME leaves NAME out of the
// environment the test itself runs with.
ViewerRun runViewerProcess(const QString &program, const QStringList &arguments,
    const QStringList &environment = QStringList());

#endif
