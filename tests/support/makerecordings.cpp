// makerecordings: writes our own recordings (evemu format) by driving fake test devices, with
// fixed timestamps so the output is the same on every run.
//   makerecordings OUTDIR          write the recordings into OUTDIR
//   makerecordings --check DIR     fail when DIR's recordings differ from what would be written
#include "fakedescription.h"
#include "testdevice.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

namespace {

// Drives a device and collects what its node delivers, stamping each frame with a clock that
// advances by the gaps the script asks for.
class Recorder
{
public:
    // Opens the node before the script plays, since evdev queues events only for readers that are
    // already there. Without O_NONBLOCK, a read with nothing queued would hang the tool.
    Recorder(TestDevice &device)
        : m_device(device)
        , m_fd(::open(
              device.nodePath().toLocal8Bit().constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC))
    { }
    ~Recorder()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool ok() const { return m_fd >= 0 && m_ok; }
    QString error() const { return m_error; }
    TestDevice &device() { return m_device; }

    // Writes the frame and advances the clock by gapMs.
    void frame(int gapMs)
    {
        // After a failed write nothing is read and the clock stands still; writeAll() discards the
        // recording once ok() is false.
        if (!m_device.frame()) {
            m_ok = false;
            m_error = m_device.lastError();
            return;
        }
        // One read collects the frame. Records beyond 256 would stay queued and be stamped with
        // the next frame's time.
        input_event buf[256];
        ssize_t n = ::read(m_fd, buf, sizeof buf);
        // The cast keeps the division signed: a failed read gives -1, and -1 / 24 is 0, so the
        // loop is skipped. Unsigned, -1 would become a huge count and run past the buffer.
        for (ssize_t i = 0; i < n / ssize_t(sizeof(input_event)); ++i) {
            input_event ev = buf[i];
            // Replaces the real time with the script clock, the same for the whole frame: 1016000
            // becomes 1 s and 16000 us. This is what makes two runs byte-identical.
            ev.input_event_sec = decltype(ev.input_event_sec)(m_usec / 1000000);
            ev.input_event_usec = decltype(ev.input_event_usec)(m_usec % 1000000);
            m_events.push_back(ev);
        }
        // Advanced after stamping, so the gap lies between this frame and the next. The 0 passed
        // with each script's last frame therefore has no effect.
        m_usec += gapMs * 1000LL;
    }
    void check(bool result)
    {
        // Keeps the first failure. Later ones are often its consequence, such as a move on a slot
        // whose touchDown failed.
        if (!result && m_ok) {
            m_ok = false;
            m_error = m_device.lastError();
        }
    }
    const std::vector<input_event> &events() const { return m_events; }

private:
    // A reference, so the device has to outlive the recorder.
    TestDevice &m_device;
    int m_fd;
    bool m_ok = true;
    QString m_error;
    long long m_usec = 1000000; // starts at 1.000000 s
    std::vector<input_event> m_events;
};

struct Script
{
    const char *file;
    const char *fixture;
    std::function<void(Recorder &)> play;
};

// Both writing and --check walk this table, so a new entry is covered by both. Positions are
// percentages of the axis and gaps are milliseconds.
const Script kScripts[] = {
    { "line-one-finger.evemu", "protocol-b",
        [](Recorder &r) {
            TestDevice &d = r.device();
            // Goes from (10, 50) to (90, 40) in 40 moves. With the down and up frames that makes
            // 42 frames, stamped 1.000 s to 1.410 s.
            r.check(d.touchDown(0, 10, 50));
            r.frame(10);
            for (int i = 1; i <= 40; ++i) {
                r.check(d.touchMove(0, 10 + i * 2, 50 - i * 0.25));
                r.frame(10);
            }
            r.check(d.touchUp(0));
            r.frame(0);
        } },
    { "pinch-two-fingers.evemu", "protocol-b",
        [](Recorder &r) {
            TestDevice &d = r.device();
            // The fingers close in from x 20 and 80 to meet at 50, with y ending at 44 and 56.
            // They land and lift in separate frames, so the recording also holds one-finger
            // stretches before and after the pinch.
            r.check(d.touchDown(0, 20, 50));
            r.frame(8);
            r.check(d.touchDown(1, 80, 50));
            r.frame(12);
            for (int i = 1; i <= 30; ++i) {
                r.check(d.touchMove(0, 20 + i, 50 - i * 0.2));
                r.check(d.touchMove(1, 80 - i, 50 + i * 0.2));
                r.frame(12);
            }
            r.check(d.touchUp(1));
            r.frame(9);
            r.check(d.touchUp(0));
            r.frame(0);
        } },
    { "tap.evemu", "protocol-b",
        [](Recorder &r) {
            TestDevice &d = r.device();
            r.check(d.touchDown(0, 50, 50));
            r.frame(16);
            // A tiny jitter within the tap: on an axis of 0..4095 it goes from 2048 to 2050. The
            // finger lifts 80 ms after landing.
            r.check(d.touchMove(0, 50.05, 50));
            r.frame(64);
            r.check(d.touchUp(0));
            r.frame(0);
        } },
    { "protocol-a-two-fingers.evemu", "protocol-a-ids",
        [](Recorder &r) {
            TestDevice &d = r.device();
            r.check(d.touchDown(0, 30, 30));
            r.frame(15);
            r.check(d.touchDown(1, 70, 70));
            r.frame(15);
            for (int i = 1; i <= 10; ++i) {
                r.check(d.touchMove(0, 30 + i, 30));
                r.check(d.touchMove(1, 70 - i, 70));
                r.frame(15);
            }
            // Protocol A has no lift event: contact 0 is simply missing from this frame while
            // contact 1 is still reported. The last frame carries an empty report.
            r.check(d.touchUp(0));
            r.frame(15);
            r.check(d.touchUp(1));
            r.frame(0);
        } },
    { "single-touch-drag.evemu", "single-touch",
        [](Recorder &r) {
            TestDevice &d = r.device();
            r.check(d.touchDown(0, 25, 75, 60));
            r.frame(20);
            for (int i = 1; i <= 15; ++i) {
                r.check(d.touchMove(0, 25 + i * 3, 75 - i * 3));
                r.frame(20);
            }
            r.check(d.touchUp(0));
            r.frame(0);
        } },
};

// Plays each script on a fresh device, so slots and tracking ids start over and one recording does
// not depend on another. Stops at the first failure; files already written stay.
bool writeAll(const QString &dir)
{
    for (const Script &s : kScripts) {
        TestDeviceDescription description;
        QString error;
        if (!TestDeviceDescription::loadFixture(
                QString::fromLatin1(s.fixture), &description, &error)) {
            fprintf(stderr, "makerecordings: %s\n", qPrintable(error));
            return false;
        }
        // The backend is named outright, so the environment variable cannot change the output. The
        // node number differs between scripts but does not matter, as the description holds no
        // path.
        auto device = createTestDevice(QStringLiteral("fake"), description, QString(), &error);
        if (!device) {
            fprintf(stderr, "makerecordings: %s\n", qPrintable(error));
            return false;
        }
        // Declared after the device and so destroyed first: the descriptor is closed before the
        // node is unplugged.
        Recorder recorder(*device);
        s.play(recorder);
        if (!recorder.ok()) {
            fprintf(stderr, "makerecordings: %s: %s\n", s.file, qPrintable(recorder.error()));
            return false;
        }
        FakeEvdevRecording rec;
        rec.description = toFakeEvdevDescription(description);
        rec.events = recorder.events();
        std::string why;
        if (rec.save(QDir(dir).filePath(QString::fromLatin1(s.file)).toStdString(), &why) < 0) {
            fprintf(stderr, "makerecordings: %s\n", why.c_str());
            return false;
        }
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    // A lone argument starting with a dash falls through to the usage text, so a bare --check does
    // not create a directory of that name. Exit codes are 0 for success, 1 for failure and 2 for
    // wrong usage.
    if (args.size() == 1 && !args[0].startsWith(QLatin1Char('-'))) {
        QDir().mkpath(args[0]);
        return writeAll(args[0]) ? 0 : 1;
    }
    if (args.size() == 2 && args[0] == QLatin1String("--check")) {
        QTemporaryDir tmp;
        if (!tmp.isValid() || !writeAll(tmp.path()))
            return 1;
        int stale = 0;
        for (const Script &s : kScripts) {
            QFile fresh(QDir(tmp.path()).filePath(QString::fromLatin1(s.file)));
            QFile kept(QDir(args[1]).filePath(QString::fromLatin1(s.file)));
            // A kept file that cannot be opened counts as stale too. The loop goes on after a
            // mismatch, so one run names all the recordings to renew.
            if (!fresh.open(QIODevice::ReadOnly) || !kept.open(QIODevice::ReadOnly)
                || fresh.readAll() != kept.readAll()) {
                fprintf(stderr,
                    "makerecordings: %s is missing or out of date; run makerecordings %s\n",
                    qPrintable(kept.fileName()), qPrintable(args[1]));
                ++stale;
            }
        }
        if (stale == 0)
            printf("makerecordings: %d recordings up to date\n", int(std::size(kScripts)));
        return stale ? 1 : 0;
    }
    fprintf(stderr, "usage: makerecordings OUTDIR | makerecordings --check DIR\n");
    return 2;
}
