// Benchmarks on fake evdev nodes (libfakeevdev interposes open/read/ioctl/close):
//   path <out.json> [runs frames [gap_us]]
//                                         the whole path against a minimal plugin of the same
//                                         real path, one frame every gap_us: latency write ->
//                                         QTouchEvent, CPU per thread, allocations per thread;
//                                         and flat out at one finger
//   soak <out.json> [frames [minimal]]    heap and resident size over many frames, whole path
//   rss <devices> <out.json>              resident size of the plugin serving that many devices
//   filtered <out.json>                   cost of one filtered delivery at an UpdateRequest
//   startup <out.json>                    plugin create -> every handler thread registered
#include "alloccount.h"
#include "eventloopwait.h"
#include "fakeevdev.h"
#include "interleave.h"
#include "memorysamples.h"
#include "minimalplugin.h"
#include "qevdevtouchdelivery_p.h"
#include "qevdevtouchhandlerthread_p.h"
#include "qevdevtouchmanager_p.h"
#include "streams.h"

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QEventLoop>
#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QPluginLoader>
#include <QtCore/QTimer>
#include <QtGui/QGenericPlugin>
#include <QtGui/QGuiApplication>
#include <QtGui/QScreen>
#include <QtGui/QTouchEvent>
#include <QtGui/QWindow>
#include <QtGui/private/qguiapplication_p.h>
#include <QtGui/private/qinputdevicemanager_p.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <set>
#include <thread>
#include <vector>

using namespace bench;

namespace {

using Clock = std::chrono::steady_clock;

qint64 nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

std::string nodePath(int i)
{
    return "/dev/input/event-bench" + std::to_string(i);
}

// The node a probe reads as `device`, announcing every code the streams send.
FakeEvdevDescription describe(const Device &device)
{
    FakeEvdevDescription d;
    d.name = "bench touchscreen";
    d.setEvent(EV_KEY, BTN_TOUCH);
    d.setAbs(ABS_X, 0, device.xMax);
    d.setAbs(ABS_Y, 0, device.yMax);
    d.setAbs(ABS_MT_POSITION_X, 0, device.xMax);
    d.setAbs(ABS_MT_POSITION_Y, 0, device.yMax);
    if (device.protocol == Protocol::B) {
        d.setAbs(ABS_MT_SLOT, 0, device.slotCount - 1);
        d.setAbs(ABS_MT_TRACKING_ID, 0, 65535);
        d.setEvent(EV_MSC, MSC_TIMESTAMP);
    } else if (device.protocol == Protocol::AIds) {
        d.setAbs(ABS_MT_TRACKING_ID, 0, 65535);
    } else {
        // The input core sizes a packet from the axes: without slots or tracking ids it
        // expects two contacts per axis, and cuts a longer frame in two with a SYN_REPORT of
        // its own. A panel that reports ten anonymous contacts announces axes enough for them
        // (these are never sent).
        for (int axis :
            { ABS_MT_TOUCH_MINOR, ABS_MT_WIDTH_MAJOR, ABS_MT_WIDTH_MINOR, ABS_MT_ORIENTATION,
                ABS_MT_TOOL_TYPE, ABS_MT_BLOB_ID, ABS_MT_DISTANCE, ABS_MT_TOOL_X, ABS_MT_TOOL_Y })
            d.setAbs(axis, 0, 255);
    }
    d.setProperty(INPUT_PROP_DIRECT);
    return d;
}

void writeFrame(const std::string &path, const std::vector<input_event> &events)
{
    FakeEvdev::writeEvents(path, events.data(), events.size());
}

bool writeJson(const char *path, const QJsonObject &o)
{
    QFile out(QString::fromLocal8Bit(path));
    const QByteArray json = QJsonDocument(o).toJson();
    if (!out.open(QIODevice::WriteOnly) || out.write(json) != json.size()) {
        fprintf(stderr, "cannot write %s\n", path);
        return false;
    }
    return true;
}

int touchDeviceCount()
{
    return QGuiApplicationPrivate::inputDeviceManager()->deviceCount(
        QInputDeviceManager::DeviceTypeTouch);
}

// Runs f on the GUI thread and waits for it; for a thread other than the GUI thread.
void onGuiThread(const std::function<void()> &f)
{
    QMetaObject::invokeMethod(qApp, f, Qt::BlockingQueuedConnection);
}

// A full-screen window that notes when each touch event reaches it, on the GUI thread, as an
// application's handler would see it, and from which side: the minimal plugin's device, or
// another (ours). It only stores the time and a count: waking the writer from here would
// charge the GUI thread with a wake-up no application pays, and would send the next frame
// while the GUI thread is still awake from this one.
class Window : public QWindow
{
public:
    Window()
    {
        create();
        setGeometry(QGuiApplication::primaryScreen()->geometry());
        show();
        requestActivate();
        waitFor([this] { return isExposed(); }, 2000);
    }

    void touchEvent(QTouchEvent *e) override
    {
        e->accept();
        Side &side = sides[e->device() == minimalDevice.load(std::memory_order_relaxed)];
        side.arrival.store(nowNs(), std::memory_order_relaxed);
        side.arrivals.fetch_add(1, std::memory_order_release);
    }

    // Side 1 is the one whose events come from this device.
    void setMinimalDevice(const QTouchDevice *device) { minimalDevice.store(device); }
    long count(int side = 0) const { return sides[side].arrivals.load(std::memory_order_acquire); }
    // The time of the side's latest arrival; read after count() has shown it.
    qint64 lastArrival(int side = 0) const
    {
        return sides[side].arrival.load(std::memory_order_relaxed);
    }

private:
    struct Side
    {
        std::atomic<qint64> arrival { 0 };
        std::atomic<long> arrivals { 0 };
    };
    Side sides[2];
    std::atomic<const QTouchDevice *> minimalDevice { nullptr };
};

void sleepUntil(qint64 ns)
{
    std::this_thread::sleep_until(Clock::time_point(std::chrono::nanoseconds(ns)));
}

// Sleeps until the window has seen more than `seen` touch events, looking first at
// `firstLook` and then every 50 us; the arrival time, or -1 after a second.
qint64 waitArrival(const Window *window, int side, long seen, qint64 firstLook)
{
    const qint64 deadline = nowNs() + 1000000000;
    sleepUntil(firstLook);
    while (window->count(side) <= seen) {
        if (nowNs() > deadline)
            return -1;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    return window->lastArrival(side);
}

// Writes a frame as a panel does, alone and after a pause in which every thread has gone back
// to sleep, and sleeps until its touch event has come: the latency in ns, or -1 when none
// came. The next frame may be written `gapNs` after this one and no sooner than half of that
// after its arrival.
qint64 deliver(Window *window, int side, const std::string &path,
    const std::vector<input_event> &frame, qint64 gapNs)
{
    const long seen = window->count(side);
    const qint64 t0 = nowNs();
    writeFrame(path, frame);
    const qint64 t1 = waitArrival(window, side, seen, t0 + gapNs);
    if (t1 < 0)
        return -1;
    sleepUntil(std::max(t0 + gapNs, t1 + gapNs / 2));
    return t1 - t0;
}

std::set<long> threadIds()
{
    std::set<long> ids;
    for (const QString &entry : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs))
        if (entry.toLong() > 0)
            ids.insert(entry.toLong());
    return ids;
}

QString threadName(long tid)
{
    QFile comm(QStringLiteral("/proc/self/task/%1/comm").arg(tid));
    return comm.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(comm.readAll().trimmed())
                                          : QString();
}

// CPU time the thread of this process has run, in ns, exact to the moment (0 once it has
// gone): the kernel's clock of that thread, as pthread_getcpuclockid names it.
double cpuNs(long tid)
{
    const clockid_t clock = clockid_t(((~unsigned(tid)) << 3) | 6u);
    timespec ts {};
    if (::clock_gettime(clock, &ts) != 0)
        return 0;
    return double(ts.tv_sec) * 1e9 + double(ts.tv_nsec);
}

double cpuNs(const std::set<long> &tids)
{
    double sum = 0;
    for (long tid : tids)
        sum += cpuNs(tid);
    return sum;
}

QJsonObject latencyStats(std::vector<double> us)
{
    std::sort(us.begin(), us.end());
    return { { "median_us", quantile(us, 0.5) }, { "p99_us", quantile(us, 0.99) },
        { "max_us", us.empty() ? 0.0 : us.back() }, { "count", int(us.size()) } };
}

QJsonObject minMedianMax(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    QJsonArray all;
    for (double x : v)
        all.append(x);
    return { { "median", quantile(v, 0.5) }, { "min", v.empty() ? 0.0 : v.front() },
        { "max", v.empty() ? 0.0 : v.back() }, { "runs", all } };
}

// True once the manager's handler thread for path has registered its touch device: the node
// is open and set up (its clock included). GUI thread.
bool isReady(QEvdevTouchManager *manager, const std::string &path)
{
    QEvdevTouchScreenHandlerThread *thread
        = manager ? manager->handlerThread(QString::fromStdString(path)) : nullptr;
    return thread && thread->isDeviceRegistered();
}

// Asks ready on the GUI thread until it says yes, for up to five seconds; from another thread.
bool waitOnGuiThread(const std::function<bool()> &ready)
{
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    for (;;) {
        bool yes = false;
        onGuiThread([&] { yes = ready(); });
        if (yes)
            return true;
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Waits until the node's reader has read everything written (up to a second), looking more
// often than the fake's own wait does.
void waitForRead(const std::string &path)
{
    const auto deadline = Clock::now() + std::chrono::seconds(1);
    while (FakeEvdev::pendingBytes(path) > 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::microseconds(20));
}

// Runs `work` on a thread of its own while the GUI thread waits in its event loop, as an
// application's does; `work` ends the loop when it is done.
void runBesideEventLoop(const std::function<void()> &work)
{
    std::thread writer([&] {
        alloccount::ignoreThisThread();
        work();
        QMetaObject::invokeMethod(qApp, "quit", Qt::QueuedConnection);
    });
    QCoreApplication::exec();
    writer.join();
}

// One side of the whole-path comparison, on a node of its own.
struct PathSide
{
    QString name;
    std::string path;
    std::set<long> threads; // the side's own threads, found at its start
    QStringList threadNames;
    std::vector<double> latencyUs; // of the current run
    // ns per frame, one per block: the side's own threads, the GUI thread, both
    std::vector<double> cpuPerFrame;
    std::vector<double> guiCpuPerFrame;
    std::vector<double> totalCpuPerFrame;
    alloccount::Counts readerAllocs;
    alloccount::Counts guiAllocs;
    long frames = 0;
    long touchEvents = 0;
    int lost = 0;
    std::vector<double> runMedians;
    std::vector<double> runP99;
    QJsonArray runs;
    // The current block.
    double ownNs = 0;
    double guiNs = 0;
    long blockFrames = 0;
};

struct PathConfig
{
    int runs = 3;
    int framesPerRun = 1000; // per side
    int framesPerBlock = 100; // per side, for the CPU ratios
    int gapUs = 8000; // from one frame's write to the next one's: a 125 Hz panel, as the streams
    int flatBlocks = 6; // per side
    int flatFrames = 4000; // per block
};

// Ours (the plugin's manager) and the minimal plugin, each on a fake node of its own, both
// running at once; the writer thread drives them, the GUI thread serves both as an
// application's would, waiting in its event loop.
class PathSides
{
public:
    PathSides(Window *window, const Device &device, const Scene &scene, qint64 gapNs)
        : stream(encode(device, scene))
        , gapNs(gapNs)
        , window(window)
        , device(device)
        , lift(liftAll(device, int(scene.front().size())))
    {
        sides[0].name = QStringLiteral("ours");
        sides[1].name = QStringLiteral("minimal");
        for (int s = 0; s < 2; ++s) {
            sides[s].path = nodePath(s);
            FakeEvdev::addDevice(sides[s].path, describe(device));
        }
    }
    ~PathSides() { FakeEvdev::reset(); }

    PathSide sides[2];
    const Stream stream;
    const qint64 gapNs;

    // From the writer thread: starts both sides, notes their own threads and puts the fingers
    // down and once round the loop on each, so that everything has its working size. An error
    // text, or empty.
    QString start()
    {
        writerThread = long(::syscall(SYS_gettid));
        const QString ours = QString::fromStdString(sides[0].path);
        const QString minimal = QString::fromStdString(sides[1].path);
        const QRect target = QGuiApplication::primaryScreen()->geometry();
        const std::function<void()> starts[2] = {
            [&] { manager = new QEvdevTouchManager(QStringLiteral("EvdevTouch"), ours); },
            [&] {
                reader = new MinimalTouchReader(minimal, device.protocol == Protocol::AAnonymous,
                    device.xMax, device.yMax, target);
                reader->start();
            },
        };
        const std::function<bool()> ready[2] = {
            [&] { return isReady(manager, sides[0].path); },
            [&] { return reader->isReady(); },
        };
        for (int s = 0; s < 2; ++s) {
            const std::set<long> before = threadIds();
            onGuiThread(starts[s]);
            // Records written before the reader has set its clock would be dropped with the
            // queue, as evdev does.
            if (!waitOnGuiThread(ready[s]))
                return sides[s].name + QStringLiteral(" did not get ready to read");
            noteThreads(&sides[s], before);
        }
        window->setMinimalDevice(reader->touchDevice());
        for (const auto &frame : splitFrames(stream.prelude)) {
            for (int s = 0; s < 2; ++s) {
                if (deliver(window, s, sides[s].path, frame, gapNs) < 0)
                    return sides[s].name + QStringLiteral(" delivered no touch event");
            }
        }
        return {};
    }

    // From the writer thread: every finger lifted, so that the framework holds no point of
    // either side, and both stopped.
    void stop()
    {
        for (int s = 0; s < 2; ++s)
            deliver(window, s, sides[s].path, lift, gapNs);
        onGuiThread([this] {
            delete manager;
            manager = nullptr;
            delete reader;
            reader = nullptr;
        });
        for (int s = 0; s < 2; ++s)
            FakeEvdev::waitForClosed(sides[s].path, 5000);
    }

    // One frame on side s, alone, with its latency, and the CPU and allocations of the side's
    // threads and of the GUI thread from its write to the moment the next frame may follow.
    void frame(int s, const std::vector<input_event> &events)
    {
        PathSide &side = sides[s];
        const double own0 = cpuNs(side.threads);
        const double gui0 = cpuNs(mainThread);
        const alloccount::Counts reader0 = alloccount::total(alloccount::OtherThreads);
        const alloccount::Counts gui0Allocs = alloccount::total(alloccount::MainThread);
        const qint64 ns = deliver(window, s, side.path, events, gapNs);
        side.ownNs += cpuNs(side.threads) - own0;
        side.guiNs += cpuNs(mainThread) - gui0;
        side.readerAllocs
            = side.readerAllocs + (alloccount::total(alloccount::OtherThreads) - reader0);
        side.guiAllocs = side.guiAllocs + (alloccount::total(alloccount::MainThread) - gui0Allocs);
        ++side.blockFrames;
        if (ns < 0)
            ++side.lost;
        else
            side.latencyUs.push_back(double(ns) / 1000.0);
    }

    // Closes the block of both sides: CPU per frame of each, and their ratios.
    void closeBlock()
    {
        for (PathSide &side : sides) {
            const double own = side.ownNs / double(side.blockFrames);
            const double gui = side.guiNs / double(side.blockFrames);
            side.cpuPerFrame.push_back(own);
            side.guiCpuPerFrame.push_back(gui);
            side.totalCpuPerFrame.push_back(own + gui);
            side.frames += side.blockFrames;
            side.ownNs = side.guiNs = 0;
            side.blockFrames = 0;
        }
        ownRatios.push_back(sides[0].cpuPerFrame.back() / sides[1].cpuPerFrame.back());
        guiRatios.push_back(sides[0].guiCpuPerFrame.back() / sides[1].guiCpuPerFrame.back());
        totalRatios.push_back(sides[0].totalCpuPerFrame.back() / sides[1].totalCpuPerFrame.back());
    }

    // CPU per frame of each side and the ratios of the blocks.
    void writeCpu(QJsonObject *row) const
    {
        for (const PathSide &side : sides) {
            QJsonObject o = (*row)[side.name].toObject();
            o["threads"] = QJsonArray::fromStringList(side.threadNames);
            o["cpu_ns_per_frame"] = summarize(side.cpuPerFrame).toJson();
            o["gui_cpu_ns_per_frame"] = summarize(side.guiCpuPerFrame).toJson();
            o["total_cpu_ns_per_frame"] = summarize(side.totalCpuPerFrame).toJson();
            (*row)[side.name] = o;
        }
        (*row)["cpu_ratio"] = summarize(ownRatios).toJson();
        (*row)["gui_cpu_ratio"] = summarize(guiRatios).toJson();
        (*row)["total_cpu_ratio"] = summarize(totalRatios).toJson();
    }

    Window *window;

private:
    void noteThreads(PathSide *side, const std::set<long> &before)
    {
        std::set<long> own;
        for (long tid : threadIds())
            if (!before.count(tid) && tid != mainThread && tid != writerThread)
                own.insert(tid);
        if (side->threads.empty()) {
            for (long tid : own)
                side->threadNames << threadName(tid);
        }
        side->threads = own;
    }

    const Device device;
    const std::vector<input_event> lift;
    QEvdevTouchManager *manager = nullptr;
    MinimalTouchReader *reader = nullptr;
    const pid_t mainThread = getpid();
    long writerThread = 0;
    std::vector<double> ownRatios;
    std::vector<double> guiRatios;
    std::vector<double> totalRatios;
};

// Runs `measure` on the writer thread `runs` times, both sides started before each run and
// stopped after it, while the GUI thread waits in its event loop. An error text, or empty.
QString measureStarted(PathSides *both, int runs, const std::function<void()> &measure)
{
    QString error;
    runBesideEventLoop([&] {
        for (int run = 0; run < runs && error.isEmpty(); ++run) {
            error = both->start();
            if (!error.isEmpty())
                return;
            measure();
            both->stop();
        }
    });
    return error;
}

// Frame by frame in turn: each frame goes to one side, then to the other, the order swapped
// every frame, so that both see the same moment of this machine.
QJsonObject wholePath(Window *window, const QString &name, const Device &device, const Scene &scene,
    const PathConfig &config)
{
    PathSides both(window, device, scene, qint64(config.gapUs) * 1000);
    PathSide *sides = both.sides;
    const auto frames = splitFrames(both.stream.loop);
    const QString error = measureStarted(&both, config.runs, [&] {
        for (PathSide &side : both.sides)
            side.latencyUs.clear();
        alloccount::setCounting(true);
        for (int k = 0; k < config.framesPerRun; ++k) {
            const auto &frame = frames[size_t(k) % frames.size()];
            both.frame(k % 2, frame);
            both.frame(1 - k % 2, frame);
            if ((k + 1) % config.framesPerBlock == 0)
                both.closeBlock();
        }
        alloccount::setCounting(false);
        for (PathSide &side : both.sides) {
            const QJsonObject stats = latencyStats(side.latencyUs);
            side.runs.append(stats);
            side.runMedians.push_back(stats["median_us"].toDouble());
            side.runP99.push_back(stats["p99_us"].toDouble());
        }
    });
    if (!error.isEmpty()) {
        fprintf(stderr, "%s: %s\n", qPrintable(name), qPrintable(error));
        return {};
    }

    QJsonObject row { { "name", name }, { "frames_per_side", double(sides[0].frames) },
        { "events_per_frame", double(both.stream.events) / both.stream.frames },
        { "gap_us", config.gapUs } };
    for (const PathSide &side : both.sides) {
        const double f = double(side.frames);
        row[side.name] = QJsonObject { { "latency_runs", side.runs },
            { "reader_allocs_per_frame", side.readerAllocs.allocations / f },
            { "reader_bytes_per_frame", side.readerAllocs.bytes / f },
            { "gui_allocs_per_frame", side.guiAllocs.allocations / f },
            { "gui_bytes_per_frame", side.guiAllocs.bytes / f }, { "lost", side.lost } };
    }
    both.writeCpu(&row);
    std::vector<double> medianRatios;
    std::vector<double> p99Ratios;
    for (size_t r = 0; r < sides[0].runMedians.size(); ++r) {
        medianRatios.push_back(sides[0].runMedians[r] / sides[1].runMedians[r]);
        p99Ratios.push_back(sides[0].runP99[r] / sides[1].runP99[r]);
    }
    row["latency_median_ratio"] = minMedianMax(medianRatios);
    row["latency_p99_ratio"] = minMedianMax(p99Ratios);
    return row;
}

// Flat out: a side's node gets frames as fast as the side reads them, eight at a time (as many
// as its ring holds), and the GUI thread takes what it is handed; blocks of the two sides in
// turn. CPU per frame written.
QJsonObject flatOut(Window *window, const QString &name, const Device &device, const Scene &scene,
    const PathConfig &config)
{
    PathSides both(window, device, scene, qint64(config.gapUs) * 1000);
    PathSide *sides = both.sides;
    const auto frames = splitFrames(both.stream.loop);
    const QString error = measureStarted(&both, 1, [&] {
        const pid_t gui = getpid();
        for (int b = 0; b < 2 * config.flatBlocks; ++b) {
            const int s = (b + b / 2) % 2;
            PathSide &side = sides[s];
            const long seen = window->count(s);
            const double own0 = cpuNs(side.threads);
            const double gui0 = cpuNs(gui);
            for (int k = 0; k < config.flatFrames; k += 8) {
                std::vector<input_event> chunk;
                for (int i = k; i < std::min(config.flatFrames, k + 8); ++i) {
                    const auto &frame = frames[size_t(i) % frames.size()];
                    chunk.insert(chunk.end(), frame.begin(), frame.end());
                }
                writeFrame(side.path, chunk);
                waitForRead(side.path);
            }
            // Whatever is still on its way to the window arrives meanwhile.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            side.ownNs = cpuNs(side.threads) - own0;
            side.guiNs = cpuNs(gui) - gui0;
            side.blockFrames = config.flatFrames;
            side.touchEvents += window->count(s) - seen;
            if (b % 2 == 1)
                both.closeBlock();
        }
    });
    if (!error.isEmpty()) {
        fprintf(stderr, "flat out %s: %s\n", qPrintable(name), qPrintable(error));
        return {};
    }
    QJsonObject row { { "name", name }, { "frames_per_side", double(sides[0].frames) } };
    for (const PathSide &side : both.sides) {
        // Below 1 where the side merged frames that waited for the GUI thread.
        row[side.name] = QJsonObject { { "touch_events_per_frame",
            double(side.touchEvents) / double(side.frames) } };
    }
    both.writeCpu(&row);
    return row;
}

int pathMode(const char *out, const PathConfig &config)
{
    Window window;
    Device b;
    Device anonymous;
    anonymous.protocol = Protocol::AAnonymous;
    QJsonArray rows;
    struct Case
    {
        QString name;
        Device device;
        Scene scene;
    };
    const Case cases[] = {
        { QStringLiteral("B/1"), b, circles(1) },
        { QStringLiteral("B/10"), b, circles(10) },
        { QStringLiteral("A-anon/10"), anonymous, circles(10) },
    };
    for (const Case &c : cases) {
        const QJsonObject row = wholePath(&window, c.name, c.device, c.scene, config);
        if (row.isEmpty())
            return 1;
        rows.append(row);
    }
    const QJsonObject flat = flatOut(&window, QStringLiteral("B/1"), b, circles(1), config);
    if (flat.isEmpty())
        return 1;
    return writeJson(out, QJsonObject { { "path", rows }, { "flat_out", QJsonArray { flat } } })
        ? 0
        : 1;
}

// A stream of the soak: fingers coming and going, and in protocol B the kernel's tracking ids
// rising from loop to loop as they do on a panel, with a finger always down.
struct SoakStream
{
    QString name;
    Device device;
    Scene scene;
};

std::vector<SoakStream> soakStreams()
{
    Device anonymous;
    anonymous.protocol = Protocol::AAnonymous;
    return { { QStringLiteral("A-anon-churn/10"), anonymous, circles(10, true) },
        // Each finger is lifted in one frame of eight, not both in the same frame.
        { QStringLiteral("B-held-rising-ids/2"), Device(), circles(2, true) } };
}

// The frames of loop `l`, tracking ids moved on by `l` times the loop's highest one (modulo
// the axis's range, as the kernel wraps them), so that every press has an id never seen before.
void riseIds(std::vector<std::vector<input_event>> *frames,
    const std::vector<std::vector<input_event>> &loop, long l)
{
    int highest = 0;
    for (const auto &frame : loop)
        for (const input_event &e : frame)
            if (e.type == EV_ABS && e.code == ABS_MT_TRACKING_ID)
                highest = std::max(highest, e.value);
    for (size_t f = 0; f < loop.size(); ++f) {
        for (size_t i = 0; i < loop[f].size(); ++i) {
            const input_event &e = loop[f][i];
            if (e.type == EV_ABS && e.code == ABS_MT_TRACKING_ID && e.value >= 0)
                (*frames)[f][i].value = int((e.value + l * highest) % 65536);
        }
    }
}

// The whole path for `total` frames of the stream written eight at a time, through ours or
// the minimal plugin; heap in use and resident size every tenth.
QJsonObject soakRun(Window *window, const SoakStream &soak, bool minimal, long total)
{
    const Device &device = soak.device;
    const std::string path = nodePath(0);
    FakeEvdev::addDevice(path, describe(device));
    const Stream stream = encode(device, soak.scene);
    std::unique_ptr<QEvdevTouchManager> manager;
    std::unique_ptr<MinimalTouchReader> reader;
    if (minimal) {
        reader = std::make_unique<MinimalTouchReader>(QString::fromStdString(path),
            device.protocol == Protocol::AAnonymous, device.xMax, device.yMax,
            QGuiApplication::primaryScreen()->geometry());
        reader->start();
    } else {
        manager = std::make_unique<QEvdevTouchManager>(
            QStringLiteral("EvdevTouch"), QString::fromStdString(path));
    }
    const bool ready = waitFor(
        [&] { return minimal ? reader->isReady() : isReady(manager.get(), path); }, 10000);
    if (!ready) {
        fprintf(stderr, "the node was not opened\n");
        return {};
    }
    const long loops = std::max(10L, total / stream.frames);
    MemorySamples samples(loops);
    const long arrivals = window->count();
    const auto prelude = splitFrames(stream.prelude);
    const auto loop = splitFrames(stream.loop);
    auto frames = loop;
    const bool rising = device.protocol == Protocol::B;
    // Eight frames at a time, read before the next: the node's ring holds eight of the
    // largest packets, and a reader that falls behind it loses records, as with evdev.
    std::vector<input_event> chunk;
    chunk.reserve(16 * 64);
    auto writeAll = [&](const std::vector<std::vector<input_event>> &list) {
        for (size_t i = 0; i < list.size(); i += 8) {
            chunk.clear();
            for (size_t k = i; k < std::min(list.size(), i + 8); ++k)
                chunk.insert(chunk.end(), list[k].begin(), list[k].end());
            writeFrame(path, chunk);
            waitForRead(path);
        }
        // The GUI thread catches up with the frames handed to it so far.
        onGuiThread([] { QWindowSystemInterface::flushWindowSystemEvents(); });
    };
    // The delivery's queue records, which keep their points' storage: they grow in number only
    // when more frames than ever before wait for the GUI thread.
    // Reserved, so that the counts themselves add nothing to the heap being sampled.
    std::vector<int> records;
    records.reserve(64);
    QEvdevTouchDelivery *delivery = nullptr;
    if (!minimal)
        delivery = manager->handlerThread(QString::fromStdString(path))->touchDelivery();
    runBesideEventLoop([&] {
        writeAll(prelude);
        for (long l = 1; l <= loops; ++l) {
            if (rising)
                riseIds(&frames, loop, l);
            writeAll(frames);
            if (samples.due(l)) {
                onGuiThread([&] {
                    samples.sample();
                    if (delivery)
                        records.push_back(delivery->recordCount());
                });
            }
        }
    });
    manager.reset();
    reader.reset();
    FakeEvdev::reset();
    QJsonObject o = samples.toJson();
    o["name"] = soak.name;
    if (!minimal) {
        QJsonArray counts;
        for (int count : records)
            counts.append(count);
        o["queue_records"] = counts;
    }
    o["frames"] = double(loops) * stream.frames;
    // One per frame when the reader kept up (every frame moves a finger).
    o["touch_events"] = double(window->count() - arrivals);
    return o;
}

int soak(const char *out, long total, long minimalTotal)
{
    Window window;
    QJsonArray ours;
    QJsonArray minimal;
    for (const SoakStream &s : soakStreams()) {
        const QJsonObject o = soakRun(&window, s, false, total);
        const QJsonObject m = soakRun(&window, s, true, minimalTotal);
        if (o.isEmpty() || m.isEmpty())
            return 1;
        ours.append(o);
        minimal.append(m);
    }
    return writeJson(out, QJsonObject { { "soak", ours }, { "soak_minimal", minimal } }) ? 0 : 1;
}

// Times the dispatch of UpdateRequest to the window, where the handler thread's event filter
// runs the filtered delivery.
class TimingApp : public QGuiApplication
{
public:
    using QGuiApplication::QGuiApplication;
    bool notify(QObject *receiver, QEvent *e) override
    {
        if (e->type() != QEvent::UpdateRequest || receiver != target)
            return QGuiApplication::notify(receiver, e);
        const qint64 t0 = nowNs();
        const bool result = QGuiApplication::notify(receiver, e);
        updateTimes.push_back(double(nowNs() - t0) / 1000.0);
        return result;
    }
    QObject *target = nullptr;
    std::vector<double> updateTimes;
};

int filtered(TimingApp *app, const char *out)
{
    Window window;
    waitFor([&] { return QGuiApplication::focusWindow() == &window; }, 2000);
    app->target = &window;

    QJsonObject result;
    // An UpdateRequest with no filter installed: what the dispatch costs by itself.
    app->updateTimes.clear();
    for (int i = 0; i < 2000; ++i) {
        window.requestUpdate();
        waitFor([&] { return app->updateTimes.size() > size_t(i); }, 1000);
    }
    result["bare_update"] = latencyStats(app->updateTimes);

    const Device device;
    for (int fingers : { 1, 10 }) {
        const std::string path = nodePath(fingers);
        FakeEvdev::addDevice(path, describe(device));
        auto *manager = new QEvdevTouchManager(QStringLiteral("EvdevTouch"),
            QString::fromStdString(path) + QStringLiteral(":filtered:prediction=16"));
        waitFor([&] { return touchDeviceCount() == 1; }, 10000);
        const Stream stream = encode(device, circles(fingers));
        const auto frames = splitFrames(stream.loop);
        long seen = window.count();
        writeFrame(path, stream.prelude);
        waitFor([&] { return window.count() > seen; }, 2000);

        app->updateTimes.clear();
        for (int k = 0; k < 2000; ++k) {
            seen = window.count();
            writeFrame(path, frames[size_t(k) % frames.size()]);
            // One frame, one update request, one delivery, one touch event.
            waitFor([&] { return window.count() > seen; }, 1000);
        }
        result[QStringLiteral("delivery_%1").arg(fingers)] = latencyStats(app->updateTimes);
        delete manager;
        FakeEvdev::reset();
        waitFor([&] { return touchDeviceCount() == 0; }, 1000);
    }
    return writeJson(out, QJsonObject { { "filtered", result } }) ? 0 : 1;
}

QGenericPlugin *loadPlugin()
{
    static QPluginLoader loader(QStringLiteral(EVDEVTOUCH_PLUGIN_PATH));
    auto *plugin = qobject_cast<QGenericPlugin *>(loader.instance());
    if (!plugin)
        fprintf(stderr, "cannot load %s: %s\n", EVDEVTOUCH_PLUGIN_PATH,
            qPrintable(loader.errorString()));
    return plugin;
}

QString specFor(int devices)
{
    QStringList nodes;
    for (int i = 0; i < devices; ++i)
        nodes << QString::fromStdString(nodePath(i));
    return nodes.join(QLatin1Char(':'));
}

// Waits in the event loop, idle as an application's GUI thread, until the framework counts
// `count` touch devices or timeoutMs have passed; the time it first counted them, or -1.
qint64 waitForTouchDevices(int count, int timeoutMs)
{
    if (touchDeviceCount() == count)
        return nowNs();
    QEventLoop loop;
    qint64 reached = -1;
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    QObject::connect(QGuiApplicationPrivate::inputDeviceManager(),
        &QInputDeviceManager::deviceListChanged, &loop, [&] {
            if (touchDeviceCount() == count) {
                reached = nowNs();
                loop.quit();
            }
        });
    loop.exec();
    return reached;
}

// From create to every device registered, each start timed: 64 devices first, so that the
// first start in the process is one of them, then 1 and 16.
int startup(const char *out)
{
    QGenericPlugin *plugin = loadPlugin();
    if (!plugin)
        return 1;
    const Device device;
    QJsonArray rows;
    for (int devices : { 64, 1, 16 }) {
        std::vector<double> times;
        QJsonArray each;
        for (int run = 0; run < 8; ++run) {
            for (int i = 0; i < devices; ++i)
                FakeEvdev::addDevice(nodePath(i), describe(device));
            const QString spec = specFor(devices);
            const qint64 t0 = nowNs();
            QObject *manager = plugin->create(QStringLiteral("EvdevTouch"), spec);
            const qint64 t1 = waitForTouchDevices(devices, 10000);
            if (t1 < 0) {
                fprintf(stderr, "only %d of %d devices registered\n", touchDeviceCount(), devices);
                return 1;
            }
            times.push_back(double(t1 - t0) / 1000.0);
            each.append(times.back());
            delete manager;
            FakeEvdev::reset();
            waitForTouchDevices(0, 2000);
        }
        QJsonObject row = latencyStats(times);
        row["devices"] = devices;
        row["each_us"] = each; // in the order of the starts
        rows.append(row);
    }
    return writeJson(out, QJsonObject { { "startup", rows } }) ? 0 : 1;
}

// Resident size of a process that loaded the plugin by path and serves `devices` devices, each
// after a loop of two fingers.
int rss(int devices, const char *out)
{
    QGenericPlugin *plugin = loadPlugin();
    if (!plugin)
        return 1;
    Window window;
    const Device device;
    const Stream stream = encode(device, circles(2));
    const long before = residentKb();
    for (int i = 0; i < devices; ++i)
        FakeEvdev::addDevice(nodePath(i), describe(device));
    QObject *manager = plugin->create(QStringLiteral("EvdevTouch"), specFor(devices));
    waitFor([&] { return touchDeviceCount() == devices; }, 10000);
    // A frame at a time on every device, each read before the next.
    std::vector<std::vector<input_event>> frames = splitFrames(stream.prelude);
    for (const auto &frame : splitFrames(stream.loop))
        frames.push_back(frame);
    for (const auto &frame : frames) {
        for (int i = 0; i < devices; ++i)
            writeFrame(nodePath(i), frame);
        for (int i = 0; i < devices; ++i)
            FakeEvdev::waitForDrained(nodePath(i));
    }
    waitFor([] { return false; }, 200);
    const long after = residentKb();
    QJsonObject o { { "devices", devices }, { "rss_before_kb", double(before) },
        { "rss_kb", double(after) }, { "rss_added_kb", double(after - before) } };
    delete manager;
    FakeEvdev::reset();
    return writeJson(out, QJsonObject { { "rss", o } }) ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    // The plugin looks for its nodes under /dev/input: the fake ones appear there in a private
    // mount namespace, entered before any thread starts.
    std::string why;
    if (FakeDevInput::enter(&why) != 0) {
        fprintf(stderr, "no private /dev/input for the fake nodes: %s\n", why.c_str());
        return 1;
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_QPA_EVDEV_TOUCHSCREEN_PARAMETERS", "");
    int qtArgc = 1;
    TimingApp app(qtArgc, argv);
    const QByteArray mode = argc > 2 ? argv[1] : "";
    if (mode == "path") {
        PathConfig config;
        if (argc > 4) {
            config.runs = std::max(1, atoi(argv[3]));
            config.framesPerRun = std::max(config.framesPerBlock, atoi(argv[4]));
        }
        if (argc > 5)
            config.gapUs = std::max(0, atoi(argv[5]));
        return pathMode(argv[2], config);
    }
    if (mode == "soak")
        return soak(argv[2], argc > 3 ? atol(argv[3]) : 1000000, argc > 4 ? atol(argv[4]) : 200000);
    if (mode == "filtered")
        return filtered(&app, argv[2]);
    if (mode == "startup")
        return startup(argv[2]);
    if (mode == "rss" && argc > 3)
        return rss(atoi(argv[2]), argv[3]);
    fprintf(stderr,
        "usage: %s path <out.json> [runs frames [gap_us]] | soak <out.json> [frames [minimal]] |\n"
        "       filtered|startup <out.json> | rss <devices> <out.json>\n",
        argv[0]);
    return 2;
}
