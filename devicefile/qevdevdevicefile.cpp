#include "qevdevdevicefile_p.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/input.h>
#include <linux/magic.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace QEvdevDeviceFile {

int open(const QString &deviceNode)
{
    const QByteArray path = deviceNode.toLocal8Bit();
    // open(2) would take the name up to the NUL: another node than the one named.
    if (path.contains('\0')) {
        errno = EINVAL;
        return -1;
    }
    return openFile(path);
}

int openFile(const QByteArray &path)
{
    int fd;
    // O_NOCTTY: a terminal named as a node must not become the application's controlling
    // terminal, whose hang-up would send it SIGHUP.
    do {
        fd = ::open(path.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

bool statPath(const QByteArray &path, struct stat *info)
{
    return ::stat(path.constData(), info) == 0;
}

bool statDescriptor(int fd, struct stat *info)
{
    return ::fstat(fd, info) == 0;
}

QByteArray readUpTo(int fd, qint64 maxSize)
{
    QByteArray contents;
    constexpr qint64 chunk = 16 * 1024;
    while (contents.size() < maxSize) {
        const qint64 start = contents.size();
        contents.resize(int(qMin(maxSize, start + chunk)));
        const ssize_t got = ::read(fd, contents.data() + start, size_t(contents.size() - start));
        if (got < 0 && errno == EINTR) {
            contents.resize(int(start));
            continue;
        }
        contents.resize(int(start + qMax<ssize_t>(got, 0)));
        if (got <= 0)
            break;
    }
    return contents;
}

void close(int fd)
{
    while (::close(fd) == -1 && errno == EINTR) { }
}

ssize_t read(int fd, void *buffer, size_t size)
{
    return ::read(fd, buffer, size);
}

bool queryBits(int fd, int type, void *bits, size_t size)
{
    return ::ioctl(fd, EVIOCGBIT(type, size), bits) >= 0;
}

bool queryAbsRange(int fd, int axis, int *minimum, int *maximum)
{
    input_absinfo info;
    std::memset(&info, 0, sizeof(info));
    if (::ioctl(fd, EVIOCGABS(axis), &info) < 0)
        return false;
    *minimum = info.minimum;
    *maximum = info.maximum;
    return true;
}

bool queryVersion(int fd, int *version)
{
    return ::ioctl(fd, EVIOCGVERSION, version) >= 0;
}

bool setClock(int fd, clockid_t clock)
{
    int id = int(clock);
    return ::ioctl(fd, EVIOCSCLOCKID, &id) >= 0;
}

bool queryAbsInfo(int fd, int axis, input_absinfo *info)
{
    std::memset(info, 0, sizeof(*info));
    return ::ioctl(fd, EVIOCGABS(axis), info) >= 0;
}

bool queryMtSlots(int fd, int code, int *values, int count)
{
    // The request: the code, then one value per slot.
    std::vector<__s32> request(size_t(count) + 1, 0);
    request[0] = code;
    if (::ioctl(fd, EVIOCGMTSLOTS(request.size() * sizeof(__s32)), request.data()) < 0)
        return false;
    for (int i = 0; i < count; ++i)
        values[i] = request[size_t(i) + 1];
    return true;
}

bool queryKeys(int fd, void *bits, size_t size)
{
    std::memset(bits, 0, size);
    return ::ioctl(fd, EVIOCGKEY(size), bits) >= 0;
}

bool queryName(int fd, char *buffer, size_t size)
{
    std::memset(buffer, 0, size);
    return ::ioctl(fd, EVIOCGNAME(size - 1), buffer) >= 0;
}

int grab(int fd, int grab)
{
    return ::ioctl(fd, EVIOCGRAB, grab);
}

bool onOrdinaryFileSystem(int fd)
{
    struct statfs info;
    if (::fstatfs(fd, &info) != 0)
        return false;
    switch (info.f_type) {
    case PROC_SUPER_MAGIC:
    case SYSFS_MAGIC:
    case DEBUGFS_MAGIC:
    case TRACEFS_MAGIC:
    case SECURITYFS_MAGIC:
    case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC:
    case BPF_FS_MAGIC:
    case PSTOREFS_MAGIC:
    case EFIVARFS_MAGIC:
        return false;
    default:
        return true;
    }
}

int openWakeUp()
{
    return ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

void signalWakeUp(int fd)
{
    const quint64 one = 1;
    // Fails only with EAGAIN, when the counter is at its maximum: readable all the same.
    while (::write(fd, &one, sizeof one) == -1 && errno == EINTR) { }
}

void clearWakeUp(int fd)
{
    quint64 count;
    while (::read(fd, &count, sizeof count) == -1 && errno == EINTR) { }
}

void reserveDescriptors(int count)
{
    // A table shared by several threads grows only after an RCU grace period (tens of
    // milliseconds), and every thread that opens a descriptor meanwhile waits for it. Grown here
    // at once, before the threads that open the descriptors exist, it costs nothing of the kind.
    rlimit limit;
    if (count <= 0 || ::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return;
    const int lowest = ::eventfd(0, EFD_CLOEXEC);
    if (lowest < 0)
        return;
    const rlim_t wanted = rlim_t(lowest) + rlim_t(count);
    const rlim_t highest = std::min(wanted, limit.rlim_cur - 1);
    if (highest > rlim_t(lowest)) {
        const int far = ::fcntl(lowest, F_DUPFD_CLOEXEC, int(highest));
        if (far >= 0)
            ::close(far);
    }
    ::close(lowest);
}

} // namespace QEvdevDeviceFile
