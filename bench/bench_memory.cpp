// Decoding's own heap use on a decoder and a reporter without a handler (decode, frame close,
// matching, touch points and their mapping; no delivery): allocations per frame in steady state for
// every kind of device, and heap in use and resident size over a million frames of fingers
// coming and going.
//   bench_memory <out.json> [frames for the long runs]
#include "alloccount.h"
#include "memorysamples.h"
#include "streams.h"

#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtGui/QGuiApplication>

#include <cstdio>

using namespace bench;

namespace {

struct Case
{
    QString name;
    Device device;
    Scene scene;
};

std::vector<Case> cases()
{
    std::vector<Case> list;
    for (Protocol p : { Protocol::B, Protocol::AIds, Protocol::AAnonymous }) {
        Device device;
        device.protocol = p;
        const QString kind = QLatin1String(protocolName(p));
        for (int n : { 1, 10 })
            list.push_back({ QStringLiteral("%1/%2").arg(kind).arg(n), device, circles(n) });
        list.push_back({ QStringLiteral("%1-churn/10").arg(kind), device, circles(10, true) });
    }
    Device anonymous;
    anonymous.protocol = Protocol::AAnonymous;
    list.push_back({ QStringLiteral("A-anon/20"), anonymous, circles(20) });
    Device wide = anonymous;
    wide.xMax = wide.yMax = layoutAxisMax;
    list.push_back({ QStringLiteral("A-anon-ties/64"), wide, layout(Layout::Ties, 64) });
    Device single;
    single.protocol = Protocol::Single;
    list.push_back({ QStringLiteral("single/1"), single, circles(1) });
    list.push_back({ QStringLiteral("single-lifts/1"), single, circles(1, true) });
    return list;
}

QJsonObject perFrame(const Case &c)
{
    const Stream s = encode(c.device, c.scene);
    auto state = makeState(c.device);
    feed(&state, s.prelude);
    // Twice more: every table and list has its working size (the two point lists take turns,
    // and each meets the largest frame of the loop once).
    feed(&state, s.loop);
    feed(&state, s.loop);

    const int loops = 20;
    long points = 0;
    const alloccount::Counts before = alloccount::total(alloccount::MainThread);
    alloccount::setCounting(true);
    for (int l = 0; l < loops; ++l) {
        size_t begin = 0;
        for (size_t end : s.frameEnds) {
            for (size_t i = begin; i < end; ++i)
                state.handle(s.loop[i]);
            points += state.points().size();
            begin = end;
        }
    }
    alloccount::setCounting(false);
    const alloccount::Counts c2 = alloccount::total(alloccount::MainThread) - before;
    const double frames = double(loops) * s.frames;
    return { { "name", c.name }, { "allocs_per_frame", c2.allocations / frames },
        { "bytes_per_frame", c2.bytes / frames }, { "points_per_frame", points / frames } };
}

// Heap in use and resident size every tenth of the run, from the first tenth on.
QJsonObject longRun(const Case &c, long frames)
{
    const Stream s = encode(c.device, c.scene);
    auto state = makeState(c.device);
    feed(&state, s.prelude);
    const long loops = std::max(10L, frames / s.frames);
    MemorySamples samples(loops);
    const alloccount::Counts before = alloccount::total(alloccount::MainThread);
    alloccount::setCounting(true);
    for (long l = 1; l <= loops; ++l) {
        feed(&state, s.loop);
        if (samples.due(l)) {
            alloccount::setCounting(false);
            samples.sample();
            alloccount::setCounting(true);
        }
    }
    alloccount::setCounting(false);
    const alloccount::Counts counted = alloccount::total(alloccount::MainThread) - before;
    const double total = double(loops) * s.frames;
    QJsonObject o = samples.toJson();
    o["name"] = c.name;
    o["frames"] = total;
    o["allocs_per_frame"] = counted.allocations / total;
    return o;
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    int qtArgc = 1;
    QGuiApplication app(qtArgc, argv);
    if (argc < 2) {
        fprintf(stderr, "usage: %s <out.json> [frames]\n", argv[0]);
        return 2;
    }
    const long frames = argc > 2 ? atol(argv[2]) : 1000000;

    QJsonArray steady;
    QJsonArray flat;
    for (const Case &c : cases()) {
        steady.append(perFrame(c));
        if (c.name.contains(QLatin1String("churn")) || c.name.contains(QLatin1String("lifts")))
            flat.append(longRun(c, frames));
    }

    const QJsonObject memory { { "per_frame", steady }, { "long_run", flat } };
    const QByteArray json = QJsonDocument(QJsonObject { { "memory", memory } }).toJson();
    QFile out(QString::fromLocal8Bit(argv[1]));
    if (!out.open(QIODevice::WriteOnly) || out.write(json) != json.size()) {
        fprintf(stderr, "cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
