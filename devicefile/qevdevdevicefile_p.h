#ifndef QEVDEVDEVICEFILE_P_H
#define QEVDEVDEVICEFILE_P_H

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <sys/types.h>
#include <time.h>

struct input_absinfo;
struct stat;

// The only code that makes system calls on a descriptor: the device nodes' open, read, ioctl
// and close, the eventfd by which a device's thread wakes the GUI thread, and the looks at the
// output-map file and its reading. Each is a thin call, so everything above works on
// input_event records and file contents and can be tested without a device.
namespace QEvdevDeviceFile {

// Opens the node read-only, non-blocking, close-on-exec and never as the controlling terminal,
// retrying while interrupted.
// Returns the descriptor, or -1 with errno set by the failed open (EINVAL for a name with a NUL
// character in it).
int open(const QString &deviceNode);

// Closes the descriptor, retrying while interrupted. Other errors are ignored.
void close(int fd);

// One read(2) call: returns the byte count, 0 at end of file, or -1 with errno set.
ssize_t read(int fd, void *buffer, size_t size);

// EVIOCGBIT(type, size) into bits. Returns true when the kernel answered.
bool queryBits(int fd, int type, void *bits, size_t size);

// EVIOCGABS(axis). Returns true and fills min/max when the kernel answered.
bool queryAbsRange(int fd, int axis, int *minimum, int *maximum);

// EVIOCGVERSION. Returns true when the node answers as an evdev device.
bool queryVersion(int fd, int *version);

// EVIOCSCLOCKID: the clock the kernel stamps this descriptor's events with. True on success.
bool setClock(int fd, clockid_t clock);

// EVIOCGABS(axis) whole: the current value and the range. Returns true when the kernel answered.
bool queryAbsInfo(int fd, int axis, input_absinfo *info);

// EVIOCGMTSLOTS for one slot value `code`: the current values of the first `count` slots.
// Returns true when the kernel answered.
bool queryMtSlots(int fd, int code, int *values, int count);

// EVIOCGKEY: the current state of the keys, size bytes of bits. True when the kernel answered.
bool queryKeys(int fd, void *bits, size_t size);

// EVIOCGNAME into a buffer of size bytes, always terminated. Returns true when the kernel answered.
bool queryName(int fd, char *buffer, size_t size);

// EVIOCGRAB with grab 1 or 0. Returns the ioctl's result: 0 on success, -1 with errno set.
int grab(int fd, int grab);

// Opens a file read-only, non-blocking, close-on-exec and never as the controlling terminal,
// retrying while interrupted. Returns the descriptor, or -1 with errno set.
int openFile(const QByteArray &path);

// stat(2) of a path and fstat(2) of a descriptor. True on success; errno is set otherwise.
bool statPath(const QByteArray &path, struct stat *info);
bool statDescriptor(int fd, struct stat *info);

// Reads until end of file or maxSize bytes, retrying while interrupted. A read that fails ends
// the contents where it failed.
QByteArray readUpTo(int fd, qint64 maxSize);

// Whether the descriptor's file is on an ordinary file system: false on those through which the
// kernel shows and takes its own state (proc, sysfs, debugfs and the like), whose regular files
// may act when read (/proc/kmsg drains the kernel log), and when the kernel does not answer.
bool onOrdinaryFileSystem(int fd);

// A new eventfd, non-blocking and close-on-exec (close it with close()). Returns the
// descriptor, or -1 with errno set.
int openWakeUp();
// Makes the eventfd readable; any thread, no allocation.
void signalWakeUp(int fd);
// Takes what was signalled: the eventfd is not readable until it is signalled again.
void clearWakeUp(int fd);

// Grows the process's descriptor table, if it must, to hold `count` descriptors beyond the
// lowest free one (up to the process's limit), and leaves no descriptor open. Best effort:
// nothing fails if the kernel refuses.
void reserveDescriptors(int count);

} // namespace QEvdevDeviceFile

#endif
