// Discovery of touch devices by a scan of /dev/input, on the backend of the run. On the uinput
// backend (tests/vm/run-vm-tests) this proves what the fake cannot: the scan walks a /dev/input
// that the kernel populated (devtmpfs), with nodes we did not make (the guest's keyboard at
// event0, the mouseN and mice nodes mousedev adds beside each touch screen, which are no evdev
// nodes and answer no evdev ioctl), and the capability bitmaps come from the kernel's
// EVIOCGBIT, sized as the kernel sizes them. On the fake it runs in the private /dev/input.
#include "../device/devicetest.h"

#include "qdevicediscovery_p.h"
#include "qevdevtouchmanager_p.h"

#include <QtCore/QDir>

using namespace DeviceTest;

class tst_KernelDiscovery : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup();
    void scanFindsTouchDevicesOnly();
    void managerStartsDiscoveredDevices();

private:
    // The touch fixtures and a keyboard and a mouse beside them, on fresh nodes.
    void createDevices();

    std::vector<std::unique_ptr<TestDevice>> touch;
    std::vector<std::unique_ptr<TestDevice>> other;
};

void tst_KernelDiscovery::initTestCase()
{
    if (TestSetUp::isFakeBackend())
        SKIP_UNLESS_PRIVATE_DEV_INPUT();
    qunsetenv("QT_QPA_EVDEV_TOUCHSCREEN_PARAMETERS");
}

void tst_KernelDiscovery::cleanup()
{
    touch.clear();
    other.clear();
    FakeEvdev::reset();
    forgetActiveTouchPoints();
}

void tst_KernelDiscovery::createDevices()
{
    QString error;
    int wish = 60; // node wishes for the fake; the kernel picks its own
    for (const char *fixture : { "protocol-b", "protocol-a-ids", "protocol-a", "single-touch" }) {
        auto d = fixtureDevice(
            QLatin1String(fixture), QStringLiteral("/dev/input/event%1").arg(wish++), &error);
        QVERIFY2(d, qPrintable(error));
        touch.push_back(std::move(d));
    }
    TestDeviceDescription keyboard;
    keyboard.name = QStringLiteral("Kernel Test Keyboard");
    keyboard.keys = { KEY_Q, KEY_W, KEY_ENTER, KEY_LEFTSHIFT };
    TestDeviceDescription mouse;
    mouse.name = QStringLiteral("Kernel Test Mouse");
    mouse.keys = { BTN_LEFT, BTN_RIGHT };
    mouse.relative = { REL_X, REL_Y, REL_WHEEL };
    for (const TestDeviceDescription &d : { keyboard, mouse }) {
        auto device = createTestDevice(d, QStringLiteral("/dev/input/event%1").arg(wish++), &error);
        QVERIFY2(device, qPrintable(error));
        other.push_back(std::move(device));
    }
}

static QStringList sorted(QStringList list)
{
    list.sort();
    return list;
}

// Every touch device and nothing else: not our keyboard and mouse, not the nodes the system
// has of its own (the guest's keyboard), not mousedev's mouseN/mice beside each touch screen.
void tst_KernelDiscovery::scanFindsTouchDevicesOnly()
{
    createDevices();
    if (QTest::currentTestFailed())
        return;
    QStringList expected;
    for (const auto &d : touch)
        expected.append(d->nodePath());
    const QStringList entries = QDir(QStringLiteral("/dev/input")).entryList(QDir::System);
    qDebug() << "/dev/input:" << entries;
    for (const auto &d : other)
        QVERIFY(entries.contains(QFileInfo(d->nodePath()).fileName()));

    std::unique_ptr<QDeviceDiscovery> discovery(QDeviceDiscovery::create(
        QDeviceDiscovery::Device_Touchpad | QDeviceDiscovery::Device_Touchscreen));
    QCOMPARE(sorted(discovery->scanDevices()), sorted(expected));
}

// With no node named, the manager starts one handler per discovered touch device: each opens
// its node, a touch on any of them reaches the window, and the keyboard is left closed.
void tst_KernelDiscovery::managerStartsDiscoveredDevices()
{
    createDevices();
    if (QTest::currentTestFailed())
        return;
    TouchRecorder window;
    QVERIFY(showWindow(&window));
    QStringList expected;
    for (const auto &d : touch)
        expected.append(d->nodePath());

    auto manager = std::make_unique<QEvdevTouchManager>(QStringLiteral("EvdevTouch"), QString());
    QCOMPARE(sorted(manager->deviceNodes()), sorted(expected));
    for (const auto &d : touch) {
        QVERIFY2(d->waitForOpen(), qPrintable(d->lastError()));
        QTRY_COMPARE(touchDevicesNamed(d->description().name).size(), 1);
    }
    for (const auto &d : other)
        QCOMPARE(openDescriptorsOf(d->nodePath()), 0);

    TestDevice &single = *touch.back();
    QVERIFY(single.touchDown(0, 50, 50));
    QVERIFY(single.frame());
    QVERIFY(single.touchUp(0));
    QVERIFY(single.frame());
    QTRY_COMPARE(window.events.size(), 2);
    QCOMPARE(window.events[0].type, QEvent::TouchBegin);
    QCOMPARE(window.events[0].device, single.description().name);
    QCOMPARE(window.events[1].type, QEvent::TouchEnd);

    manager.reset();
    for (const auto &d : touch)
        QVERIFY2(d->waitForClosed(), qPrintable(d->lastError()));
}

EVDEVTOUCH_TEST_MAIN(tst_KernelDiscovery)
#include "tst_kerneldiscovery.moc"
