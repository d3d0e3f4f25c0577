// Benchmarks on fake evdev nodes (libfakeevdev interposes open/read/ioctl/close):
//   path <out.json> [runs blocks frames]  the whole path against a minimal plugin of the same
//                                         real path: latency write -> QTouchEvent, reading
//                                         thread CPU, allocations per thread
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
#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QPluginLoader>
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
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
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

// A full-screen window that hands the arrival time of each touch event to a waiting thread.
class Window : public QWindow
{
public:
    Window()
    {
        setGeometry(QGuiApplication::primaryScreen()->geometry());
        show();
        requestActivate();
        waitFor([this] { return isExposed(); }, 2000);
    }

    void touchEvent(QTouchEvent *e) override
    {
        e->accept();
        std::lock_guard<std::mutex> lock(mutex);
        arrival = nowNs();
        ++arrivals;
        cv.notify_one();
    }

    // Waits for the arrival after `seen`; its time, or -1 after a second.
    qint64 waitArrival(long seen)
    {
        std::unique_lock<std::mutex> lock(mutex);
        if (!cv.wait_for(lock, std::chrono::seconds(1), [&] { return arrivals > seen; }))
            return -1;
        return arrival;
    }
    long count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return arrivals;
    }

private:
    std::mutex mutex;
    std::condition_variable cv;
    qint64 arrival = 0;
    long arrivals = 0;
};

// Writes a frame and waits for its touch event; the latency in ns, or -1 when none came.
qint64 deliver(Window *window, const std::string &path, const std::vector<input_event> &frame)
{
    const long seen = window->count();
    const qint64 t0 = nowNs();
    writeFrame(path, frame);
    const qint64 t1 = window->waitArrival(seen);
    return t1 < 0 ? -1 : t1 - t0;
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

// CPU time the thread has run, in ns (0 once it has gone).
double cpuNs(long tid)
{
    QFile stat(QStringLiteral("/proc/self/task/%1/schedstat").arg(tid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    return stat.readAll().split(' ').value(0).toDouble();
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

// One side of the whole-path comparison: started on the GUI thread before its blocks, stopped
// after them.
struct PathSide
{
    QString name;
    std::function<void()> start; // on the GUI thread
    std::function<void()> stop; // on the GUI thread
    std::function<bool()> ready; // on the GUI thread: set up to read, its clock set
    std::set<long> threads; // the side's own threads, found at its start
    QStringList threadNames;
    std::vector<double> latencyUs; // of the current run
    std::vector<double> cpuPerFrame; // reading threads, ns, one per block
    std::vector<double> guiCpuPerFrame;
    alloccount::Counts readerAllocs;
    alloccount::Counts guiAllocs;
    long frames = 0;
    int lost = 0;
    std::vector<double> runMedians;
    std::vector<double> runP99;
    QJsonArray runs;
};

struct PathConfig
{
    int runs = 5;
    int blocksPerSide = 6;
    int framesPerBlock = 500;
};

QJsonObject wholePath(Window *window, const QString &name, const Device &device, const Scene &scene,
    const PathConfig &config)
{
    const std::string path = nodePath(0);
    FakeEvdev::addDevice(path, describe(device));
    const Stream stream = encode(device, scene);
    const auto warmUp = splitFrames(stream.prelude);
    const auto frames = splitFrames(stream.loop);
    const auto lift = liftAll(device, int(scene.front().size()));
    const QRect target = QGuiApplication::primaryScreen()->geometry();
    const pid_t mainThread = getpid();
    const long writerThread = long(::syscall(SYS_gettid));

    QEvdevTouchManager *manager = nullptr;
    MinimalTouchReader *reader = nullptr;
    PathSide sides[2];
    sides[0].name = QStringLiteral("ours");
    sides[0].start = [&] {
        manager
            = new QEvdevTouchManager(QStringLiteral("EvdevTouch"), QString::fromStdString(path));
    };
    sides[0].stop = [&] {
        delete manager;
        manager = nullptr;
    };
    sides[0].ready = [&] { return isReady(manager, path); };
    sides[1].name = QStringLiteral("minimal");
    sides[1].start = [&] {
        reader = new MinimalTouchReader(QString::fromStdString(path),
            device.protocol == Protocol::AAnonymous, device.xMax, device.yMax, target);
        reader->start();
    };
    sides[1].stop = [&] {
        delete reader;
        reader = nullptr;
    };
    sides[1].ready = [&] { return reader->isReady(); };

    std::vector<double> cpuRatios;
    std::vector<double> guiCpuRatios;
    std::vector<double> totalCpuRatios;
    QString error;
    std::thread writer([&] {
        alloccount::ignoreThisThread();
        for (int run = 0; run < config.runs && error.isEmpty(); ++run) {
            for (PathSide &side : sides)
                side.latencyUs.clear();
            for (int b = 0; b < 2 * config.blocksPerSide && error.isEmpty(); ++b) {
                PathSide &side = sides[(b + run) % 2];
                const std::set<long> before = threadIds();
                onGuiThread(side.start);
                // Records written before the reader has set its clock would be dropped with
                // the queue, as evdev does.
                if (!waitOnGuiThread(side.ready)) {
                    error = side.name + QStringLiteral(" did not get ready to read");
                    break;
                }
                std::set<long> own;
                for (long tid : threadIds())
                    if (!before.count(tid) && tid != mainThread && tid != writerThread)
                        own.insert(tid);
                if (side.threads.empty()) {
                    for (long tid : own)
                        side.threadNames << threadName(tid);
                }
                side.threads = own;
                // Fingers down, then once round the loop: everything has its working size.
                for (const auto &frame : warmUp) {
                    if (deliver(window, path, frame) < 0) {
                        error = side.name + QStringLiteral(" delivered no touch event");
                        break;
                    }
                }
                const double cpu0 = cpuNs(own);
                const double gui0 = cpuNs(mainThread);
                const auto readerAllocs0 = alloccount::total(alloccount::OtherThreads);
                const auto guiAllocs0 = alloccount::total(alloccount::MainThread);
                alloccount::setCounting(true);
                for (int k = 0; k < config.framesPerBlock; ++k) {
                    const qint64 ns = deliver(window, path, frames[size_t(k) % frames.size()]);
                    if (ns < 0)
                        ++side.lost;
                    else
                        side.latencyUs.push_back(ns / 1000.0);
                }
                alloccount::setCounting(false);
                side.readerAllocs = side.readerAllocs
                    + (alloccount::total(alloccount::OtherThreads) - readerAllocs0);
                side.guiAllocs
                    = side.guiAllocs + (alloccount::total(alloccount::MainThread) - guiAllocs0);
                side.cpuPerFrame.push_back((cpuNs(own) - cpu0) / config.framesPerBlock);
                side.guiCpuPerFrame.push_back((cpuNs(mainThread) - gui0) / config.framesPerBlock);
                side.frames += config.framesPerBlock;
                // Every finger lifted, so that the framework holds no point of this side.
                deliver(window, path, lift);
                onGuiThread(side.stop);
                FakeEvdev::waitForClosed(path, 5000);
                // The blocks of one pair ran next to each other: their ratio is one sample.
                if (b % 2 == 1) {
                    const double oursCpu = sides[0].cpuPerFrame.back();
                    const double minimalCpu = sides[1].cpuPerFrame.back();
                    cpuRatios.push_back(oursCpu / minimalCpu);
                    const double oursGui = sides[0].guiCpuPerFrame.back();
                    const double minimalGui = sides[1].guiCpuPerFrame.back();
                    guiCpuRatios.push_back(oursGui / minimalGui);
                    totalCpuRatios.push_back((oursCpu + oursGui) / (minimalCpu + minimalGui));
                }
            }
            for (PathSide &side : sides) {
                const QJsonObject stats = latencyStats(side.latencyUs);
                side.runs.append(stats);
                side.runMedians.push_back(stats["median_us"].toDouble());
                side.runP99.push_back(stats["p99_us"].toDouble());
            }
        }
        QMetaObject::invokeMethod(qApp, "quit", Qt::QueuedConnection);
    });
    QCoreApplication::exec();
    writer.join();
    FakeEvdev::reset();
    if (!error.isEmpty()) {
        fprintf(stderr, "%s: %s\n", qPrintable(name), qPrintable(error));
        return {};
    }

    QJsonObject row { { "name", name }, { "frames_per_side", double(sides[0].frames) },
        { "events_per_frame", double(stream.events) / stream.frames } };
    for (PathSide &side : sides) {
        const double f = double(side.frames);
        row[side.name] = QJsonObject { { "threads", QJsonArray::fromStringList(side.threadNames) },
            { "latency_runs", side.runs },
            { "cpu_ns_per_frame", summarize(side.cpuPerFrame).toJson() },
            { "gui_cpu_ns_per_frame", summarize(side.guiCpuPerFrame).toJson() },
            { "reader_allocs_per_frame", side.readerAllocs.allocations / f },
            { "reader_bytes_per_frame", side.readerAllocs.bytes / f },
            { "gui_allocs_per_frame", side.guiAllocs.allocations / f },
            { "gui_bytes_per_frame", side.guiAllocs.bytes / f }, { "lost", side.lost } };
    }
    std::vector<double> medianRatios;
    std::vector<double> p99Ratios;
    for (int r = 0; r < config.runs; ++r) {
        medianRatios.push_back(sides[0].runMedians[size_t(r)] / sides[1].runMedians[size_t(r)]);
        p99Ratios.push_back(sides[0].runP99[size_t(r)] / sides[1].runP99[size_t(r)]);
    }
    row["latency_median_ratio"] = minMedianMax(medianRatios);
    row["latency_p99_ratio"] = minMedianMax(p99Ratios);
    row["cpu_ratio"] = summarize(cpuRatios).toJson();
    row["gui_cpu_ratio"] = summarize(guiCpuRatios).toJson();
    row["total_cpu_ratio"] = summarize(totalCpuRatios).toJson();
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
    return writeJson(out, QJsonObject { { "path", rows } }) ? 0 : 1;
}

// Waits until the node's reader has read everything written (up to a second), looking more
// often than the fake's own wait does.
void waitForRead(const std::string &path)
{
    const auto deadline = Clock::now() + std::chrono::seconds(1);
    while (FakeEvdev::pendingBytes(path) > 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::microseconds(20));
}

// The whole path on anonymous protocol A, fingers coming and going, for `total` frames written
// eight at a time, through ours or the minimal plugin; heap in use and resident size every
// tenth.
QJsonObject soakRun(Window *window, bool minimal, long total)
{
    Device device;
    device.protocol = Protocol::AAnonymous;
    const std::string path = nodePath(0);
    FakeEvdev::addDevice(path, describe(device));
    const Stream stream = encode(device, circles(10, true));
    std::unique_ptr<QEvdevTouchManager> manager;
    std::unique_ptr<MinimalTouchReader> reader;
    if (minimal) {
        reader = std::make_unique<MinimalTouchReader>(QString::fromStdString(path), true,
            device.xMax, device.yMax, QGuiApplication::primaryScreen()->geometry());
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
    const auto frames = splitFrames(stream.loop);
    // Eight frames at a time, read before the next: the node's ring holds eight of the
    // largest packets, and a reader that falls behind it loses records, as with evdev.
    auto writeAll = [&](const std::vector<std::vector<input_event>> &list) {
        for (size_t i = 0; i < list.size(); i += 8) {
            std::vector<input_event> chunk;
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
    std::thread writer([&] {
        writeAll(prelude);
        for (long l = 1; l <= loops; ++l) {
            writeAll(frames);
            if (samples.due(l)) {
                onGuiThread([&] {
                    samples.sample();
                    if (delivery)
                        records.push_back(delivery->recordCount());
                });
            }
        }
        QMetaObject::invokeMethod(qApp, "quit", Qt::QueuedConnection);
    });
    QCoreApplication::exec();
    writer.join();
    manager.reset();
    reader.reset();
    FakeEvdev::reset();
    QJsonObject o = samples.toJson();
    o["name"] = QStringLiteral("A-anon-churn/10");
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
    const QJsonObject ours = soakRun(&window, false, total);
    const QJsonObject minimal = soakRun(&window, true, minimalTotal);
    if (ours.isEmpty() || minimal.isEmpty())
        return 1;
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

int startup(const char *out)
{
    QGenericPlugin *plugin = loadPlugin();
    if (!plugin)
        return 1;
    const Device device;
    QJsonArray rows;
    for (int devices : { 1, 16, 64 }) {
        std::vector<double> times;
        for (int run = 0; run < 7; ++run) {
            for (int i = 0; i < devices; ++i)
                FakeEvdev::addDevice(nodePath(i), describe(device));
            const QString spec = specFor(devices);
            const qint64 t0 = nowNs();
            QObject *manager = plugin->create(QStringLiteral("EvdevTouch"), spec);
            const bool ok = waitFor([&] { return touchDeviceCount() == devices; }, 10000);
            const qint64 t1 = nowNs();
            if (!ok)
                fprintf(stderr, "only %d of %d devices registered\n", touchDeviceCount(), devices);
            times.push_back(double(t1 - t0) / 1000.0);
            delete manager;
            FakeEvdev::reset();
            waitFor([&] { return touchDeviceCount() == 0; }, 2000);
        }
        QJsonObject row = latencyStats(times);
        row["devices"] = devices;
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
        if (argc > 5) {
            config.runs = std::max(1, atoi(argv[3]));
            config.blocksPerSide = std::max(1, atoi(argv[4]));
            config.framesPerBlock = std::max(1, atoi(argv[5]));
        }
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
        "usage: %s path <out.json> [runs blocks frames] | soak <out.json> [frames [minimal]] |\n"
        "       filtered|startup <out.json> | rss <devices> <out.json>\n",
        argv[0]);
    return 2;
}
