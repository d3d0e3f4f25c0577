// The grab, end to end: the handler tests it at open and lets go unless the option "grab" asks
// it to keep the device to itself, another process holding the grab, a failed test, and the
// grab taken again when a followed node comes back. The cases without fault injection also run
// on the kernel's evdev (label kernel), where the other holder is a real second descriptor.
#include "devicefixture.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/input.h>
#include <sys/ioctl.h>
#include <unistd.h>

using namespace DeviceTest;

namespace {

const QString kGrabbed = QStringLiteral(
    "evdevtouch: The device is grabbed by another process. No events will be read.");

// What a second reader of the node gets when it asks for the grab: 0, or the error.
int grabByAnotherReader(const QString &node)
{
    const int fd = ::open(node.toLocal8Bit().constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno;
    const int result = ::ioctl(fd, EVIOCGRAB, (void *)1) == 0 ? 0 : errno;
    ::close(fd); // releases it, if it got it
    return result;
}

} // namespace

class tst_DeviceGrab : public QObject, protected Fixture
{
    Q_OBJECT
private slots:
    void init() { Fixture::init(); }
    void cleanup();

    void grabbedByOther();
    void noGrabKept();
    void grabHeld();
    void grabTestReportsTheError();
    void grabTakenAgainAfterReplug();
};

void tst_DeviceGrab::cleanup()
{
    liftFingersLeftDown();
    Fixture::cleanup();
}

// On the kernel the other holder is a real second descriptor with EVIOCGRAB, so the EBUSY and
// the release are evdev's own.
// Another process holds the grab: one warning, yet the touch device is registered and the
// descriptor watched, so events flow once the other process lets go.
void tst_DeviceGrab::grabbedByOther()
{
    createDevice(QStringLiteral("protocol-b"), true);
    startManagerWithoutHotplug();
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(ours(*capture, QtWarningMsg), QStringList(kGrabbed));
    QCOMPARE(touchDevicesNamed(device->description().name).size(), 1);
    if (TestSetUp::isFakeBackend()) {
        const FakeEvdevStats s = statsOf(node);
        QCOMPARE(s.grabFailures, 1);
        QCOMPARE(s.grabs, 0);
        QCOMPARE(s.ungrabs, 0);
    }

    QVERIFY2(device->setGrabbedByOther(false), qPrintable(device->lastError()));
    QVERIFY(device->writeRecords(press(1, 480, 810)));
    QTRY_COMPARE(window->events.size(), 1);
    QCOMPARE(window->events.first().type, QEvent::TouchBegin);
}

// The grab is only a test: once set up the handler holds none, so another reader of the node
// still gets every record.
void tst_DeviceGrab::noGrabKept()
{
    SKIP_UNLESS_FAKE_BACKEND("counts grabs");
    createDevice(QStringLiteral("protocol-b"));
    startManagerWithoutHotplug();
    if (QTest::currentTestFailed())
        return;
    const FakeEvdevStats s = statsOf(node);
    QCOMPARE(s.grabs, 1);
    QCOMPARE(s.ungrabs, 1);
    QVERIFY(!s.grabbed);
    QVERIFY(ours(*capture, QtWarningMsg).isEmpty());

    const int other = ::open(node.toLocal8Bit().constData(), O_RDONLY | O_NONBLOCK);
    QVERIFY(other >= 0);
    const QVector<input_event> records = press(1, 480, 810);
    QVERIFY(device->writeRecords(records));
    QTRY_COMPARE(window->events.size(), 1);
    input_event buffer[8];
    const ssize_t n = ::read(other, buffer, sizeof(buffer));
    ::close(other);
    // All but the ABS_MT_SLOT 0 of a device already at slot 0, which the input core drops.
    QCOMPARE(n, ssize_t((records.size() - 1) * sizeof(input_event)));
}

// With the option "grab" the handler keeps the device to itself while it reads it: a second
// reader can neither grab it nor read a record, while the window gets the touch; once the
// handler is gone the second reader can grab it. Catches the grab released after the test as
// without the option, and a grab left behind on close.
void tst_DeviceGrab::grabHeld()
{
    createDevice(QStringLiteral("protocol-b"));
    startManagerWithoutHotplug(QStringLiteral("grab"));
    if (QTest::currentTestFailed())
        return;
    QVERIFY(ours(*capture, QtWarningMsg).isEmpty());

    const int other = ::open(node.toLocal8Bit().constData(), O_RDONLY | O_NONBLOCK);
    QVERIFY(other >= 0);
    errno = 0;
    QCOMPARE(::ioctl(other, EVIOCGRAB, (void *)1), -1);
    QCOMPARE(errno, EBUSY);
    QVERIFY(device->writeRecords(press(1, 480, 810)));
    QTRY_COMPARE(window->events.size(), 1);
    QCOMPARE(window->events.first().type, QEvent::TouchBegin);
    input_event buffer[8];
    errno = 0;
    const ssize_t n = ::read(other, buffer, sizeof(buffer));
    const int readError = errno;

    // The handler lets go when it closes the node.
    const QVector<input_event> lift = { TestDevice::event(EV_ABS, ABS_MT_TRACKING_ID, -1),
        TestDevice::event(EV_SYN, SYN_REPORT, 0) };
    QVERIFY(device->writeRecords(lift));
    QTRY_COMPARE(window->events.last().type, QEvent::TouchEnd);
    manager.reset();
    const int grabAfter = ::ioctl(other, EVIOCGRAB, (void *)1);
    const int releaseAfter = ::ioctl(other, EVIOCGRAB, (void *)0);
    ::close(other);
    QCOMPARE(n, ssize_t(-1));
    QCOMPARE(readError, EAGAIN);
    QCOMPARE(grabAfter, 0);
    QCOMPARE(releaseAfter, 0);
}

// A grab test that fails for another reason than EBUSY says what failed.
void tst_DeviceGrab::grabTestReportsTheError()
{
    SKIP_UNLESS_FAKE_BACKEND("injects a failed grab");
    createDevice(QStringLiteral("protocol-b"));
    QCOMPARE(FakeEvdev::failIoctl(node.toStdString(), EVIOCGRAB, EIO, 1), 0);
    startManager();
    if (QTest::currentTestFailed())
        return;
    const QStringList warnings = capture->texts(QtWarningMsg);
    QVERIFY2(!warnings.join(QLatin1Char('\n')).contains(QLatin1String("grabbed by another")),
        qPrintable(warnings.join(QLatin1Char('\n'))));
    QVERIFY2(warnings.contains(QStringLiteral("evdevtouch: %1: Cannot test the grab of the device "
                                              "(Input/output error)")
                                   .arg(node)),
        qPrintable(warnings.join(QLatin1Char('\n'))));
}

// With "grab" the device is the plugin's alone again once it is back: the fresh handler takes
// the grab as the first one did, and lets go of it when the plugin does.
void tst_DeviceGrab::grabTakenAgainAfterReplug()
{
    // The manager sees the node come back in /dev/input: the fake's needs the private one.
    if (TestSetUp::isFakeBackend())
        SKIP_UNLESS_PRIVATE_DEV_INPUT();
    createDevice(QStringLiteral("protocol-b"));
    if (QTest::currentTestFailed())
        return;
    const QString first = node;
    const QString name = device->description().name;
    startManager(QStringLiteral("grab"));
    if (QTest::currentTestFailed())
        return;
    QVERIFY(device->waitForOpen());
    QTRY_COMPARE(touchDevicesNamed(name).size(), 1);
    QCOMPARE(grabByAnotherReader(node), EBUSY);

    QVERIFY(device->unplug());
    QTRY_COMPARE(touchDeviceCount(), 0);
    // The kernel gives the lowest free number, so the node comes back under its name.
    createDevice(QStringLiteral("protocol-b"));
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(node, first);
    QTRY_COMPARE(touchDevicesNamed(name).size(), 1);
    QCOMPARE(grabByAnotherReader(node), EBUSY);
    const int before = window->events.size();
    QVERIFY(device->touchDown(0, 20, 30));
    QVERIFY(device->frame());
    QVERIFY(device->touchUp(0));
    QVERIFY(device->frame());
    QTRY_VERIFY(window->events.size() >= before + 2);
    QCOMPARE(window->events[before].type, QEvent::TouchBegin);
    QCOMPARE(window->events[before].points.size(), 1);
    QCOMPARE(window->events[before].points.first().state, Qt::TouchPointPressed);
    QCOMPARE(window->events[before + 1].type, QEvent::TouchEnd);

    manager.reset();
    QVERIFY(device->waitForClosed());
    QCOMPARE(grabByAnotherReader(node), 0);
    // The first handler's grab went with the vanished device, which the fake's counters of the
    // node never see released: the grab test of the other reader above is the check here.
    device.reset();
}

EVDEVTOUCH_TEST_MAIN(tst_DeviceGrab)
#include "tst_devicegrab.moc"
