// A stand-in for the kernel's evdev nodes, for tests and for replaying recordings.
//
// libfakeevdev.so interposes open/open64/__open_2/__open64_2/openat/openat64/__openat_2/
// __openat64_2, read/__read_chk, ioctl and close. Calls on paths registered here are answered by
// the fake; everything else is forwarded to the next definition (libc, or a sanitizer runtime).
// Behind every open descriptor of a fake node is one end of a real AF_UNIX SOCK_STREAM socketpair,
// so poll(), select() and QSocketNotifier work on it unchanged.
//
// The library has no Qt dependency, so it can be preloaded into any program.
//
// Return codes follow the libevdev convention: 0 (or a non-negative count) on success, a negative
// errno value on failure. Every function is thread-safe.
#pragma once

#include <linux/input.h>

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#define FAKEEVDEV_EXPORT __attribute__((visibility("default")))

// What the kernel knows about a device: identity, capability bitmaps and axis ranges.
struct FAKEEVDEV_EXPORT FakeEvdevDescription
{
    std::string name; // EVIOCGNAME
    std::string
        phys; // EVIOCGPHYS; empty: the ioctl fails with ENOENT, like a driver that sets none
    std::string uniq; // EVIOCGUNIQ; empty: ENOENT
    input_id id {}; // EVIOCGID
    std::bitset<EV_CNT> types; // EVIOCGBIT(0, len); EV_SYN is always reported
    std::array<std::bitset<KEY_CNT>, EV_CNT> codes; // EVIOCGBIT(type, len), per type
    std::bitset<INPUT_PROP_CNT> properties; // EVIOCGPROP
    std::array<input_absinfo, ABS_CNT> absinfo {}; // EVIOCGABS(axis)
    bool notEvdev = false; // the node is no evdev device: every evdev ioctl fails with ENOTTY
    bool grabbedByOther = false; // another process holds the grab from the start

    // Enables event code `code` of `type` (and the type itself). Returns false for codes out of
    // range.
    bool setEvent(int type, int code);
    bool hasEvent(int type, int code) const;
    // Enables an absolute axis with its input_absinfo. Returns false for codes out of range.
    bool setAbs(int code, int minimum, int maximum, int resolution = 0, int fuzz = 0, int flat = 0,
        int value = 0);
    bool setProperty(int property);

    // Number of codes of an event type, as the kernel sizes its bitmaps (KEY_CNT for EV_KEY...);
    // 0 for types without a bitmap (EV_REP, EV_PWR...).
    static int codeCount(int type);
};

// Per-device counters, for asserting what the code under test did.
struct FakeEvdevStats
{
    int opens = 0; // descriptors handed out
    int openFailures = 0; // open calls refused (injected fault, or ENOENT after an unplug)
    int closes = 0; // descriptors closed (an interrupted close is not counted here)
    int closeCalls = 0; // close calls on descriptors of the device, interrupted ones included
    int openNow = 0; // descriptors open right now
    int reads = 0; // read calls on descriptors of the device
    int ioctls = 0; // ioctl calls on descriptors of the device
    int grabs = 0; // successful EVIOCGRAB 1
    int grabFailures = 0; // EVIOCGRAB 1 refused with EBUSY
    int ungrabs = 0; // successful EVIOCGRAB 0
    int grabsReleasedByClose = 0; // descriptors closed while holding the grab
    bool grabbed = false; // one of our descriptors holds the grab right now
    bool plugged = false;
    // Injected faults consumed, per kind, and faults still queued.
    int openFaults = 0;
    int readFaults = 0;
    int closeFaults = 0;
    int ioctlFaults = 0;
    int pendingFaults = 0;
};

// A recording: a device description and its events, read with libevemu.
struct FAKEEVDEV_EXPORT FakeEvdevRecording
{
    FakeEvdevDescription description;
    std::vector<input_event> events;

    // Reads an evemu description (any evemu version, including the oldest one whose A: lines
    // have no resolution) from `descriptionPath`, and the E: lines from `eventsPath`, or from the
    // same file when `eventsPath` is empty. An events file needs no header.
    // Returns 0; -ENOENT (or another -errno) when a file cannot be opened; -EINVAL when libevemu
    // rejects the description or an event line. `error`, if given, receives a message.
    static int load(const std::string &descriptionPath, const std::string &eventsPath,
        FakeEvdevRecording *out, std::string *error = nullptr);
    // Writes the description and the events in evemu format (with libevemu for the events).
    // Returns 0 or -errno.
    int save(const std::string &path, std::string *error = nullptr) const;
};

enum class FakeEvdevReplaySpeed { RealTime, Fast };
enum class FakeEvdevReplayEnd { Unplug, Hold };

class FAKEEVDEV_EXPORT FakeEvdev
{
public:
    // Registers a device node at the absolute path `path` (e.g. "/dev/input/event3"). A node
    // that was unplugged may be registered again (a replug; its counters start anew).
    // When the process runs in a private /dev/input (FakeDevInput), a special file appears too.
    // Returns 0; -EINVAL for a path that is not absolute; -EEXIST when a plugged device is there.
    static int addDevice(const std::string &path, const FakeEvdevDescription &description);

    // Unplugs the device: unread records are lost, every descriptor polls readable with
    // POLLERR|POLLHUP, every read and ioctl fails with ENODEV, new opens fail with ENOENT.
    // The descriptors stay open until the code under test closes them; counters stay readable.
    // Returns 0; -ENOENT for an unknown path; -ENODEV when already unplugged.
    static int unplug(const std::string &path);

    // Forgets every device (unplugging the plugged ones first). For test cleanup.
    static void reset();

    // Delivers bytes to every descriptor that currently receives events: all open descriptors,
    // only the grabbing one while one of ours holds the grab, none while another process holds
    // it. Bytes may be any split of input_event records. Bytes written while no descriptor is
    // open are lost, as with the kernel. Waits up to `timeoutMs` for a full socket to drain.
    // Returns the number of descriptors that received the bytes; -ENOENT unknown path;
    // -ENODEV unplugged; -ETIMEDOUT when a reader did not make room in time (it got a part).
    static int write(const std::string &path, const void *data, size_t size, int timeoutMs = 5000);
    static int writeEvents(
        const std::string &path, const input_event *events, size_t count, int timeoutMs = 5000);

    // Another process takes (true) or releases (false) the grab. Returns 0 or -ENOENT.
    static int setGrabbedByOther(const std::string &path, bool grabbed);

    // Faults, queued per device and consumed in order by the next matching calls; each consumed
    // one is counted in FakeEvdevStats. `times` is how many calls the fault hits (ioctl: -1 for
    // every call). All return 0; -ENOENT for an unknown path; -EINVAL for a bad argument.
    //
    // The next open calls fail with `error` (EINTR first, to check a retry, then succeed).
    static int failOpen(const std::string &path, int error, int times = 1);
    // The next read calls fail with `error` (EINTR, EAGAIN, EIO, ENODEV...) without consuming data.
    static int failRead(const std::string &path, int error, int times = 1);
    // The next read calls return 0 (end of file) without consuming data.
    static int failReadEof(const std::string &path, int times = 1);
    // The next read calls return at most `bytes` bytes (1..), leaving the rest queued.
    static int failReadShort(const std::string &path, size_t bytes, int times = 1);
    // The next close calls fail with `error`. With EINTR the descriptor stays open (the
    // HP-UX reading of POSIX), so a caller that retries on EINTR closes it on the retry; note
    // that Linux itself always releases the descriptor. Any other error closes the descriptor
    // and then reports the error, as Linux does for EIO.
    static int failClose(const std::string &path, int error = EINTR, int times = 1);
    // ioctl calls whose request matches `request` (compared without its size field, so
    // EVIOCGBIT(EV_ABS, 0) matches every length, and EVIOCGNAME(0) every EVIOCGNAME) fail
    // with `error`.
    static int failIoctl(const std::string &path, unsigned long request, int error, int times = 1);
    // The device sends `events` (through the input core, as writeEvents) just before the next
    // ioctl call matching `request` (compared as for failIoctl) is answered: what a reader finds
    // when the device moves between two of its calls. Returns 0, -EINVAL or -ENOENT.
    static int writeBeforeIoctl(
        const std::string &path, unsigned long request, const input_event *events, size_t count);
    // Drops the queued faults and arrivals. Returns 0 or -ENOENT.
    static int clearFaults(const std::string &path);

    // Copies the counters of the device into *out. Returns 0 or -ENOENT.
    static int stats(const std::string &path, FakeEvdevStats *out);

    // Waits until at least `count` descriptors of the device are open.
    // Returns 0; -ETIMEDOUT; -ENOENT for an unknown path.
    static int waitForOpen(const std::string &path, int timeoutMs = 5000, int count = 1);
    // Waits until no descriptor of the device is open. Returns 0, -ETIMEDOUT or -ENOENT.
    static int waitForClosed(const std::string &path, int timeoutMs = 5000);
    // Waits until every open descriptor has read all bytes delivered to it.
    // Returns 0, -ETIMEDOUT or -ENOENT.
    static int waitForDrained(const std::string &path, int timeoutMs = 5000);
    // Bytes delivered to the device's descriptors and not read yet (summed). >= 0 or -ENOENT.
    static int pendingBytes(const std::string &path);

    // Whether `fd` is an open descriptor of a fake node.
    static bool isFakeDescriptor(int fd);

    // Plays `events` into the device on a thread of its own: each frame (up to SYN_REPORT) is
    // delivered once a descriptor is open; RealTime keeps the recorded gaps from the moment the
    // reader took the first frame (at most 1 s after it came), Fast delivers the next frame as
    // soon as the reader has read the previous one. Timestamps are rebased to
    // CLOCK_REALTIME at the start, keeping the recorded gaps. At the end the device is unplugged
    // (after the reader has read everything) or held. Returns 0 or -ENOENT.
    static int startReplay(const std::string &path, const std::vector<input_event> &events,
        FakeEvdevReplaySpeed speed, FakeEvdevReplayEnd end);
    // Waits until a replay on the device has delivered its last frame.
    // Returns 0, -ETIMEDOUT or -ENOENT (no replay there).
    static int waitForReplayFinished(const std::string &path, int timeoutMs = 30000);
};

// Makes fake nodes visible to a directory scan of /dev/input: the process moves into a private
// mount namespace with a tmpfs on /dev/input, and every device registered under /dev/input then
// gets a special file there (a character device, or a FIFO where mknod is not allowed), removed
// again on unplug. Nothing is visible outside the process (and its children).
class FAKEEVDEV_EXPORT FakeDevInput
{
public:
    // Enters the private namespace. Call it first thing in main(), before any thread starts
    // (QGuiApplication starts threads). As root: unshare(CLONE_NEWNS), "/" made private (and
    // /dev/input created on the host when it is missing, as an empty directory). Otherwise: a
    // user namespace as well, where the kernel allows it (needs an existing /dev/input).
    // Returns 0 (also when already entered); -errno when not permitted; `error` says why.
    static int enter(std::string *error = nullptr);
    // Whether enter() succeeded in this process, or the process inherited a private /dev/input
    // (environment FAKEEVDEV_DEVINPUT=1, set by enter() for children such as evdevreplay's).
    static bool isActive();
    // The reason enter() failed, empty if it did not.
    static std::string unavailableReason();
};
