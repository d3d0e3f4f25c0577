// The "fake" backend: nodes served in process by libfakeevdev.
#include "testdevice.h"

#include "fakedescription.h"
#include "fakeevdev.h"
#include "uinputtestdevice.h"

#include <QtCore/QAtomicInt>

#include <cerrno>
#include <cstring>
#include <vector>

namespace {

// Translates our description into the fake's, one event bit per listed code. createTestDevice()
// registers the node from the result, and the public toFakeEvdevDescription() hands out the same
// conversion, so a recording's header matches the device that produced it.
FakeEvdevDescription toFakeImpl(const TestDeviceDescription &d)
{
    FakeEvdevDescription f;
    f.name = d.name.toStdString();
    f.id = input_id { d.bustype, d.vendor, d.product, d.version };
    for (int p : d.properties)
        f.setProperty(p);
    for (int k : d.keys)
        f.setEvent(EV_KEY, k);
    for (int r : d.relative)
        f.setEvent(EV_REL, r);
    for (int m : d.misc)
        f.setEvent(EV_MSC, m);
    for (auto it = d.absolute.begin(); it != d.absolute.end(); ++it) {
        const input_absinfo &a = it.value();
        // The argument order is not the member order of input_absinfo, where value comes first and
        // resolution last. All six are plain integers, so a swapped pair would compile and quietly
        // give the axis wrong limits.
        f.setAbs(it.key(), a.minimum, a.maximum, a.resolution, a.fuzz, a.flat, a.value);
    }
    f.notEvdev = d.notEvdev;
    f.grabbedByOther = d.grabbedByOther;
    return f;
}

// Turns the fake's negative errno result into text: -2 becomes strerror(2), "No such file or
// directory". Pass only failing results, unnegated.
QString message(int rc)
{
    return QString::fromLocal8Bit(strerror(-rc));
}

// A node of the in-process fake, removed again when the object dies. The path is the only handle
// to it, kept as a std::string because each call into the fake takes one.
class FakeTestDevice : public TestDevice
{
public:
    FakeTestDevice(const TestDeviceDescription &description, const QString &nodePath)
        : TestDevice(description, nodePath)
        , m_path(nodePath.toStdString())
    { }
    ~FakeTestDevice() override
    {
        // After an explicit unplug() the path is no longer ours, and a second removal could hit a
        // device added there since.
        if (m_plugged)
            FakeEvdev::unplug(m_path);
    }

    bool waitForOpen(int timeoutMs) override
    {
        int rc = FakeEvdev::waitForOpen(m_path, timeoutMs);
        // fail() stores the message and returns false, so the expression is both the result and
        // the error report.
        return rc == 0
            || fail(QStringLiteral("%1 was not opened: %2").arg(nodePath(), message(rc)));
    }
    bool waitForClosed(int timeoutMs) override
    {
        int rc = FakeEvdev::waitForClosed(m_path, timeoutMs);
        return rc == 0 || fail(QStringLiteral("%1 is still open: %2").arg(nodePath(), message(rc)));
    }
    bool unplug() override
    {
        if (!m_plugged)
            return fail(QStringLiteral("%1 is already unplugged").arg(nodePath()));
        // Cleared before the call, so the device counts as gone even if the fake reports an error,
        // and the destructor does not try again.
        m_plugged = false;
        int rc = FakeEvdev::unplug(m_path);
        return rc == 0 || fail(QStringLiteral("unplug %1: %2").arg(nodePath(), message(rc)));
    }
    bool isPlugged() const override { return m_plugged; }
    bool setGrabbedByOther(bool grabbed) override
    {
        int rc = FakeEvdev::setGrabbedByOther(m_path, grabbed);
        return rc == 0 || fail(QStringLiteral("grab of %1: %2").arg(nodePath(), message(rc)));
    }

protected:
    bool deliver(const QByteArray &bytes, QString *error) override
    {
        // Whole records go through the fake's input core, as uinput's go through the kernel's;
        // anything else reaches the reader byte for byte.
        const size_t size = size_t(bytes.size());
        // The copy gives the records proper alignment, which the byte array does not promise. With
        // 24-byte records, 48 bytes become two events, while 30 bytes leave a remainder and take
        // the raw write below.
        std::vector<input_event> records(size / sizeof(input_event));
        if (size % sizeof(input_event) == 0)
            memcpy(records.data(), bytes.constData(), size);
        const int rc = size % sizeof(input_event)
            ? FakeEvdev::write(m_path, bytes.constData(), size)
            : FakeEvdev::writeEvents(m_path, records.data(), records.size());
        // Zero and positive results both count as success here, while the other calls of this
        // class accept only zero.
        if (rc >= 0)
            return true;
        *error = QStringLiteral("writing to %1: %2").arg(nodePath(), message(rc));
        return false;
    }

private:
    std::string m_path;
    bool m_plugged = true;
};

// Number of the next node created without a path: event100, then event101. It is atomic so that
// devices created on different threads get different names.
QAtomicInt g_nextNode(100);

} // namespace

QStringList testDeviceBackends()
{
    QStringList backends { QStringLiteral("fake") };
    if (UinputBackend::isUsable())
        backends.append(QStringLiteral("uinput"));
    return backends;
}

QString defaultTestDeviceBackend()
{
    // Unset and empty both mean the fake. The name is not checked here; createTestDevice() rejects
    // one it does not know.
    const QString env = qEnvironmentVariable("EVDEVTOUCH_TEST_BACKEND");
    return env.isEmpty() ? QStringLiteral("fake") : env;
}

std::unique_ptr<TestDevice> createTestDevice(const QString &backend,
    const TestDeviceDescription &description, const QString &nodePath, QString *error)
{
    QString dummy;
    // Lets the code below write its message whether or not the caller asked for one.
    QString &err = error ? *error : dummy;
    if (backend == QLatin1String("uinput")) {
        // The kernel picks the node: `nodePath` is only a wish.
        QString why;
        if (!UinputBackend::isUsable(&why)) {
            err = QStringLiteral("the uinput backend cannot run here (%1); run the kernel-backed "
                                 "tests with tests/vm/run-vm-tests")
                      .arg(why);
            return nullptr;
        }
        return UinputBackend::create(description, &err);
    }
    if (backend != QLatin1String("fake")) {
        err = QStringLiteral("unknown test device backend \"%1\" (available: %2)")
                  .arg(backend, testDeviceBackends().join(QStringLiteral(", ")));
        return nullptr;
    }
    QString path = nodePath;
    if (path.isEmpty())
        path = QStringLiteral("/dev/input/event%1").arg(g_nextNode.fetchAndAddRelaxed(1));
    // The node is registered before the object exists. On failure there is then no FakeTestDevice
    // whose destructor would unplug a path it never owned, for instance one already taken.
    int rc = FakeEvdev::addDevice(path.toStdString(), toFakeImpl(description));
    if (rc < 0) {
        err = QStringLiteral("cannot create %1: %2").arg(path, message(rc));
        return nullptr;
    }
    return std::unique_ptr<TestDevice>(new FakeTestDevice(description, path));
}

std::unique_ptr<TestDevice> createTestDevice(
    const TestDeviceDescription &description, const QString &nodePath, QString *error)
{
    return createTestDevice(defaultTestDeviceBackend(), description, nodePath, error);
}

// Goes by the default backend, not by the device behind the node, so it suits nodes created with
// that backend. A node the fake has no statistics for counts as having no open descriptors.
int openDescriptorsOf(const QString &node)
{
    if (defaultTestDeviceBackend() == QLatin1String("uinput"))
        return UinputBackend::openDescriptorsOf(node);
    FakeEvdevStats s;
    return FakeEvdev::stats(node.toStdString(), &s) == 0 ? s.openNow : 0;
}

FakeEvdevDescription toFakeEvdevDescription(const TestDeviceDescription &description)
{
    return toFakeImpl(description);
}

TestDeviceDescription fromFakeEvdevDescription(const FakeEvdevDescription &f)
{
    TestDeviceDescription d;
    d.name = QString::fromStdString(f.name);
    d.bustype = f.id.bustype;
    d.vendor = f.id.vendor;
    d.product = f.id.product;
    d.version = f.id.version;
    // Each bitmap is scanned upwards, so lists come back sorted whatever order they had: keys 330,
    // 325 return as 325, 330.
    for (int i = 0; i < INPUT_PROP_CNT; ++i)
        if (f.properties.test(size_t(i)))
            d.properties.append(i);
    for (int code = 0; code < KEY_CNT; ++code)
        if (f.hasEvent(EV_KEY, code))
            d.keys.append(code);
    for (int code = 0; code < REL_CNT; ++code)
        if (f.hasEvent(EV_REL, code))
            d.relative.append(code);
    for (int code = 0; code < MSC_CNT; ++code)
        if (f.hasEvent(EV_MSC, code))
            d.misc.append(code);
    for (int code = 0; code < ABS_CNT; ++code)
        if (f.hasEvent(EV_ABS, code))
            d.absolute.insert(code, f.absinfo[size_t(code)]);
    d.notEvdev = f.notEvdev;
    d.grabbedByOther = f.grabbedByOther;
    return d;
}
