// Decoding, matching and filter arithmetic on a state record directly, timed with Google
// Benchmark; beside them the same anonymous protocol-A stream converted by mtdev.
#include "streams.h"

#include "qevdevtouchaxisfilter_p.h"

#include <QtGui/QGuiApplication>

#include <benchmark/benchmark.h>
#include <mtdev-plumbing.h>
#include <mtdev.h>

#include <chrono>
#include <set>
#include <string>

using namespace bench;

namespace {

void setCounters(benchmark::State &st, const Stream &s, double pointsPerLoop)
{
    // One iteration decodes the whole loop; the report divides by these.
    st.counters["frames"] = s.frames;
    st.counters["events"] = s.events;
    st.counters["points"] = pointsPerLoop;
}

void decode(benchmark::State &st, Kind kind, int contacts, bool churn)
{
    const Stream s = makeStream(kind, contacts, 64, churn);
    auto state = makeState(kind);
    feed(state.get(), s.prelude);
    // Once round the loop untimed, so the previous frame of the first timed frame is real.
    feed(state.get(), s.loop);
    double points = 0;
    int pressed = 0;
    size_t begin = 0;
    for (size_t end : s.frameEnds) {
        for (size_t i = begin; i < end; ++i)
            state->handleInputEvent(&s.loop[i]);
        points += state->touchPoints.size();
        for (const auto &tp : qAsConst(state->touchPoints))
            pressed += tp.state == Qt::TouchPointPressed;
        begin = end;
    }
    // Without churn the same fingers keep their ids: no point is pressed in a steady loop.
    st.counters["new_ids_per_loop"] = pressed;
    for (auto _ : st) {
        for (const input_event &e : s.loop)
            state->handleInputEvent(&e);
        benchmark::DoNotOptimize(state->touchPoints.size());
    }
    setCounters(st, s, points);
}

// mtdev tracks anonymous type-A contacts into type-B slots; it builds no touch points.
class Mtdev
{
public:
    Mtdev()
    {
        mtdev_init(&dev);
        mtdev_set_mt_event(&dev, ABS_MT_POSITION_X, 1);
        mtdev_set_mt_event(&dev, ABS_MT_POSITION_Y, 1);
        mtdev_set_abs_minimum(&dev, ABS_MT_POSITION_X, 0);
        mtdev_set_abs_maximum(&dev, ABS_MT_POSITION_X, axisMax);
        mtdev_set_abs_minimum(&dev, ABS_MT_POSITION_Y, 0);
        mtdev_set_abs_maximum(&dev, ABS_MT_POSITION_Y, axisMax);
        dev.caps.has_mtdata = 1; // what mtdev_configure derives from the axes of a real node
        dev.caps.has_slot = 0;
        dev.caps.slot.minimum = 0;
        dev.caps.slot.maximum = 31;
    }
    ~Mtdev() { mtdev_close(&dev); }

    // Converts events and drains the output; returns the number of ABS_MT_TRACKING_ID events.
    int convert(const std::vector<input_event> &events, std::set<int> *ids = nullptr)
    {
        int newIds = 0;
        for (const input_event &e : events) {
            mtdev_put_event(&dev, &e);
            while (!mtdev_empty(&dev)) {
                input_event out;
                mtdev_get_event(&dev, &out);
                if (out.type == EV_ABS && out.code == ABS_MT_TRACKING_ID) {
                    ++newIds;
                    if (ids)
                        ids->insert(out.value);
                }
                checksum += out.value;
            }
        }
        return newIds;
    }

    mtdev dev;
    long checksum = 0;
};

void mtdevConvert(benchmark::State &st, int contacts)
{
    const Stream s = makeStream(Kind::ProtocolAAnonymous, contacts);
    Mtdev m;
    m.convert(s.loop);
    m.convert(s.loop);
    // Steady state: the same fingers keep their slots, so no tracking id is handed out.
    st.counters["new_ids_per_loop"] = m.convert(s.loop);
    for (auto _ : st) {
        m.convert(s.loop);
        benchmark::DoNotOptimize(m.checksum);
    }
    setCounters(st, s, double(s.points));
}

// Ours and mtdev on the same stream, one loop each in turn, so that both see the same load on a
// shared machine: the ratio is taken within one run of this benchmark.
void compareWithMtdev(benchmark::State &st, int contacts)
{
    const Stream s = makeStream(Kind::ProtocolAAnonymous, contacts);
    auto state = makeState(Kind::ProtocolAAnonymous);
    Mtdev m;
    feed(state.get(), s.loop);
    m.convert(s.loop);
    double oursNs = 0;
    double mtdevNs = 0;
    for (auto _ : st) {
        const auto t0 = std::chrono::steady_clock::now();
        for (const input_event &e : s.loop)
            state->handleInputEvent(&e);
        const auto t1 = std::chrono::steady_clock::now();
        m.convert(s.loop);
        const auto t2 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(m.checksum);
        oursNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
        mtdevNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
        st.SetIterationTime(std::chrono::duration<double>(t2 - t0).count());
    }
    const double frames = double(st.iterations()) * s.frames;
    st.counters["ours_ns_per_frame"] = oursNs / frames;
    st.counters["mtdev_ns_per_frame"] = mtdevNs / frames;
    st.counters["ratio"] = oursNs / mtdevNs;
    setCounters(st, s, double(s.points));
}

// The axis-filter part of one filtered delivery: per point two Kalman updates, the measured
// velocity and the prediction, as the GUI thread does it at each update request.
void axisFilter(benchmark::State &st, int points)
{
    std::vector<QEvdevTouchAxisFilter> filters(2 * size_t(points));
    for (auto &f : filters)
        f.initialize(0.5f, 0.0f);
    float position = 0.5f;
    for (auto _ : st) {
        position = position > 0.9f ? 0.1f : position + 0.001f;
        for (int p = 0; p < points; ++p) {
            for (int axis = 0; axis < 2; ++axis) {
                QEvdevTouchAxisFilter &f = filters[size_t(2 * p + axis)];
                const float velocity = (position - f.position()) / 0.008f;
                f.update(position, velocity, 1.0f / 60);
                const double predicted
                    = double(f.position()) + double(16.0f * f.velocity()) / 1000.0;
                benchmark::DoNotOptimize(predicted);
            }
        }
    }
    st.counters["points"] = points;
    st.counters["frames"] = 1;
    st.counters["events"] = 0;
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    int qtArgc = 1;
    QGuiApplication app(qtArgc, argv);

    for (int n : { 1, 2, 5, 10 })
        benchmark::RegisterBenchmark(
            ("decode/B/" + std::to_string(n)).c_str(), decode, Kind::ProtocolB, n, false);
    for (int n : { 1, 2, 5, 10 })
        benchmark::RegisterBenchmark(
            ("decode/A-ids/" + std::to_string(n)).c_str(), decode, Kind::ProtocolAIds, n, false);
    for (int n : { 1, 2, 5, 10, 20 })
        benchmark::RegisterBenchmark(("decode/A-anon/" + std::to_string(n)).c_str(), decode,
            Kind::ProtocolAAnonymous, n, false);
    benchmark::RegisterBenchmark("decode/single/1", decode, Kind::SingleTouch, 1, false);
    for (int n = 1; n <= 20; ++n) {
        benchmark::RegisterBenchmark(("match/steady/" + std::to_string(n)).c_str(), decode,
            Kind::ProtocolAAnonymous, n, false);
        benchmark::RegisterBenchmark(("match/churn/" + std::to_string(n)).c_str(), decode,
            Kind::ProtocolAAnonymous, n, true);
    }
    for (int n : { 1, 2, 5, 10, 20 }) {
        benchmark::RegisterBenchmark(
            ("mtdev/A-anon/" + std::to_string(n)).c_str(), mtdevConvert, n);
        benchmark::RegisterBenchmark(
            ("compare/A-anon/" + std::to_string(n)).c_str(), compareWithMtdev, n)
            ->UseManualTime();
    }
    for (int n : { 1, 10 })
        benchmark::RegisterBenchmark(("axisfilter/" + std::to_string(n)).c_str(), axisFilter, n);

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
