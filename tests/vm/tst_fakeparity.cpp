// The fake against the kernel: the same device description on both backends, the same
// writes, and a plain reader on each node (no handler). What the reader gets, how grabs and
// reads answer, and what an unplugged node does must agree, or the fake misleads every test
// that runs on it. Needs both backends, so it runs in the VM only (tests/vm/run-vm-tests); on
// a host without /dev/uinput it skips. This is the one test that proves the fake right.
#include "fakedescription.h"
#include "testmain.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

namespace {

struct Record
{
    int type, code, value;
    bool operator==(const Record &o) const
    {
        return type == o.type && code == o.code && value == o.value;
    }
};

// Qt 5's QCOMPARE prints the records with it; Qt 6 prints a list element by element.
[[maybe_unused]] char *toString(const QVector<Record> &records)
{
    QByteArray s;
    for (const Record &r : records)
        s += QByteArray::number(r.type) + ':' + QByteArray::number(r.code, 16) + '='
            + QByteArray::number(r.value) + ' ';
    return qstrdup(s.constData());
}

// Everything the node has for this reader now, waiting briefly for the first record.
QVector<Record> drain(int fd, int firstWaitMs = 300)
{
    QVector<Record> out;
    pollfd p { fd, POLLIN, 0 };
    int wait = firstWaitMs;
    while (::poll(&p, 1, wait) > 0 && (p.revents & POLLIN)) {
        input_event buffer[64];
        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n <= 0)
            break;
        for (ssize_t i = 0; i < n / ssize_t(sizeof(input_event)); ++i)
            out.append({ buffer[i].type, buffer[i].code, buffer[i].value });
        wait = 20;
    }
    return out;
}

int openNode(const QString &node)
{
    return ::open(node.toLocal8Bit().constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
}

using Script = std::function<bool(TestDevice &)>;

} // namespace

Q_DECLARE_METATYPE(Script)

class tst_FakeParity : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup() { FakeEvdev::reset(); }
    void delivered_data();
    void delivered();
    void rawRecordsFilteredAlike();
    void readSizes();
    void grabs();
    void unplugWithUnreadRecords_data();
    void unplugWithUnreadRecords();
    void recordingsAlike_data();
    void recordingsAlike();
    void overflowAlike();
    void overflowContinuesTheSlot();
    void keyStateTakesQueuedKeys();
    void stateAtOpenAlike();
    void clockChangeDropAlike();

private:
    // The fixture on both backends, each with a reader open.
    bool createBoth(const QString &fixture);
    bool createBoth(const TestDeviceDescription &description);
    std::unique_ptr<TestDevice> dev[2]; // fake, uinput
    int reader[2] = { -1, -1 };
    int next = 900; // fake nodes far from the kernel's
};

void tst_FakeParity::initTestCase()
{
    if (!testDeviceBackends().contains(QLatin1String("uinput")))
        QSKIP("needs /dev/uinput: run it with tests/vm/run-vm-tests");
}

bool tst_FakeParity::createBoth(const QString &fixture)
{
    TestDeviceDescription d;
    QString error;
    if (!TestDeviceDescription::loadFixture(fixture, &d, &error))
        return false;
    return createBoth(d);
}

bool tst_FakeParity::createBoth(const TestDeviceDescription &d)
{
    QString error;
    const char *backends[] = { "fake", "uinput" };
    for (int i = 0; i < 2; ++i) {
        if (reader[i] >= 0)
            ::close(reader[i]);
        dev[i] = createTestDevice(QLatin1String(backends[i]), d,
            QStringLiteral("/dev/input/event%1").arg(next++), &error);
        if (!dev[i]) {
            qWarning("%s", qPrintable(error));
            return false;
        }
        reader[i] = openNode(dev[i]->nodePath());
        if (reader[i] < 0)
            return false;
    }
    return true;
}

// What a reader receives for frames written through the test device interface, and for raw
// records. The frames must agree exactly; raw records show the input core's filtering.
void tst_FakeParity::delivered_data()
{
    QTest::addColumn<QString>("fixture");
    QTest::addColumn<Script>("script");
    auto e = &TestDevice::event;
    QTest::newRow("protocol B: two fingers, a new one at the same X")
        << "protocol-b" << Script([](TestDevice &t) {
               return t.touchDown(0, 20, 30) && t.touchDown(1, 70, 60) && t.frame()
                   && t.touchMove(0, 25, 30) && t.frame() && t.touchUp(0) && t.frame()
                   && t.touchDown(0, 25, 80) && t.frame() && t.touchUp(0) && t.touchUp(1)
                   && t.frame();
           });
    QTest::newRow("protocol A with ids") << "protocol-a-ids" << Script([](TestDevice &t) {
        return t.touchDown(0, 10, 10) && t.touchDown(1, 90, 90) && t.frame() && t.touchUp(1)
            && t.frame() && t.touchUp(0) && t.frame();
    });
    QTest::newRow("single touch, a tap at the last position")
        << "single-touch" << Script([](TestDevice &t) {
               return t.touchDown(0, 40, 40) && t.frame() && t.touchUp(0) && t.frame()
                   && t.touchDown(0, 40, 40) && t.frame() && t.touchUp(0) && t.frame();
           });
    QTest::newRow("raw records a driver could send") << "protocol-b" << Script([e](TestDevice &t) {
        return t.writeRecords({ e(EV_ABS, ABS_MT_SLOT, 1), e(EV_ABS, ABS_MT_TRACKING_ID, 5),
                   e(EV_ABS, ABS_MT_POSITION_X, 100), e(EV_SYN, SYN_REPORT, 0) })
            && t.writeRecords({ e(EV_ABS, ABS_MT_POSITION_Y, 7), e(EV_SYN, SYN_REPORT, 0) });
    });
}

// Raw records are the one place where the fake deliberately differs: it hands them on as
// written (tests feed the handler what a faulty driver or a future kernel might send), while
// the input core drops repeated values, an ABS_MT_SLOT that selects the current slot, codes
// the device does not announce, and a SYN_REPORT with nothing before it (which is also what
// TestDevice::frame() writes when nothing changed: the kernel never delivers such a frame, the
// fake does, and the recordings rely on it). Kept as a test so that both sides of the
// difference stay known.
void tst_FakeParity::rawRecordsFilteredAlike()
{
    QVERIFY(createBoth(QStringLiteral("protocol-b")));
    auto e = &TestDevice::event;
    const QVector<input_event> first = { e(EV_ABS, ABS_MT_SLOT, 0),
        e(EV_ABS, ABS_MT_TRACKING_ID, 5), e(EV_ABS, ABS_MT_POSITION_X, 100),
        e(EV_ABS, ABS_MT_TOUCH_MAJOR, 30), e(EV_SYN, SYN_REPORT, 0) };
    const QVector<input_event> second
        = { e(EV_SYN, SYN_REPORT, 0), e(EV_ABS, ABS_MT_SLOT, 0), e(EV_ABS, ABS_MT_POSITION_X, 100),
              e(EV_ABS, ABS_MT_POSITION_Y, 7), e(EV_SYN, SYN_REPORT, 0) };
    // Both drop the redundant slot, the unannounced major axis, the repeated X and the
    // empty packet.
    const QVector<Record> filtered = { { EV_ABS, ABS_MT_TRACKING_ID, 5 },
        { EV_ABS, ABS_MT_POSITION_X, 100 }, { EV_SYN, SYN_REPORT, 0 },
        { EV_ABS, ABS_MT_POSITION_Y, 7 }, { EV_SYN, SYN_REPORT, 0 } };
    for (int i = 0; i < 2; ++i) {
        QVERIFY(dev[i]->writeRecords(first));
        QVERIFY(dev[i]->writeRecords(second));
    }
    QCOMPARE(drain(reader[0]), filtered);
    QCOMPARE(drain(reader[1]), filtered);
}

void tst_FakeParity::delivered()
{
    QFETCH(QString, fixture);
    QFETCH(Script, script);
    QVERIFY(createBoth(fixture));
    QVector<Record> got[2];
    for (int i = 0; i < 2; ++i) {
        QVERIFY2(script(*dev[i]), qPrintable(dev[i]->lastError()));
        got[i] = drain(reader[i]);
    }
    QVERIFY(!got[1].isEmpty());
    QCOMPARE(got[0], got[1]);
}

// A read takes whole records only, whatever the buffer's size; below one record it fails.
void tst_FakeParity::readSizes()
{
    QVERIFY(createBoth(QStringLiteral("protocol-b")));
    for (int i = 0; i < 2; ++i) {
        QVERIFY(dev[i]->touchDown(0, 50, 50));
        QVERIFY(dev[i]->frame());
        pollfd p { reader[i], POLLIN, 0 };
        QCOMPARE(::poll(&p, 1, 1000), 1);
        char buffer[sizeof(input_event) + 6];
        errno = 0;
        QCOMPARE(::read(reader[i], buffer, 10), ssize_t(-1));
        QCOMPARE(errno, EINVAL);
        QCOMPARE(::read(reader[i], buffer, sizeof(buffer)), ssize_t(sizeof(input_event)));
    }
}

// Two descriptors of the node: one grab at a time (a second, even by the holder, is EBUSY),
// only the holder releases it, the grab hides records from the other, and closing the
// holder releases it.
void tst_FakeParity::grabs()
{
    QVERIFY(createBoth(QStringLiteral("protocol-b")));
    QVector<Record> held[2];
    for (int i = 0; i < 2; ++i) {
        const int holder = openNode(dev[i]->nodePath());
        QVERIFY(holder >= 0);
        QCOMPARE(::ioctl(holder, EVIOCGRAB, 1), 0);
        QCOMPARE(::ioctl(holder, EVIOCGRAB, 1), -1);
        QCOMPARE(errno, EBUSY);
        QCOMPARE(::ioctl(reader[i], EVIOCGRAB, 1), -1);
        QCOMPARE(errno, EBUSY);
        QCOMPARE(::ioctl(reader[i], EVIOCGRAB, 0), -1);
        QCOMPARE(errno, EINVAL);
        QVERIFY(dev[i]->touchDown(0, 50, 50));
        QVERIFY(dev[i]->frame());
        held[i] = drain(holder);
        QVERIFY(!held[i].isEmpty());
        QVERIFY(drain(reader[i], 50).isEmpty());
        ::close(holder);
        QCOMPARE(::ioctl(reader[i], EVIOCGRAB, 1), 0);
        QCOMPARE(::ioctl(reader[i], EVIOCGRAB, 0), 0);
    }
    QCOMPARE(held[0], held[1]);
}

// At unplug: reads fail with ENODEV at once (records not yet read are lost), ioctls too, the
// node polls POLLERR|POLLHUP, with POLLIN only while records were left unread.
void tst_FakeParity::unplugWithUnreadRecords_data()
{
    QTest::addColumn<bool>("unread");
    QTest::newRow("records left unread") << true;
    QTest::newRow("everything read") << false;
}

void tst_FakeParity::unplugWithUnreadRecords()
{
    QFETCH(bool, unread);
    QVERIFY(createBoth(QStringLiteral("protocol-b")));
    short revents[2];
    for (int i = 0; i < 2; ++i) {
        QVERIFY(dev[i]->touchDown(0, 50, 50));
        QVERIFY(dev[i]->frame());
        pollfd p { reader[i], POLLIN, 0 };
        QCOMPARE(::poll(&p, 1, 1000), 1);
        if (!unread)
            QVERIFY(!drain(reader[i]).isEmpty());
        QVERIFY(dev[i]->unplug());
        p.revents = 0;
        QCOMPARE(::poll(&p, 1, 1000), 1);
        revents[i] = p.revents & (POLLIN | POLLERR | POLLHUP);
        input_event ev;
        QCOMPARE(::read(reader[i], &ev, sizeof(ev)), ssize_t(-1));
        QCOMPARE(errno, ENODEV);
        int version = 0;
        QCOMPARE(::ioctl(reader[i], EVIOCGVERSION, &version), -1);
        QCOMPARE(errno, ENODEV);
        QVERIFY(!QFile::exists(dev[i]->nodePath()) || i == 0);
    }
    QCOMPARE(revents[0], revents[1]);
}

// The recordings of real panels, written frame by frame into both and read after each frame:
// the same records come out of the fake's input core as out of the kernel's.
void tst_FakeParity::recordingsAlike_data()
{
    QTest::addColumn<QString>("description");
    QTest::addColumn<QString>("events");
    const QString dir = QStringLiteral(EVDEVTOUCH_REAL_RECORDINGS);
    QTest::newRow("atmel") << dir + "/atmel-maxtouch-2-fingers.evemu" << QString();
    QTest::newRow("ep0430m09") << dir + "/ep0430m09-4-finger-drag.evemu" << QString();
    QTest::newRow("ntrig") << dir + "/ntrig-2-fingers.desc" << dir + "/ntrig-2-fingers.events";
}

void tst_FakeParity::recordingsAlike()
{
    QFETCH(QString, description);
    QFETCH(QString, events);
    FakeEvdevRecording recording;
    std::string error;
    QCOMPARE(FakeEvdevRecording::load(
                 description.toStdString(), events.toStdString(), &recording, &error),
        0);
    QVERIFY(createBoth(fromFakeEvdevDescription(recording.description)));
    QVector<Record> got[2];
    QVector<input_event> frame;
    int frames = 0;
    for (const input_event &ev : recording.events) {
        input_event unstamped = ev;
        unstamped.input_event_sec = 0;
        unstamped.input_event_usec = 0;
        frame.append(unstamped);
        if (ev.type != EV_SYN || ev.code != SYN_REPORT)
            continue;
        for (int i = 0; i < 2; ++i) {
            QVERIFY2(dev[i]->writeRecords(frame), qPrintable(dev[i]->lastError()));
            got[i] += drain(reader[i], 100);
        }
        frame.clear();
        ++frames;
    }
    QVERIFY(frames > 10);
    QVERIFY(!got[1].isEmpty());
    QCOMPARE(got[0], got[1]);
}

// A reader that does not read while frames go on: both rings overflow at the same record,
// and the same SYN_DROPPED, newest record and rest of the stream follow.
void tst_FakeParity::overflowAlike()
{
    QVERIFY(createBoth(QStringLiteral("protocol-b")));
    QVector<Record> got[2];
    for (int i = 0; i < 2; ++i) {
        QVERIFY(dev[i]->touchDown(0, 10, 10));
        QVERIFY(dev[i]->frame());
        for (int step = 0; step < 400; ++step) {
            QVERIFY(dev[i]->touchMove(0, 10 + (step % 50), 10));
            QVERIFY(dev[i]->frame());
        }
        got[i] = drain(reader[i]);
    }
    QVERIFY(got[1].contains(Record { EV_SYN, SYN_DROPPED, 0 }));
    QCOMPARE(got[0], got[1]);
}

// After an overflow the records that follow go on from the slot selected before it: a packet
// of the slot last sent has no ABS_MT_SLOT, whatever the reader saw.
void tst_FakeParity::overflowContinuesTheSlot()
{
    QVERIFY(createBoth(QStringLiteral("protocol-b")));
    QVector<Record> got[2];
    for (int i = 0; i < 2; ++i) {
        QVERIFY(dev[i]->touchDown(0, 10, 10));
        QVERIFY(dev[i]->touchDown(1, 70, 70));
        QVERIFY(dev[i]->frame());
        for (int step = 0; step < 400; ++step) {
            QVERIFY(dev[i]->touchMove(1, 70 + (step % 20), 70));
            QVERIFY(dev[i]->frame());
        }
        QVERIFY(dev[i]->touchUp(1));
        QVERIFY(dev[i]->frame());
        got[i] = drain(reader[i]);
    }
    QVERIFY(got[1].contains(Record { EV_SYN, SYN_DROPPED, 0 }));
    QVERIFY(!got[1]
                 .mid(got[1].indexOf(Record { EV_SYN, SYN_DROPPED, 0 }))
                 .contains(Record { EV_ABS, ABS_MT_SLOT, 1 }));
    QVERIFY(got[1].contains(Record { EV_ABS, ABS_MT_TRACKING_ID, -1 }));
    QCOMPARE(got[0], got[1]);
}

// EVIOCGKEY answers the keys as they are and takes the queued key records out of the reader's
// queue, with the packets that are left empty; the axes stay queued.
void tst_FakeParity::keyStateTakesQueuedKeys()
{
    QVERIFY(createBoth(QStringLiteral("single-touch")));
    auto e = &TestDevice::event;
    // A packet of keys alone first: its SYN_REPORT leads the queue, and the kernel keeps it.
    const QVector<input_event> records
        = { e(EV_KEY, BTN_TOUCH, 1), e(EV_SYN, SYN_REPORT, 0), e(EV_ABS, ABS_X, 500),
              e(EV_SYN, SYN_REPORT, 0), e(EV_KEY, BTN_TOUCH, 0), e(EV_SYN, SYN_REPORT, 0),
              e(EV_KEY, BTN_TOUCH, 1), e(EV_ABS, ABS_X, 600), e(EV_SYN, SYN_REPORT, 0) };
    QVector<Record> got[2];
    int touching[2] = {};
    for (int i = 0; i < 2; ++i) {
        QVERIFY(dev[i]->writeRecords(records));
        QTest::qWait(50);
        unsigned long keys[KEY_CNT / (8 * sizeof(unsigned long)) + 1] = {};
        QVERIFY(::ioctl(reader[i], EVIOCGKEY(sizeof keys), keys) > 0);
        touching[i] = int((keys[BTN_TOUCH / (8 * sizeof(unsigned long))]
                              >> (BTN_TOUCH % (8 * sizeof(unsigned long))))
            & 1);
        got[i] = drain(reader[i]);
    }
    QCOMPARE(touching[1], 1);
    const QVector<Record> expected = { { EV_SYN, SYN_REPORT, 0 }, { EV_ABS, ABS_X, 500 },
        { EV_SYN, SYN_REPORT, 0 }, { EV_ABS, ABS_X, 600 }, { EV_SYN, SYN_REPORT, 0 } };
    QCOMPARE(got[1], expected);
    QCOMPARE(touching[0], touching[1]);
    QCOMPARE(got[0], got[1]);
}

// What a reader opened while fingers are down finds in the state requests.
void tst_FakeParity::stateAtOpenAlike()
{
    QVERIFY(createBoth(QStringLiteral("protocol-b")));
    QVector<int> state[2];
    for (int i = 0; i < 2; ++i) {
        ::close(reader[i]);
        reader[i] = -1;
        QVERIFY(dev[i]->touchDown(0, 20, 30));
        QVERIFY(dev[i]->touchDown(3, 70, 80));
        QVERIFY(dev[i]->frame());
        QVERIFY(dev[i]->touchMove(3, 75, 80));
        QVERIFY(dev[i]->frame());
        reader[i] = openNode(dev[i]->nodePath());
        QVERIFY(reader[i] >= 0);
        for (int code : { ABS_MT_TRACKING_ID, ABS_MT_POSITION_X, ABS_MT_POSITION_Y }) {
            struct
            {
                quint32 code;
                qint32 values[10];
            } request {};
            request.code = quint32(code);
            QCOMPARE(::ioctl(reader[i], EVIOCGMTSLOTS(sizeof request), &request), 0);
            for (qint32 v : request.values)
                state[i].append(v);
        }
        input_absinfo info {};
        for (int axis : { ABS_MT_SLOT, ABS_X, ABS_Y }) {
            QCOMPARE(::ioctl(reader[i], EVIOCGABS(axis), &info), 0);
            state[i].append(info.value);
        }
        unsigned long keys[KEY_CNT / (8 * sizeof(unsigned long)) + 1] = {};
        QVERIFY(::ioctl(reader[i], EVIOCGKEY(sizeof keys), keys) > 0);
        state[i].append(int((keys[BTN_TOUCH / (8 * sizeof(unsigned long))]
                                >> (BTN_TOUCH % (8 * sizeof(unsigned long))))
            & 1));
        QVERIFY(drain(reader[i], 50).isEmpty());
    }
    QCOMPARE(state[0], state[1]);
}

// A clock change drops what is queued for SYN_DROPPED, which the kernel keeps behind its
// packet head: nothing is readable until the next packet, and SYN_DROPPED comes before it.
void tst_FakeParity::clockChangeDropAlike()
{
    QVERIFY(createBoth(QStringLiteral("protocol-b")));
    bool readableAfterChange[2] = {};
    QVector<Record> got[2];
    for (int i = 0; i < 2; ++i) {
        QVERIFY(dev[i]->touchDown(0, 20, 30));
        QVERIFY(dev[i]->frame());
        QTest::qWait(50);
        int clock = CLOCK_MONOTONIC;
        QCOMPARE(::ioctl(reader[i], EVIOCSCLOCKID, &clock), 0);
        pollfd p { reader[i], POLLIN, 0 };
        readableAfterChange[i] = ::poll(&p, 1, 50) > 0;
        QVERIFY(dev[i]->touchMove(0, 25, 30));
        QVERIFY(dev[i]->frame());
        got[i] = drain(reader[i]);
    }
    QVERIFY(!readableAfterChange[1]);
    QVERIFY(!got[1].isEmpty());
    QCOMPARE(got[1].first(), (Record { EV_SYN, SYN_DROPPED, 0 }));
    QCOMPARE(readableAfterChange[0], readableAfterChange[1]);
    QCOMPARE(got[0], got[1]);
}

EVDEVTOUCH_TEST_MAIN(tst_FakeParity)
#include "tst_fakeparity.moc"
