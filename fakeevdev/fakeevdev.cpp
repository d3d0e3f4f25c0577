// The fake evdev nodes: registry, control API, and the interposed libc functions.
#include "fakeevdev_p.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

namespace fakeevdev {

namespace {

// Descriptors below this bound are looked up without a lock; larger ones are refused at open.
constexpr int kMaxFd = 65536;
// One flag per descriptor number, set by fakeOpen once the file is registered and cleared by
// fakeClose before the number is freed. It lets the interposed read, ioctl and close pass ordinary
// descriptors on without touching the registry's mutex.
std::atomic<bool> g_fakeFd[kMaxFd];
// Counts paths in the registry, plugged or not. At zero the open variants forward at once, so a
// process that has added no node pays one atomic load per open.
std::atomic<int> g_deviceCount { 0 };

// Looks the symbol up once per slot and keeps it. Two threads may race through the lookup, but
// both store the same address, so no lock is needed. A missing symbol aborts because the caller
// would otherwise jump through a null pointer.
void *nextSymbol(const char *name, std::atomic<void *> &slot)
{
    void *p = slot.load(std::memory_order_acquire);
    if (!p) {
        p = dlsym(RTLD_NEXT, name);
        if (!p) {
            fprintf(stderr, "fakeevdev: no next definition of %s\n", name);
            abort();
        }
        slot.store(p, std::memory_order_release);
    }
    return p;
}

// The lambda gives each place of use its own static slot, so the type and name of one call cannot
// mix with another's. The stringified name must be the exact exported symbol, since it goes to
// dlsym() as it stands.
#define NEXT(name, type)                                                                           \
    ([]() {                                                                                        \
        static std::atomic<void *> slot { nullptr };                                               \
        return reinterpret_cast<type>(nextSymbol(#name, slot));                                    \
    }())

using OpenFn = int (*)(const char *, int, ...);
using OpenAtFn = int (*)(int, const char *, int, ...);
using Open2Fn = int (*)(const char *, int);
using OpenAt2Fn = int (*)(int, const char *, int);
using ReadFn = ssize_t (*)(int, void *, size_t);
using ReadChkFn = ssize_t (*)(int, void *, size_t, size_t);
using IoctlFn = int (*)(int, unsigned long, ...);
using CloseFn = int (*)(int);

// The range check comes before the array access: -1 and numbers from kMaxFd up are reported as not
// fake. That is sound because fakeOpen refuses to hand out a descriptor at or above the bound.
bool isFake(int fd)
{
    return fd >= 0 && fd < kMaxFd && g_fakeFd[fd].load(std::memory_order_acquire);
}

// O_TMPFILE contains the O_DIRECTORY bit, so the whole mask is compared. Testing for a shared bit
// would take a plain O_DIRECTORY open for one that carries a mode, and the caller would then fetch
// an argument that was not passed.
bool needsMode(int flags)
{
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE;
}

// Returns the device registered at `path`, or null. Lock held.
std::shared_ptr<Device> findLocked(const std::string &path)
{
    auto &r = registry();
    auto it = r.devices.find(path);
    return it == r.devices.end() ? nullptr : it->second;
}

// The same, taking the lock: a writer delivers to the device it found without holding it.
std::shared_ptr<Device> findDevice(const std::string &path)
{
    std::lock_guard<std::mutex> lock(registry().mutex);
    return findLocked(path);
}

// The open path shared by all open variants. Returns -2 (as "not ours") when the path is not a
// registered node, so the caller forwards it.
constexpr int kNotOurs = -2;

// Has three outcomes: a descriptor, -1 with errno set, or kNotOurs for the caller to forward. The
// checks run in a fixed order (queued fault, unplugged, O_EXCL, O_DIRECTORY), and the first that
// applies decides the error.
int fakeOpen(const char *path, int flags)
{
    if (g_deviceCount.load(std::memory_order_acquire) == 0 || !path)
        return kNotOurs;
    auto &r = registry();
    std::unique_lock<std::mutex> lock(r.mutex);
    auto device = findLocked(path);
    if (!device && !(flags & O_NOFOLLOW)) {
        // The kernel follows symbolic links (udev's by-path and by-id names) to the node.
        lock.unlock();
        char resolved[PATH_MAX];
        const bool linked = ::realpath(path, resolved) && std::strcmp(resolved, path) != 0;
        lock.lock();
        if (linked)
            device = findLocked(resolved);
    }
    if (!device)
        return kNotOurs;
    Device &d = *device;
    // One queued fault is used up per open, and it comes before the plugged check, so it is
    // reported even for an unplugged node. It counts both as an injected fault and as a failed
    // open.
    if (!d.openFaults.empty()) {
        int error = d.openFaults.front();
        d.openFaults.pop_front();
        ++d.stats.openFaults;
        ++d.stats.openFailures;
        errno = error;
        return -1;
    }
    // An unplugged device stays registered until it is replaced or reset, so its path fails here
    // with ENOENT and is not forwarded to whatever the real file system has under that name.
    if (!d.plugged) {
        ++d.stats.openFailures;
        errno = ENOENT;
        return -1;
    }
    if ((flags & O_CREAT) && (flags & O_EXCL)) {
        ++d.stats.openFailures;
        errno = EEXIST;
        return -1;
    }
    if (flags & O_DIRECTORY) {
        ++d.stats.openFailures;
        errno = ENOTDIR;
        return -1;
    }
    int sv[2];
    // O_NONBLOCK becomes a real status flag of the socket handed to the caller. fakeRead asks the
    // descriptor for it, so the flag has to be set here and not just remembered.
    int type = SOCK_STREAM | ((flags & O_CLOEXEC) ? SOCK_CLOEXEC : 0)
        | ((flags & O_NONBLOCK) ? SOCK_NONBLOCK : 0);
    if (::socketpair(AF_UNIX, type, 0, sv) < 0)
        return -1;
    // The far end is duplicated to get close-on-exec whatever the caller asked for. Inherited by
    // an executed program, it would keep the connection open, and closing our copy would no longer
    // hang up the caller's end.
    int peer = ::fcntl(sv[1], F_DUPFD_CLOEXEC, 0);
    ::close(sv[1]);
    // A descriptor from kMaxFd up would have no slot in g_fakeFd, so it is given back and reported
    // as EMFILE. The error is saved first because the closes that follow may change errno.
    if (peer < 0 || sv[0] >= kMaxFd) {
        int error = peer < 0 ? errno : EMFILE;
        ::close(sv[0]);
        if (peer >= 0)
            ::close(peer);
        errno = error;
        return -1;
    }
    ::fcntl(peer, F_SETFL, O_NONBLOCK);
    // A byte left unread on our end makes closing it (the unplug) a connection reset, so the
    // caller's descriptor polls POLLERR|POLLHUP, as an unplugged evdev node does.
    ::send(sv[0], "", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    // The record is listed twice, by descriptor in the registry and in its device's files, and
    // fakeClose removes both entries before deleting it. Its shared pointer keeps the device alive
    // even after reset() has emptied the registry.
    auto *file = new OpenFile;
    file->fd = sv[0];
    file->peer = peer;
    file->capacity = d.bufferRecords;
    file->device = device;
    d.files.push_back(file);
    r.files[sv[0]] = file;
    // Published last, after the registry entry exists, so that a thread which sees the flag can
    // also find the file.
    g_fakeFd[sv[0]].store(true, std::memory_order_release);
    ++d.stats.opens;
    ++d.stats.openNow;
    // Wakes waitForOpen, whose condition reads the openNow counter raised just above.
    r.changed.notify_all();
    lock.unlock();
    startEnvironmentReplay(device);
    return sv[0];
}

// Absolute paths ignore dirfd, and relative ones are handled for AT_FDCWD alone. With /dev/input
// as working directory, "event0" becomes "/dev/input/event0" and matches directly, while
// "./event0" becomes "/dev/input/./event0" and depends on fakeOpen resolving it.
int fakeOpenAt(int dirfd, const char *path, int flags)
{
    if (g_deviceCount.load(std::memory_order_acquire) == 0 || !path)
        return kNotOurs;
    if (path[0] == '/')
        return fakeOpen(path, flags);
    if (dirfd != AT_FDCWD)
        return kNotOurs;
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd))
        return kNotOurs;
    std::string full = std::string(cwd) + "/" + path;
    return fakeOpen(full.c_str(), flags);
}

// Serves a read from the reader's own queue. An injected fault is looked at first; otherwise the
// size is checked and rounded to whole records, and the loop then waits for data, fails with
// EAGAIN, or reports ENODEV once the node is gone.
ssize_t fakeRead(int fd, void *buf, size_t count)
{
    auto &r = registry();
    std::unique_lock<std::mutex> lock(r.mutex);
    auto it = r.files.find(fd);
    // The flag was tested without the lock, so another thread may have closed the descriptor
    // since. The number then belongs to the real read.
    if (it == r.files.end()) {
        lock.unlock();
        return realRead(fd, buf, count);
    }
    OpenFile *file = it->second;
    // A counted reference, because the blocking wait below releases the mutex and reset() may drop
    // the registry's reference during that time.
    std::shared_ptr<Device> device = file->device;
    Device &d = *device;
    ++d.stats.reads;
    size_t want = count;
    // Each call uses up one fault. Error and EndOfFile return at once and leave the queue alone.
    // Short goes on to the loop with its own limit and skips the rounding to records: with 24-byte
    // records, a limit of 10 yields 10 bytes and leaves the other 14 queued.
    if (!d.readFaults.empty()) {
        ReadFault fault = d.readFaults.front();
        d.readFaults.pop_front();
        ++d.stats.readFaults;
        if (fault.kind == ReadFault::Error) {
            errno = fault.error;
            return -1;
        }
        if (fault.kind == ReadFault::EndOfFile)
            return 0;
        want = std::min(count, fault.bytes);
    } else {
        if (!d.plugged || file->revoked) {
            errno = ENODEV;
            return -1;
        }
        // The kernel refuses buffers smaller than one record.
        if (count != 0 && count < sizeof(input_event)) {
            errno = EINVAL;
            return -1;
        }
        if (count == 0)
            return 0;
        // evdev copies whole records only, however large the buffer.
        want = count - count % sizeof(input_event);
    }
    // Every condition is tested again after each wake-up, since the mutex was free during the
    // wait: another reader may have emptied the queue, or an unplug may have cleared it.
    for (;;) {
        if (!d.plugged || file->revoked) {
            errno = ENODEV;
            return -1;
        }
        if (!file->queue.empty())
            break;
        // Read from the descriptor on each pass, so a change made through fcntl() after the open
        // takes effect too.
        if (::fcntl(fd, F_GETFL) & O_NONBLOCK) {
            errno = EAGAIN;
            return -1;
        }
        // Blocking: wait for the token (or the hang-up of an unplug) outside the lock.
        lock.unlock();
        pollfd p { fd, POLLIN, 0 };
        ::poll(&p, 1, -1);
        lock.lock();
    }
    // With 24-byte records, a buffer of 100 bytes gives a want of 96. Of 120 queued bytes, 96 are
    // copied and one record stays, so the token stays as well and the descriptor keeps polling
    // readable.
    const size_t n = std::min(want, file->queue.size());
    memcpy(buf, file->queue.data(), n);
    file->queue.erase(0, n);
    // The token is the byte in the socket that makes poll() report data, so it has to go when the
    // queue runs empty. Should recv() not get it, the field stays true and a later call tries
    // again.
    if (file->queue.empty() && file->token) {
        char token;
        file->token = ::recv(fd, &token, 1, MSG_DONTWAIT) != 1;
    }
    return ssize_t(n);
}

// evdev_handle_get_val(): the state handed out includes what is queued of that type, so the
// kernel takes those records out of this reader's queue (__evdev_flush_queue), and with them
// the packets they leave empty. A trailing part of a record (FakeEvdev::write) stays as it is.
void flushQueued(OpenFile *file, int type)
{
    const size_t whole = file->queue.size() - file->queue.size() % sizeof(input_event);
    std::string kept;
    bool packetHasEvents = true; // a leading SYN_REPORT is kept, as the kernel keeps it
    // Flushing EV_KEY from key, abs, report, key, report leaves abs, report: the first report
    // closes a packet that still has an event, while the second would close an empty one and goes
    // too.
    for (size_t at = 0; at < whole; at += sizeof(input_event)) {
        input_event ev;
        // Copied out because the bytes of a string are not guaranteed to be aligned for an
        // input_event.
        memcpy(&ev, file->queue.data() + at, sizeof ev);
        const bool report = ev.type == EV_SYN && ev.code == SYN_REPORT;
        if (ev.type == type || (report && !packetHasEvents))
            continue;
        kept.append(file->queue, at, sizeof ev);
        packetHasEvents = !report;
    }
    kept.append(file->queue, whole, std::string::npos);
    file->queue.swap(kept);
    // Nothing left to read: the node no longer polls readable.
    if (file->queue.empty() && file->token) {
        char token;
        file->token = ::recv(file->fd, &token, 1, MSG_DONTWAIT) != 1;
    }
}

void copyBits(void *out, const std::bitset<KEY_CNT> &bits, int count, size_t len, int *result)
{
    // The kernel's bits_to_user: bit n in unsigned long n / BITS_PER_LONG, BITS_TO_LONGS(max)
    // longs, at most len bytes copied; the length copied is returned.
    const int bitsPerLong = int(sizeof(unsigned long) * 8);
    // The count passed in is the highest code, not the number of codes. For KEY_MAX, 767, and
    // 64-bit longs this is (766 + 64) / 64 = 12 longs, or 96 bytes.
    const int longs = (count - 1 + bitsPerLong) / bitsPerLong; // BITS_TO_LONGS(TYPE_MAX)
    std::vector<unsigned long> words(size_t(longs), 0UL);
    for (int i = 0; i < count; ++i)
        if (bits.test(size_t(i)))
            words[size_t(i / bitsPerLong)] |= 1UL << (i % bitsPerLong);
    // A smaller buffer gets the leading bytes and no error; the caller learns from the returned
    // length how much was filled.
    size_t bytes = std::min(len, words.size() * sizeof(unsigned long));
    memcpy(out, words.data(), bytes);
    *result = int(bytes);
}

// The returned length includes the terminating null. A string that does not fit is cut without
// one: "Touch" into 3 bytes gives "Tou" and returns 3. With nullWhenEmpty, an empty string counts
// as not set and gives ENOENT.
int copyString(void *out, const std::string &s, size_t len, bool nullWhenEmpty)
{
    if (nullWhenEmpty && s.empty())
        return -ENOENT;
    size_t n = std::min(s.size() + 1, len);
    memcpy(out, s.c_str(), n);
    return int(n);
}

// Answers an evdev ioctl as drivers/input/evdev.c does. Returns >= 0 or -errno.
int evdevIoctl(Device &d, OpenFile &file, unsigned long request, void *arg)
{
    const FakeEvdevDescription &desc = d.description;
    const unsigned size = _IOC_SIZE(request);
    const unsigned dir = _IOC_DIR(request);
    const unsigned nr = _IOC_NR(request);

    // Requests of a fixed size are matched by their full number here. Those that encode the
    // caller's buffer length differ with each length, so they are told apart further down, by
    // their number alone or with the size bits removed.
    switch (request) {
    case EVIOCGVERSION:
        *static_cast<int *>(arg) = EV_VERSION;
        return 0;
    case EVIOCGID:
        memcpy(arg, &desc.id, sizeof(input_id));
        return 0;
    case EVIOCGREP:
    case EVIOCSREP:
        return desc.types.test(EV_REP) ? 0 : -ENOSYS;
    case EVIOCGEFFECTS:
        *static_cast<int *>(arg) = 0;
        return 0;
    case EVIOCGRAB:
        // The argument is a flag and not a pointer: non-null grabs, null releases. A second grab
        // fails with EBUSY even from the file that holds the first.
        if (arg) {
            if (d.grabber || d.description.grabbedByOther) {
                ++d.stats.grabFailures;
                return -EBUSY;
            }
            d.grabber = &file;
            ++d.stats.grabs;
            return 0;
        }
        // A grab can be released just by the file that took it; a stranger's release leaves it in
        // place.
        if (d.grabber != &file)
            return -EINVAL;
        d.grabber = nullptr;
        ++d.stats.ungrabs;
        return 0;
    case EVIOCREVOKE:
        if (arg)
            return -EINVAL;
        // Ends this one open file while the device stays plugged for other readers. Its queue and
        // any grab are dropped, and closing the far end hangs up the descriptor; later reads and
        // ioctls on it fail with ENODEV unless a queued fault answers first.
        file.revoked = true;
        file.queue.clear();
        file.held.clear();
        if (d.grabber == &file)
            d.grabber = nullptr;
        if (file.peer >= 0) {
            ::close(file.peer);
            file.peer = -1;
        }
        return 0;
    case EVIOCSCLOCKID: {
        const int clock = *static_cast<const int *>(arg);
        if (clock != CLOCK_REALTIME && clock != CLOCK_MONOTONIC && clock != CLOCK_BOOTTIME)
            return -EINVAL;
        // evdev_set_clk_type(): records stamped on the old clock are dropped for SYN_DROPPED,
        // which the kernel queues behind its packet head: nothing is readable until the next
        // packet completes, and SYN_DROPPED comes first then.
        if (file.clock != clock) {
            file.clock = clock;
            if (!file.queue.empty()) {
                input_event dropped {};
                dropped.type = EV_SYN;
                dropped.code = SYN_DROPPED;
                timespec now;
                clock_gettime(clock, &now);
                // These names are macros over fields whose types differ between platforms, hence
                // the casts through decltype. The kernel's records carry microseconds, so
                // nanoseconds are divided by 1000.
                dropped.input_event_sec = decltype(dropped.input_event_sec)(now.tv_sec);
                dropped.input_event_usec = decltype(dropped.input_event_usec)(now.tv_nsec / 1000);
                file.held.assign(reinterpret_cast<const char *>(&dropped), sizeof dropped);
                file.queue.clear();
                // With the queue emptied, the readable mark must go too, or poll() would announce
                // data that a read cannot deliver.
                if (file.token) {
                    char token;
                    file.token = ::recv(file.fd, &token, 1, MSG_DONTWAIT) != 1;
                }
            }
        }
        return 0;
    }
    default:
        break;
    }
    if (_IOC_TYPE(request) != 'E')
        return -EINVAL;
    if (dir == _IOC_READ) {
        int result = 0;
        // The event type sits in the low five bits of the request number: EVIOCGBIT(EV_ABS) has
        // number 0x23, which gives base 0x20 and type 3. Type 0 asks for the supported types
        // themselves, where EV_SYN is reported even if the description lacks it.
        if ((nr & ~unsigned(EV_MAX)) == _IOC_NR(EVIOCGBIT(0, 0))) {
            int type = int(nr & EV_MAX);
            if (type == 0) {
                std::bitset<KEY_CNT> types;
                for (int t = 0; t < EV_CNT; ++t)
                    if (desc.types.test(size_t(t)) || t == EV_SYN)
                        types.set(size_t(t));
                copyBits(arg, types, EV_MAX, size, &result);
                return result;
            }
            int count = FakeEvdevDescription::codeCount(type);
            if (count == 0)
                return -EINVAL;
            copyBits(arg, desc.codes[size_t(type)], count - 1, size, &result);
            return result;
        }
        // The axis is the low six bits of the number. The limits come from the description, but
        // the value comes from the live input state, since the description does not follow the
        // events.
        if ((nr & ~unsigned(ABS_MAX)) == _IOC_NR(EVIOCGABS(0))) {
            if (!desc.types.test(EV_ABS))
                return -EINVAL;
            input_absinfo info = desc.absinfo[nr & ABS_MAX];
            info.value = d.core.abs[nr & ABS_MAX];
            memcpy(arg, &info, std::min<size_t>(size, sizeof(input_absinfo)));
            return 0;
        }
        // Removing the size bits lets a request made for any buffer length compare equal to its
        // macro with length 0.
        const unsigned base = request & ~(unsigned long)(_IOC_SIZEMASK << _IOC_SIZESHIFT);
        if (base == EVIOCGNAME(0))
            return copyString(arg, desc.name, size, false);
        if (base == EVIOCGPHYS(0))
            return copyString(arg, desc.phys, size, true);
        if (base == EVIOCGUNIQ(0))
            return copyString(arg, desc.uniq, size, true);
        if (base == EVIOCGPROP(0)) {
            std::bitset<KEY_CNT> props;
            for (int i = 0; i < INPUT_PROP_CNT; ++i)
                props.set(size_t(i), desc.properties.test(size_t(i)));
            copyBits(arg, props, INPUT_PROP_MAX, size, &result);
            return result;
        }
        // The current states, as the input core keeps them.
        std::bitset<KEY_CNT> leds, sounds, switches;
        for (int i = 0; i < LED_CNT; ++i)
            leds.set(size_t(i), d.core.leds.test(size_t(i)));
        for (int i = 0; i < SND_CNT; ++i)
            sounds.set(size_t(i), d.core.sounds.test(size_t(i)));
        for (int i = 0; i < SW_CNT; ++i)
            switches.set(size_t(i), d.core.switches.test(size_t(i)));
        const struct
        {
            unsigned request;
            int type;
            int maximum;
            const std::bitset<KEY_CNT> &bits;
        } stateRequests[] = { { EVIOCGKEY(0), EV_KEY, KEY_MAX, d.core.keys },
            { EVIOCGLED(0), EV_LED, LED_MAX, leds }, { EVIOCGSND(0), EV_SND, SND_MAX, sounds },
            { EVIOCGSW(0), EV_SW, SW_MAX, switches } };
        // Each request is paired with the event type whose queued records its answer already
        // covers. Without that flush, the reader would apply the same changes again when it reads
        // on.
        for (const auto &state : stateRequests) {
            if (base == state.request) {
                copyBits(arg, state.bits, state.maximum, size, &result);
                flushQueued(&file, state.type);
                return result;
            }
        }
        // The buffer is used both ways: its first 32-bit word names the axis, and one value per
        // slot is written after it. A size of 44 leaves room for (44 - 4) / 4 = 10 slots; with
        // fewer slots on the device, the rest of the buffer is untouched.
        if (base == EVIOCGMTSLOTS(0)) {
            if (d.core.slots.empty() || size < sizeof(uint32_t))
                return -EINVAL;
            uint32_t code;
            memcpy(&code, arg, sizeof code);
            // ABS_MT_SLOT lies just below this range and is refused, as it selects a slot and has
            // no value per slot. The check also bounds the index code - ABS_MT_TOUCH_MAJOR used
            // below.
            if (code < ABS_MT_TOUCH_MAJOR || code > ABS_MT_TOOL_Y)
                return -EINVAL;
            const size_t maxSlots = (size - sizeof(uint32_t)) / sizeof(int32_t);
            auto *values = reinterpret_cast<char *>(arg) + sizeof(uint32_t);
            for (size_t i = 0; i < d.core.slots.size() && i < maxSlots; ++i) {
                const int32_t v = d.core.slots[i][code - ABS_MT_TOUCH_MAJOR];
                memcpy(values + i * sizeof v, &v, sizeof v);
            }
            return 0;
        }
    }
    if (dir == _IOC_WRITE && (nr & ~unsigned(ABS_MAX)) == _IOC_NR(EVIOCSABS(0))) {
        unsigned axis = nr & ABS_MAX;
        if (!desc.types.test(EV_ABS))
            return -EINVAL;
        if (axis == ABS_MT_SLOT)
            return -EINVAL;
        // A shorter buffer overwrites just the leading fields. The value is copied to the live
        // state as well, because EVIOCGABS answers from there and would otherwise return the old
        // one.
        memcpy(&d.description.absinfo[axis], arg, std::min<size_t>(size, sizeof(input_absinfo)));
        d.core.abs[axis] = d.description.absinfo[axis].value;
        return 0;
    }
    return -EINVAL;
}

// Runs what the tests have queued before the request itself: first an injected error, then events
// that are to arrive just ahead of this call. After that come the checks for a wrong kind of node,
// a lost device and a null argument.
int fakeIoctl(int fd, unsigned long request, void *arg)
{
    // Handled by the VFS before any driver sees them.
    if (request == FIOCLEX || request == FIONCLEX || request == FIONBIO || request == FIOASYNC)
        return realIoctl(fd, request, arg);
    auto &r = registry();
    std::unique_lock<std::mutex> lock(r.mutex);
    auto it = r.files.find(fd);
    if (it == r.files.end()) {
        lock.unlock();
        return realIoctl(fd, request, arg);
    }
    OpenFile &file = *it->second;
    Device &d = *file.device;
    ++d.stats.ioctls;
    // Faults and arrivals are stored without the size bits, so one set for EVIOCGNAME(0) also
    // matches a call with a 256-byte buffer.
    const unsigned long sizeMask = (unsigned long)_IOC_SIZEMASK << _IOC_SIZESHIFT;
    for (auto f = d.ioctlFaults.begin(); f != d.ioctlFaults.end(); ++f) {
        if (f->request != (request & ~sizeMask))
            continue;
        // Saved before the entry can be erased. A positive count falls by one per hit and the
        // entry goes at zero, while -1 is left as it is and keeps failing. The function returns
        // here, so the erased iterator is not used again.
        int error = f->error;
        if (f->times > 0 && --f->times == 0)
            d.ioctlFaults.erase(f);
        ++d.stats.ioctlFaults;
        errno = error;
        return -1;
    }
    for (auto a = d.ioctlArrivals.begin(); a != d.ioctlArrivals.end(); ++a) {
        if (a->request != (request & ~sizeMask))
            continue;
        // Moved out first, since erasing the entry destroys it. The events are delivered under the
        // same lock that covers the answer, so no other thread gets in between; one arrival is
        // used up per call, and a call that hit a fault leaves it queued.
        const std::vector<input_event> events = std::move(a->events);
        d.ioctlArrivals.erase(a);
        deliverEventsLocked(d, events.data(), events.size());
        break;
    }
    if (d.description.notEvdev) {
        errno = ENOTTY;
        return -1;
    }
    if (!d.plugged || file.revoked) {
        errno = ENODEV;
        return -1;
    }
    // These two take their argument as a plain value, for which null is valid. The other requests
    // read or write through it.
    if (!arg && request != EVIOCGRAB && request != EVIOCREVOKE) {
        errno = EFAULT;
        return -1;
    }
    int result = evdevIoctl(d, file, request, arg);
    if (result < 0) {
        errno = -result;
        return -1;
    }
    return result;
}

// Returns 1 when the descriptor was ours and handled (result in *ret), 0 to forward.
int fakeClose(int fd, int *ret)
{
    auto &r = registry();
    std::unique_lock<std::mutex> lock(r.mutex);
    auto it = r.files.find(fd);
    if (it == r.files.end())
        return 0;
    OpenFile *file = it->second;
    Device &d = *file->device;
    ++d.stats.closeCalls;
    int error = 0;
    if (!d.closeFaults.empty()) {
        error = d.closeFaults.front();
        d.closeFaults.pop_front();
        ++d.stats.closeFaults;
        // An interrupted close leaves the descriptor open and registered, so the caller can close
        // it again. Other injected errors still release everything and are reported at the end.
        if (error == EINTR) {
            errno = EINTR;
            *ret = -1;
            return 1;
        }
    }
    r.files.erase(it);
    for (auto f = d.files.begin(); f != d.files.end(); ++f)
        if (*f == file) {
            d.files.erase(f);
            break;
        }
    if (d.grabber == file) {
        d.grabber = nullptr;
        ++d.stats.grabsReleasedByClose;
    }
    // The interposed close() takes the mutex for fake descriptors alone. The far end is not marked
    // as one, so it can be closed here while the lock is held.
    if (file->peer >= 0)
        ::close(file->peer);
    ++d.stats.closes;
    --d.stats.openNow;
    // Must come before the real close: once the number is free, another thread may get it from a
    // new open, and clearing the flag later would unmark that thread's node.
    g_fakeFd[fd].store(false, std::memory_order_release);
    // After reset() this file may hold the last reference. Keeping one here puts off the device's
    // destruction until the mutex has been released.
    std::shared_ptr<Device> keep = file->device;
    delete file;
    r.changed.notify_all();
    lock.unlock();
    int rc = realClose(fd);
    // Set after the real close so that its own errno cannot replace the injected one.
    if (error) {
        errno = error;
        rc = -1;
    }
    *ret = rc;
    return 1;
}

} // namespace

// Created on first use and not destroyed, because the interposed functions can be called before
// this library's static objects are set up and after they are torn down at exit.
Registry &registry()
{
    static Registry *r = new Registry;
    return *r;
}

int realClose(int fd)
{
    return NEXT(close, CloseFn)(fd);
}

ssize_t realRead(int fd, void *buf, size_t count)
{
    return NEXT(read, ReadFn)(fd, buf, count);
}

int realIoctl(int fd, unsigned long request, void *arg)
{
    return NEXT(ioctl, IoctlFn)(fd, request, arg);
}

// Sums the queues of all open files, so records delivered to two readers count twice. What a file
// holds back in held is not included, as it cannot be read yet.
int pendingBytesLocked(const Device &device)
{
    size_t total = 0;
    for (const OpenFile *f : device.files)
        total += f->queue.size();
    return int(total);
}

// Safe to repeat, as a device already unplugged is left alone. Closing the far ends wakes readers
// blocked in poll(), which then find plugged false and return ENODEV. The open files stay listed
// until their owners close them, and the device stays in the registry.
void unplugLocked(Device &d)
{
    if (!d.plugged)
        return;
    d.plugged = false;
    d.grabber = nullptr;
    d.stats.grabbed = false;
    d.stopReplay = true;
    for (OpenFile *f : d.files) {
        f->queue.clear();
        f->held.clear();
        if (f->peer >= 0) {
            ::close(f->peer);
            f->peer = -1;
        }
    }
    removeNodeFile(d);
    registry().changed.notify_all();
}

} // namespace fakeevdev

using namespace fakeevdev;

// ---- FakeEvdevDescription ----

int FakeEvdevDescription::codeCount(int type)
{
    // Gives the number of codes, one more than the highest. Types without a code table here, such
    // as EV_REP, give 0, which setEvent and the EVIOCGBIT answer treat differently from an invalid
    // type.
    switch (type) {
    case EV_SYN:
        return SYN_CNT;
    case EV_KEY:
        return KEY_CNT;
    case EV_REL:
        return REL_CNT;
    case EV_ABS:
        return ABS_CNT;
    case EV_MSC:
        return MSC_CNT;
    case EV_SW:
        return SW_CNT;
    case EV_LED:
        return LED_CNT;
    case EV_SND:
        return SND_CNT;
    case EV_FF:
        return FF_CNT;
    default:
        return 0;
    }
}

bool FakeEvdevDescription::setEvent(int type, int code)
{
    if (type < 0 || type >= EV_CNT || code < 0)
        return false;
    int count = codeCount(type);
    // A type without codes is enabled as a whole and the code is ignored. hasEvent() still returns
    // false for it, since there is no code to test.
    if (count == 0) {
        types.set(size_t(type));
        return true;
    }
    if (code >= count)
        return false;
    types.set(size_t(type));
    codes[size_t(type)].set(size_t(code));
    return true;
}

bool FakeEvdevDescription::hasEvent(int type, int code) const
{
    if (type < 0 || type >= EV_CNT || code < 0 || code >= codeCount(type))
        return false;
    return codes[size_t(type)].test(size_t(code));
}

bool FakeEvdevDescription::setAbs(
    int code, int minimum, int maximum, int resolution, int fuzz, int flat, int value)
{
    if (!setEvent(EV_ABS, code))
        return false;
    // The structure's order is value, minimum, maximum, fuzz, flat, resolution, which differs from
    // the order of the parameters. A second call for the same axis replaces the earlier limits.
    absinfo[size_t(code)] = input_absinfo { value, minimum, maximum, fuzz, flat, resolution };
    return true;
}

bool FakeEvdevDescription::setProperty(int property)
{
    if (property < 0 || property >= INPUT_PROP_CNT)
        return false;
    properties.set(size_t(property));
    return true;
}

// ---- FakeEvdev ----

int FakeEvdev::addDevice(const std::string &path, const FakeEvdevDescription &description)
{
    // Lookups compare whole paths, so a relative one is refused: what it names would change with
    // the working directory.
    if (path.empty() || path[0] != '/')
        return -EINVAL;
    auto &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto old = findLocked(path);
    if (old && old->plugged)
        return -EEXIST;
    // Plugging in again makes a new device with fresh counters and no faults. Descriptors from
    // before keep the old, unplugged one and go on failing with ENODEV.
    auto device = std::make_shared<Device>();
    device->path = path;
    device->description = description;
    initInputCore(*device);
    device->stats.plugged = true;
    r.devices[path] = device;
    // The counter follows registry entries, and a replacement reuses the entry of the old device.
    if (!old)
        g_deviceCount.fetch_add(1, std::memory_order_release);
    createNodeFile(*device);
    r.changed.notify_all();
    return 0;
}

int FakeEvdev::unplug(const std::string &path)
{
    auto &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto device = findLocked(path);
    if (!device)
        return -ENOENT;
    if (!device->plugged)
        return -ENODEV;
    unplugLocked(*device);
    return 0;
}

void FakeEvdev::reset()
{
    auto &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (auto &entry : r.devices)
        unplugLocked(*entry.second);
    // The size has to be read before the map is cleared.
    g_deviceCount.fetch_sub(int(r.devices.size()), std::memory_order_release);
    r.devices.clear();
    // Descriptors still open keep their (unplugged) device alive until they are closed.
}

int FakeEvdev::write(const std::string &path, const void *data, size_t size, int)
{
    const std::shared_ptr<Device> device = findDevice(path);
    if (!device)
        return -ENOENT;
    return deliver(device, data, size);
}

int FakeEvdev::writeEvents(const std::string &path, const input_event *events, size_t count, int)
{
    const std::shared_ptr<Device> device = findDevice(path);
    if (!device)
        return -ENOENT;
    return deliverEvents(device, events, count);
}

namespace {
// Runs f with the registry's mutex held and returns its result, or -ENOENT for an unknown path.
// The mutex is not recursive, so f must not call a FakeEvdev function that takes it.
template <typename F> int withDevice(const std::string &path, F f)
{
    auto &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto device = findLocked(path);
    if (!device)
        return -ENOENT;
    return f(*device);
}
} // namespace

int FakeEvdev::setGrabbedByOther(const std::string &path, bool grabbed)
{
    return withDevice(path, [&](Device &d) {
        // Affects later grabs, which then fail with EBUSY; a grab already held by one of our files
        // is kept.
        d.description.grabbedByOther = grabbed;
        return 0;
    });
}

int FakeEvdev::failOpen(const std::string &path, int error, int times)
{
    if (error <= 0 || times < 1)
        return -EINVAL;
    return withDevice(path, [&](Device &d) {
        // Faults are appended and used in order: failOpen(path, EACCES, 2) followed by
        // failOpen(path, EIO, 1) makes the next three opens fail with EACCES, EACCES, EIO.
        d.openFaults.insert(d.openFaults.end(), size_t(times), error);
        return 0;
    });
}

int FakeEvdev::failRead(const std::string &path, int error, int times)
{
    if (error <= 0 || times < 1)
        return -EINVAL;
    return withDevice(path, [&](Device &d) {
        // Errors, ends of file and short reads share one queue, so mixed faults occur in the order
        // they were added.
        d.readFaults.insert(
            d.readFaults.end(), size_t(times), ReadFault { ReadFault::Error, error, 0 });
        return 0;
    });
}

int FakeEvdev::failReadEof(const std::string &path, int times)
{
    if (times < 1)
        return -EINVAL;
    return withDevice(path, [&](Device &d) {
        d.readFaults.insert(
            d.readFaults.end(), size_t(times), ReadFault { ReadFault::EndOfFile, 0, 0 });
        return 0;
    });
}

int FakeEvdev::failReadShort(const std::string &path, size_t bytes, int times)
{
    // Zero bytes is refused because such a read would look like an end of file, for which
    // failReadEof exists.
    if (bytes == 0 || times < 1)
        return -EINVAL;
    return withDevice(path, [&](Device &d) {
        d.readFaults.insert(
            d.readFaults.end(), size_t(times), ReadFault { ReadFault::Short, 0, bytes });
        return 0;
    });
}

int FakeEvdev::failClose(const std::string &path, int error, int times)
{
    if (error <= 0 || times < 1)
        return -EINVAL;
    return withDevice(path, [&](Device &d) {
        d.closeFaults.insert(d.closeFaults.end(), size_t(times), error);
        return 0;
    });
}

int FakeEvdev::writeBeforeIoctl(
    const std::string &path, unsigned long request, const input_event *events, size_t count)
{
    if (!events || count == 0)
        return -EINVAL;
    const unsigned long sizeMask = (unsigned long)_IOC_SIZEMASK << _IOC_SIZESHIFT;
    return withDevice(path, [&](Device &d) {
        // The events are copied, so the caller's array may go away at once. The entry serves a
        // single matching ioctl.
        d.ioctlArrivals.push_back(
            IoctlArrival { request & ~sizeMask, std::vector<input_event>(events, events + count) });
        return 0;
    });
}

int FakeEvdev::failIoctl(const std::string &path, unsigned long request, int error, int times)
{
    // -1 means until clearFaults() is called; zero and other negative counts are refused.
    if (error <= 0 || times == 0 || times < -1)
        return -EINVAL;
    const unsigned long sizeMask = (unsigned long)_IOC_SIZEMASK << _IOC_SIZESHIFT;
    return withDevice(path, [&](Device &d) {
        d.ioctlFaults.push_back(IoctlFault { request & ~sizeMask, error, times });
        return 0;
    });
}

int FakeEvdev::clearFaults(const std::string &path)
{
    return withDevice(path, [&](Device &d) {
        // Drops what is still waiting to happen. The counters of faults that already occurred stay
        // as they are.
        d.openFaults.clear();
        d.readFaults.clear();
        d.closeFaults.clear();
        d.ioctlFaults.clear();
        d.ioctlArrivals.clear();
        return 0;
    });
}

int FakeEvdev::stats(const std::string &path, FakeEvdevStats *out)
{
    if (!out)
        return -EINVAL;
    return withDevice(path, [&](Device &d) {
        *out = d.stats;
        // Worked out at the time of the call from the device's state. A grab simulated by
        // setGrabbedByOther does not show here, as it sets no grabber.
        out->grabbed = d.grabber != nullptr;
        out->plugged = d.plugged;
        int pending = int(d.openFaults.size() + d.readFaults.size() + d.closeFaults.size());
        // An unlimited fault counts as one: two open faults, an ioctl fault with three hits left
        // and an unlimited one make 2 + 3 + 1 = 6. Queued arrivals are not counted.
        for (const IoctlFault &f : d.ioctlFaults)
            pending += f.times < 0 ? 1 : f.times;
        out->pendingFaults = pending;
        return 0;
    });
}

namespace {
// Tests the predicate under the lock and sleeps until the registry changes. The deadline is fixed
// once, so unrelated wake-ups do not lengthen the wait. The device is looked up on every pass
// because it may be replaced or removed meanwhile.
template <typename P> int waitFor(const std::string &path, int timeoutMs, P predicate)
{
    auto &r = registry();
    std::unique_lock<std::mutex> lock(r.mutex);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        auto device = findLocked(path);
        if (!device)
            return -ENOENT;
        if (predicate(*device))
            return 0;
        if (r.changed.wait_until(lock, deadline) == std::cv_status::timeout) {
            // The change may have come together with the timeout, so the condition gets a last
            // look before the wait is reported as failed.
            device = findLocked(path);
            return device && predicate(*device) ? 0 : -ETIMEDOUT;
        }
    }
}
} // namespace

int FakeEvdev::waitForOpen(const std::string &path, int timeoutMs, int count)
{
    // More open descriptors than asked for also satisfy the wait.
    return waitFor(path, timeoutMs, [count](const Device &d) { return d.stats.openNow >= count; });
}

int FakeEvdev::waitForClosed(const std::string &path, int timeoutMs)
{
    // A device that was not opened at all meets this at once, so wait for the open first when the
    // close of a particular one matters.
    return waitFor(path, timeoutMs, [](const Device &d) { return d.stats.openNow == 0; });
}

int FakeEvdev::pendingBytes(const std::string &path)
{
    return withDevice(path, [](Device &d) { return pendingBytesLocked(d); });
}

int FakeEvdev::waitForDrained(const std::string &path, int timeoutMs)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // Polls every millisecond because fakeRead does not signal the registry's condition when it
    // empties a queue. A negative result, such as -ENOENT, is passed on unchanged.
    for (;;) {
        int pending = pendingBytes(path);
        if (pending <= 0)
            return pending;
        if (std::chrono::steady_clock::now() >= deadline)
            return -ETIMEDOUT;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

bool FakeEvdev::isFakeDescriptor(int fd)
{
    return isFake(fd);
}

// ---- The interposed functions ----

extern "C" {

FAKEEVDEV_EXPORT int open(const char *path, int flags, ...)
{
    mode_t mode = 0;
    // The mode argument exists just for flags that may create a file, and fetching one that was
    // not passed is undefined. Otherwise 0 is forwarded, which the real function ignores.
    if (needsMode(flags)) {
        va_list ap;
        va_start(ap, flags);
        mode = mode_t(va_arg(ap, int));
        va_end(ap);
    }
    int fd = fakeOpen(path, flags);
    if (fd != kNotOurs)
        return fd;
    return NEXT(open, OpenFn)(path, flags, mode);
}

FAKEEVDEV_EXPORT int open64(const char *path, int flags, ...)
{
    mode_t mode = 0;
    if (needsMode(flags)) {
        va_list ap;
        va_start(ap, flags);
        mode = mode_t(va_arg(ap, int));
        va_end(ap);
    }
    int fd = fakeOpen(path, flags);
    if (fd != kNotOurs)
        return fd;
    return NEXT(open64, OpenFn)(path, flags, mode);
}

// glibc's fortified headers call this in place of open() when the flags are not known at compile
// time, so interposing open() alone would miss those calls. It has no mode parameter.
FAKEEVDEV_EXPORT int __open_2(const char *path, int flags)
{
    int fd = fakeOpen(path, flags);
    if (fd != kNotOurs)
        return fd;
    return NEXT(__open_2, Open2Fn)(path, flags);
}

FAKEEVDEV_EXPORT int __open64_2(const char *path, int flags)
{
    int fd = fakeOpen(path, flags);
    if (fd != kNotOurs)
        return fd;
    return NEXT(__open64_2, Open2Fn)(path, flags);
}

FAKEEVDEV_EXPORT int openat(int dirfd, const char *path, int flags, ...)
{
    mode_t mode = 0;
    if (needsMode(flags)) {
        va_list ap;
        va_start(ap, flags);
        mode = mode_t(va_arg(ap, int));
        va_end(ap);
    }
    int fd = fakeOpenAt(dirfd, path, flags);
    if (fd != kNotOurs)
        return fd;
    return NEXT(openat, OpenAtFn)(dirfd, path, flags, mode);
}

FAKEEVDEV_EXPORT int openat64(int dirfd, const char *path, int flags, ...)
{
    mode_t mode = 0;
    if (needsMode(flags)) {
        va_list ap;
        va_start(ap, flags);
        mode = mode_t(va_arg(ap, int));
        va_end(ap);
    }
    int fd = fakeOpenAt(dirfd, path, flags);
    if (fd != kNotOurs)
        return fd;
    return NEXT(openat64, OpenAtFn)(dirfd, path, flags, mode);
}

FAKEEVDEV_EXPORT int __openat_2(int dirfd, const char *path, int flags)
{
    int fd = fakeOpenAt(dirfd, path, flags);
    if (fd != kNotOurs)
        return fd;
    return NEXT(__openat_2, OpenAt2Fn)(dirfd, path, flags);
}

FAKEEVDEV_EXPORT int __openat64_2(int dirfd, const char *path, int flags)
{
    int fd = fakeOpenAt(dirfd, path, flags);
    if (fd != kNotOurs)
        return fd;
    return NEXT(__openat64_2, OpenAt2Fn)(dirfd, path, flags);
}

FAKEEVDEV_EXPORT ssize_t read(int fd, void *buf, size_t count)
{
    // Ordinary descriptors take this path after one atomic load, without a lock, which matters as
    // every read in the process comes through here.
    if (!isFake(fd))
        return NEXT(read, ReadFn)(fd, buf, count);
    return fakeRead(fd, buf, count);
}

FAKEEVDEV_EXPORT ssize_t __read_chk(int fd, void *buf, size_t count, size_t buflen)
{
    if (!isFake(fd))
        return NEXT(__read_chk, ReadChkFn)(fd, buf, count, buflen);
    // fakeRead does not know the real buffer size, so the check that the fortified function stands
    // for has to be made before calling it.
    if (count > buflen) {
        fprintf(stderr, "fakeevdev: buffer overflow detected in read\n");
        abort();
    }
    return fakeRead(fd, buf, count);
}

FAKEEVDEV_EXPORT int ioctl(int fd, unsigned long request, ...)
{
    va_list ap;
    va_start(ap, request);
    // The argument is fetched as a pointer for every request and passed on unchanged; requests
    // that take none ignore it.
    void *arg = va_arg(ap, void *);
    va_end(ap);
    if (!isFake(fd))
        return NEXT(ioctl, IoctlFn)(fd, request, arg);
    return fakeIoctl(fd, request, arg);
}

FAKEEVDEV_EXPORT int close(int fd)
{
    if (!isFake(fd))
        return NEXT(close, CloseFn)(fd);
    int ret = 0;
    // A zero means another thread removed the file after the flag was tested. The number is then
    // no longer ours, and the call goes to the real close.
    if (fakeClose(fd, &ret))
        return ret;
    return NEXT(close, CloseFn)(fd);
}

} // extern "C"
