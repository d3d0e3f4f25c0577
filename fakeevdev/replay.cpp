// Playing recorded events into a fake node, started from the API or, when the library is
// preloaded by evdevreplay, from the environment.
#include "fakeevdev_p.h"

#include <sys/time.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace fakeevdev {

namespace {

using Clock = std::chrono::steady_clock;

long long micros(const input_event &ev)
{
    return (long long)ev.input_event_sec * 1000000LL + ev.input_event_usec;
}

// Waits until the device has a descriptor open; false when the replay is to stop.
bool waitForReader(Device &d)
{
    auto &r = registry();
    std::unique_lock<std::mutex> lock(r.mutex);
    r.changed.wait(lock, [&] { return d.stopReplay || !d.plugged || d.stats.openNow > 0; });
    return !d.stopReplay && d.plugged;
}

// Waits until the readers have taken what was delivered, at most `timeoutMs`.
void waitDrained(Device &d, int timeoutMs)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    auto &r = registry();
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(r.mutex);
            if (d.stopReplay || !d.plugged || pendingBytesLocked(d) == 0)
                return;
        }
        if (Clock::now() >= deadline)
            return;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
}

void play(std::shared_ptr<Device> device, std::vector<input_event> events,
    FakeEvdevReplaySpeed speed, FakeEvdevReplayEnd end)
{
    Device &d = *device;
    const long long first = events.empty() ? 0 : micros(events.front());
    bool started = false;
    Clock::time_point startMono;
    long long startReal = 0;
    const auto startClock = [&] {
        startMono = Clock::now();
        timeval tv;
        gettimeofday(&tv, nullptr);
        startReal = (long long)tv.tv_sec * 1000000LL + tv.tv_usec;
    };
    size_t i = 0;
    while (i < events.size()) {
        size_t j = i;
        while (j < events.size() && !(events[j].type == EV_SYN && events[j].code == SYN_REPORT))
            ++j;
        j = std::min(j + 1, events.size()); // the frame is [i, j)
        if (!waitForReader(d))
            break;
        if (!started) {
            started = true;
            startClock();
        }
        const long long offset = micros(events[i]) - first;
        if (speed == FakeEvdevReplaySpeed::RealTime) {
            auto due = startMono + std::chrono::microseconds(offset < 0 ? 0 : offset);
            while (!d.stopReplay && Clock::now() < due)
                std::this_thread::sleep_for(
                    std::min<Clock::duration>(due - Clock::now(), std::chrono::milliseconds(50)));
        } else {
            // As fast as the reader takes it: the next frame once the last one was read.
            waitDrained(d, 1000);
        }
        if (d.stopReplay)
            break;
        std::vector<input_event> frame(events.begin() + long(i), events.begin() + long(j));
        for (input_event &ev : frame) {
            long long t = startReal + (micros(ev) - first);
            ev.input_event_sec = decltype(ev.input_event_sec)(t / 1000000LL);
            ev.input_event_usec = decltype(ev.input_event_usec)(t % 1000000LL);
        }
        if (deliverEvents(device, frame.data(), frame.size()) == -ENODEV)
            break;
        if (i == 0 && speed == FakeEvdevReplaySpeed::RealTime) {
            // The first frame comes at the open, while the reader may still be setting up;
            // frames after it would pile up behind the set-up, a number that depends on how
            // long it took. The recorded pace starts once the reader took the first frame.
            waitDrained(d, 1000);
            startClock();
        }
        i = j;
    }
    if (end == FakeEvdevReplayEnd::Unplug && !d.stopReplay) {
        waitDrained(d, 5000);
        std::lock_guard<std::mutex> lock(registry().mutex);
        unplugLocked(d);
    }
    std::lock_guard<std::mutex> lock(registry().mutex);
    d.replayFinished = true;
    registry().changed.notify_all();
}

struct EnvironmentReplay
{
    std::string node;
    std::vector<input_event> events;
    FakeEvdevReplaySpeed speed = FakeEvdevReplaySpeed::RealTime;
    FakeEvdevReplayEnd end = FakeEvdevReplayEnd::Unplug;
    std::atomic<bool> started { false };
};
EnvironmentReplay *g_environment = nullptr;

// evdevreplay hands its instructions to the preloaded library in the environment.
__attribute__((constructor)) void setUpFromEnvironment()
{
    const char *recording = getenv("FAKEEVDEV_REPLAY");
    if (!recording || !*recording)
        return;
    const char *events = getenv("FAKEEVDEV_REPLAY_EVENTS");
    const char *node = getenv("FAKEEVDEV_REPLAY_NODE");
    const char *speed = getenv("FAKEEVDEV_REPLAY_SPEED");
    const char *end = getenv("FAKEEVDEV_REPLAY_END");
    FakeEvdevRecording rec;
    std::string error;
    if (FakeEvdevRecording::load(recording, events ? events : "", &rec, &error) < 0) {
        fprintf(stderr, "fakeevdev: %s\n", error.c_str());
        return;
    }
    auto *env = new EnvironmentReplay;
    env->node = node && *node ? node : "/dev/input/event7";
    env->events = std::move(rec.events);
    if (speed && strcmp(speed, "fast") == 0)
        env->speed = FakeEvdevReplaySpeed::Fast;
    if (end && strcmp(end, "hold") == 0)
        env->end = FakeEvdevReplayEnd::Hold;
    int rc = FakeEvdev::addDevice(env->node, rec.description);
    if (rc < 0) {
        fprintf(stderr, "fakeevdev: cannot register %s: %s\n", env->node.c_str(), strerror(-rc));
        delete env;
        return;
    }
    g_environment = env;
}

} // namespace

void startEnvironmentReplay(const std::shared_ptr<Device> &device)
{
    EnvironmentReplay *env = g_environment;
    if (!env || env->started.load(std::memory_order_acquire) || device->path != env->node)
        return;
    if (env->started.exchange(true))
        return;
    FakeEvdev::startReplay(env->node, env->events, env->speed, env->end);
}

} // namespace fakeevdev

using namespace fakeevdev;

int FakeEvdev::startReplay(const std::string &path, const std::vector<input_event> &events,
    FakeEvdevReplaySpeed speed, FakeEvdevReplayEnd end)
{
    std::shared_ptr<Device> device;
    {
        auto &r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        auto it = r.devices.find(path);
        if (it == r.devices.end())
            return -ENOENT;
        device = it->second;
        if (!device->plugged)
            return -ENODEV;
        device->replaying = true;
        device->replayFinished = false;
        device->stopReplay = false;
    }
    std::thread(play, device, events, speed, end).detach();
    return 0;
}

int FakeEvdev::waitForReplayFinished(const std::string &path, int timeoutMs)
{
    auto &r = registry();
    std::unique_lock<std::mutex> lock(r.mutex);
    auto it = r.devices.find(path);
    if (it == r.devices.end() || !it->second->replaying)
        return -ENOENT;
    std::shared_ptr<Device> device = it->second;
    bool done = r.changed.wait_for(
        lock, std::chrono::milliseconds(timeoutMs), [&] { return device->replayFinished; });
    return done ? 0 : -ETIMEDOUT;
}
