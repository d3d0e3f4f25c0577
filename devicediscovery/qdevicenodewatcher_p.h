#ifndef QDEVICENODEWATCHER_P_H
#define QDEVICENODEWATCHER_P_H

#include <QtCore/QObject>
#include <QtCore/QStringList>

class QFileSystemWatcher;

// Says when a folder that holds device nodes changed: /dev/input, its by-path and by-id
// folders, and the folders of nodes named by path. It rests on the file system's own change
// notification (inotify), not on udev, so it works with devtmpfs, mdev and udev alike. A folder
// that does not exist yet (no input device plugged in since boot, udev not yet run) is watched
// through the nearest folder above it that does, until it appears.
class QDeviceNodeWatcher : public QObject
{
    Q_OBJECT
public:
    // `nodes`: paths whose folders are watched besides /dev/input and its link folders.
    explicit QDeviceNodeWatcher(
        const QStringList &nodes = QStringList(), QObject *parent = nullptr);

    // The folders watched right now, for tests.
    QStringList watchedFolders() const;

signals:
    // Something in or above a watched folder was created, removed, renamed or changed its
    // attributes. The receiver looks for itself what that means.
    void changed();

private:
    void updateWatches();

    QStringList folders;
    QFileSystemWatcher *watcher;
};

#endif
