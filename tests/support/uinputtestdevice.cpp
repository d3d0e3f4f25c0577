// The "uinput" backend: the kernel's uinput makes a real evdev device from the description, so
// the input core's filtering, its grab and its behaviour at removal are the kernel's own.
#include "uinputtestdevice.h"

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QMutex>
#include <QtCore/QSet>
#include <QtCore/QThread>

#include <linux/uinput.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// The default argument is evaluated at each call, so a bare errnoText() must run before another
// library call can change errno.
QString errnoText(int error = errno)
{
    return QString::fromLocal8Bit(strerror(error));
}

// The test devices' own descriptors of their nodes (grab holders): not the code under test's.
QMutex g_ownMutex;
// Without this set a grab holder would count as a reader: waitForOpen() would succeed at once and
// waitForClosed() would time out. Entries are descriptor numbers, so each must go when its
// descriptor is closed.
QSet<int> g_ownDescriptors;

void setOwn(int fd, bool own)
{
    QMutexLocker lock(&g_ownMutex);
    if (own)
        g_ownDescriptors.insert(fd);
    else
        g_ownDescriptors.remove(fd);
}

// `arg` carries either a plain number or a pointer cast to unsigned long, as the request demands.
// `error` is written only on failure and must not be null.
bool ioctlOk(int fd, unsigned long request, unsigned long arg, const char *what, QString *error)
{
    if (::ioctl(fd, request, arg) == 0)
        return true;
    *error = QStringLiteral("uinput %1: %2").arg(QLatin1String(what), errnoText());
    return false;
}

// The eventN node of the input device the kernel named `sysname` ("input7"); waits for
// devtmpfs to show it.
QString nodeOf(const QString &sysname, QString *error)
{
    const QString dir = QStringLiteral("/sys/devices/virtual/input/") + sysname;
    QElapsedTimer timer;
    timer.start();
    // The event directory in sysfs can show up before its node in /dev, so both are checked on
    // each round. With "event12" in the directory, the result is /dev/input/event12 once that
    // exists. An empty string means neither came within five seconds.
    do {
        const QStringList events
            = QDir(dir).entryList({ QStringLiteral("event*") }, QDir::Dirs | QDir::NoDotAndDotDot);
        if (!events.isEmpty()) {
            const QString node = QStringLiteral("/dev/input/") + events.first();
            if (QFile::exists(node))
                return node;
        }
        QThread::msleep(5);
    } while (timer.elapsed() < 5000);
    *error = QStringLiteral("no /dev/input/event* node appeared for %1").arg(dir);
    return QString();
}

// Owns the uinput descriptor that keeps the kernel device alive, and at most one extra descriptor
// of the node that plays a competing grabber. The device is destroyed by unplug() or, failing
// that, by the destructor.
class UinputTestDevice : public TestDevice
{
public:
    UinputTestDevice(const TestDeviceDescription &description, const QString &node, int uinput)
        : TestDevice(description, node)
        , m_uinput(uinput)
    { }
    ~UinputTestDevice() override
    {
        releaseGrabHolder();
        if (m_uinput >= 0) {
            ::ioctl(m_uinput, UI_DEV_DESTROY);
            ::close(m_uinput);
        }
    }

    bool waitForOpen(int timeoutMs) override
    {
        // The code under test runs in this process, so its descriptor shows in /proc/self/fd.
        if (waitFor(timeoutMs, [this] { return UinputBackend::openDescriptorsOf(nodePath()) > 0; }))
            return true;
        return fail(
            QStringLiteral("%1 was not opened within %2 ms").arg(nodePath()).arg(timeoutMs));
    }
    // Succeeds only when no descriptor of the node is left in this process apart from the grab
    // holder, so a reader opened by the test itself also keeps it waiting.
    bool waitForClosed(int timeoutMs) override
    {
        if (waitFor(
                timeoutMs, [this] { return UinputBackend::openDescriptorsOf(nodePath()) == 0; }))
            return true;
        return fail(QStringLiteral("%1 is still open after %2 ms (%3 descriptors)")
                        .arg(nodePath())
                        .arg(timeoutMs)
                        .arg(UinputBackend::openDescriptorsOf(nodePath())));
    }
    bool unplug() override
    {
        if (m_uinput < 0)
            return fail(QStringLiteral("%1 is already unplugged").arg(nodePath()));
        const bool ok = ::ioctl(m_uinput, UI_DEV_DESTROY) == 0;
        // Taken before close(), which may overwrite errno. After a successful destroy the text
        // means nothing and is not used.
        const QString why = errnoText();
        ::close(m_uinput);
        // From here on isPlugged() is false, deliver() refuses, and the destructor does not
        // destroy or close a second time.
        m_uinput = -1;
        // With the device gone the ungrab request inside may fail, which is ignored; closing the
        // holder and taking it out of the own set still matter.
        releaseGrabHolder();
        return ok || fail(QStringLiteral("UI_DEV_DESTROY %1: %2").arg(nodePath(), why));
    }
    bool isPlugged() const override { return m_uinput >= 0; }

    bool setGrabbedByOther(bool grabbed) override
    {
        if (!grabbed) {
            releaseGrabHolder();
            return true;
        }
        // Asking again keeps the present holder. A second descriptor could not get the grab, since
        // the kernel answers EBUSY while one is held.
        if (m_grabHolder >= 0)
            return true;
        // A real second holder: another descriptor of the node, grabbing it.
        const int fd
            = ::open(nodePath().toLocal8Bit().constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            return fail(QStringLiteral("open %1 for the grab: %2").arg(nodePath(), errnoText()));
        if (::ioctl(fd, EVIOCGRAB, 1) < 0) {
            const QString why = errnoText();
            ::close(fd);
            return fail(QStringLiteral("EVIOCGRAB on %1: %2").arg(nodePath(), why));
        }
        // Registered only once the grab has succeeded, so the failure paths above have nothing to
        // take back.
        setOwn(fd, true);
        m_grabHolder = fd;
        return true;
    }

protected:
    bool deliver(const QByteArray &bytes, QString *error) override
    {
        // No system call has failed here, so ENODEV is passed explicitly instead of reading a
        // stale errno.
        if (m_uinput < 0) {
            *error = QStringLiteral("writing to %1: %2").arg(nodePath(), errnoText(ENODEV));
            return false;
        }
        if (bytes.size() % int(sizeof(input_event)) != 0) {
            // uinput takes whole records only; split records are the fake's to model.
            *error = QStringLiteral("writing to %1: uinput takes whole input_event records, not "
                                    "%2 bytes (split records exist on the fake backend only)")
                         .arg(nodePath())
                         .arg(bytes.size());
            return false;
        }
        // A write may take fewer bytes than offered: if 48 of 72 go through, the next round offers
        // the remaining 24. An interrupted write is repeated, and a zero result counts as failure
        // so that the loop cannot spin.
        qsizetype done = 0;
        while (done < bytes.size()) {
            const ssize_t n
                = ::write(m_uinput, bytes.constData() + done, size_t(bytes.size() - done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                *error = QStringLiteral("writing to %1: %2").arg(nodePath(), errnoText());
                return false;
            }
            done += n;
        }
        return true;
    }

private:
    // The condition is tested before the clock, so a timeout of 0 still gets one check, and a
    // change during the last sleep is still noticed.
    template <typename Condition> static bool waitFor(int timeoutMs, Condition condition)
    {
        QElapsedTimer timer;
        timer.start();
        for (;;) {
            if (condition())
                return true;
            if (timer.elapsed() >= timeoutMs)
                return false;
            QThread::msleep(2);
        }
    }
    // Does nothing without a holder, so the destructor, unplug() and setGrabbedByOther(false) can
    // call it in any state.
    void releaseGrabHolder()
    {
        if (m_grabHolder < 0)
            return;
        ::ioctl(m_grabHolder, EVIOCGRAB, 0);
        // Unregistered before the close: afterwards another thread could be given the same number
        // for its own open, and that descriptor would wrongly be left out of the count.
        setOwn(m_grabHolder, false);
        ::close(m_grabHolder);
        m_grabHolder = -1;
    }

    int m_uinput;
    int m_grabHolder = -1;
};

} // namespace

// Opens with the same flags as create(). No device results, because the kernel makes one only at
// UI_DEV_CREATE.
bool UinputBackend::isUsable(QString *why)
{
    const int fd = ::open("/dev/uinput", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (why)
            *why = QStringLiteral("/dev/uinput: %1").arg(errnoText());
        return false;
    }
    ::close(fd);
    return true;
}

// Matches the link target of each descriptor against the path. If 5 and 9 both point to
// /dev/input/event7 and 9 is a grab holder, the result is 1.
int UinputBackend::openDescriptorsOf(const QString &node)
{
    const QByteArray target = node.toLocal8Bit();
    QSet<int> own;
    {
        QMutexLocker lock(&g_ownMutex);
        // Copied so that the mutex is not held during the walk through /proc.
        own = g_ownDescriptors;
    }
    int count = 0;
    const QStringList fds
        = QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::System | QDir::NoDotAndDotDot);
    for (const QString &name : fds) {
        char link[256];
        const QByteArray path = "/proc/self/fd/" + name.toLatin1();
        // readlink() adds no terminator, so the returned length delimits the target. It fails for
        // a descriptor closed since the listing, which is then skipped.
        const ssize_t n = ::readlink(path.constData(), link, sizeof(link) - 1);
        if (n <= 0 || QByteArray(link, int(n)) != target)
            continue;
        if (!own.contains(name.toInt()))
            ++count;
    }
    return count;
}

// Capabilities must be announced before UI_DEV_CREATE, as the kernel accepts no more afterwards.
// Until the UinputTestDevice takes over the descriptor, each failure has to close it here.
std::unique_ptr<TestDevice> UinputBackend::create(const TestDeviceDescription &d, QString *error)
{
    if (d.notEvdev) {
        *error = QStringLiteral("\"%1\": a node that is no evdev device exists on the fake backend "
                                "only; uinput always makes evdev devices")
                     .arg(d.name);
        return nullptr;
    }
    const int fd = ::open("/dev/uinput", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *error = QStringLiteral("/dev/uinput: %1").arg(errnoText());
        return nullptr;
    }
    auto bail = [fd]() -> std::unique_ptr<TestDevice> {
        ::close(fd);
        return nullptr;
    };
    const struct
    {
        int type;
        // References into `d`, which outlives the table.
        const QVector<int> &codes;
        unsigned long request;
        const char *what;
    } sets[] = { { EV_KEY, d.keys, UI_SET_KEYBIT, "UI_SET_KEYBIT" },
        { EV_REL, d.relative, UI_SET_RELBIT, "UI_SET_RELBIT" },
        { EV_MSC, d.misc, UI_SET_MSCBIT, "UI_SET_MSCBIT" } };
    // For keys holding just BTN_TOUCH this enables EV_KEY, then that one code. An empty list
    // leaves its event type unannounced.
    for (const auto &s : sets) {
        if (s.codes.isEmpty())
            continue;
        if (!ioctlOk(fd, UI_SET_EVBIT, s.type, "UI_SET_EVBIT", error))
            return bail();
        for (int code : s.codes) {
            if (!ioctlOk(fd, s.request, code, s.what, error))
                return bail();
        }
    }
    if (!d.absolute.isEmpty() && !ioctlOk(fd, UI_SET_EVBIT, EV_ABS, "UI_SET_EVBIT", error))
        return bail();
    // Axes stand apart from the table because each needs its input_absinfo (range, resolution and
    // so on) besides its code bit.
    for (auto it = d.absolute.begin(); it != d.absolute.end(); ++it) {
        uinput_abs_setup setup {};
        setup.code = __u16(it.key());
        setup.absinfo = it.value();
        if (!ioctlOk(fd, UI_SET_ABSBIT, it.key(), "UI_SET_ABSBIT", error)
            || !ioctlOk(
                fd, UI_ABS_SETUP, reinterpret_cast<unsigned long>(&setup), "UI_ABS_SETUP", error))
            return bail();
    }
    for (int p : d.properties) {
        if (!ioctlOk(fd, UI_SET_PROPBIT, p, "UI_SET_PROPBIT", error))
            return bail();
    }
    uinput_setup setup {};
    setup.id = input_id { d.bustype, d.vendor, d.product, d.version };
    // The cut counts bytes, not characters, and leaves room for the terminator that the zeroed
    // structure supplies.
    const QByteArray name = d.name.toUtf8().left(UINPUT_MAX_NAME_SIZE - 1);
    memcpy(setup.name, name.constData(), size_t(name.size()));
    if (!ioctlOk(fd, UI_DEV_SETUP, reinterpret_cast<unsigned long>(&setup), "UI_DEV_SETUP", error)
        || !ioctlOk(fd, UI_DEV_CREATE, 0, "UI_DEV_CREATE", error))
        return bail();
    char sysname[64] = {};
    // The size passed is one short of the zeroed buffer, so the name is terminated in any case.
    // From here the device exists, and failures destroy it before bail().
    if (::ioctl(fd, UI_GET_SYSNAME(sizeof(sysname) - 1), sysname) < 0) {
        *error = QStringLiteral("uinput UI_GET_SYSNAME: %1").arg(errnoText());
        ::ioctl(fd, UI_DEV_DESTROY);
        return bail();
    }
    const QString node = nodeOf(QString::fromLatin1(sysname), error);
    if (node.isEmpty()) {
        ::ioctl(fd, UI_DEV_DESTROY);
        return bail();
    }
    // The object now owns `fd`, so bail() must not be used below; returning null lets its
    // destructor destroy the device and close the descriptor.
    std::unique_ptr<TestDevice> device(new UinputTestDevice(d, node, fd));
    // Grabbed before the caller gets the device, so code that opens the node later finds it
    // already held. The message is copied out before `device` is destroyed.
    if (d.grabbedByOther && !device->setGrabbedByOther(true)) {
        *error = device->lastError();
        return nullptr;
    }
    return device;
}
