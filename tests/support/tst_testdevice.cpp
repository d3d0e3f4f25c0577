// The test devices must speak each protocol as a kernel driver does; descriptions must load
// or be refused with a clear message.
#include "evdevcodes.h"
#include "testmain.h"

#include <QtCore/QDir>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace {

// Reads what is queued on fd as "CODE value" strings, e.g. "ABS_MT_SLOT 1".
QStringList readBack(int fd)
{
    // Waits up to a second for data and then does a single read of at most 128 records. A time-out
    // or a failed read gives an empty list, which is how a test shows that nothing was sent. Bytes
    // beyond the last whole record are dropped by the integer division. Tests call this after each
    // frame, since two frames left in the queue could come back as one list.
    QStringList out;
    pollfd p { fd, POLLIN, 0 };
    if (::poll(&p, 1, 1000) != 1)
        return out;
    input_event buf[128];
    ssize_t n = ::read(fd, buf, sizeof buf);
    for (ssize_t i = 0; n > 0 && i < n / ssize_t(sizeof(input_event)); ++i)
        out << QStringLiteral("%1 %2")
                   .arg(EvdevCodes::codeName(buf[i].type, buf[i].code))
                   .arg(buf[i].value);
    return out;
}

// Turns a comma-separated text into the list form readBack() returns. Entries are trimmed and
// empty parts skipped, so expectations can be spread over several literals with spaces or a
// trailing comma, and an empty text stands for no records at all.
QStringList seq(const char *text)
{
    QStringList out;
    for (const QString &s : QString::fromLatin1(text).split(QLatin1Char(','), Qt::SkipEmptyParts))
        out << s.trimmed();
    return out;
}

// Plays the reader of a node and closes the descriptor at the end of its scope. Tests declare it
// after the device, so it is destroyed first and the node is closed before the device goes. The
// open may fail and leave fd at -1. O_NONBLOCK makes a read on an empty queue fail at once instead
// of hanging the test.
struct Opened
{
    int fd = -1;
    explicit Opened(const QString &path)
        : fd(::open(path.toLocal8Bit().constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC))
    { }
    ~Opened()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// Loads a fixture and creates its device on the default backend. Null means that either step
// failed, with the reason in *error. The empty path leaves the choice of node to the backend, so
// callers must ask nodePath() for it.
std::unique_ptr<TestDevice> fixtureDevice(const QString &fixture, QString *error)
{
    TestDeviceDescription d;
    if (!TestDeviceDescription::loadFixture(fixture, &d, error))
        return nullptr;
    return createTestDevice(d, QString(), error);
}

} // namespace

class tst_TestDevice : public QObject
{
    Q_OBJECT
private slots:
    // QtTest calls this after each test function and each data row, also when a check failed and
    // returned early. The devices local to the test are already destroyed by then.
    void cleanup() { FakeEvdev::reset(); }
    void fixturesLoad_data();
    void fixturesLoad();
    void brokenDescriptionsAreRefused_data();
    void brokenDescriptionsAreRefused();
    void protocolB();
    void protocolBPressureOnly();
    void protocolA_data();
    void protocolA();
    void singleTouch();
    void badUseIsRefused();
    void rawRecordsAndBytes();
    void unplugAndLifetime();
    void nodesVisibleToDirectoryScan();
    void unknownBackend();
};

void tst_TestDevice::fixturesLoad_data()
{
    QTest::addColumn<QString>("fixture");
    QTest::addColumn<QString>("name");
    // The protocol travels as an int because TouchProtocol is not declared as a metatype, which a
    // test data column needs; the test casts its side in the same way.
    QTest::addColumn<int>("protocol");
    QTest::addColumn<int>("slotCount");
    const struct
    {
        const char *fixture, *name;
        TouchProtocol protocol;
        int slotCount;
    } rows[] = {
        { "protocol-b", "Fake Protocol B Touch Screen", TouchProtocol::TypeB, 10 },
        { "protocol-a-ids", "Fake Protocol A Touch Screen With Ids", TouchProtocol::TypeAWithIds,
            16 },
        { "protocol-a", "Fake Protocol A Touch Screen", TouchProtocol::TypeA, 16 },
        { "single-touch", "Fake Resistive Touch Screen", TouchProtocol::SingleTouch, 1 },
        { "ti-tsc", "ti-tsc", TouchProtocol::SingleTouch, 1 },
        { "mt-pressure-only", "Fake MT Pressure Touch Screen", TouchProtocol::TypeB, 5 },
        { "not-evdev", "", TouchProtocol::None, 0 },
    };
    for (const auto &r : rows)
        QTest::newRow(r.fixture) << r.fixture << r.name << int(r.protocol) << r.slotCount;
}

void tst_TestDevice::fixturesLoad()
{
    QFETCH(QString, fixture);
    QFETCH(QString, name);
    QFETCH(int, protocol);
    QFETCH(int, slotCount);
    QString error;
    // A failed QVERIFY2 returns from the test function, so the device can be dereferenced freely
    // after the check.
    auto device = fixtureDevice(fixture, &error);
    QVERIFY2(device, qPrintable(error));
    QCOMPARE(device->description().name, name);
    QCOMPARE(int(device->protocol()), protocol);
    QCOMPARE(device->slotCount(), slotCount);
    // The node answers as the description says.
    Opened node(device->nodePath());
    QVERIFY(node.fd >= 0);
    QVERIFY(device->waitForOpen(100));
    char buf[256];
    if (device->description().notEvdev) {
        // errno is cleared first so that the ENOTTY compared below can only come from this ioctl
        // and not from an earlier call.
        errno = 0;
        QCOMPARE(::ioctl(node.fd, EVIOCGNAME(sizeof buf), buf), -1);
        QCOMPARE(errno, ENOTTY);
        return;
    }
    // EVIOCGNAME returns the number of bytes copied including the terminating NUL, hence the + 1:
    // "ti-tsc" gives 7.
    QCOMPARE(::ioctl(node.fd, EVIOCGNAME(sizeof buf), buf), name.size() + 1);
    QCOMPARE(QString::fromLatin1(buf), name);
    const TestDeviceDescription &d = device->description();
    // Each axis of the description is asked for through the node itself, which shows that the
    // description reached the reader's side of the device. Only the range and the resolution are
    // compared.
    for (auto it = d.absolute.begin(); it != d.absolute.end(); ++it) {
        input_absinfo info;
        QCOMPARE(::ioctl(node.fd, EVIOCGABS(it.key()), &info), 0);
        QCOMPARE(info.minimum, it.value().minimum);
        QCOMPARE(info.maximum, it.value().maximum);
        QCOMPARE(info.resolution, it.value().resolution);
    }
    // From here on the checks concern the contents of single fixtures, not the answers of the
    // node.
    if (fixture == QLatin1String("ti-tsc"))
        QCOMPARE(d.abs(ABS_X).maximum, 4095);
    if (fixture == QLatin1String("mt-pressure-only")) {
        QVERIFY(d.hasAbs(ABS_MT_PRESSURE));
        QVERIFY(!d.hasAbs(ABS_PRESSURE));
    }
    if (fixture == QLatin1String("single-touch")) {
        // QMap returns its keys in ascending order, so the expected list has to follow the numeric
        // order of the axis codes.
        QCOMPARE(d.absolute.keys(), (QList<int> { ABS_X, ABS_Y, ABS_PRESSURE }));
        QCOMPARE(d.keys, QVector<int> { BTN_TOUCH });
    }
}

// Each row pairs a faulty description with a part of the message it must produce. The rows differ
// from a valid description in one point, so that the message can be tied to that point.
void tst_TestDevice::brokenDescriptionsAreRefused_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QString>("message");
    QTest::newRow("not json") << QByteArray("{ \"name\": ") << "invalid JSON";
    QTest::newRow("array") << QByteArray("[]") << "must be a JSON object";
    QTest::newRow("no name") << QByteArray("{}") << "\"name\" must be a string";
    QTest::newRow("typo") << QByteArray("{\"name\":\"x\",\"absolut\":{}}")
                          << "unknown member \"absolut\"";
    QTest::newRow("unknown axis") << QByteArray(
        "{\"name\":\"x\",\"absolute\":{\"ABS_Q\":{\"min\":0,\"max\":1}}}")
                                  << "unknown axis \"ABS_Q\"";
    // Axes may be given as numbers, but the kernel's axis codes end at 63 (ABS_MAX), so 64 is the
    // first one to be refused.
    QTest::newRow("axis out of range")
        << QByteArray("{\"name\":\"x\",\"absolute\":{\"64\":{\"min\":0,\"max\":1}}}")
        << "unknown axis \"64\"";
    QTest::newRow("min above max")
        << QByteArray("{\"name\":\"x\",\"absolute\":{\"ABS_X\":{\"min\":5,\"max\":1}}}")
        << "min 5 is above max 1";
    QTest::newRow("no max") << QByteArray("{\"name\":\"x\",\"absolute\":{\"ABS_X\":{\"min\":0}}}")
                            << "\"absolute.ABS_X.max\" must be an integer";
    QTest::newRow("fraction") << QByteArray(
        "{\"name\":\"x\",\"absolute\":{\"ABS_X\":{\"min\":0,\"max\":1.5}}}")
                              << "\"absolute.ABS_X.max\" must be an integer";
    QTest::newRow("axis member typo")
        << QByteArray("{\"name\":\"x\",\"absolute\":{\"ABS_X\":{\"min\":0,\"max\":1,\"res\":3}}}")
        << "unknown member \"res\"";
    QTest::newRow("unknown key") << QByteArray("{\"name\":\"x\",\"keys\":[\"BTN_NOPE\"]}")
                                 << "\"keys\": unknown";
    // The same limit for keys: KEY_MAX is 767, so 768 is the first code out of range.
    QTest::newRow("key out of range")
        << QByteArray("{\"name\":\"x\",\"keys\":[768]}") << "out-of-range code 768";
    QTest::newRow("keys not array")
        << QByteArray("{\"name\":\"x\",\"keys\":\"BTN_TOUCH\"}") << "must be an array";
    QTest::newRow("bad bool") << QByteArray("{\"name\":\"x\",\"notEvdev\":1}")
                              << "\"notEvdev\" must be true or false";
    // The bus type is a 16-bit field: 70000 exceeds 65535 and must be refused, not cut down to
    // fit.
    QTest::newRow("bad bus") << QByteArray("{\"name\":\"x\",\"id\":{\"bustype\":70000}}")
                             << "\"id.bustype\"";
}

void tst_TestDevice::brokenDescriptionsAreRefused()
{
    QFETCH(QByteArray, json);
    QFETCH(QString, message);
    TestDeviceDescription d;
    // A marker value: if fromJson() wrote to its output before finding the fault, the comparison
    // at the end would show it.
    d.name = QStringLiteral("untouched");
    QString error;
    QVERIFY(!TestDeviceDescription::fromJson(json, &d, &error));
    QVERIFY2(error.contains(message), qPrintable(error));
    QCOMPARE(d.name, QStringLiteral("untouched"));
}

// One continuous conversation with a single device: the expected records of each frame depend on
// the slot, positions and pointer state left by the frames before it. Adding, removing or
// reordering a step changes what the later steps must expect.
void tst_TestDevice::protocolB()
{
    QString error;
    auto dev = fixtureDevice("protocol-b", &error);
    QVERIFY2(dev, qPrintable(error));
    Opened node(dev->nodePath());
    QVERIFY(node.fd >= 0);
    // 50% of 0..1919 is 959.5: rounded; pressure 50% of 0..255 -> 128 (ABS_PRESSURE only here).
    QVERIFY(dev->touchDown(0, 50, 50));
    QVERIFY(dev->frame());
    // No ABS_MT_SLOT comes first, because slot 0 is already selected at the start. The contact's
    // own records precede those of the emulated pointer, and SYN_REPORT closes the frame.
    QCOMPARE(readBack(node.fd),
        seq("ABS_MT_TRACKING_ID 1, ABS_MT_POSITION_X 960, ABS_MT_POSITION_Y 540, BTN_TOUCH 1,"
            "ABS_X 960, ABS_Y 540, ABS_PRESSURE 128, SYN_REPORT 0"));
    // The second contact adds no BTN_TOUCH, ABS_X or ABS_Y: the button is already 1 and the
    // pointer stays with the older contact in slot 0.
    QVERIFY(dev->touchDown(3, 0, 100));
    QVERIFY(dev->frame());
    // The slot's X stays 0 from the kernel's initial state: not written.
    QCOMPARE(readBack(node.fd),
        seq("ABS_MT_SLOT 3, ABS_MT_TRACKING_ID 2, ABS_MT_POSITION_Y 1079, SYN_REPORT 0"));
    // Slot 3 was selected last, so slot 0 has to be selected again. X stays at 960 and is left
    // out; 25% of 0..1079 is 269.75, written as 270.
    QVERIFY(dev->touchMove(0, 50, 25));
    QVERIFY(dev->touchMove(3, 0, 100)); // unchanged: nothing for slot 3
    QVERIFY(dev->frame());
    QCOMPARE(
        readBack(node.fd), seq("ABS_MT_SLOT 0, ABS_MT_POSITION_Y 270, ABS_Y 270, SYN_REPORT 0"));
    // Slot 0 is still selected, so the release needs no ABS_MT_SLOT. BTN_TOUCH stays 1 while slot
    // 3 is down, and ABS_PRESSURE is missing because both contacts press with the default 50%,
    // that is 128.
    QVERIFY(dev->touchUp(0));
    QVERIFY(dev->frame());
    // The oldest contact left: the emulated pointer follows slot 3.
    QCOMPARE(readBack(node.fd), seq("ABS_MT_TRACKING_ID -1, ABS_X 0, ABS_Y 1079, SYN_REPORT 0"));
    // The last contact ends the emulated touch as well: button and pressure drop to 0, while ABS_X
    // and ABS_Y keep their last values and are not written.
    QVERIFY(dev->touchUp(3));
    QVERIFY(dev->frame());
    QCOMPARE(readBack(node.fd),
        seq("ABS_MT_SLOT 3, ABS_MT_TRACKING_ID -1, BTN_TOUCH 0, ABS_PRESSURE 0, SYN_REPORT 0"));
    // A new contact in slot 3 at the same place: new tracking id, the position is not repeated.
    QVERIFY(dev->touchDown(3, 0, 100));
    QVERIFY(dev->frame());
    QCOMPARE(readBack(node.fd),
        seq("ABS_MT_TRACKING_ID 3, BTN_TOUCH 1, ABS_PRESSURE 128, SYN_REPORT 0"));
    QVERIFY(dev->frame()); // nothing changed: the input core sends no packet of nothing
    // Takes the full second of readBack()'s time-out, as no record arrives to end the wait.
    QCOMPARE(readBack(node.fd), seq(""));
}

void tst_TestDevice::protocolBPressureOnly()
{
    QString error;
    auto dev = fixtureDevice("mt-pressure-only", &error);
    QVERIFY2(dev, qPrintable(error));
    Opened node(dev->nodePath());
    // The position 100, 0 gives X the maximum 799 and leaves Y at 0, its initial value, so no Y is
    // expected. Full pressure is 1023. This fixture has no ABS_PRESSURE, so pressure shows up on
    // the slot only.
    QVERIFY(dev->touchDown(1, 100, 0, 100));
    QVERIFY(dev->frame());
    QCOMPARE(readBack(node.fd),
        seq("ABS_MT_SLOT 1, ABS_MT_TRACKING_ID 1, ABS_MT_POSITION_X 799, ABS_MT_PRESSURE 1023,"
            "BTN_TOUCH 1, SYN_REPORT 0"));
    // 10% of 0..1023 is 102.3, written as 102. Neither the slot nor the position changed, so the
    // pressure stands alone in the frame.
    QVERIFY(dev->touchPressure(1, 10));
    QVERIFY(dev->frame());
    QCOMPARE(readBack(node.fd), seq("ABS_MT_PRESSURE 102, SYN_REPORT 0"));
    QVERIFY(!dev->touchDown(5, 0, 0)); // 5 slots: 0..4
    QVERIFY(dev->lastError().contains("out of range 0..4"));
}

void tst_TestDevice::protocolA_data()
{
    QTest::addColumn<QString>("fixture");
    QTest::addColumn<QStringList>("twoDown");
    QTest::addColumn<QStringList>("oneUp");
    QTest::addColumn<QStringList>("allUp");
    QTest::newRow("with ids") << "protocol-a-ids"
                              << seq("ABS_MT_TRACKING_ID 1, ABS_MT_POSITION_X 1024, "
                                     "ABS_MT_POSITION_Y 1024, SYN_MT_REPORT 0,"
                                     "ABS_MT_TRACKING_ID 2, ABS_MT_POSITION_X 3071, "
                                     "ABS_MT_POSITION_Y 3071, SYN_MT_REPORT 0,"
                                     "BTN_TOUCH 1, ABS_X 1024, ABS_Y 1024, SYN_REPORT 0")
                              << seq("ABS_MT_TRACKING_ID 2, ABS_MT_POSITION_X 3071, "
                                     "ABS_MT_POSITION_Y 3071, SYN_MT_REPORT 0,"
                                     "ABS_X 3071, ABS_Y 3071, SYN_REPORT 0")
                              << seq("SYN_MT_REPORT 0, BTN_TOUCH 0, SYN_REPORT 0");
    QTest::newRow("without ids")
        << "protocol-a"
        << seq("ABS_MT_POSITION_X 8192, ABS_MT_POSITION_Y 8192, SYN_MT_REPORT 0,"
               "ABS_MT_POSITION_X 24575, ABS_MT_POSITION_Y 24575, SYN_MT_REPORT 0,"
               "BTN_TOUCH 1, ABS_X 8192, ABS_Y 8192, SYN_REPORT 0")
        << seq("ABS_MT_POSITION_X 24575, ABS_MT_POSITION_Y 24575, SYN_MT_REPORT 0,"
               "ABS_X 24575, ABS_Y 24575, SYN_REPORT 0")
        << seq("SYN_MT_REPORT 0, BTN_TOUCH 0, SYN_REPORT 0");
}

void tst_TestDevice::protocolA()
{
    QFETCH(QString, fixture);
    QFETCH(QStringList, twoDown);
    QFETCH(QStringList, oneUp);
    QFETCH(QStringList, allUp);
    QString error;
    auto dev = fixtureDevice(fixture, &error);
    QVERIFY2(dev, qPrintable(error));
    Opened node(dev->nodePath());
    QVERIFY(dev->touchDown(0, 25, 25));
    QVERIFY(dev->touchDown(1, 75, 75));
    QVERIFY(dev->frame());
    QCOMPARE(readBack(node.fd), twoDown);
    // Protocol A has no record for a release: the first contact is just missing from the next
    // frame. The remaining one is written again although it did not move, and the emulated pointer
    // jumps to it.
    QVERIFY(dev->touchUp(0));
    QVERIFY(dev->frame());
    QCOMPARE(readBack(node.fd), oneUp);
    QVERIFY(dev->touchUp(1));
    QVERIFY(dev->frame());
    QCOMPARE(readBack(node.fd), allUp);
}

void tst_TestDevice::singleTouch()
{
    QString error;
    auto dev = fixtureDevice("single-touch", &error);
    QVERIFY2(dev, qPrintable(error));
    Opened node(dev->nodePath());
    // X 200..3900, Y 250..3850: percent of the range, from the minimum.
    QVERIFY(dev->touchDown(0, 0, 100, 100));
    QVERIFY(dev->frame());
    QCOMPARE(readBack(node.fd),
        seq("ABS_X 200, ABS_Y 3850, ABS_PRESSURE 255, BTN_TOUCH 1, SYN_REPORT 0"));
    // Halfway between 200 and 3900 is 200 + 1850 = 2050. Y and pressure are unchanged and stay out
    // of the frame.
    QVERIFY(dev->touchMove(0, 50, 100));
    QVERIFY(dev->frame());
    QCOMPARE(readBack(node.fd), seq("ABS_X 2050, SYN_REPORT 0"));
    QVERIFY(dev->touchUp(0));
    QVERIFY(dev->frame());
    QCOMPARE(readBack(node.fd), seq("ABS_PRESSURE 0, BTN_TOUCH 0, SYN_REPORT 0"));
    // A single-touch device has one slot, so 1 is already beyond the end.
    QVERIFY(!dev->touchDown(1, 0, 0));
    QVERIFY(dev->lastError().contains("out of range 0..0"));
    // Out of range on purpose: beyond the maximum.
    QVERIFY(dev->touchDown(0, 110, -10));
    QVERIFY(dev->frame());
    QCOMPARE(readBack(node.fd),
        seq("ABS_X 4270, ABS_Y -110, ABS_PRESSURE 128, BTN_TOUCH 1, SYN_REPORT 0"));
}

void tst_TestDevice::badUseIsRefused()
{
    QString error;
    auto dev = fixtureDevice("protocol-b", &error);
    QVERIFY2(dev, qPrintable(error));
    QVERIFY(!dev->touchDown(0, qQNaN(), 0));
    QVERIFY(dev->lastError().contains("finite"));
    QVERIFY(!dev->touchDown(0, 0, qInf()));
    // Also shows that the two refused touches above left slot 0 up: had either been taken, this
    // move would be accepted.
    QVERIFY(!dev->touchMove(0, 1, 1));
    QVERIFY(dev->lastError().contains("not down"));
    QVERIFY(!dev->touchUp(0));
    // The fixture has 10 slots, so -1 and 10 are the nearest numbers outside 0..9.
    QVERIFY(!dev->touchDown(-1, 0, 0));
    QVERIFY(!dev->touchDown(10, 0, 0));
    QVERIFY(dev->touchDown(0, 1, 1));
    QVERIFY(!dev->touchDown(0, 1, 1));
    QVERIFY(dev->lastError().contains("already down"));
    QVERIFY(!dev->touchMove(0, qQNaN(), 1));
    QVERIFY(!dev->touchPressure(0, qQNaN()));

    // The device can be created without axes; it is the touch that is refused, and the reason
    // names the missing axes, not the slot number.
    auto none = fixtureDevice("not-evdev", &error);
    QVERIFY2(none, qPrintable(error));
    QVERIFY(!none->touchDown(0, 1, 1));
    QVERIFY(none->lastError().contains("no position axes"));
}

void tst_TestDevice::rawRecordsAndBytes()
{
    QString error;
    auto dev = fixtureDevice("protocol-b", &error);
    QVERIFY2(dev, qPrintable(error));
    Opened node(dev->nodePath());
    QVERIFY(dev->waitForOpen());
    input_event zero {};
    zero.type = EV_ABS;
    zero.code = ABS_MT_POSITION_X;
    zero.value = 99999; // out of range: delivered as it is
    input_event stamped = TestDevice::event(EV_SYN, SYN_REPORT, 0);
    stamped.input_event_sec = 7;
    QVERIFY(dev->writeRecords({ zero, stamped }));
    input_event got[2];
    QCOMPARE(::read(node.fd, got, sizeof got), ssize_t(sizeof got));
    QCOMPARE(got[0].value, 99999);
    // Tells the wall clock from one that counts from boot: 1000000000 seconds after the epoch was
    // reached in 2001, while an uptime of that length would be over 30 years.
    QVERIFY(got[0].input_event_sec > 1000000000); // stamped with the current time
    QCOMPARE(got[1].input_event_sec, decltype(got[1].input_event_sec)(7)); // kept
    const QByteArray bytes(reinterpret_cast<const char *>(&stamped), sizeof stamped);
    // Three bytes are less than one input_event. They must arrive as a short read, neither padded
    // nor held back until the record is complete.
    QVERIFY(dev->writeBytes(bytes.left(3)));
    char buf[64];
    QCOMPARE(::read(node.fd, buf, sizeof buf), ssize_t(3));
}

void tst_TestDevice::unplugAndLifetime()
{
    QString error;
    auto dev = fixtureDevice("protocol-b", &error);
    QVERIFY2(dev, qPrintable(error));
    const QString path = dev->nodePath();
    // Nobody has opened the node yet, so this must run into its time-out, kept short at 20 ms
    // because the test waits it out.
    QVERIFY(!dev->waitForOpen(20));
    QVERIFY(dev->lastError().contains("was not opened"));
    {
        Opened node(path);
        QVERIFY(node.fd >= 0);
        QVERIFY(dev->waitForOpen(100));
        QVERIFY(!dev->waitForClosed(20));
        QVERIFY(dev->unplug());
        QVERIFY(!dev->isPlugged());
        // A second unplug is refused, since the node is already gone.
        QVERIFY(!dev->unplug());
        char buf[64];
        errno = 0;
        QCOMPARE(::read(node.fd, buf, sizeof buf), ssize_t(-1));
        QCOMPARE(errno, ENODEV);
        // touchDown() still succeeds after the unplug because it only collects the change; the
        // write, and with it the failure, comes in frame().
        QVERIFY(dev->touchDown(0, 1, 1));
        QVERIFY(!dev->frame()); // nowhere to write
        QVERIFY(dev->lastError().contains("No such device"));
    }
    // The descriptor was closed at the end of the block above. Closing must be noticed even though
    // the device had been unplugged before.
    QVERIFY(dev->waitForClosed(100));

    // Destroying a device unplugs it.
    auto other = fixtureDevice("protocol-b", &error);
    QVERIFY(other);
    // A copy of the path, needed because the device that could give it is destroyed before the
    // open.
    const std::string otherPath = other->nodePath().toStdString();
    other.reset();
    errno = 0;
    QCOMPARE(::open(otherPath.c_str(), O_RDONLY), -1);
    QCOMPARE(errno, ENOENT);
}

void tst_TestDevice::nodesVisibleToDirectoryScan()
{
    // Has to stand in the test function itself, as QSKIP returns only from the function it is
    // written in.
    SKIP_UNLESS_PRIVATE_DEV_INPUT();
    TestDeviceDescription d;
    QString error;
    QVERIFY2(TestDeviceDescription::loadFixture("protocol-b", &d, &error), qPrintable(error));
    auto dev = createTestDevice(d, QStringLiteral("/dev/input/event4"), &error);
    QVERIFY2(dev, qPrintable(error));
    QDir dir(QStringLiteral("/dev/input"));
    // QDir::System is what makes the list include device nodes. The exact comparison also shows
    // that no other such node is visible in the directory.
    QCOMPARE(dir.entryList(QDir::System), QStringList { "event4" });
    QVERIFY(dev->unplug());
    QCOMPARE(dir.entryList(QDir::System), QStringList());
}

void tst_TestDevice::unknownBackend()
{
    TestDeviceDescription d;
    d.name = QStringLiteral("x");
    QString error;
    QVERIFY(!createTestDevice(QStringLiteral("carrier-pigeon"), d, QString(), &error));
    QVERIFY(error.contains("unknown test device backend \"carrier-pigeon\""));
    QCOMPARE(testDeviceBackends(), QStringList { "fake" });
    // A known backend can still refuse the wish for a node: this path has no directory, and the
    // message must name it.
    auto dev = createTestDevice(QStringLiteral("fake"), d, QStringLiteral("relative"), &error);
    QVERIFY(!dev);
    QVERIFY2(error.contains("cannot create relative"), qPrintable(error));
}

// The program exits with qExec()'s result if that is not 0, and otherwise with 1 if the monitor
// counted violations outside a test function.
EVDEVTOUCH_TEST_MAIN(tst_TestDevice)

#include "tst_testdevice.moc"
