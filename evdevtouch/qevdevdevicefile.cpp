/*
 * Turns requests on device nodes into thin system calls and keeps no state between them.
 */
#include "qevdevdevicefile_p.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/input.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace QEvdevDeviceFile {

int open(const QString &deviceNode)
{
    const QByteArray path = deviceNode.toLocal8Bit();
    int fd;
    do {
        fd = ::open(path.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0);
    } while (fd < 0 && errno == EINTR);
    return fd;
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
    // The ioctl returns the number of bytes copied, so any result from 0 up is success.
    return ::ioctl(fd, EVIOCGBIT(type, size), bits) >= 0;
}

bool queryAbsRange(int fd, int axis, int *minimum, int *maximum)
{
    input_absinfo info;
    std::memset(&info, 0, sizeof(info));
    // On failure the caller's minimum and maximum stay untouched.
    if (::ioctl(fd, EVIOCGABS(axis), &info) < 0)
        return false;
    *minimum = info.minimum;
    *maximum = info.maximum;
    return true;
}

bool queryName(int fd, char *buffer, size_t size)
{
    std::memset(buffer, 0, size);
    // Asks for one byte less than the buffer holds, so the last zero survives a long name; size
    // must be at least 1.
    return ::ioctl(fd, EVIOCGNAME(size - 1), buffer) >= 0;
}

int grab(int fd, int grab)
{
    return ::ioctl(fd, EVIOCGRAB, grab);
}

} // namespace QEvdevDeviceFile
