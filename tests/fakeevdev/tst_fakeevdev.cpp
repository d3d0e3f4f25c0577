// Self-test of the fake evdev nodes: they must answer like the kernel does, and faults must
// reach the caller exactly as injected.
#include "fakeevdev.h"
#include "inputevent.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QSocketNotifier>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <tuple>

namespace {

// init() registers this path before each test, so a test can open it at once. Tests that need a
// second device pick other event numbers, because addDevice refuses a path that is still plugged
// in.
const std::string kNode = "/dev/input/event3";

// A protocol-B touch screen, as the kernel would know it.
FakeEvdevDescription touchScreen()
{
    FakeEvdevDescription d;
    d.name = "Fake Touch Screen";
    d.id = input_id { BUS_I2C, 0x1234, 0x5678, 0x0101 };
    d.setEvent(EV_KEY, BTN_TOUCH);
    d.setAbs(ABS_X, 0, 1919, 12);
    d.setAbs(ABS_Y, 0, 1079, 12);
    d.setAbs(ABS_PRESSURE, 0, 255);
    // A maximum of 9 means ten slots, 0 to 9. Several tests are sized by that: the ten values read
    // back with EVIOCGMTSLOTS, slot 10 as the first one out of range, and the ring size that the
    // overflow test counts on.
    d.setAbs(ABS_MT_SLOT, 0, 9);
    d.setAbs(ABS_MT_TRACKING_ID, 0, 65535);
    // The arguments after the axis are minimum, maximum, resolution, fuzz, flat and value. They
    // all differ here, so a swapped field shows up when EVIOCGABS is checked. The fuzz of 3 also
    // makes the input core smooth small moves on this axis; ABS_MT_POSITION_Y has none, so tests
    // that need exact small steps use Y.
    d.setAbs(ABS_MT_POSITION_X, 10, 1919, 12, 3, 4, 77);
    d.setAbs(ABS_MT_POSITION_Y, 20, 1079, 11);
    d.setProperty(INPUT_PROP_DIRECT);
    return d;
}

// All records share second 100 unless a test changes it. The stamp must not be zero: the fake
// replaces a zero time with its own, and then comparing whole records with memcmp would fail.
input_event record(int type, int code, int value, long usec = 0)
{
    return makeInputEvent(type, code, value, 100, usec);
}

// Returns the descriptor, or -1 with errno set, just as open does. The default is non-blocking,
// which readAll() and the EAGAIN checks depend on; only the blocked-reader test passes other
// flags.
int openNode(const std::string &path = kNode, int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC)
{
    return ::open(path.c_str(), flags);
}

// Finds the word, then the bit in it: with 64-bit longs BTN_TOUCH, 330, is bit 10 of word 5. The
// caller must pass an array long enough for the bit, as nothing is checked here.
bool testBit(const unsigned long *words, int bit)
{
    const int perLong = int(sizeof(unsigned long) * 8);
    return (words[bit / perLong] >> (bit % perLong)) & 1UL;
}

// True means that poll reported something, not that there is data: POLLERR and POLLHUP after an
// unplug count as well. A timeout gives false, and so does a failing poll. Callers that must tell
// these apart look at revents, which is filled in either way.
bool readable(int fd, int timeoutMs, short *revents = nullptr)
{
    pollfd p { fd, POLLIN, 0 };
    int r = ::poll(&p, 1, timeoutMs);
    if (revents)
        *revents = p.revents;
    return r == 1;
}

// An unknown path gives default statistics and a warning rather than a failure, so a wrong path
// shows up as odd numbers in the caller's comparison. An unplugged node can still be asked for its
// counters.
FakeEvdevStats statsOf(const std::string &path = kNode)
{
    FakeEvdevStats s;
    if (FakeEvdev::stats(path, &s) != 0)
        qWarning("no stats for %s", path.c_str());
    return s;
}

// A frame is whatever ends in a SYN_REPORT, so records after the last one are not counted.
int countFrames(const std::vector<input_event> &events)
{
    int frames = 0;
    for (const input_event &ev : events)
        frames += ev.type == EV_SYN && ev.code == SYN_REPORT;
    return frames;
}

// The macro comes from the build and has to expand to a string literal, since QStringLiteral
// accepts nothing else.
QString sharedRecordings()
{
    return QStringLiteral(FAKEEVDEV_SHARED_RECORDINGS);
}

} // namespace

Q_DECLARE_METATYPE(std::string)

// glibc's fortified entry points, which callers built with _FORTIFY_SOURCE reach.
extern "C" int __open_2(const char *path, int flags);
extern "C" int __open64_2(const char *path, int flags);
extern "C" int __openat_2(int dirfd, const char *path, int flags);
extern "C" int __openat64_2(int dirfd, const char *path, int flags);
// The last argument is the size of the destination. glibc aborts the process when count is larger
// than that, so the test passes the same size for both.
extern "C" ssize_t __read_chk(int fd, void *buf, size_t count, size_t buflen);

// Qt Test calls each private slot as a test, with init() before and cleanup() after it. A slot
// ending in _data is not a test itself but fills the rows for its namesake, and init() and
// cleanup() then run around each row. No test can therefore lean on descriptors, faults or
// counters of an earlier one.
class tst_FakeEvdev : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void everyEntryPointIsInterposed_data();
    void everyEntryPointIsInterposed();
    void ioctlsLayOutKernelStructures();
    void ioctlsOnOddDevices();
    void recordsReachEveryReader();
    void splitRecordArrivesWholeThroughTwoReads();
    void inputCoreFilters_data();
    void inputCoreFilters();
    void stateRequestsAnswerCurrentState();
    void keyStateTakesQueuedKeyRecords();
    void overflowLeavesSynDroppedAndNewest();
    void clockChangeDropsQueue();
    void grabHidesEventsFromOthers();
    void unplug();
    void unplugWakesBlockedReaderAndNotifier();
    void readFaults_data();
    void readFaults();
    void openFaults();
    void closeInterruptedOnce();
    void ioctlFaultsMatchWithoutSize();
    void recordsArriveBeforeAnIoctl();
    void concurrentReaderSeesEveryRecordInOrder();
    void recordingRoundTripsThroughEvemu();
    void sharedRecordingsLoad_data();
    void sharedRecordingsLoad();
    void badRecordingsAreRefused();
    void replayDeliversEveryFrameThenUnplugs();
    void recordedPaceStartsOnceTheFirstFrameIsRead();
    void devInputShowsNodes();
    void openFollowsSymlinks();
    void apiRejectsBadArguments();
};

// The path has to be free at this point, or addDevice answers -EEXIST. Qt Test does not run the
// test function when a check in init() fails.
void tst_FakeEvdev::init()
{
    QCOMPARE(FakeEvdev::addDevice(kNode, touchScreen()), 0);
}

// Runs even when a check failed half way. QCOMPARE and QVERIFY return from the test at once,
// skipping its close calls, so the clearing up cannot be left to the tests.
void tst_FakeEvdev::cleanup()
{
    FakeEvdev::reset();
}

// The row's index selects the case in the test's switch, so the names must stay in the order of
// the cases: "openat" is entry 4 and runs case 4. A new entry point needs both a name and a case.
void tst_FakeEvdev::everyEntryPointIsInterposed_data()
{
    QTest::addColumn<int>("entry");
    const char *names[] = { "open", "open64", "__open_2", "__open64_2", "openat", "openat64",
        "__openat_2", "__openat64_2" };
    for (int i = 0; i < int(std::size(names)); ++i)
        QTest::newRow(names[i]) << i;
}

void tst_FakeEvdev::everyEntryPointIsInterposed()
{
    QFETCH(int, entry);
    const char *path = kNode.c_str();
    const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
    int fd = -1;
    switch (entry) {
    case 0:
        fd = ::open(path, flags);
        break;
    case 1:
        fd = ::open64(path, flags);
        break;
    case 2:
        // The fortified variants take no mode argument, so they only suit flags without O_CREAT.
        fd = __open_2(path, flags);
        break;
    case 3:
        fd = __open64_2(path, flags);
        break;
    case 4:
        fd = ::openat(AT_FDCWD, path, flags);
        break;
    case 5:
        fd = ::openat64(-1, path, flags);
        break; // an absolute path ignores the directory
    case 6:
        fd = __openat_2(AT_FDCWD, path, flags);
        break;
    case 7:
        fd = __openat64_2(AT_FDCWD, path, flags);
        break;
    }
    QVERIFY(fd >= 0);
    QVERIFY(FakeEvdev::isFakeDescriptor(fd));
    // With a timeout of 0 this does not wait: it succeeds only because the open above has already
    // been registered. Without an open it would answer -ETIMEDOUT.
    QCOMPARE(FakeEvdev::waitForOpen(kNode, 0), 0);
    const input_event frame[] = { record(EV_KEY, BTN_TOUCH, 1), record(EV_SYN, SYN_REPORT, 0) };
    // The result is the number of readers the records went to, not the number of records: two
    // records, one descriptor, so 1.
    QCOMPARE(FakeEvdev::writeEvents(kNode, frame, 2), 1);
    QVERIFY(readable(fd, 1000));
    input_event got[3];
    // The buffer has room for three records but two are queued. The read has to return the size of
    // those two rather than wait for more or fill the rest.
    QCOMPARE(__read_chk(fd, got, sizeof got, sizeof got), ssize_t(sizeof frame));
    QCOMPARE(got[0].value, 1);
    QCOMPARE(::close(fd), 0);
    FakeEvdevStats s = statsOf();
    QCOMPARE(s.opens, 1);
    QCOMPARE(s.reads, 1);
    QCOMPARE(s.closes, 1);
}

// Buffers are filled with a pattern such as 0xaa or 'x' before most calls, so that bytes the fake
// should leave alone can be told from bytes it wrote. For bitmaps, names and states the return
// value is the number of bytes copied, which is checked along with the contents.
void tst_FakeEvdev::ioctlsLayOutKernelStructures()
{
    int fd = openNode();
    QVERIFY(fd >= 0);
    QVERIFY(FakeEvdev::isFakeDescriptor(fd));

    // Event types: bit n of word n/64; one long's worth is copied.
    unsigned long ev[4];
    memset(ev, 0xaa, sizeof ev);
    // The caller offers 32 bytes, but there are only 32 event types, which fit in one 8-byte long,
    // so 8 is returned.
    QCOMPARE(::ioctl(fd, EVIOCGBIT(0, sizeof ev), ev), 8);
    // EV_SYN is set although touchScreen() does not announce it: an input device always has it.
    // EV_KEY and EV_ABS follow from the calls to setEvent and setAbs.
    QCOMPARE(ev[0], (1UL << EV_SYN) | (1UL << EV_KEY) | (1UL << EV_ABS));
    QCOMPARE(ev[1], 0xaaaaaaaaaaaaaaaaUL); // the kernel copies only its bitmap

    // The handler's calls, with its sizes.
    unsigned long abs[2];
    memset(abs, 0xaa, sizeof abs);
    QCOMPARE(::ioctl(fd, EVIOCGBIT(EV_ABS, 8), abs), 8);
    QCOMPARE(abs[0],
        (1UL << ABS_X) | (1UL << ABS_Y) | (1UL << ABS_PRESSURE) | (1UL << ABS_MT_SLOT)
            | (1UL << ABS_MT_TRACKING_ID) | (1UL << ABS_MT_POSITION_X)
            | (1UL << ABS_MT_POSITION_Y));
    // The same request with room for two longs still copies one, since the 64 axis codes need no
    // more. The second word has to keep its pattern.
    memset(abs, 0xaa, sizeof abs);
    QCOMPARE(::ioctl(fd, EVIOCGBIT(EV_ABS, 16), abs), 8);
    QCOMPARE(abs[1], 0xaaaaaaaaaaaaaaaaUL);

    unsigned char keys[104];
    memset(keys, 0xaa, sizeof keys);
    QCOMPARE(::ioctl(fd, EVIOCGBIT(EV_KEY, 104), keys), 96); // BITS_TO_LONGS(KEY_MAX) longs
    unsigned long keyWords[12];
    memcpy(keyWords, keys, sizeof keyWords);
    // Goes through all 768 key codes, so a stray bit anywhere in the twelve longs is found, not
    // just a missing BTN_TOUCH.
    for (int code = 0; code < KEY_CNT; ++code)
        QCOMPARE(testBit(keyWords, code), code == BTN_TOUCH);
    QCOMPARE(keys[96], (unsigned char)0xaa);
    // BTN_TOUCH is 330, so it sits in byte 41 as bit 2, the value 4. This byte view equals the
    // word view only on a little endian machine.
    QCOMPARE(keys[BTN_TOUCH / 8], (unsigned char)(1u << (BTN_TOUCH % 8))); // little endian bytes
    unsigned char fewKeys[4] = { 0xaa, 0xaa, 0xaa, 0xaa };
    QCOMPARE(::ioctl(fd, EVIOCGBIT(EV_KEY, 4), fewKeys), 4); // truncated to len

    unsigned long rel = 0xaaaaaaaaUL;
    // A type the device does not have is no error here: the call succeeds with an empty bitmap.
    // The low half of rel is preset to a pattern, so the zero below shows that the call wrote it.
    QCOMPARE(::ioctl(fd, EVIOCGBIT(EV_REL, 8), &rel), 8);
    QCOMPARE(rel, 0UL);

    // input_absinfo: value, minimum, maximum, fuzz, flat, resolution.
    int info[6];
    QCOMPARE(::ioctl(fd, EVIOCGABS(ABS_MT_POSITION_X), info), 0);
    QCOMPARE(info[0], 77);
    QCOMPARE(info[1], 10);
    QCOMPARE(info[2], 1919);
    QCOMPARE(info[3], 3);
    QCOMPARE(info[4], 4);
    QCOMPARE(info[5], 12);
    memset(info, 0xaa, sizeof info);
    // Success with zeros holds because this device has other absolute axes. On a device with none
    // at all the same request fails with EINVAL, as ioctlsOnOddDevices() checks.
    QCOMPARE(::ioctl(fd, EVIOCGABS(ABS_MT_PRESSURE), info), 0); // not set: zeros, success
    for (int v : info)
        QCOMPARE(v, 0);

    // Names: at most len bytes including the NUL, the length copied is returned.
    char name[1024];
    memset(name, 'x', sizeof name);
    // The name has 17 characters, so 18 bytes are copied with the NUL. A caller that takes the
    // result for the string length is off by one.
    QCOMPARE(::ioctl(fd, EVIOCGNAME(1023), name), int(strlen("Fake Touch Screen") + 1));
    QCOMPARE(QByteArray(name), QByteArray("Fake Touch Screen"));
    memset(name, 'x', sizeof name);
    QCOMPARE(::ioctl(fd, EVIOCGNAME(4), name), 4);
    QCOMPARE(QByteArray(name, 5), QByteArray("Fakex")); // no NUL when truncated
    errno = 0;
    // The description sets no physical path, and evdev reports a missing string as ENOENT instead
    // of returning an empty one.
    QCOMPARE(::ioctl(fd, EVIOCGPHYS(64), name), -1);
    QCOMPARE(errno, ENOENT);

    input_id id {};
    QCOMPARE(::ioctl(fd, EVIOCGID, &id), 0);
    QCOMPARE(id.bustype, __u16(BUS_I2C));
    QCOMPARE(id.product, __u16(0x5678));
    int version = 0;
    QCOMPARE(::ioctl(fd, EVIOCGVERSION, &version), 0);
    QCOMPARE(version, EV_VERSION);
    unsigned long props = 0;
    QCOMPARE(::ioctl(fd, EVIOCGPROP(sizeof props), &props), 8);
    QCOMPARE(props, 1UL << INPUT_PROP_DIRECT);

    // Key, LED, sound and switch states: nothing set, in as many longs as the kernel fills.
    const struct
    {
        unsigned long request;
        int bytes;
    } states[] = { { EVIOCGKEY(128), 96 }, { EVIOCGLED(128), 8 }, { EVIOCGSND(128), 8 },
        { EVIOCGSW(128), 8 } };
    // The buffer starts as all ones, so each zero counted was written by the call, and the first
    // byte after the reported length has to be 0xff still. EVIOCGKEY fills twelve longs, the other
    // three one long each.
    for (const auto &state : states) {
        unsigned char bits[128];
        memset(bits, 0xff, sizeof bits);
        QCOMPARE(::ioctl(fd, state.request, bits), state.bytes);
        QCOMPARE(std::count(bits, bits + state.bytes, 0), state.bytes);
        QCOMPARE(bits[state.bytes], 0xff);
    }

    // Slot state: tracking ids report "no contact".
    int32_t mtSlots[1 + 10];
    // The first word is input, the axis asked for; the ten words after it are output, one for each
    // slot. Unlike the bitmap requests, this one returns 0 and not a byte count.
    mtSlots[0] = ABS_MT_TRACKING_ID;
    QCOMPARE(::ioctl(fd, EVIOCGMTSLOTS(sizeof mtSlots), mtSlots), 0);
    for (int i = 1; i <= 10; ++i)
        QCOMPARE(mtSlots[i], -1);

    errno = 0;
    QCOMPARE(::ioctl(fd, _IOR('E', 0x0f, int), &version), -1); // unknown to evdev
    QCOMPARE(errno, EINVAL);
    QCOMPARE(::close(fd), 0);
    QCOMPARE(statsOf().closes, 1);
}

void tst_FakeEvdev::ioctlsOnOddDevices()
{
    // No evdev device at all: the node opens, every evdev ioctl fails with ENOTTY.
    FakeEvdevDescription notEvdev;
    notEvdev.notEvdev = true;
    QCOMPARE(FakeEvdev::addDevice("/dev/input/event9", notEvdev), 0);
    // The open has to succeed: a reader can tell such a node only by its failing ioctls, which is
    // the case evdevdump reports as "no evdev device".
    int fd = openNode("/dev/input/event9");
    QVERIFY(fd >= 0);
    char name[64];
    unsigned long bits[1];
    int info[6];
    errno = 0;
    QCOMPARE(::ioctl(fd, EVIOCGNAME(sizeof name), name), -1);
    QCOMPARE(errno, ENOTTY);
    errno = 0;
    QCOMPARE(::ioctl(fd, EVIOCGBIT(EV_ABS, sizeof bits), bits), -1);
    QCOMPARE(errno, ENOTTY);
    errno = 0;
    QCOMPARE(::ioctl(fd, EVIOCGRAB, (void *)1), -1);
    QCOMPARE(errno, ENOTTY);
    QCOMPARE(::close(fd), 0);

    // A keyboard-like device without absolute axes: EVIOCGABS fails with EINVAL.
    FakeEvdevDescription keysOnly;
    keysOnly.name = "Keys";
    keysOnly.setEvent(EV_KEY, KEY_A);
    QCOMPARE(FakeEvdev::addDevice("/dev/input/event10", keysOnly), 0);
    fd = openNode("/dev/input/event10");
    QVERIFY(fd >= 0);
    errno = 0;
    QCOMPARE(::ioctl(fd, EVIOCGABS(ABS_X), info), -1);
    QCOMPARE(errno, EINVAL);
    // Asking for the axis bitmap succeeds and gives zeros even though EVIOCGABS has just failed. A
    // reader can therefore look at the bits first and skip the axes.
    QCOMPARE(::ioctl(fd, EVIOCGBIT(EV_ABS, sizeof bits), bits), 8);
    QCOMPARE(bits[0], 0UL);
    QCOMPARE(::close(fd), 0);

    // Paths that are not registered reach the real file system.
    errno = 0;
    // Expects that the machine has no event77 of its own; ENOENT then comes from the file system
    // and not from the fake.
    QCOMPARE(::open("/dev/input/event77", O_RDONLY), -1);
    QCOMPARE(errno, ENOENT);
    fd = ::open("/dev/null", O_RDONLY);
    QVERIFY(fd >= 0);
    // Interposed calls must leave foreign descriptors alone: read and close on /dev/null have to
    // behave as they do without the fake, which for a read means end of file.
    QVERIFY(!FakeEvdev::isFakeDescriptor(fd));
    char c;
    QCOMPARE(::read(fd, &c, 1), ssize_t(0));
    QCOMPARE(::close(fd), 0);
}

void tst_FakeEvdev::recordsReachEveryReader()
{
    const input_event lost[] = { record(EV_ABS, ABS_X, 1), record(EV_SYN, SYN_REPORT, 0) };
    // Only the queueing is lost. The device still takes the values into its state, so a later
    // write of ABS_X 1 would be dropped as a repeat; the next frame uses another axis.
    QCOMPARE(FakeEvdev::writeEvents(kNode, lost, 2), 0); // nobody has it open: lost

    int a = openNode();
    int b = openNode();
    QVERIFY(a >= 0 && b >= 0);
    QCOMPARE(statsOf().openNow, 2);
    const input_event frame[]
        = { record(EV_ABS, ABS_MT_POSITION_X, 500), record(EV_SYN, SYN_REPORT, 0) };
    QCOMPARE(FakeEvdev::writeEvents(kNode, frame, 2), 2);
    // Each descriptor has a queue of its own, so reading from a must not take anything away from
    // b. Both have to deliver the same two records, times included.
    for (int fd : { a, b }) {
        QVERIFY(readable(fd, 1000));
        input_event got[4];
        QCOMPARE(::read(fd, got, sizeof got), ssize_t(sizeof frame));
        QCOMPARE(memcmp(got, frame, sizeof frame), 0);
        errno = 0;
        QCOMPARE(::read(fd, got, sizeof got), ssize_t(-1)); // empty, non-blocking
        QCOMPARE(errno, EAGAIN);
        errno = 0;
        // The size is checked before the queue: the queue is empty here, and yet the answer is
        // EINVAL and not EAGAIN.
        QCOMPARE(::read(fd, got, sizeof(input_event) - 1), ssize_t(-1)); // smaller than a record
        QCOMPARE(errno, EINVAL);
    }
    QCOMPARE(FakeEvdev::pendingBytes(kNode), 0);
    QCOMPARE(::close(a), 0);
    QCOMPARE(::close(b), 0);
    FakeEvdevStats s = statsOf();
    QCOMPARE(s.opens, 2);
    QCOMPARE(s.closes, 2);
    QCOMPARE(s.openNow, 0);
}

void tst_FakeEvdev::splitRecordArrivesWholeThroughTwoReads()
{
    int fd = openNode();
    QVERIFY(fd >= 0);
    const input_event ev = record(EV_ABS, ABS_MT_POSITION_Y, 4242, 17);
    const char *bytes = reinterpret_cast<const char *>(&ev);
    QVERIFY(!readable(fd, 0));
    // write() passes raw bytes and skips the input core, which is what makes half a record
    // possible. With 24-byte records the parts are 10 and 14 bytes.
    QCOMPARE(FakeEvdev::write(kNode, bytes, 10), 1);
    QVERIFY(readable(fd, 1000));
    // Room for two records matters: after the first 10 bytes the second read still offers 38, more
    // than one record. With room for just one it would offer 14 and be refused with EINVAL, as a
    // read smaller than a record is.
    char buf[2 * sizeof(input_event)];
    QCOMPARE(::read(fd, buf, sizeof buf), ssize_t(10));
    QVERIFY(!readable(fd, 0));
    QCOMPARE(FakeEvdev::write(kNode, bytes + 10, sizeof ev - 10), 1);
    QVERIFY(readable(fd, 1000));
    QCOMPARE(::read(fd, buf + 10, sizeof buf - 10), ssize_t(sizeof ev - 10));
    QCOMPARE(memcmp(buf, &ev, sizeof ev), 0);
    QCOMPARE(::close(fd), 0);
}

using Records = QVector<input_event>;
// Lets QFETCH and addColumn carry the type. The macro specialises a Qt template and so must stand
// outside the unnamed namespace, which is why that is closed above and opened again below.
Q_DECLARE_METATYPE(Records)

namespace {
// Used for failure messages only. The type is decimal and the code hexadecimal: ABS_MT_POSITION_Y
// at 500 prints as "3:36=500".
QByteArray describeRecords(const Records &records)
{
    QByteArray out;
    for (const input_event &ev : records)
        out += QByteArray::number(ev.type) + ':' + QByteArray::number(ev.code, 16) + '='
            + QByteArray::number(ev.value) + ' ';
    return out;
}

// Reads until a read gives nothing, normally -1 with EAGAIN. On a blocking descriptor the last
// read would not return. It counts whole records only, so it suits what writeEvents sends, not the
// split bytes of write().
Records readAll(int fd)
{
    Records out;
    input_event buf[64];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0)
        out.append(Records(buf, buf + n / ssize_t(sizeof(input_event))));
    return out;
}
} // namespace

// What the kernel's input core does with the records a driver emits, and so what a reader gets.
void tst_FakeEvdev::inputCoreFilters_data()
{
    QTest::addColumn<Records>("written");
    QTest::addColumn<Records>("read");
    const auto r = [](int type, int code, int value) { return record(type, code, value); };
    const input_event syn = r(EV_SYN, SYN_REPORT, 0);
    QTest::newRow("unannounced codes and types dropped")
        << Records { r(EV_ABS, ABS_MT_TOUCH_MAJOR, 30), r(EV_KEY, BTN_LEFT, 1), r(EV_REL, REL_X, 4),
               r(EV_ABS, ABS_MT_POSITION_Y, 500), syn }
        << Records { r(EV_ABS, ABS_MT_POSITION_Y, 500), syn };
    // The only value is of an axis the device does not announce, so the packet is empty when its
    // SYN_REPORT arrives, and that is dropped too. The second SYN_REPORT has nothing before it at
    // all.
    QTest::newRow("a packet of nothing is not sent")
        << Records { r(EV_ABS, ABS_MT_TOUCH_MAJOR, 30), syn, syn } << Records {};
    QTest::newRow("repeated values dropped")
        << Records { r(EV_KEY, BTN_TOUCH, 1), r(EV_ABS, ABS_PRESSURE, 9), syn,
               r(EV_KEY, BTN_TOUCH, 1), r(EV_ABS, ABS_PRESSURE, 9), syn,
               r(EV_ABS, ABS_PRESSURE, 10), syn }
        << Records { r(EV_KEY, BTN_TOUCH, 1), r(EV_ABS, ABS_PRESSURE, 9), syn,
               r(EV_ABS, ABS_PRESSURE, 10), syn };
    // Slot 0 is current from the start, so it is not announced. Slot 1 is selected but replaced by
    // slot 2 before any value comes, so the reader never hears of it. In the second packet slot 2
    // is still current and the tracking id is a repeat, which leaves only the position.
    QTest::newRow("slot sent only before a value of another slot")
        << Records { r(EV_ABS, ABS_MT_SLOT, 0), r(EV_ABS, ABS_MT_TRACKING_ID, 4),
               r(EV_ABS, ABS_MT_SLOT, 1), r(EV_ABS, ABS_MT_SLOT, 2),
               r(EV_ABS, ABS_MT_TRACKING_ID, 5), syn, r(EV_ABS, ABS_MT_SLOT, 2),
               r(EV_ABS, ABS_MT_TRACKING_ID, 5), r(EV_ABS, ABS_MT_POSITION_Y, 300), syn }
        << Records { r(EV_ABS, ABS_MT_TRACKING_ID, 4), r(EV_ABS, ABS_MT_SLOT, 2),
               r(EV_ABS, ABS_MT_TRACKING_ID, 5), syn, r(EV_ABS, ABS_MT_POSITION_Y, 300), syn };
    // The value 300 is compared with the last one of its own slot, so it passes a second time once
    // slot 1 is selected. Compared across slots it would be lost as a repeat.
    QTest::newRow("slot values are per slot")
        << Records { r(EV_ABS, ABS_MT_POSITION_Y, 300), r(EV_ABS, ABS_MT_SLOT, 1),
               r(EV_ABS, ABS_MT_POSITION_Y, 300), syn }
        << Records { r(EV_ABS, ABS_MT_POSITION_Y, 300), r(EV_ABS, ABS_MT_SLOT, 1),
               r(EV_ABS, ABS_MT_POSITION_Y, 300), syn };
    // The highest slot is 9, so selecting 10 changes nothing and the position goes to slot 0,
    // still the current one. That is why no ABS_MT_SLOT comes before it.
    QTest::newRow("a slot out of range is ignored")
        << Records { r(EV_ABS, ABS_MT_SLOT, 10), r(EV_ABS, ABS_MT_POSITION_Y, 300), syn }
        << Records { r(EV_ABS, ABS_MT_POSITION_Y, 300), syn };
    // ABS_MT_POSITION_X has fuzz 3: within 3 a change is weighted 1/4, within 6 halved.
    QTest::newRow("fuzz: small changes kept back or averaged")
        << Records { r(EV_ABS, ABS_MT_POSITION_X, 500), syn, r(EV_ABS, ABS_MT_POSITION_X, 502), syn,
               r(EV_ABS, ABS_MT_POSITION_X, 505), syn, r(EV_ABS, ABS_MT_POSITION_X, 515), syn }
        << Records { r(EV_ABS, ABS_MT_POSITION_X, 500), syn, r(EV_ABS, ABS_MT_POSITION_X, 502), syn,
               r(EV_ABS, ABS_MT_POSITION_X, 515), syn };
    QTest::newRow("SYN_DROPPED from a driver is not passed") << Records { r(EV_SYN, SYN_DROPPED, 0),
        r(EV_KEY, BTN_TOUCH, 1), syn } << Records { r(EV_KEY, BTN_TOUCH, 1), syn };
}

void tst_FakeEvdev::inputCoreFilters()
{
    QFETCH(Records, written);
    QFETCH(Records, read);
    const int fd = openNode();
    QVERIFY(fd >= 0);
    // The result is 1 in every row, also where nothing gets through, since it counts readers. In
    // the fuzz row 500 is sent first; 502 becomes (3*500+502)/4 = 500 and is dropped as a repeat;
    // 505 becomes (500+505)/2 = 502, which is the 502 the reader sees; 515 is too far off to be
    // smoothed.
    QCOMPARE(FakeEvdev::writeEvents(kNode, written.constData(), size_t(written.size())), 1);
    const Records got = readAll(fd);
    // Times are left out of the comparison, as the rows are about which records pass. The sizes
    // are compared first because std::equal takes its length from the first range only.
    QVERIFY2(got.size() == read.size()
            && std::equal(got.begin(), got.end(), read.begin(),
                [](const input_event &a, const input_event &b) {
                    return a.type == b.type && a.code == b.code && a.value == b.value;
                }),
        QByteArray("got " + describeRecords(got) + "expected " + describeRecords(read))
            .constData());
    QCOMPARE(::close(fd), 0);
}

// EVIOCGABS, EVIOCGKEY and EVIOCGMTSLOTS answer what the device holds now, also for what was
// written while nobody had the node open: the fingers already down when a reader opens it.
void tst_FakeEvdev::stateRequestsAnswerCurrentState()
{
    const input_event before[] = { record(EV_ABS, ABS_MT_SLOT, 3),
        record(EV_ABS, ABS_MT_TRACKING_ID, 42), record(EV_ABS, ABS_MT_POSITION_X, 700),
        record(EV_KEY, BTN_TOUCH, 1), record(EV_ABS, ABS_X, 700), record(EV_SYN, SYN_REPORT, 0) };
    // 0 means that no reader got the records. The state they leave in the device is what the rest
    // of this test asks for.
    QCOMPARE(FakeEvdev::writeEvents(kNode, before, 6), 0);
    const int fd = openNode();
    QVERIFY(fd >= 0);
    QVERIFY(!readable(fd, 0)); // the records themselves went to nobody

    input_absinfo info {};
    QCOMPARE(::ioctl(fd, EVIOCGABS(ABS_MT_SLOT), &info), 0);
    QCOMPARE(info.value, 3);
    QCOMPARE(::ioctl(fd, EVIOCGABS(ABS_X), &info), 0);
    QCOMPARE(info.value, 700);
    QCOMPARE(info.maximum, 1919);
    // One long more than the 768 key bits need, so the request size is above what is copied; the
    // call only has to return a positive count.
    unsigned long keys[KEY_CNT / (8 * sizeof(unsigned long)) + 1] = {};
    QVERIFY(::ioctl(fd, EVIOCGKEY(sizeof keys), keys) > 0);
    QVERIFY(testBit(keys, BTN_TOUCH));
    // Mirrors the layout of EVIOCGMTSLOTS, the axis code followed by one value per slot. Both are
    // 32 bits wide, so there is no padding and the size passed is 44 bytes.
    struct
    {
        uint32_t code;
        int32_t values[10];
    } request {};
    // Only slot 3 was written. The other slots have to show an untouched state, which is -1 for a
    // tracking id, meaning no contact, but 0 for a position; the 77 in the description belongs to
    // EVIOCGABS and does not reach the slots.
    for (const auto &[code, expected3, expectedOther] :
        { std::tuple<uint32_t, int, int> { ABS_MT_TRACKING_ID, 42, -1 },
            { ABS_MT_POSITION_X, 700, 0 } }) {
        request.code = code;
        QCOMPARE(::ioctl(fd, EVIOCGMTSLOTS(sizeof request), &request), 0);
        for (int i = 0; i < 10; ++i)
            QCOMPARE(request.values[i], i == 3 ? expected3 : expectedOther);
    }
    request.code = ABS_MT_SLOT; // not a slot value
    QCOMPARE(::ioctl(fd, EVIOCGMTSLOTS(sizeof request), &request), -1);
    QCOMPARE(::close(fd), 0);
}

// The kernel's EVIOCGKEY hands out the key state including what is queued, and so takes the
// queued key records out of the reader's queue, and the packets left empty but a leading one;
// axes stay. A
// reader that does not know it reads positions without the BTN_TOUCH that went with them.
void tst_FakeEvdev::keyStateTakesQueuedKeyRecords()
{
    const int fd = openNode();
    QVERIFY(fd >= 0);
    const input_event taps[] = { record(EV_KEY, BTN_TOUCH, 1), record(EV_ABS, ABS_X, 700),
        record(EV_SYN, SYN_REPORT, 0), record(EV_KEY, BTN_TOUCH, 0), record(EV_SYN, SYN_REPORT, 0),
        record(EV_KEY, BTN_TOUCH, 1), record(EV_SYN, SYN_REPORT, 0) };
    // Queued are down, ABS_X and a report, then up and a report, then down and a report. EVIOCGKEY
    // removes the three key records; the second and third packets are then empty and go as well,
    // which leaves ABS_X and one SYN_REPORT.
    QCOMPARE(FakeEvdev::writeEvents(kNode, taps, std::size(taps)), 1);
    unsigned long keys[KEY_CNT / (8 * sizeof(unsigned long)) + 1] = {};
    QVERIFY(::ioctl(fd, EVIOCGKEY(sizeof keys), keys) > 0);
    QVERIFY(testBit(keys, BTN_TOUCH));
    const Records left = readAll(fd);
    QVERIFY2(left.size() == 2 && left[0].type == EV_ABS && left[0].code == ABS_X
            && left[1].type == EV_SYN && left[1].code == SYN_REPORT,
        describeRecords(left).constData());
    // A packet at the head of the queue that held only keys keeps its SYN_REPORT, as the
    // kernel's flush keeps a leading one.
    QCOMPARE(FakeEvdev::writeEvents(kNode, taps + 3, 2), 1);
    // The queue was emptied by readAll(), so this packet is at its head: BTN_TOUCH up and a
    // report. The key record goes and the lone SYN_REPORT stays, for a reader to meet as a frame
    // without content.
    QVERIFY(::ioctl(fd, EVIOCGKEY(sizeof keys), keys) > 0);
    const Records report = readAll(fd);
    QVERIFY2(report.size() == 1 && report[0].type == EV_SYN && report[0].code == SYN_REPORT,
        describeRecords(report).constData());
    QVERIFY(!readable(fd, 0));
    QCOMPARE(::close(fd), 0);
}

// A packet the device sends between two calls of a reader: queued for the reader, and already
// in the state that the call answers; sent once, through the input core (the leading
// ABS_MT_SLOT 0 of a device whose last slot was 0 is left out).
void tst_FakeEvdev::recordsArriveBeforeAnIoctl()
{
    const int fd = openNode();
    QVERIFY(fd >= 0);
    const input_event packet[] = { record(EV_ABS, ABS_MT_SLOT, 0),
        record(EV_ABS, ABS_MT_TRACKING_ID, 7), record(EV_ABS, ABS_MT_SLOT, 2),
        record(EV_ABS, ABS_MT_TRACKING_ID, 8), record(EV_SYN, SYN_REPORT, 0) };
    // Only arms the packet and returns 0. It is sent when a reader makes that very request, which
    // places it exactly between two calls without a second thread or any timing.
    QCOMPARE(FakeEvdev::writeBeforeIoctl(kNode, EVIOCGABS(ABS_MT_SLOT), packet, 5), 0);
    QCOMPARE(FakeEvdev::writeBeforeIoctl(kNode, EVIOCGABS(ABS_MT_SLOT), nullptr, 0), -EINVAL);
    QCOMPARE(FakeEvdev::writeBeforeIoctl("/dev/input/event99", EVIOCGRAB, packet, 5), -ENOENT);
    QVERIFY(!readable(fd, 0));

    input_absinfo info {};
    QCOMPARE(::ioctl(fd, EVIOCGABS(ABS_X), &info), 0); // another request: nothing yet
    QVERIFY(!readable(fd, 0));
    QCOMPARE(::ioctl(fd, EVIOCGABS(ABS_MT_SLOT), &info), 0);
    // The answer is already 2, the last slot of the packet, so the packet is taken in before the
    // request is answered. A reader that takes this as the slot at the start of its queue would
    // file tracking id 7 under slot 2.
    QCOMPARE(info.value, 2);
    const Records got = readAll(fd);
    QCOMPARE(got.size(), 4);
    QCOMPARE(got.at(0).code, quint16(ABS_MT_TRACKING_ID));
    QCOMPARE(got.at(0).value, 7);
    QCOMPARE(got.at(1).code, quint16(ABS_MT_SLOT));
    QCOMPARE(got.at(1).value, 2);
    // The packet was used up by the earlier call. Repeating the request must not send it again.
    QCOMPARE(::ioctl(fd, EVIOCGABS(ABS_MT_SLOT), &info), 0); // once
    QVERIFY(!readable(fd, 0));
    QCOMPARE(::close(fd), 0);
}

// A reader that falls behind: evdev's ring keeps SYN_DROPPED and the newest record, and the
// rest of that packet follows; the state stays readable.
void tst_FakeEvdev::overflowLeavesSynDroppedAndNewest()
{
    // A packet is estimated at 10 slots and 1, plus 3 single axes, plus 4 multitouch axes of 10
    // values, plus 7 spare, which makes 61. Eight of those are 488, and the next power of two is
    // 512. More slots or multitouch axes in touchScreen() change the ring and the counts below.
    const int fd = openNode();
    QVERIFY(fd >= 0);
    // The ring of this device: 10 slots and 7 axes make packets of 61 records, and evdev
    // keeps eight of them, rounded up to 512. The 512th record overflows it.
    for (int frame = 0; frame < 300; ++frame) {
        // The value changes between 100 and 110. The step must be at least twice the fuzz of 3, or
        // the input core would average or drop it and fewer than 600 records would reach the ring.
        const input_event events[] = { record(EV_ABS, ABS_MT_POSITION_X, 100 + 10 * (frame % 2)),
            record(EV_SYN, SYN_REPORT, 0) };
        QCOMPARE(FakeEvdev::writeEvents(kNode, events, 2), 1);
    }
    // Nothing was read during the loop, which is what makes the ring overflow. The writes still
    // reported one reader each time, so a writer does not learn of the loss.
    const Records got = readAll(fd);
    // SYN_DROPPED, the 512th record (a SYN_REPORT), then the 88 records written after it.
    QCOMPARE(got.size(), 2 + 600 - 512);
    QCOMPARE(got.at(0).code, quint16(SYN_DROPPED));
    QCOMPARE(got.at(1).code, quint16(SYN_REPORT));
    QCOMPARE(got.at(2).code, quint16(ABS_MT_POSITION_X));
    QCOMPARE(got.last().code, quint16(SYN_REPORT));
    input_absinfo info {};
    QCOMPARE(::ioctl(fd, EVIOCGABS(ABS_MT_SLOT), &info), 0);
    QCOMPARE(::close(fd), 0);
}

// evdev drops what it queued on the old clock when a reader changes clocks. Its SYN_DROPPED
// waits behind the packet head: nothing is readable until the next packet, which follows it.
void tst_FakeEvdev::clockChangeDropsQueue()
{
    const int fd = openNode();
    QVERIFY(fd >= 0);
    const input_event frame[] = { record(EV_KEY, BTN_TOUCH, 1), record(EV_SYN, SYN_REPORT, 0) };
    QCOMPARE(FakeEvdev::writeEvents(kNode, frame, 2), 1);
    int clock = CLOCK_REALTIME;
    // CLOCK_REALTIME is the clock a new reader starts with, so setting it is no change. The next
    // call, which does change the clock, is the one that drops the queued frame.
    QCOMPARE(::ioctl(fd, EVIOCSCLOCKID, &clock), 0); // unchanged: kept
    clock = CLOCK_MONOTONIC;
    QCOMPARE(::ioctl(fd, EVIOCSCLOCKID, &clock), 0);
    QVERIFY(!readable(fd, 0));
    QVERIFY(readAll(fd).isEmpty());
    // Records stamped by the fake itself (time 0) are on the reader's clock.
    input_event unstamped[] = { frame[0], frame[1] };
    // The dropped frame still changed the device, where BTN_TOUCH is now down. Sending 1 again
    // would be filtered as a repeat, so this packet releases the key.
    unstamped[0].value = 0;
    for (input_event &ev : unstamped)
        ev.input_event_sec = ev.input_event_usec = 0;
    QCOMPARE(FakeEvdev::writeEvents(kNode, unstamped, 2), 1);
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const Records got = readAll(fd);
    // SYN_DROPPED, the key and the SYN_REPORT. The marker of the clock change becomes readable
    // only with this packet and has to come before it.
    QCOMPARE(got.size(), 3);
    QCOMPARE(got.first().code, quint16(SYN_DROPPED));
    QCOMPARE(got.at(1).code, quint16(BTN_TOUCH));
    // One second is allowed because the record and the clock are read at different moments and may
    // fall on either side of a full second.
    QVERIFY(qAbs(qint64(got.at(1).input_event_sec) - qint64(now.tv_sec)) <= 1);
    QCOMPARE(::close(fd), 0);
}

void tst_FakeEvdev::grabHidesEventsFromOthers()
{
    int a = openNode();
    int b = openNode();
    QVERIFY(a >= 0 && b >= 0);
    QCOMPARE(::ioctl(a, EVIOCGRAB, (void *)1), 0);
    errno = 0;
    QCOMPARE(::ioctl(b, EVIOCGRAB, (void *)1), -1);
    QCOMPARE(errno, EBUSY);
    errno = 0;
    QCOMPARE(::ioctl(a, EVIOCGRAB, (void *)1), -1); // the kernel refuses a second grab too
    QCOMPARE(errno, EBUSY);
    errno = 0;
    QCOMPARE(::ioctl(b, EVIOCGRAB, (void *)0), -1); // releasing someone else's grab
    QCOMPARE(errno, EINVAL);

    // Each frame changes the key, or the input core would drop it as a repeat.
    input_event ev[] = { record(EV_KEY, BTN_TOUCH, 1), record(EV_SYN, SYN_REPORT, 0) };
    // While a holds the grab the result is 1 although two descriptors are open: b is neither
    // served nor counted.
    QCOMPARE(FakeEvdev::writeEvents(kNode, ev, 2), 1);
    QVERIFY(readable(a, 1000));
    QVERIFY(!readable(b, 50));
    input_event got[2];
    QCOMPARE(::read(a, got, sizeof got), ssize_t(sizeof got));

    QCOMPARE(::ioctl(a, EVIOCGRAB, (void *)0), 0);
    ev[0].value = 0;
    QCOMPARE(FakeEvdev::writeEvents(kNode, ev, 2), 2);
    QCOMPARE(::read(a, got, sizeof got), ssize_t(sizeof got));
    QCOMPARE(::read(b, got, sizeof got), ssize_t(sizeof got));

    // A grab left behind is released by close, and counted.
    QCOMPARE(::ioctl(b, EVIOCGRAB, (void *)1), 0);
    QVERIFY(statsOf().grabbed);
    QCOMPARE(::close(b), 0);
    FakeEvdevStats s = statsOf();
    QVERIFY(!s.grabbed);
    // The two grabs are the first one by a and the later one by b. The failures are the two EBUSY
    // answers; the refused release by b, with EINVAL, is not counted among them. The grab that b
    // left to close is counted apart and not as an ungrab.
    QCOMPARE(s.grabs, 2);
    QCOMPARE(s.ungrabs, 1);
    QCOMPARE(s.grabFailures, 2);
    QCOMPARE(s.grabsReleasedByClose, 1);

    // Another process holds the grab: ours fails and nothing arrives.
    QCOMPARE(FakeEvdev::setGrabbedByOther(kNode, true), 0);
    errno = 0;
    QCOMPARE(::ioctl(a, EVIOCGRAB, (void *)1), -1);
    QCOMPARE(errno, EBUSY);
    ev[0].value = 1;
    // With the grab held elsewhere no descriptor here is served, so the count is 0 even though a
    // is open.
    QCOMPARE(FakeEvdev::writeEvents(kNode, ev, 2), 0);
    QVERIFY(!readable(a, 50));
    QCOMPARE(FakeEvdev::setGrabbedByOther(kNode, false), 0);
    QCOMPARE(::ioctl(a, EVIOCGRAB, (void *)1), 0);
    QCOMPARE(::close(a), 0);
}

void tst_FakeEvdev::unplug()
{
    int fd = openNode();
    QVERIFY(fd >= 0);
    const input_event ev = record(EV_ABS, ABS_MT_POSITION_X, 9);
    QCOMPARE(FakeEvdev::writeEvents(kNode, &ev, 1), 1);
    QCOMPARE(FakeEvdev::unplug(kNode), 0);
    // A path that was unplugged is still known and gives -ENODEV; one never added gives -ENOENT.
    // The write further down follows the same rule.
    QCOMPARE(FakeEvdev::unplug(kNode), -ENODEV);

    short revents = 0;
    // The queue was discarded, yet poll returns at once because of the error and hang-up bits. A
    // reader that waits in poll thus learns of the unplug by reading and getting ENODEV.
    QVERIFY(readable(fd, 1000, &revents));
    QVERIFY(revents & POLLERR);
    QVERIFY(revents & POLLHUP);
    input_event got[2];
    for (int i = 0; i < 2; ++i) { // unread records are lost, every read fails
        errno = 0;
        QCOMPARE(::read(fd, got, sizeof got), ssize_t(-1));
        QCOMPARE(errno, ENODEV);
    }
    char name[16];
    errno = 0;
    QCOMPARE(::ioctl(fd, EVIOCGNAME(sizeof name), name), -1);
    QCOMPARE(errno, ENODEV);
    errno = 0;
    QCOMPARE(::ioctl(fd, EVIOCGRAB, (void *)0), -1);
    QCOMPARE(errno, ENODEV);
    errno = 0;
    // For an open the node is simply gone, hence ENOENT; only descriptors opened before the unplug
    // see ENODEV.
    QCOMPARE(openNode(), -1);
    QCOMPARE(errno, ENOENT);
    QCOMPARE(FakeEvdev::writeEvents(kNode, &ev, 1), -ENODEV);
    QCOMPARE(::close(fd), 0);
    FakeEvdevStats s = statsOf();
    QVERIFY(!s.plugged);
    QCOMPARE(s.opens, 1);
    QCOMPARE(s.openFailures, 1);
    QCOMPARE(s.closes, 1);

    // Plugged in again: a new device, counters start anew.
    QCOMPARE(FakeEvdev::addDevice(kNode, touchScreen()), 0);
    // The path could be added again because the old device was unplugged. Now that a plugged one
    // is there, a further attempt is refused.
    QCOMPARE(FakeEvdev::addDevice(kNode, touchScreen()), -EEXIST);
    fd = openNode();
    QVERIFY(fd >= 0);
    QCOMPARE(statsOf().opens, 1);
    QCOMPARE(::close(fd), 0);
}

void tst_FakeEvdev::unplugWakesBlockedReaderAndNotifier()
{
    // A blocking reader on another thread.
    int blocking = openNode(kNode, O_RDONLY | O_CLOEXEC);
    QVERIFY(blocking >= 0);
    // Starts at 1, which no read in this test returns: it gives whole records or -1. The
    // comparison below can therefore not match before the thread has stored a result.
    std::atomic<int> readResult { 1 };
    std::atomic<int> readErrno { 0 };
    std::thread reader([&] {
        input_event packet[2];
        ssize_t n = ::read(blocking, packet, sizeof packet);
        // errno belongs to the thread, so it has to be copied here. It is stored before
        // readResult, so whoever sees the result also sees the matching error.
        readErrno = errno;
        readResult = int(n);
    });

    // And a notifier, as the handler uses.
    int fd = openNode();
    QVERIFY(fd >= 0);
    QSocketNotifier notifier(fd, QSocketNotifier::Read);
    int activations = 0;
    connect(&notifier, &QSocketNotifier::activated, this, [&] {
        ++activations;
        input_event buf[8];
        // The notifier must be switched off on ENODEV: an unplugged descriptor stays readable for
        // poll, and the notifier would fire again on every turn of the event loop. The count of
        // exactly two activations relies on this.
        if (::read(fd, buf, sizeof buf) < 0 && errno == ENODEV)
            notifier.setEnabled(false);
    });
    const input_event frame[] = { record(EV_KEY, BTN_TOUCH, 1), record(EV_SYN, SYN_REPORT, 0) };
    QCOMPARE(FakeEvdev::writeEvents(kNode, frame, 2), 2);
    // QTRY_COMPARE runs the event loop while it waits, and the notifier needs that to fire at all.
    // A plain comparison would still see 0.
    QTRY_COMPARE(activations, 1);
    QTRY_COMPARE(readResult.load(), int(sizeof frame)); // the blocking reader got it too
    reader.join();

    readResult = 1;
    std::thread reader2([&] {
        input_event e;
        ssize_t n = ::read(blocking, &e, sizeof e);
        readErrno = errno;
        readResult = int(n);
    });
    // Gives the second reader time to block in read, the case meant here. If it came late its read
    // would still fail with ENODEV, so a slow machine cannot fail the test this way.
    QThread::msleep(50);
    QCOMPARE(FakeEvdev::unplug(kNode), 0);
    reader2.join();
    QCOMPARE(readResult.load(), -1);
    QCOMPARE(readErrno.load(), ENODEV);
    QTRY_COMPARE(activations, 2);
    QVERIFY(!notifier.isEnabled());
    QCOMPARE(::close(fd), 0);
    QCOMPARE(::close(blocking), 0);
}

// Zero stands in the columns that a kind does not use. Of the short counts, 7 ends inside the
// first 24-byte record and 30 ends six bytes into the second.
void tst_FakeEvdev::readFaults_data()
{
    QTest::addColumn<int>("kind"); // 0 error, 1 end of file, 2 short
    QTest::addColumn<int>("error");
    QTest::addColumn<int>("bytes");
    QTest::newRow("EINTR") << 0 << EINTR << 0;
    QTest::newRow("EAGAIN") << 0 << EAGAIN << 0;
    QTest::newRow("EIO") << 0 << EIO << 0;
    QTest::newRow("ENODEV") << 0 << ENODEV << 0;
    QTest::newRow("eof") << 1 << 0 << 0;
    QTest::newRow("short 7") << 2 << 0 << 7;
    QTest::newRow("short 30") << 2 << 0 << 30;
}

void tst_FakeEvdev::readFaults()
{
    QFETCH(int, kind);
    QFETCH(int, error);
    QFETCH(int, bytes);
    int fd = openNode();
    QVERIFY(fd >= 0);
    const input_event frame[]
        = { record(EV_ABS, ABS_MT_POSITION_X, 500), record(EV_SYN, SYN_REPORT, 0) };
    // The frame is queued before the fault is armed, so the reader has data waiting while the read
    // fails. Only then can the test show that the fault takes nothing from the queue.
    QCOMPARE(FakeEvdev::writeEvents(kNode, frame, 2), 1);
    if (kind == 0)
        QCOMPARE(FakeEvdev::failRead(kNode, error), 0);
    else if (kind == 1)
        QCOMPARE(FakeEvdev::failReadEof(kNode), 0);
    else
        QCOMPARE(FakeEvdev::failReadShort(kNode, size_t(bytes)), 0);
    QCOMPARE(statsOf().pendingFaults, 1);

    // Eight bytes more than the frame, so that the second read never asks for less than a record:
    // after a short read of 30 bytes the 56-byte buffer still has 26 left, and a record needs 24.
    char buf[sizeof frame + 8];
    errno = 0;
    ssize_t n = ::read(fd, buf, sizeof buf);
    size_t got = 0;
    if (kind == 0) {
        QCOMPARE(n, ssize_t(-1));
        QCOMPARE(errno, error);
    } else if (kind == 1) {
        QCOMPARE(n, ssize_t(0));
    } else {
        QCOMPARE(n, ssize_t(bytes));
        got = size_t(n);
    }
    // Once only: the next read returns the rest, nothing lost.
    n = ::read(fd, buf + got, sizeof buf - got);
    // After an error or end of file got is 0 and the whole frame of 48 bytes comes. After a short
    // read of 30 the remaining 18 follow, and the two parts must join up to the exact frame.
    QCOMPARE(n, ssize_t(sizeof frame - got));
    QCOMPARE(memcmp(buf, frame, sizeof frame), 0);
    FakeEvdevStats s = statsOf();
    QCOMPARE(s.readFaults, 1);
    QCOMPARE(s.pendingFaults, 0);
    // The read that met the fault counts as a read too.
    QCOMPARE(s.reads, 2);
    QCOMPARE(::close(fd), 0);
}

void tst_FakeEvdev::openFaults()
{
    // EINTR first, then success: a caller that retries gets the node on the second call.
    QCOMPARE(FakeEvdev::failOpen(kNode, EINTR), 0);
    int calls = 0;
    int fd;
    do {
        ++calls;
        fd = openNode();
    } while (fd < 0 && errno == EINTR);
    QVERIFY(fd >= 0);
    QCOMPARE(calls, 2);
    QCOMPARE(::close(fd), 0);

    // Queued in order, each once.
    QCOMPARE(FakeEvdev::failOpen(kNode, EACCES), 0);
    QCOMPARE(FakeEvdev::failOpen(kNode, EBUSY, 2), 0);
    // The two calls to failOpen make one queue: EACCES once, then EBUSY twice, each open taking
    // the next entry. The openat after the loop finds the queue empty and succeeds, which shows
    // that both entry points share it.
    for (int expected : { EACCES, EBUSY, EBUSY }) {
        errno = 0;
        QCOMPARE(openNode(), -1);
        QCOMPARE(errno, expected);
    }
    fd = ::openat(AT_FDCWD, kNode.c_str(), O_RDONLY | O_NONBLOCK); // the other entry point
    QVERIFY(fd >= 0);
    QVERIFY(FakeEvdev::isFakeDescriptor(fd));
    QCOMPARE(::close(fd), 0);
    FakeEvdevStats s = statsOf();
    // One EINTR, one EACCES and two EBUSY make four. The two opens that count are the retry and
    // the openat.
    QCOMPARE(s.openFaults, 4);
    QCOMPARE(s.openFailures, 4);
    QCOMPARE(s.opens, 2);
    QCOMPARE(s.closes, 2);
}

void tst_FakeEvdev::closeInterruptedOnce()
{
    int fd = openNode();
    QVERIFY(fd >= 0);
    QCOMPARE(FakeEvdev::failClose(kNode, EINTR), 0);
    errno = 0;
    QCOMPARE(::close(fd), -1);
    QCOMPARE(errno, EINTR);
    QVERIFY(::fcntl(fd, F_GETFD) >= 0); // still open
    QCOMPARE(statsOf().openNow, 1);
    QCOMPARE(::close(fd), 0);
    QCOMPARE(::fcntl(fd, F_GETFD), -1);
    FakeEvdevStats s = statsOf();
    // closeCalls counts attempts and closes counts descriptors really gone. The interrupted call
    // raises only the first, so the pair reads 2 and 1.
    QCOMPARE(s.closeCalls, 2);
    QCOMPARE(s.closes, 1);
    QCOMPARE(s.closeFaults, 1);
    QCOMPARE(s.openNow, 0);

    // Any other error closes the descriptor anyway, as Linux does.
    fd = openNode();
    QVERIFY(fd >= 0);
    QCOMPARE(FakeEvdev::failClose(kNode, EIO), 0);
    errno = 0;
    QCOMPARE(::close(fd), -1);
    QCOMPARE(errno, EIO);
    QCOMPARE(statsOf().openNow, 0);
    // The close that reported EIO is counted as done, unlike the one with EINTR. A caller must not
    // close again after such an error, as the number may already belong to another file.
    QCOMPARE(statsOf().closes, 2);
}

void tst_FakeEvdev::ioctlFaultsMatchWithoutSize()
{
    int fd = openNode();
    QVERIFY(fd >= 0);
    // The size is part of an ioctl number, so a fault for a caller's exact buffer would miss other
    // sizes. Size 0 is given here, and the call below with 16 still hits it.
    QCOMPARE(FakeEvdev::failIoctl(kNode, EVIOCGBIT(EV_ABS, 0), EIO), 0);
    QCOMPARE(FakeEvdev::failIoctl(kNode, EVIOCGRAB, EBUSY, -1), 0);
    unsigned long bits[2];
    errno = 0;
    QCOMPARE(::ioctl(fd, EVIOCGBIT(EV_ABS, 16), bits), -1);
    QCOMPARE(errno, EIO);
    QCOMPARE(::ioctl(fd, EVIOCGBIT(EV_ABS, 16), bits), 8); // once
    // EVIOCGBIT puts the event type in the request number, which is compared, so EV_KEY passes. It
    // returns 16 because the 96-byte key bitmap is cut to the buffer.
    QCOMPARE(::ioctl(fd, EVIOCGBIT(EV_KEY, 16), bits), 16); // another type is not hit
    for (int i = 0; i < 3; ++i) { // every time
        errno = 0;
        QCOMPARE(::ioctl(fd, EVIOCGRAB, (void *)1), -1);
        QCOMPARE(errno, EBUSY);
    }
    FakeEvdevStats s = statsOf();
    // One failed bitmap request and three failed grabs. Faulted calls do not reach the grab logic,
    // so grabs stays 0.
    QCOMPARE(s.ioctlFaults, 4);
    QCOMPARE(s.grabs, 0);
    // A fault with -1 does not wear off by itself. Without clearing it the grab below would fail
    // as well.
    QCOMPARE(FakeEvdev::clearFaults(kNode), 0);
    QCOMPARE(::ioctl(fd, EVIOCGRAB, (void *)1), 0);
    QCOMPARE(::close(fd), 0);
    QCOMPARE(statsOf().grabsReleasedByClose, 1);
}

// Bytes written as they are (no input core) reach a reader in order, whatever the splits.
void tst_FakeEvdev::concurrentReaderSeesEveryRecordInOrder()
{
    int fd = openNode();
    QVERIFY(fd >= 0);
    const int count = 20000;
    std::atomic<int> received { 0 };
    std::atomic<bool> inOrder { true };
    std::thread reader([&] {
        std::vector<char> pending;
        while (received < count) {
            // The time limit ends the loop when records go missing. The thread then finishes,
            // join() returns, and the comparison of the counts reports the loss instead of a hang.
            if (!readable(fd, 5000))
                break;
            // 173 bytes with 24-byte records: seven whole ones and 5 bytes over. If the next read
            // is full too, 178 bytes are pending, again seven records, with 10 left.
            char buf[7 * sizeof(input_event) + 5]; // odd sizes split records
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0)
                continue;
            pending.insert(pending.end(), buf, buf + n);
            size_t whole = pending.size() / sizeof(input_event);
            for (size_t i = 0; i < whole; ++i) {
                input_event ev;
                memcpy(&ev, pending.data() + i * sizeof ev, sizeof ev);
                // The writer numbers its records from 0, so the value has to equal the count
                // received so far. A lost, doubled or swapped record breaks this from there on.
                if (ev.value != received)
                    inOrder = false;
                ++received;
            }
            // Keeps the incomplete tail, always less than one record, at the front so that the
            // next read's bytes complete it.
            pending.erase(pending.begin(), pending.begin() + long(whole * sizeof(input_event)));
        }
    });
    for (int i = 0; i < count; ++i) {
        // Successive values differ by 1 only. Through writeEvents the fuzz of this axis would
        // smooth most of them away; write() sends them untouched.
        input_event ev = record(EV_ABS, ABS_MT_POSITION_X, i);
        if (i % 3 == 0) { // and the writer splits some too
            const char *b = reinterpret_cast<const char *>(&ev);
            QCOMPARE(FakeEvdev::write(kNode, b, 5), 1);
            QCOMPARE(FakeEvdev::write(kNode, b + 5, sizeof ev - 5), 1);
        } else {
            QCOMPARE(FakeEvdev::write(kNode, &ev, sizeof ev), 1);
        }
    }
    reader.join();
    QCOMPARE(received.load(), count);
    QVERIFY(inOrder);
    QCOMPARE(::close(fd), 0);
}

void tst_FakeEvdev::recordingRoundTripsThroughEvemu()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    FakeEvdevRecording rec;
    rec.description = touchScreen();
    rec.description.setEvent(EV_MSC, MSC_TIMESTAMP);
    rec.description.setEvent(EV_KEY, BTN_TOOL_FINGER);
    // With the bits added here the recording covers cases that touchScreen() lacks: relative and
    // miscellaneous events, a negative minimum, and a second property bit.
    rec.description.setEvent(EV_KEY, KEY_MAX); // the last bit of the largest bitmap
    rec.description.setEvent(EV_REL, REL_WHEEL);
    rec.description.setAbs(ABS_MT_PRESSURE, -5, 1000, 0, 1, 2);
    rec.description.setProperty(INPUT_PROP_BUTTONPAD);
    // Microseconds 1 and 999999 catch a fraction that is written without its leading zeros or cut
    // short: 100.000001 must not come back as 100.1.
    rec.events = { record(EV_ABS, ABS_MT_SLOT, 1, 1), record(EV_ABS, ABS_MT_TRACKING_ID, -1, 1),
        record(EV_ABS, ABS_MT_POSITION_X, 1919, 2), record(EV_MSC, MSC_TIMESTAMP, 123456, 2),
        record(EV_SYN, SYN_REPORT, 0, 999999) };
    const std::string path = dir.filePath("round.evemu").toStdString();
    std::string error;
    QCOMPARE(rec.save(path, &error), 0);

    FakeEvdevRecording back;
    // An empty events path means that the records are in the same file as the description.
    QCOMPARE(FakeEvdevRecording::load(path, "", &back, &error), 0);
    const FakeEvdevDescription &a = rec.description;
    const FakeEvdevDescription &b = back.description;
    QCOMPARE(b.name, a.name);
    QCOMPARE(b.id.bustype, a.id.bustype);
    QCOMPARE(b.id.vendor, a.id.vendor);
    QCOMPARE(b.id.product, a.id.product);
    QCOMPARE(b.id.version, a.id.version);
    QCOMPARE(b.properties, a.properties);
    // Starts at 1, so the bits of EV_SYN are not compared between the two descriptions.
    for (int t = 1; t < EV_CNT; ++t) {
        QCOMPARE(b.types.test(size_t(t)), a.types.test(size_t(t)));
        QVERIFY2(b.codes[size_t(t)] == a.codes[size_t(t)], qPrintable(QString("type %1").arg(t)));
    }
    // Only axes that were announced are compared, and of those not the current value, which this
    // test does not require to survive the file.
    for (int code = 0; code < ABS_CNT; ++code) {
        if (!a.hasEvent(EV_ABS, code))
            continue;
        const input_absinfo &x = a.absinfo[size_t(code)];
        const input_absinfo &y = b.absinfo[size_t(code)];
        QCOMPARE(y.minimum, x.minimum);
        QCOMPARE(y.maximum, x.maximum);
        QCOMPARE(y.fuzz, x.fuzz);
        QCOMPARE(y.flat, x.flat);
        QCOMPARE(y.resolution, x.resolution);
    }
    // Comes before the loop because the loop indexes back.events by the size of rec.events.
    QCOMPARE(back.events.size(), rec.events.size());
    for (size_t i = 0; i < rec.events.size(); ++i) {
        QCOMPARE(back.events[i].type, rec.events[i].type);
        QCOMPARE(back.events[i].code, rec.events[i].code);
        QCOMPARE(back.events[i].value, rec.events[i].value);
        QCOMPARE(back.events[i].input_event_sec, rec.events[i].input_event_sec);
        QCOMPARE(back.events[i].input_event_usec, rec.events[i].input_event_usec);
    }
}

void tst_FakeEvdev::sharedRecordingsLoad_data()
{
    QTest::addColumn<QString>("description");
    QTest::addColumn<QString>("events");
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("eventCount");
    QTest::addColumn<int>("frames");
    QTest::addColumn<int>("xMax");
    QTest::addColumn<int>("slotCount"); // 0: no ABS_MT_SLOT (protocol A)
    QTest::newRow("atmel") << "atmel-maxtouch-2-fingers.evemu"
                           << ""
                           << "Atmel maXTouch Touchscreen" << 64 << 16 << 799 << 10;
    QTest::newRow("ep0430m09") << "ep0430m09-4-finger-drag.evemu"
                               << ""
                               << "EP0430M09" << 1091 << 104 << 1279 << 5;
    // The description and the records are in separate files here. The slot count of 0 makes the
    // test check that ABS_MT_SLOT is missing, instead of comparing its maximum.
    QTest::newRow("ntrig") << "ntrig-2-fingers.desc"
                           << "ntrig-2-fingers.events"
                           << "N-Trig MultiTouch" << 2203 << 219 << 9600 << 0;
}

void tst_FakeEvdev::sharedRecordingsLoad()
{
    QFETCH(QString, description);
    QFETCH(QString, events);
    QFETCH(QString, name);
    QFETCH(int, eventCount);
    QFETCH(int, frames);
    QFETCH(int, xMax);
    QFETCH(int, slotCount);
    const QString dir = sharedRecordings();
    QVERIFY2(QDir(dir).exists(), qPrintable("the shared recordings are missing: " + dir));
    FakeEvdevRecording rec;
    std::string error;
    QCOMPARE(FakeEvdevRecording::load((dir + "/" + description).toStdString(),
                 events.isEmpty() ? "" : (dir + "/" + events).toStdString(), &rec, &error),
        0);
    QCOMPARE(QString::fromStdString(rec.description.name), name);
    QCOMPARE(int(rec.events.size()), eventCount);
    QCOMPARE(countFrames(rec.events), frames);
    QCOMPARE(rec.description.absinfo[ABS_MT_POSITION_X].maximum, xMax);
    QCOMPARE(rec.description.hasEvent(EV_ABS, ABS_MT_SLOT), slotCount > 0);
    if (slotCount)
        QCOMPARE(rec.description.absinfo[ABS_MT_SLOT].maximum + 1, slotCount);
    QVERIFY(rec.description.hasEvent(EV_KEY, BTN_TOUCH));
    // The recording must end on a complete frame; otherwise the last records would wait for a
    // report that does not come.
    QCOMPARE(rec.events.back().type, __u16(EV_SYN));

    // And the node answers with what the recording describes.
    const std::string node = "/dev/input/event20";
    QCOMPARE(FakeEvdev::addDevice(node, rec.description), 0);
    int fd = openNode(node);
    QVERIFY(fd >= 0);
    char buf[256];
    // The result includes the NUL. Comparing it with the QString's size works because the names
    // are plain ASCII, one byte per character.
    QCOMPARE(::ioctl(fd, EVIOCGNAME(sizeof buf), buf), int(name.size() + 1));
    int info[6];
    QCOMPARE(::ioctl(fd, EVIOCGABS(ABS_MT_POSITION_X), info), 0);
    QCOMPARE(info[2], xMax);
    QCOMPARE(::close(fd), 0);
}

void tst_FakeEvdev::badRecordingsAreRefused()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    FakeEvdevRecording rec;
    std::string error;
    // A missing file passes on the system's error, while a file that exists but cannot be parsed
    // gives -EINVAL. The message has to name the file in the first case.
    QCOMPARE(
        FakeEvdevRecording::load(dir.filePath("missing.evemu").toStdString(), "", &rec, &error),
        -ENOENT);
    QVERIFY(error.find("missing.evemu") != std::string::npos);

    const struct
    {
        const char *file;
        const char *text;
    } bad[] = {
        { "empty.evemu", "" },
        { "garbage.evemu", "\x01\x02 not evemu at all\n" },
        { "badid.evemu", "N: x\nI: zz\n" },
    };
    for (const auto &b : bad) {
        QFile f(dir.filePath(b.file));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(b.text);
        // Closing flushes the text to disk; load() opens the file on its own and might otherwise
        // find it empty.
        f.close();
        // Cleared each round, so that a message left from the previous file cannot pass for one
        // about this file.
        error.clear();
        QCOMPARE(FakeEvdevRecording::load(f.fileName().toStdString(), "", &rec, &error), -EINVAL);
        QVERIFY2(!error.empty(), b.file);
    }
    // A good description with a broken event line: refused, naming the place.
    QFile events(dir.filePath("broken.events"));
    QVERIFY(events.open(QIODevice::WriteOnly));
    // Two good records come before the bad line, and the message has to say "after record 2": it
    // counts records already read, not lines.
    events.write("E: 0.000001 0003 0035 0539\nE: 0.000002 0000 0000 0000\nE: garbage\n");
    events.close();
    error.clear();
    QCOMPARE(FakeEvdevRecording::load((sharedRecordings() + "/ntrig-2-fingers.desc").toStdString(),
                 events.fileName().toStdString(), &rec, &error),
        -EINVAL);
    QVERIFY2(error.find("after record 2") != std::string::npos, error.c_str());
}

// At the recorded pace the first frame comes at the open, and the pace starts once the reader
// took it: a reader that is slow to set up finds the first frame alone, not the frames that fell
// due meanwhile, however long the set-up took. Before, the second frame of this recording,
// 54.6 ms after the first, was queued behind it by the time the reader came to read.
void tst_FakeEvdev::recordedPaceStartsOnceTheFirstFrameIsRead()
{
    FakeEvdevRecording rec;
    std::string error;
    QCOMPARE(FakeEvdevRecording::load(
                 (sharedRecordings() + "/atmel-maxtouch-2-fingers.evemu").toStdString(), "", &rec,
                 &error),
        0);
    const std::string node = "/dev/input/event22";
    QCOMPARE(FakeEvdev::addDevice(node, rec.description), 0);
    QCOMPARE(FakeEvdev::startReplay(
                 node, rec.events, FakeEvdevReplaySpeed::RealTime, FakeEvdevReplayEnd::Hold),
        0);
    const int fd = openNode(node);
    QVERIFY(fd >= 0);
    QThread::msleep(150); // a set-up past the second frame's time
    // Does a single read of up to 64 records and counts the SYN_REPORTs in it, so the result is
    // the number of frames queued at that moment. -1 means that nothing could be read.
    const auto reports = [fd] {
        input_event buf[64];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        return n <= 0
            ? -1
            : int(std::count_if(buf, buf + size_t(n) / sizeof(input_event),
                [](const input_event &ev) { return ev.type == EV_SYN && ev.code == SYN_REPORT; }));
    };
    // If the pace had started at the open, the second frame, due after 54.6 ms, would be queued by
    // now and this would be 2.
    QCOMPARE(reports(), 1);
    QElapsedTimer sinceRead;
    sinceRead.start();
    QVERIFY(readable(fd, 2000));
    // The limit is a little below the gap of 54.6 ms, because the timer starts slightly after the
    // read that sets the pace going.
    QVERIFY2(sinceRead.elapsed() >= 50, QByteArray::number(sinceRead.elapsed()).constData());
    QVERIFY(reports() >= 1);
    QCOMPARE(::close(fd), 0);
}

void tst_FakeEvdev::replayDeliversEveryFrameThenUnplugs()
{
    FakeEvdevRecording rec;
    std::string error;
    QCOMPARE(FakeEvdevRecording::load(
                 (sharedRecordings() + "/atmel-maxtouch-2-fingers.evemu").toStdString(), "", &rec,
                 &error),
        0);
    const std::string node = "/dev/input/event21";
    QCOMPARE(FakeEvdev::addDevice(node, rec.description), 0);
    QCOMPARE(FakeEvdev::startReplay(
                 node, rec.events, FakeEvdevReplaySpeed::Fast, FakeEvdevReplayEnd::Unplug),
        0);
    QThread::msleep(20); // nothing is delivered before a reader opens the node
    int fd = openNode(node);
    QVERIFY(fd >= 0);
    std::vector<input_event> got;
    int maxPerRead = 0;
    // Normally ends with the read that fails with ENODEV once the replay has unplugged the node.
    // The check after the loop needs errno from that read, so no call may come between them.
    for (;;) {
        if (!readable(fd, 5000))
            break;
        input_event buf[256];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EAGAIN)
            continue;
        if (n <= 0)
            break;
        QCOMPARE(size_t(n) % sizeof(input_event), size_t(0));
        got.insert(got.end(), buf, buf + size_t(n) / sizeof(input_event));
        maxPerRead = std::max(maxPerRead, int(size_t(n) / sizeof(input_event)));
    }
    QCOMPARE(errno, ENODEV);
    QCOMPARE(FakeEvdev::waitForReplayFinished(node, 5000), 0);
    QCOMPARE(got.size(), rec.events.size());
    QVERIFY(maxPerRead <= 7); // one frame at a time: the largest frame of this recording has 7
    // Counted in microseconds, about 10^15 for present dates, which needs 64 bits.
    const long long first = (long long)got[0].input_event_sec * 1000000 + got[0].input_event_usec;
    const long long rfirst
        = (long long)rec.events[0].input_event_sec * 1000000 + rec.events[0].input_event_usec;
    for (size_t i = 0; i < got.size(); ++i) {
        QCOMPARE(got[i].type, rec.events[i].type);
        QCOMPARE(got[i].code, rec.events[i].code);
        QCOMPARE(got[i].value, rec.events[i].value);
        const long long t = (long long)got[i].input_event_sec * 1000000 + got[i].input_event_usec;
        const long long rt
            = (long long)rec.events[i].input_event_sec * 1000000 + rec.events[i].input_event_usec;
        // Each record is compared with its distance from the first, so the whole recording must
        // have been moved by one constant. Even at fast speed the stamps keep the recorded gaps;
        // only the delivery is faster.
        QCOMPARE(t - first, rt - rfirst); // rebased, gaps kept
    }
    QVERIFY(first > 1000000000LL * 1000000LL); // wall-clock time, not the recording's 0.000001
    QCOMPARE(::close(fd), 0);
}

void tst_FakeEvdev::devInputShowsNodes()
{
    if (!FakeDevInput::isActive())
        QSKIP(qPrintable(
            "no private /dev/input: " + QString::fromStdString(FakeDevInput::unavailableReason())));
    const QDir dir("/dev/input");
    // QDir::System is needed because Qt leaves out special files such as device nodes without it.
    // Sorting by name goes character by character, so event12 comes before event3.
    auto entries = [&] {
        return dir.entryList(QStringList() << "event*", QDir::System | QDir::Files, QDir::Name);
    };
    QCOMPARE(entries(), QStringList() << "event3"); // the node from init(), and nothing real
    QCOMPARE(FakeEvdev::addDevice("/dev/input/event12", touchScreen()), 0);
    QCOMPARE(entries(),
        QStringList() << "event12"
                      << "event3");
    QCOMPARE(FakeEvdev::unplug("/dev/input/event12"), 0);
    QCOMPARE(entries(), QStringList() << "event3");
    // Paths elsewhere get no file.
    QCOMPARE(FakeEvdev::addDevice("/dev/input/by-id/x", touchScreen()), 0);
    QVERIFY(!QFileInfo::exists("/dev/input/by-id"));
}

// A node opened through a symbolic link, as udev's by-path and by-id names are, is the node
// itself; a dangling link, or O_NOFOLLOW, finds nothing, as with the kernel.
void tst_FakeEvdev::openFollowsSymlinks()
{
    if (!FakeDevInput::isActive())
        QSKIP(qPrintable(
            "no private /dev/input: " + QString::fromStdString(FakeDevInput::unavailableReason())));
    QVERIFY(QDir().mkpath("/dev/input/by-path"));
    const char link[] = "/dev/input/by-path/platform-touch-event";
    ::unlink(link);
    // A relative target is resolved from the directory of the link, so "../event3" in by-path
    // means /dev/input/event3. The fake has to follow it the same way and not compare the path as
    // given.
    QCOMPARE(::symlink("../event3", link), 0);

    int fd = ::open(link, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    QVERIFY(fd >= 0);
    char name[64] = {};
    QVERIFY(::ioctl(fd, EVIOCGNAME(sizeof(name)), name) > 0);
    FakeEvdevStats s;
    QCOMPARE(FakeEvdev::stats(kNode, &s), 0);
    // Asked of kNode, not of the link: the open has to be counted on the device itself.
    QCOMPARE(s.openNow, 1);
    ::close(fd);

    errno = 0;
    QCOMPARE(::open(link, O_RDONLY | O_NOFOLLOW), -1);
    QCOMPARE(errno, ELOOP);
    // Unplugging removes the node's file but not the link, which now dangles. The open below must
    // therefore fail even though the link is still there.
    QCOMPARE(FakeEvdev::unplug(kNode), 0);
    errno = 0;
    QCOMPARE(::open(link, O_RDONLY), -1);
    QCOMPARE(errno, ENOENT);
    ::unlink(link);
    QCOMPARE(FakeEvdev::stats(kNode, &s), 0);
    // Only the first open counts; the one with O_NOFOLLOW and the one through the dangling link
    // did not reach the device.
    QCOMPARE(s.opens, 1);
}

// Errors come back as negative errno values from the functions themselves, not through errno. The
// setters of a description answer with a bool instead.
void tst_FakeEvdev::apiRejectsBadArguments()
{
    QCOMPARE(FakeEvdev::addDevice("relative/event1", touchScreen()), -EINVAL);
    QCOMPARE(FakeEvdev::addDevice("", touchScreen()), -EINVAL);
    QCOMPARE(FakeEvdev::unplug("/dev/input/event99"), -ENOENT);
    QCOMPARE(FakeEvdev::write("/dev/input/event99", "x", 1), -ENOENT);
    QCOMPARE(FakeEvdev::failOpen(kNode, 0), -EINVAL);
    QCOMPARE(FakeEvdev::failRead(kNode, EIO, 0), -EINVAL);
    // A short read of 0 bytes would look like end of file, which has a call of its own,
    // failReadEof.
    QCOMPARE(FakeEvdev::failReadShort(kNode, 0), -EINVAL);
    QCOMPARE(FakeEvdev::failIoctl(kNode, EVIOCGRAB, EIO, 0), -EINVAL);
    QCOMPARE(FakeEvdev::failIoctl("/dev/input/event99", EVIOCGRAB, EIO), -ENOENT);
    QCOMPARE(FakeEvdev::waitForOpen(kNode, 20), -ETIMEDOUT);
    QCOMPARE(FakeEvdev::waitForOpen("/dev/input/event99", 20), -ENOENT);
    // Nobody has opened the node, so there is nothing to wait for and success comes at once, in
    // contrast to waitForOpen.
    QCOMPARE(FakeEvdev::waitForClosed(kNode, 20), 0);
    // The node exists, but no replay was started on it, and that is what -ENOENT means here.
    QCOMPARE(FakeEvdev::waitForReplayFinished(kNode, 20), -ENOENT);
    FakeEvdevDescription d;
    // The _CNT constants are one past the last valid code, so these calls check the upper limit
    // exactly. The hasEvent call below covers the lower one.
    QVERIFY(!d.setAbs(ABS_CNT, 0, 1));
    QVERIFY(!d.setEvent(EV_KEY, KEY_CNT));
    QVERIFY(!d.setEvent(EV_CNT, 0));
    QVERIFY(!d.setProperty(INPUT_PROP_CNT));
    QVERIFY(!d.hasEvent(EV_ABS, -1));
    QVERIFY(FakeEvdev::stats(kNode, nullptr) == -EINVAL);
}

// The outcome of enter() is not checked here. The two tests that need a private /dev/input ask
// isActive() and skip with the reason, and the others run without it.
int main(int argc, char **argv)
{
    // Before any thread exists: the namespace is per thread until threads inherit it.
    FakeDevInput::enter();
    // The socket notifier and the waiting macros need the event dispatcher that this object sets
    // up, so it must exist before the tests run.
    QCoreApplication app(argc, argv);
    tst_FakeEvdev test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_fakeevdev.moc"
