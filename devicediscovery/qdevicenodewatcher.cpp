/*
 * Watches the folders of device nodes and emits changed() when one of them changes. The
 * constructor fixes the list of wanted folders; updateWatches() maps it to folders that exist and
 * adjusts the QFileSystemWatcher to match. It runs again on every notification, before the signal.
 */
#include "qdevicenodewatcher_p.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QFileSystemWatcher>

QDeviceNodeWatcher::QDeviceNodeWatcher(const QStringList &nodes, QObject *parent)
    : QObject(parent)
    , watcher(new QFileSystemWatcher(this))
{
    folders << QStringLiteral("/dev/input") << QStringLiteral("/dev/input/by-path")
            << QStringLiteral("/dev/input/by-id");
    for (const QString &node : nodes) {
        const QString folder = QFileInfo(QDir::cleanPath(node)).absolutePath();
        if (!folders.contains(folder))
            folders << folder;
    }
    connect(watcher, &QFileSystemWatcher::directoryChanged, this, [this] {
        // The watch of a removed folder is gone and a folder that appeared has none yet:
        // renew the watches before telling the receiver.
        updateWatches();
        emit changed();
    });
    updateWatches();
}

QStringList QDeviceNodeWatcher::watchedFolders() const
{
    QStringList watched = watcher->directories();
    watched.sort();
    return watched;
}

void QDeviceNodeWatcher::updateWatches()
{
    QStringList wanted;
    for (QString folder : qAsConst(folders)) {
        // Without /dev/input/by-id this climbs to /dev/input, which is then wanted only once. The
        // loop works on a copy, so the original path is tried again next time.
        while (!QFileInfo(folder).isDir() && folder != QLatin1String("/"))
            folder = QFileInfo(folder).absolutePath();
        if (!wanted.contains(folder))
            wanted << folder;
    }
    // Compared with the watcher's own list, since it drops removed folders by itself.
    const QStringList watched = watcher->directories();
    QStringList stale;
    for (const QString &folder : watched) {
        if (!wanted.contains(folder))
            stale << folder;
    }
    if (!stale.isEmpty())
        watcher->removePaths(stale);
    QStringList added;
    for (const QString &folder : qAsConst(wanted)) {
        if (!watched.contains(folder))
            added << folder;
    }
    if (!added.isEmpty())
        watcher->addPaths(added);
}
