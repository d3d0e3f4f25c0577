/*
 * Gives the calling process a small tmpfs tree as its /dev and makes or removes nodes in it. The
 * tree is put together in a staging directory under /tmp and only moved over /dev as the last
 * step, so a failure on the way leaves /dev as it was. Success sets g_active and a failure leaves
 * its text in g_reason, which the two getters hand out. The node functions do not look at that
 * state and act on whatever path they get, so enter() must have succeeded before they are used.
 */
#include "privatedev.h"

#include "fakeevdev.h"

#include <QtCore/QByteArray>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

bool g_active = false;
QString g_reason;

bool fail(const QString &what)
{
    g_reason = what + QStringLiteral(": ") + QString::fromLocal8Bit(strerror(errno));
    return false;
}

} // namespace

bool PrivateDev::enter()
{
    if (g_active)
        return true;
    if (!FakeDevInput::isActive()) {
        g_reason = QStringLiteral("no private mount namespace: ")
            + QString::fromStdString(FakeDevInput::unavailableReason());
        return false;
    }
    // Built aside and then moved over /dev: once /dev is covered its nodes cannot be bound.
    char staging[] = "/tmp/evdevtouch-dev-XXXXXX";
    if (!mkdtemp(staging))
        return fail(QStringLiteral("mkdtemp"));
    const QByteArray root(staging);
    if (::mount("evdevtouch-dev", staging, "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=0755") < 0) {
        // fail() reads errno, so it has to run before rmdir(), which may overwrite it.
        const bool ok = fail(QStringLiteral("cannot mount a tmpfs for /dev"));
        ::rmdir(staging);
        return ok;
    }
    for (const char *dir : { "/input", "/dri" })
        ::mkdir((root + dir).constData(), 0755);
    for (const char *node : { "null", "zero", "random", "urandom", "tty" }) {
        const QByteArray source = QByteArray("/dev/") + node;
        const QByteArray target = root + '/' + node;
        if (::access(source.constData(), F_OK) != 0)
            continue;
        // A bind mount needs an existing target, and for a device node that is a plain file, so an
        // empty one is made first.
        const int fd = ::open(target.constData(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
        if (fd >= 0)
            ::close(fd);
        ::mount(source.constData(), target.constData(), nullptr, MS_BIND, nullptr);
    }
    ::symlink("/proc/self/fd", (root + "/fd").constData());
    ::symlink("/proc/self/fd/0", (root + "/stdin").constData());
    ::symlink("/proc/self/fd/1", (root + "/stdout").constData());
    ::symlink("/proc/self/fd/2", (root + "/stderr").constData());
    if (::mount(staging, "/dev", nullptr, MS_MOVE, nullptr) < 0) {
        const bool ok = fail(QStringLiteral("cannot move the tmpfs over /dev"));
        ::umount2(staging, MNT_DETACH);
        ::rmdir(staging);
        return ok;
    }
    ::rmdir(staging);
    g_active = true;
    g_reason.clear();
    return true;
}

bool PrivateDev::isActive()
{
    return g_active;
}

QString PrivateDev::reason()
{
    return g_reason;
}

bool PrivateDev::createNode(const QString &path, QString *error)
{
    const QByteArray p = path.toLocal8Bit();
    // mkfifo() is tried only after mknod() failed, so the errno in the message is the one left by
    // mkfifo().
    if (::mknod(p.constData(), S_IFCHR | 0660, makedev(1, 3)) == 0
        || ::mkfifo(p.constData(), 0660) == 0)
        return true;
    *error
        = QStringLiteral("cannot create %1: %2").arg(path, QString::fromLocal8Bit(strerror(errno)));
    return false;
}

bool PrivateDev::removeNode(const QString &path)
{
    return ::unlink(path.toLocal8Bit().constData()) == 0;
}
