// Filtered delivery against the true finger, at the update cadences a board really has.
//
//   bench_filtered <out.json> <recording.evemu> [label]
//
// Three fake protocol-B devices, each read by its own handler thread of the plugin in filtered
// mode with prediction 0, 8 and 16 ms, get the same frames at the same moments: synthetic
// strokes whose true position is known at every instant, sampled by a 120 Hz panel, and the
// EP0430M09 recording at its own pace (its truth: the recorded positions, interpolated in
// time). The GUI thread plays the display: it serves the window's update requests at a fixed
// 5 ms, a fixed 16.7 ms, or a cadence drawn from 8..25 ms, and each update request runs the
// three devices' real deliveries. Every delivered point is compared with the true finger at
// that moment. Beside them, the same axis filters run offline on the frames each delivery of
// the prediction-0 device took, stepped by the exact interval between its deliveries: what the
// filter gives at its ideal cadence.
#include "eventloopwait.h"
#include "fakeevdev.h"
#include "inputevent.h"
#include "qevdevtouchaxisfilter_p.h"
#include "qevdevtouchmanager_p.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtGui/QGuiApplication>
#include <QtGui/QScreen>
#include <QtGui/QTouchEvent>
#include <QtGui/QWindow>
#include <QtGui/private/qguiapplication_p.h>
#include <QtGui/private/qinputdevicemanager_p.h>
#include <qpa/qwindowsysteminterface.h>

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int predictions[] = { 0, 8, 16 };
constexpr int deviceCount = 3;
constexpr double panelRate = 120;
constexpr int tagMax = 65535; // ABS_PRESSURE range: each frame's number, to know what was taken

double nowSeconds()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

void sleepUntil(double seconds)
{
    timespec ts;
    ts.tv_sec = time_t(seconds);
    ts.tv_nsec = long((seconds - double(ts.tv_sec)) * 1e9);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) { }
}

struct Pos
{
    double x = 0; // screen pixels
    double y = 0;
};

double distance(const Pos &a, const Pos &b)
{
    return std::hypot(a.x - b.x, a.y - b.y);
}

// One panel frame: when it is sent (seconds from the stroke's start), its records (stamps are
// filled in when written) and the contacts down after it, in pixels, by slot.
struct Frame
{
    double time = 0;
    std::vector<input_event> events;
    std::map<int, Pos> down;
};

struct Stop
{
    double time; // from the stroke's start
    double x;
    double direction; // +1 moving right before it, -1 left
    double hold; // how long the finger stays
    double speed; // px/s before it
};

struct Stroke
{
    QString name;
    std::vector<Frame> frames;
    // The true position of the finger in `slot` at time t, false when it is not down.
    std::function<bool(int slot, double t, Pos *)> truth;
    double duration = 0;
    double settle = 0; // deliveries before this are not counted
    std::vector<Stop> stops;
};

// Device geometry of the synthetic strokes: 10 units per pixel on the 800x600 screen (a
// normalized position v lands on pixel v * 799).
constexpr int unitsX = 7990;
constexpr int unitsY = 5990;

FakeEvdevDescription syntheticDevice()
{
    FakeEvdevDescription d;
    d.setAbs(ABS_MT_SLOT, 0, 9);
    d.setAbs(ABS_MT_TRACKING_ID, 0, 65535);
    d.setAbs(ABS_MT_POSITION_X, 0, unitsX);
    d.setAbs(ABS_MT_POSITION_Y, 0, unitsY);
    d.setAbs(ABS_PRESSURE, 0, tagMax);
    d.setProperty(INPUT_PROP_DIRECT);
    return d;
}

// A one-finger stroke sampled by the panel; as the kernel does, a frame in which nothing
// changed is not sent at all, and an axis that did not change is not sent in a frame.
Stroke sampled(const QString &name, double duration, const std::function<Pos(double)> &path)
{
    Stroke s;
    s.name = name;
    s.duration = duration;
    s.settle = 0.3;
    s.truth = [path, duration](int slot, double t, Pos *p) {
        if (slot != 0 || t < 0 || t > duration)
            return false;
        *p = path(t);
        return true;
    };
    int lastX = -1;
    int lastY = -1;
    const int count = int(duration * panelRate);
    for (int k = 0; k <= count + 1; ++k) {
        Frame f;
        f.time = k / panelRate;
        if (k > count) {
            f.events.push_back(makeInputEvent(EV_ABS, ABS_MT_TRACKING_ID, -1));
        } else {
            const Pos p = path(f.time);
            const int x = std::lround(p.x * 10);
            const int y = std::lround(p.y * 10);
            if (k == 0) {
                f.events.push_back(makeInputEvent(EV_ABS, ABS_MT_SLOT, 0));
                f.events.push_back(makeInputEvent(EV_ABS, ABS_MT_TRACKING_ID, 100));
            }
            if (x != lastX)
                f.events.push_back(makeInputEvent(EV_ABS, ABS_MT_POSITION_X, x));
            if (y != lastY)
                f.events.push_back(makeInputEvent(EV_ABS, ABS_MT_POSITION_Y, y));
            if (f.events.empty())
                continue;
            lastX = x;
            lastY = y;
            f.down[0] = Pos { x / 10.0, y / 10.0 };
        }
        s.frames.push_back(f);
    }
    return s;
}

// Back and forth between x = 100 and x = 700 at a steady speed.
Stroke line(double speed)
{
    const double span = 600;
    return sampled(QStringLiteral("line %1").arg(speed), 4.0, [speed, span](double t) {
        const double d = std::fmod(t * speed, 2 * span);
        return Pos { 100 + (d < span ? d : 2 * span - d), 300 };
    });
}

Stroke circle()
{
    return sampled(QStringLiteral("circle"), 4.0, [](double t) {
        const double a = 2 * M_PI * 0.5 * t;
        return Pos { 400 + 150 * std::cos(a), 300 + 150 * std::sin(a) };
    });
}

// 0.4 s at 1000 px/s, then 0.5 s dead still; right, then back left, twice.
Stroke deadStop()
{
    const double speed = 1000;
    const double move = 0.4;
    const double hold = 0.5;
    const double leg = move + hold;
    Stroke s = sampled(QStringLiteral("dead stop"), 4 * leg, [=](double t) {
        const int n = std::min(int(t / leg), 3);
        const double within = std::min(t - n * leg, move);
        const double start = n % 2 ? 100 + speed * move : 100;
        const double direction = n % 2 ? -1 : 1;
        return Pos { start + direction * speed * within, 300 };
    });
    for (int n = 0; n < 4; ++n)
        s.stops.push_back(Stop {
            n * leg + move, n % 2 ? 100 : 100 + speed * move, n % 2 ? -1.0 : 1.0, hold, speed });
    return s;
}

// The recording at its own pace; each contact's truth is its recorded track, linear between
// frames.
bool recordingStroke(const FakeEvdevRecording &rec, Stroke *out, std::string *error)
{
    const input_absinfo &ax = rec.description.absinfo[ABS_MT_POSITION_X];
    const input_absinfo &ay = rec.description.absinfo[ABS_MT_POSITION_Y];
    if (ax.maximum <= ax.minimum || ay.maximum <= ay.minimum || rec.events.empty()) {
        *error = "the recording has no usable position ranges or no events";
        return false;
    }
    const auto px = [&](int v, const input_absinfo &a, int pixels) {
        return double(v - a.minimum) / (a.maximum - a.minimum) * (pixels - 1);
    };
    const auto stamp
        = [](const input_event &e) { return double(e.input_event_sec) + e.input_event_usec / 1e6; };
    Stroke s;
    s.name = QStringLiteral("EP0430M09");
    std::map<int, int> ids;
    std::map<int, std::pair<int, int>> xy;
    int slot = 0;
    Frame f;
    const double start = stamp(rec.events.front());
    for (const input_event &e : rec.events) {
        if (e.type == EV_ABS && e.code == ABS_MT_SLOT)
            slot = e.value;
        else if (e.type == EV_ABS && e.code == ABS_MT_TRACKING_ID)
            ids[slot] = e.value;
        else if (e.type == EV_ABS && e.code == ABS_MT_POSITION_X)
            xy[slot].first = e.value;
        else if (e.type == EV_ABS && e.code == ABS_MT_POSITION_Y)
            xy[slot].second = e.value;
        if (e.type == EV_SYN && e.code == SYN_REPORT) {
            f.time = stamp(e) - start;
            for (const auto &id : ids) {
                if (id.second >= 0)
                    f.down[id.first]
                        = Pos { px(xy[id.first].first, ax, 800), px(xy[id.first].second, ay, 600) };
            }
            s.frames.push_back(f);
            f = Frame();
        } else if (e.type != EV_SYN) {
            f.events.push_back(e);
        }
    }
    s.duration = s.frames.back().time;
    const std::vector<Frame> frames = s.frames;
    s.truth = [frames](int slot, double t, Pos *p) {
        auto next = std::upper_bound(frames.begin(), frames.end(), t,
            [](double time, const Frame &frame) { return time < frame.time; });
        if (next == frames.begin())
            return false;
        const Frame &a = *(next - 1);
        const auto in = a.down.find(slot);
        if (in == a.down.end())
            return false;
        *p = in->second;
        if (next != frames.end()) {
            const auto then = next->down.find(slot);
            if (then != next->down.end()) {
                const double w = (t - a.time) / (next->time - a.time);
                p->x += w * (then->second.x - p->x);
                p->y += w * (then->second.y - p->y);
            }
        }
        return true;
    };
    *out = s;
    return true;
}

struct DeliveredPoint
{
    Qt::TouchPointState state;
    Pos pos;
    bool atRest; // delivered with velocity zero
    int frame; // the number of the frame the delivery took
};

struct Delivery
{
    double time; // seconds from the stroke's start
    std::vector<DeliveredPoint> points;
};

class Window : public QWindow
{
public:
    const QTouchDevice *devices[deviceCount] = {};
    std::vector<Delivery> deliveries[deviceCount];
    double deliveryTime = 0;

protected:
    void touchEvent(QTouchEvent *e) override
    {
        const int d = int(std::find(devices, devices + deviceCount, e->device()) - devices);
        if (d < deviceCount) {
            Delivery delivery { deliveryTime, {} };
            for (const QTouchEvent::TouchPoint &p : e->touchPoints())
                delivery.points.push_back({ p.state(), Pos { p.screenPos().x(), p.screenPos().y() },
                    p.velocity().isNull(), int(std::lround(p.pressure() * tagMax)) - 1 });
            deliveries[d].push_back(delivery);
        }
        e->accept();
    }
};

struct Cadence
{
    QString name;
    double fixed; // seconds; 0: drawn from 8..25 ms
};

struct Errors
{
    std::vector<double> values;
    void add(double v) { values.push_back(v); }
    QJsonObject json()
    {
        QJsonObject o;
        std::sort(values.begin(), values.end());
        double sum = 0;
        for (double v : values)
            sum += v;
        o["count"] = int(values.size());
        o["mean_px"] = values.empty() ? 0.0 : sum / double(values.size());
        o["p95_px"] = values.empty() ? 0.0 : values[size_t(0.95 * double(values.size() - 1))];
        return o;
    }
};

// The axis filters as filtered delivery runs them, stepped by the exact time between two
// deliveries: the ideal the plugin is measured against.
class IdealFilter
{
public:
    void deliver(const Stroke &s, const Delivery &d, double previousDelivery, Errors *errors)
    {
        // Only the slot written last in a frame carries its number; the others keep older ones.
        int f = -1;
        for (const DeliveredPoint &p : d.points)
            f = std::max(f, p.frame);
        if (f < 0 || f >= int(s.frames.size()))
            return;
        const Frame &frame = s.frames[size_t(f)];
        const Frame *previous = f > 0 ? &s.frames[size_t(f - 1)] : nullptr;
        const double frameInterval = 1.0 / 60;
        if (touchRate < 0) {
            touchRate = float(frameInterval * 0.5);
        } else if (previous) {
            const double interval = frame.time - previous->time;
            if (interval > 0 && interval <= frameInterval)
                touchRate = float(std::sqrt(
                    double(touchRate * touchRate) * 0.9 + interval * interval * (1 - 0.9)));
        }
        // A pause in which nothing was delivered (the finger held still) is no update cadence:
        // one display frame, as the plugin takes it.
        const double gap = d.time - previousDelivery;
        const float dt = float(previousDelivery < 0 || gap > 0.1 ? frameInterval : gap);
        std::map<int, Axes> next;
        for (const auto &contact : frame.down) {
            const double nx = contact.second.x / 799;
            const double ny = contact.second.y / 599;
            double vx = 0;
            double vy = 0;
            if (previous && previous->down.count(contact.first)) {
                const Pos &last = previous->down.at(contact.first);
                vx = (nx - last.x / 799) / touchRate;
                vy = (ny - last.y / 599) / touchRate;
            }
            Axes a;
            const auto known = filters.find(contact.first);
            if (known == filters.end()) {
                a.x.initialize(float(nx), float(vx));
                a.y.initialize(float(ny), float(vy));
            } else {
                a = known->second;
                a.x.update(float(nx), float(vx), dt);
                a.y.update(float(ny), float(vy), dt);
                Pos truth;
                if (d.time >= s.settle && s.truth(contact.first, d.time, &truth))
                    errors->add(distance(
                        Pos { double(a.x.position()) * 799, double(a.y.position()) * 599 }, truth));
            }
            next[contact.first] = a;
        }
        filters = next;
    }

private:
    struct Axes
    {
        QEvdevTouchAxisFilter x;
        QEvdevTouchAxisFilter y;
    };
    std::map<int, Axes> filters;
    float touchRate = -1;
};

std::string nodePath(int i)
{
    return "/dev/input/event-filtered" + std::to_string(i);
}

// Plays the stroke into every device while the GUI thread serves update requests at the
// cadence; returns what each device delivered, times relative to the stroke's start.
void play(Window *window, const Stroke &s, const Cadence &cadence, std::mt19937 *random)
{
    for (auto &d : window->deliveries)
        d.clear();
    const double start = nowSeconds() + 0.02;
    std::thread writer([&s, start] {
        for (size_t k = 0; k < s.frames.size(); ++k) {
            const double at = start + s.frames[k].time;
            sleepUntil(at);
            std::vector<input_event> events = s.frames[k].events;
            events.push_back(makeInputEvent(EV_ABS, ABS_PRESSURE, int(k % (tagMax - 1)) + 1));
            events.push_back(makeInputEvent(EV_SYN, SYN_REPORT, 0));
            const long sec = long(at);
            const long usec = long((at - double(sec)) * 1e6);
            for (input_event &e : events) {
                e.input_event_sec = sec;
                e.input_event_usec = usec;
            }
            for (int d = 0; d < deviceCount; ++d)
                FakeEvdev::writeEvents(nodePath(d), events.data(), events.size());
        }
    });
    std::uniform_real_distribution<double> drawn(0.008, 0.025);
    QEvent updateRequest(QEvent::UpdateRequest);
    const double end = start + s.duration + 0.2;
    for (double tick = start; tick<end; tick += cadence.fixed> 0 ? cadence.fixed : drawn(*random)) {
        sleepUntil(tick);
        // The handler threads' requests for an update arrive as queued calls.
        QCoreApplication::processEvents();
        window->deliveryTime = nowSeconds() - start;
        QCoreApplication::sendEvent(window, &updateRequest);
        QWindowSystemInterface::flushWindowSystemEvents();
    }
    writer.join();
}

QJsonArray evaluate(
    Window *window, const Stroke &s, const Cadence &cadence, QJsonArray *stops, IdealFilter *ideal)
{
    QJsonArray rows;
    for (int d = 0; d < deviceCount; ++d) {
        Errors errors;
        int falseRests = 0; // delivered at rest while the finger moves (synthetic strokes)
        for (const Delivery &delivery : window->deliveries[d]) {
            if (delivery.time < s.settle)
                continue;
            for (const DeliveredPoint &p : delivery.points) {
                if (p.state == Qt::TouchPointPressed || p.state == Qt::TouchPointReleased)
                    continue;
                Pos before;
                Pos after;
                if (p.atRest && s.stops.empty() && s.truth(0, delivery.time - 0.01, &before)
                    && s.truth(0, delivery.time, &after) && distance(before, after) > 0.5)
                    ++falseRests;
                // The contact the point belongs to: the nearest finger down at that moment.
                double best = -1;
                for (int slot = 0; slot < 10; ++slot) {
                    Pos truth;
                    if (!s.truth(slot, delivery.time, &truth))
                        continue;
                    const double e = distance(p.pos, truth);
                    if (best < 0 || e < best)
                        best = e;
                }
                if (best >= 0)
                    errors.add(best);
            }
        }
        QJsonObject row = errors.json();
        row["stroke"] = s.name;
        row["cadence"] = cadence.name;
        row["prediction_ms"] = predictions[d];
        row["false_rests"] = falseRests;
        rows.append(row);

        // After each dead stop: what the application shows is the last delivered position.
        for (const Stop &stop : s.stops) {
            const auto shownAt = [&](double t, double *x) {
                bool found = false;
                for (const Delivery &delivery : window->deliveries[d]) {
                    if (delivery.time > t)
                        break;
                    for (const DeliveredPoint &p : delivery.points) {
                        if (p.state != Qt::TouchPointReleased) {
                            *x = p.pos.x;
                            found = true;
                        }
                    }
                }
                return found;
            };
            double x = stop.x;
            double overshoot = shownAt(stop.time, &x) ? stop.direction * (x - stop.x) : 0;
            for (const Delivery &delivery : window->deliveries[d]) {
                if (delivery.time < stop.time || delivery.time >= stop.time + stop.hold)
                    continue;
                for (const DeliveredPoint &p : delivery.points)
                    overshoot = std::max(overshoot, stop.direction * (p.pos.x - stop.x));
            }
            double later = stop.x;
            shownAt(stop.time + 0.1, &later);
            QJsonObject o;
            o["cadence"] = cadence.name;
            o["prediction_ms"] = predictions[d];
            o["speed_px_s"] = stop.speed;
            o["overshoot_px"] = std::max(0.0, overshoot);
            o["after_100ms_px"] = std::max(0.0, stop.direction * (later - stop.x));
            stops->append(o);
        }
    }
    Errors idealErrors;
    double previous = -1;
    for (const Delivery &delivery : window->deliveries[0]) {
        ideal->deliver(s, delivery, previous, &idealErrors);
        previous = delivery.time;
    }
    QJsonObject row = idealErrors.json();
    row["stroke"] = s.name;
    row["cadence"] = cadence.name;
    row["prediction_ms"] = 0;
    row["ideal"] = true;
    rows.append(row);
    return rows;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: %s <out.json> <recording.evemu> [label]\n", argv[0]);
        return 2;
    }
    // The plugin looks for its nodes under /dev/input: the fake ones appear there in a private
    // mount namespace, entered before any thread starts.
    std::string why;
    if (FakeDevInput::enter(&why) != 0) {
        fprintf(stderr, "no private /dev/input for the fake nodes: %s\n", why.c_str());
        return 1;
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_QPA_EVDEV_TOUCHSCREEN_PARAMETERS", "");
    // The platform would serve update requests on a timer of its own: this program is the
    // display and serves them itself.
    qputenv("QT_QPA_UPDATE_IDLE_TIME", "100000000");
    int qtArgc = 1;
    QGuiApplication app(qtArgc, argv);

    FakeEvdevRecording recording;
    std::string error;
    if (FakeEvdevRecording::load(argv[2], std::string(), &recording, &error) != 0) {
        fprintf(stderr, "%s: %s\n", argv[2], error.c_str());
        return 1;
    }
    Stroke replay;
    if (!recordingStroke(recording, &replay, &error)) {
        fprintf(stderr, "%s: %s\n", argv[2], error.c_str());
        return 1;
    }
    // The recording played three times in a row, a second apart.
    Stroke recorded = replay;
    for (int n = 1; n < 3; ++n) {
        const double offset = n * (replay.duration + 1.0);
        for (Frame f : replay.frames) {
            f.time += offset;
            // New touches get new tracking ids, as the kernel hands them out.
            for (input_event &e : f.events) {
                if (e.type == EV_ABS && e.code == ABS_MT_TRACKING_ID && e.value >= 0)
                    e.value += 1000 * n;
            }
            recorded.frames.push_back(f);
        }
        recorded.duration = offset + replay.duration;
    }
    {
        const auto once = replay.truth;
        const double period = replay.duration + 1.0;
        recorded.truth = [once, period](int slot, double t, Pos *p) {
            return t >= 0 && once(slot, std::fmod(t, period), p);
        };
    }
    FakeEvdevDescription recordedDevice = recording.description;
    recordedDevice.setAbs(ABS_PRESSURE, 0, tagMax);

    Window window;
    window.setFlags(Qt::Window | Qt::FramelessWindowHint);
    window.create();
    window.setGeometry(QGuiApplication::primaryScreen()->geometry());
    window.show();
    window.requestActivate();
    if (!waitFor([&] { return QGuiApplication::focusWindow() == &window; }, 5000)) {
        fprintf(stderr, "no focus window\n");
        return 1;
    }

    const std::vector<Stroke> strokes { line(300), line(1000), circle(), deadStop(), recorded };
    const std::vector<Cadence> cadences { { QStringLiteral("5 ms"), 0.005 },
        { QStringLiteral("16.7 ms"), 1.0 / 60 }, { QStringLiteral("8-25 ms"), 0 } };
    std::mt19937 random(17);
    QJsonArray rows;
    QJsonArray stops;
    for (const Cadence &cadence : cadences) {
        for (const Stroke &stroke : strokes) {
            const bool synthetic = &stroke != &strokes.back();
            // Fresh devices and handler threads for every run: nothing carries over.
            std::vector<QEvdevTouchManager *> managers;
            for (int d = 0; d < deviceCount; ++d) {
                FakeEvdevDescription description = synthetic ? syntheticDevice() : recordedDevice;
                description.name = "filtered bench " + std::to_string(d);
                FakeEvdev::addDevice(nodePath(d), description);
                managers.push_back(new QEvdevTouchManager(QStringLiteral("EvdevTouch"),
                    QStringLiteral("%1:filtered:prediction=%2")
                        .arg(QString::fromStdString(nodePath(d)))
                        .arg(predictions[d])));
            }
            const bool registered = waitFor(
                [&] {
                    for (int d = 0; d < deviceCount; ++d) {
                        window.devices[d] = nullptr;
                        for (const QTouchDevice *t : QTouchDevice::devices()) {
                            if (t->name() == QStringLiteral("filtered bench %1").arg(d))
                                window.devices[d] = t;
                        }
                        if (!window.devices[d] || FakeEvdev::waitForOpen(nodePath(d), 0) != 0)
                            return false;
                    }
                    return true;
                },
                5000);
            if (!registered) {
                fprintf(stderr, "the handler threads did not start\n");
                return 1;
            }
            play(&window, stroke, cadence, &random);
            IdealFilter ideal;
            for (const QJsonValue &row : evaluate(&window, stroke, cadence, &stops, &ideal))
                rows.append(row);
            qDeleteAll(managers);
            FakeEvdev::reset();
            fprintf(stderr, ".");
        }
    }
    fprintf(stderr, "\n");

    QJsonObject o;
    o["label"] = QString::fromLocal8Bit(argc > 3 ? argv[3] : "");
    o["panel_hz"] = panelRate;
    o["screen"] = QStringLiteral("800x600, 60 Hz");
    o["rows"] = rows;
    o["dead_stop"] = stops;
    QFile out(QString::fromLocal8Bit(argv[1]));
    const QByteArray json = QJsonDocument(QJsonObject { { "filtered_cadence", o } }).toJson();
    if (!out.open(QIODevice::WriteOnly) || out.write(json) != json.size()) {
        fprintf(stderr, "cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
