// Benchmarks on fake evdev nodes (libfakeevdev interposes open/read/ioctl/close):
//   latency <out.json>   record batch written -> QTouchEvent in a window, beside a bare floor
//   filtered <out.json>  cost of one filtered delivery (1 and 10 points) at an UpdateRequest
//   startup <out.json>   plugin create -> every handler thread registered, 1/16/64 devices
//   rss <devices> <out.json>  resident size of the plugin serving that many devices
#include "fakeevdev.h"
#include "inputevent.h"
#include "qevdevtouchmanager_p.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QPluginLoader>
#include <QtCore/QThread>
#include <QtGui/QGenericPlugin>
#include <QtGui/QGuiApplication>
#include <QtGui/QScreen>
#include <QtGui/QWindow>
#include <QtGui/private/qguiapplication_p.h>
#include <QtGui/private/qinputdevicemanager_p.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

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

FakeEvdevDescription touchscreen(int slots)
{
    FakeEvdevDescription d;
    d.name = "bench touchscreen";
    d.setEvent(EV_KEY, BTN_TOUCH);
    d.setAbs(ABS_X, 0, 4095);
    d.setAbs(ABS_Y, 0, 4095);
    d.setAbs(ABS_MT_SLOT, 0, slots - 1);
    d.setAbs(ABS_MT_TRACKING_ID, 0, 65535);
    d.setAbs(ABS_MT_POSITION_X, 0, 4095);
    d.setAbs(ABS_MT_POSITION_Y, 0, 4095);
    d.setProperty(INPUT_PROP_DIRECT);
    return d;
}

input_event record(int type, int code, int value)
{
    const qint64 us = nowNs() / 1000;
    return makeInputEvent(type, code, value, long(us / 1000000), long(us % 1000000));
}

// Frame k of `fingers` moving slots (press included when `press`).
std::vector<input_event> frame(int k, int fingers, bool press)
{
    std::vector<input_event> events;
    for (int i = 0; i < fingers; ++i) {
        events.push_back(record(EV_ABS, ABS_MT_SLOT, i));
        if (press)
            events.push_back(record(EV_ABS, ABS_MT_TRACKING_ID, 10 + i));
        events.push_back(record(EV_ABS, ABS_MT_POSITION_X, 1000 + 300 * i + (k % 2) * 40));
        events.push_back(record(EV_ABS, ABS_MT_POSITION_Y, 1000 + (k % 3) * 40));
    }
    events.push_back(record(EV_SYN, SYN_REPORT, 0));
    return events;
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

bool waitFor(const std::function<bool()> &done, int timeoutMs = 10000)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

int touchDeviceCount()
{
    return QGuiApplicationPrivate::inputDeviceManager()->deviceCount(
        QInputDeviceManager::DeviceTypeTouch);
}

// Hands the arrival time of each touch event or posted event to the writer thread.
class Window : public QWindow
{
public:
    bool event(QEvent *e) override
    {
        switch (e->type()) {
        case QEvent::TouchBegin:
        case QEvent::TouchUpdate:
        case QEvent::TouchEnd:
        case QEvent::User:
            arrived(nowNs());
            e->accept();
            return true;
        default:
            return QWindow::event(e);
        }
    }

    void arrived(qint64 t)
    {
        std::lock_guard<std::mutex> lock(mutex);
        arrival = t;
        ++arrivals;
        cv.notify_one();
    }
    // Waits for the arrival after `seen`; returns its time, or -1 after a second.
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

    std::mutex mutex;
    std::condition_variable cv;
    qint64 arrival = 0;
    long arrivals = 0;
};

QJsonObject stats(std::vector<qint64> ns)
{
    std::sort(ns.begin(), ns.end());
    QJsonObject o;
    if (ns.empty())
        return o;
    auto at = [&](double q) { return double(ns[size_t(q * double(ns.size() - 1))]) / 1000.0; };
    o["count"] = int(ns.size());
    o["median_us"] = at(0.5);
    o["p99_us"] = at(0.99);
    o["max_us"] = double(ns.back()) / 1000.0;
    return o;
}

int latency(const char *out)
{
    Window window;
    window.setGeometry(QGuiApplication::primaryScreen()->geometry());
    window.show();
    window.requestActivate();
    waitFor([&] { return window.isExposed(); }, 2000);

    const std::string path = nodePath(0);
    FakeEvdev::addDevice(path, touchscreen(10));
    auto *manager
        = new QEvdevTouchManager(QStringLiteral("EvdevTouch"), QString::fromStdString(path));
    if (!waitFor([&] { return touchDeviceCount() == 1; })) {
        fprintf(stderr, "the handler thread did not register\n");
        return 1;
    }

    int sockets[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sockets) != 0) {
        perror("socketpair");
        return 1;
    }
    std::atomic<bool> stop { false };
    // The floor: a thread polls the bare socket, reads the batch and posts an event to the
    // window on the GUI thread, with nothing decoded in between.
    std::thread floorReader([&] {
        char buffer[768];
        pollfd p { sockets[1], POLLIN, 0 };
        while (!stop.load()) {
            if (poll(&p, 1, 100) <= 0)
                continue;
            if (read(sockets[1], buffer, sizeof(buffer)) <= 0)
                break;
            QCoreApplication::postEvent(&window, new QEvent(QEvent::User));
        }
    });

    const int blocks = 20;
    const int perBlock = 600; // 12 000 frames for each side
    std::vector<qint64> ours;
    std::vector<qint64> floor;
    int lost = 0;
    std::thread writer([&] {
        // Press first, untimed.
        const auto press = frame(0, 1, true);
        long seen = window.count();
        FakeEvdev::writeEvents(path, press.data(), press.size());
        window.waitArrival(seen);
        for (int b = 0; b < 2 * blocks; ++b) {
            const bool floorBlock = b % 2;
            for (int k = 0; k < perBlock; ++k) {
                const auto events = frame(k + 1, 1, false);
                seen = window.count();
                const qint64 t0 = nowNs();
                if (floorBlock) {
                    const ssize_t size = ssize_t(events.size() * sizeof(input_event));
                    if (write(sockets[0], events.data(), size_t(size)) != size)
                        ++lost;
                } else {
                    FakeEvdev::writeEvents(path, events.data(), events.size());
                }
                const qint64 t1 = window.waitArrival(seen);
                if (t1 < 0) {
                    ++lost;
                    continue;
                }
                (floorBlock ? floor : ours).push_back(t1 - t0);
            }
        }
        QMetaObject::invokeMethod(qApp, "quit", Qt::QueuedConnection);
    });
    QCoreApplication::exec();
    writer.join();
    stop = true;
    shutdown(sockets[0], SHUT_RDWR);
    floorReader.join();
    close(sockets[0]);
    close(sockets[1]);
    delete manager;
    FakeEvdev::reset();

    QJsonObject o;
    o["ours"] = stats(ours);
    o["floor"] = stats(floor);
    o["lost"] = lost;
    return writeJson(out, QJsonObject { { "latency", o } }) ? 0 : 1;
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
        updateTimes.push_back(nowNs() - t0);
        return result;
    }
    QObject *target = nullptr;
    std::vector<qint64> updateTimes;
};

int filtered(TimingApp *app, const char *out)
{
    Window window;
    window.setGeometry(QGuiApplication::primaryScreen()->geometry());
    window.show();
    window.requestActivate();
    waitFor([&] { return QGuiApplication::focusWindow() == &window; }, 2000);
    app->target = &window;

    QJsonObject result;
    // An UpdateRequest with no filter installed: what the dispatch costs by itself.
    app->updateTimes.clear();
    for (int i = 0; i < 2000; ++i) {
        window.requestUpdate();
        waitFor([&] { return app->updateTimes.size() > size_t(i); }, 1000);
    }
    result["bare_update"] = stats(app->updateTimes);

    for (int fingers : { 1, 10 }) {
        const std::string path = nodePath(fingers);
        FakeEvdev::addDevice(path, touchscreen(10));
        auto *manager = new QEvdevTouchManager(QStringLiteral("EvdevTouch"),
            QString::fromStdString(path) + QStringLiteral(":filtered:prediction=16"));
        waitFor([&] { return touchDeviceCount() == 1; });
        const auto press = frame(0, fingers, true);
        long seen = window.count();
        FakeEvdev::writeEvents(path, press.data(), press.size());
        waitFor([&] { return window.count() > seen; }, 2000);

        app->updateTimes.clear();
        for (int k = 1; k <= 2000; ++k) {
            const auto events = frame(k, fingers, false);
            seen = window.count();
            FakeEvdev::writeEvents(path, events.data(), events.size());
            // One frame, one update request, one delivery, one touch event.
            waitFor([&] { return window.count() > seen; }, 1000);
        }
        result[QStringLiteral("delivery_%1").arg(fingers)] = stats(app->updateTimes);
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
    QJsonArray rows;
    for (int devices : { 1, 16, 64 }) {
        std::vector<qint64> times;
        for (int run = 0; run < 7; ++run) {
            for (int i = 0; i < devices; ++i)
                FakeEvdev::addDevice(nodePath(i), touchscreen(10));
            const QString spec = specFor(devices);
            const qint64 t0 = nowNs();
            QObject *manager = plugin->create(QStringLiteral("EvdevTouch"), spec);
            const bool ok = waitFor([&] { return touchDeviceCount() == devices; });
            const qint64 t1 = nowNs();
            if (!ok)
                fprintf(stderr, "only %d of %d devices registered\n", touchDeviceCount(), devices);
            times.push_back(t1 - t0);
            delete manager;
            FakeEvdev::reset();
            waitFor([&] { return touchDeviceCount() == 0; }, 2000);
        }
        QJsonObject row = stats(times);
        row["devices"] = devices;
        rows.append(row);
    }
    return writeJson(out, QJsonObject { { "startup", rows } }) ? 0 : 1;
}

long vmRssKb()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    }
    return -1;
}

int rss(int devices, const char *out)
{
    QGenericPlugin *plugin = loadPlugin();
    if (!plugin)
        return 1;
    Window window;
    window.setGeometry(QGuiApplication::primaryScreen()->geometry());
    window.show();
    waitFor([&] { return window.isExposed(); }, 2000);
    const long before = vmRssKb();
    for (int i = 0; i < devices; ++i)
        FakeEvdev::addDevice(nodePath(i), touchscreen(10));
    QObject *manager = plugin->create(QStringLiteral("EvdevTouch"), specFor(devices));
    waitFor([&] { return touchDeviceCount() == devices; });
    // Some traffic on every device, so that buffers and tables have their working size.
    for (int k = 0; k < 200; ++k) {
        for (int i = 0; i < devices; ++i) {
            const auto events = frame(k, 2, k == 0);
            FakeEvdev::writeEvents(nodePath(i), events.data(), events.size());
        }
        QCoreApplication::processEvents();
    }
    for (int i = 0; i < devices; ++i)
        FakeEvdev::waitForDrained(nodePath(i));
    waitFor([] { return false; }, 200);
    const long after = vmRssKb();
    QJsonObject o;
    o["devices"] = devices;
    o["rss_before_kb"] = double(before);
    o["rss_kb"] = double(after);
    o["rss_added_kb"] = double(after - before);
    delete manager;
    FakeEvdev::reset();
    return writeJson(out, QJsonObject { { "rss", o } }) ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_QPA_EVDEV_TOUCHSCREEN_PARAMETERS", "");
    int qtArgc = 1;
    TimingApp app(qtArgc, argv);
    const QByteArray mode = argc > 2 ? argv[1] : "";
    if (mode == "latency")
        return latency(argv[2]);
    if (mode == "filtered")
        return filtered(&app, argv[2]);
    if (mode == "startup")
        return startup(argv[2]);
    if (mode == "rss" && argc > 3)
        return rss(atoi(argv[2]), argv[3]);
    fprintf(stderr, "usage: %s latency|filtered|startup <out.json> | rss <devices> <out.json>\n",
        argv[0]);
    return 2;
}
