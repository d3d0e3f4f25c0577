// A decoder and a reporter fed directly (no handler: decode, frame close, matching, touch points
// and their mapping, no delivery), each figure interleaved in short blocks with what it is
// compared with: the minimal decoder, mtdev, mtdev followed by our protocol-B decoder.
//   bench_decode <out.json> [rounds]
#include "fakeevdev.h"
#include "interleave.h"
#include "minimaldecoder.h"
#include "streams.h"

#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtGui/QGuiApplication>
#include <QtGui/QScreen>

#include <cstdio>
#include <string>

using namespace bench;

namespace {

// Rounds of each comparison, the default when no second argument is given; main sets it before the
// first measurement.
int rounds = 200;
// Collects something from the measured passes and ends up in the JSON, so the compiler cannot drop
// the decoding as work without a result.
long sink = 0;

// Turns a figure per one unit into a figure per another by multiplying the median and both bounds
// by the same factor. With k = frames / events, 800 ns per frame at 10 events per frame become 80
// ns per event. k has to be positive, or low and high would change places.
Summary scaled(Summary s, double k)
{
    s.median *= k;
    s.low *= k;
    s.high *= k;
    return s;
}

// Needs a live QGuiApplication, so the sides that call it can only be built after main has created
// one.
QRect screenRect()
{
    return QGuiApplication::primaryScreen()->geometry();
}

// A decoder fed from a stream, as one side of a comparison.
struct OursSide
{
    // The prelude is fed once, here and outside the timing, so that the timed passes replay only
    // the loop on a decoder that is already set up.
    OursSide(const Device &device, const Stream &stream)
        : stream(stream)
        , state(makeState(device))
    {
        feed(&state, stream.prelude);
    }
    void once()
    {
        // One timed pass feeds the whole loop in one call; the points are looked at only once,
        // after its last frame.
        feed(&state, stream.loop);
        sink += state.points().size();
    }
    // Points pressed over one loop: 0 when every finger kept its id.
    int pressedPerLoop()
    {
        int pressed = 0;
        size_t begin = 0;
        // frameEnds holds the index one past each frame's last event: with ends 5 and 10, the
        // first turn feeds events 0 to 4 and the second 5 to 9.
        for (size_t end : stream.frameEnds) {
            for (size_t i = begin; i < end; ++i)
                state.handle(stream.loop[i]);
            // Read at each frame's end, because a press shows in the points of the frame that has
            // just closed and would be missed by looking only after the loop. The comparison adds
            // 1 for a pressed point and 0 otherwise.
            for (const auto &tp : state.points())
                pressed += tp.state == Qt::TouchPointPressed;
            begin = end;
        }
        return pressed;
    }
    // Only a reference: the stream must outlive this side and must not move while the side exists.
    const Stream &stream;
    Record state;
};

// The minimal decoder over the same loop. It is not given the prelude; an untimed first pass over
// the loop brings it to its working state instead.
struct MinimalSide
{
    MinimalSide(const Device &device, const Stream &stream)
        : stream(stream)
        , decoder(device.xMax, device.yMax, screenRect())
    {
        once();
    }
    void once()
    {
        // Each event's result goes into the sink, whereas OursSide adds its point count once per
        // pass.
        for (const input_event &e : stream.loop)
            sink += decoder.handle(e);
    }
    const Stream &stream;
    MinimalDecoder decoder;
};

// mtdev over the same loop, either alone or as the first stage of a pipeline. Like MinimalSide, it
// starts with an untimed pass over the loop, without the prelude.
struct MtdevSide
{
    // With `decoder`, mtdev's slots go on into a protocol-B decoder.
    MtdevSide(const Device &device, const Stream &stream, bool decoder)
        : stream(stream)
        , tracker(device.xMax, device.yMax)
    {
        if (decoder) {
            // A copy with only the protocol changed: the second stage keeps the axis ranges of the
            // device but reads slots, which is what the tracker puts out. The state must be in
            // place before once() below, which already sends events through it.
            Device b = device;
            b.protocol = Protocol::B;
            state = makeState(b);
        }
        once();
    }
    void once()
    {
        for (const input_event &e : stream.loop) {
            tracker.put(e, [this](const input_event &out) {
                // state.decoder tells the two uses apart, as state is set up only for the
                // pipeline. mtdev alone adds the values it puts out to the sink, so that its
                // output is used too.
                if (state.decoder)
                    state.handle(out);
                else
                    sink += out.value;
            });
        }
    }
    const Stream &stream;
    MtdevTracker tracker;
    Record state;
};

QJsonObject streamInfo(const QString &name, const Stream &s)
{
    // The cast comes before the division to keep the fraction: 55 events in 10 frames give 5.5,
    // not 5.
    return { { "name", name }, { "frames", s.frames }, { "events", s.events },
        { "events_per_frame", double(s.events) / s.frames } };
}

// Protocol B at 1, 2, 5, 10 fingers, ours and the minimal decoder in one set of rounds.
QJsonArray protocolB()
{
    const Device device;
    const std::vector<int> counts { 1, 2, 5, 10 };
    // Filled completely before the first side is built: the sides keep references to the elements,
    // and a later push_back could move them.
    std::vector<Stream> streams;
    for (int n : counts)
        streams.push_back(encode(device, circles(n)));
    // Held by pointer so that the sides stay where they are when the vectors grow; the lambdas
    // below capture their addresses.
    std::vector<std::unique_ptr<OursSide>> ours;
    std::vector<std::unique_ptr<MinimalSide>> minimal;
    Interleaved run;
    std::vector<int> oursIndex;
    std::vector<int> minimalIndex;
    for (size_t i = 0; i < counts.size(); ++i) {
        ours.push_back(std::make_unique<OursSide>(device, streams[i]));
        minimal.push_back(std::make_unique<MinimalSide>(device, streams[i]));
        OursSide *o = ours.back().get();
        MinimalSide *m = minimal.back().get();
        // Frames are the unit of a pass, which makes perUnit() a time per frame. The returned
        // index is the handle for reading the side's figures after the run.
        oursIndex.push_back(run.addSide(
            QStringLiteral("ours"), [o] { o->once(); }, streams[i].frames));
        minimalIndex.push_back(run.addSide(
            QStringLiteral("minimal"), [m] { m->once(); }, streams[i].frames));
    }
    run.run(rounds);
    QJsonArray rows;
    // per_finger_vs_1 divides the ratio to the one-finger side by the finger count: if five
    // fingers take 4 times as long as one, the row gets 4 / 5 = 0.8.
    for (size_t i = 0; i < counts.size(); ++i) {
        const Stream &s = streams[i];
        QJsonObject row = streamInfo(QStringLiteral("B/%1").arg(counts[i]), s);
        const Summary frame = run.perUnit(oursIndex[i]);
        row["fingers"] = counts[i];
        row["ns_per_frame"] = frame.toJson();
        row["ns_per_event"] = scaled(frame, double(s.frames) / s.events).toJson();
        row["minimal_ns_per_frame"] = run.perUnit(minimalIndex[i]).toJson();
        row["vs_minimal"] = run.ratio(oursIndex[i], minimalIndex[i]).toJson();
        // Per finger, against one finger: 1.0 is flat.
        row["per_finger_vs_1"]
            = scaled(run.ratio(oursIndex[i], oursIndex[0]), 1.0 / counts[i]).toJson();
        // Comes after run.run(), as it feeds the decoder another loop.
        row["pressed_per_loop"] = ours[i]->pressedPerLoop();
        rows.append(row);
    }
    return rows;
}

// Ours on anonymous protocol A, mtdev alone and mtdev followed by our protocol-B decoder.
QJsonObject againstMtdev(const QString &name, const Device &device, const Stream &s)
{
    OursSide ours(device, s);
    MtdevSide mtdev(device, s, false);
    // A tracker of its own, since sharing one with the mtdev side would mix the contact state of
    // two replays of the stream.
    MtdevSide pipeline(device, s, true);
    Interleaved run;
    const int o = run.addSide(
        QStringLiteral("ours"), [&] { ours.once(); }, s.frames);
    const int m = run.addSide(
        QStringLiteral("mtdev"), [&] { mtdev.once(); }, s.frames);
    const int p = run.addSide(
        QStringLiteral("mtdev+B"), [&] { pipeline.once(); }, s.frames);
    // Must run in this function: the sides were registered as lambdas that refer to its local
    // variables.
    run.run(rounds);
    QJsonObject row = streamInfo(name, s);
    row["ns_per_frame"] = run.perUnit(o).toJson();
    row["ns_per_event"] = scaled(run.perUnit(o), double(s.frames) / s.events).toJson();
    row["mtdev_ns_per_frame"] = run.perUnit(m).toJson();
    row["pipeline_ns_per_frame"] = run.perUnit(p).toJson();
    row["vs_mtdev"] = run.ratio(o, m).toJson();
    row["vs_pipeline"] = run.ratio(o, p).toJson();
    row["pressed_per_loop"] = ours.pressedPerLoop();
    return row;
}

QJsonArray anonymousA()
{
    Device device;
    device.protocol = Protocol::AAnonymous;
    QJsonArray rows;
    for (int n : { 1, 5, 10, 20 }) {
        const Stream s = encode(device, circles(n));
        QJsonObject row = againstMtdev(QStringLiteral("A-anon/%1").arg(n), device, s);
        row["contacts"] = n;
        rows.append(row);
    }
    // Ten contacts again, but with fingers coming and going, so that the matching also has to deal
    // with contacts that appear and vanish.
    const Stream churn = encode(device, circles(10, true));
    QJsonObject row = againstMtdev(QStringLiteral("A-anon-churn/10"), device, churn);
    row["contacts"] = 10;
    rows.append(row);
    return rows;
}

// Matching growth: every count of one layout in one set of rounds.
QJsonArray matching()
{
    QJsonArray rows;
    Device device;
    device.protocol = Protocol::AAnonymous;
    device.xMax = layoutAxisMax;
    device.yMax = layoutAxisMax;
    // Each count is twice the one before; growth_vs_half below compares neighbours and means what
    // its name says only while that holds.
    const std::vector<int> counts { 1, 2, 4, 8, 16, 32, 64 };
    for (Layout kind : { Layout::Spread, Layout::Cluster, Layout::Ties }) {
        std::vector<Stream> streams;
        for (int n : counts)
            streams.push_back(encode(device, layout(kind, n)));
        std::vector<std::unique_ptr<OursSide>> sides;
        std::vector<int> index;
        // A new set of rounds for each layout, as ratios are taken only between counts of the same
        // layout.
        Interleaved run;
        for (const Stream &s : streams) {
            sides.push_back(std::make_unique<OursSide>(device, s));
            OursSide *side = sides.back().get();
            index.push_back(run.addSide(
                QStringLiteral("ours"), [side] { side->once(); }, s.frames));
        }
        run.run(rounds);
        for (size_t i = 0; i < counts.size(); ++i) {
            QJsonObject row = streamInfo(
                QStringLiteral("%1/%2").arg(QLatin1String(layoutName(kind))).arg(counts[i]),
                streams[i]);
            row["contacts"] = counts[i];
            row["ns_per_frame"] = run.perUnit(index[i]).toJson();
            row["ns_per_contact"] = scaled(run.perUnit(index[i]), 1.0 / counts[i]).toJson();
            // Doubling the contacts: 2.0 is linear, 4.0 quadratic.
            if (i > 0)
                row["growth_vs_half"] = run.ratio(index[i], index[i - 1]).toJson();
            // Shows whether the matching kept the ids during the loop, next to the time it took.
            row["pressed_per_loop"] = sides[i]->pressedPerLoop();
            rows.append(row);
        }
    }
    return rows;
}

QJsonArray recordings(QString *error)
{
    struct Recording
    {
        const char *name;
        const char *description;
        const char *events;
    };
    const Recording list[] = {
        { "atmel-maxtouch-2-fingers", "atmel-maxtouch-2-fingers.evemu", "" },
        { "ep0430m09-4-finger-drag", "ep0430m09-4-finger-drag.evemu", "" },
        { "ntrig-2-fingers", "ntrig-2-fingers.desc", "ntrig-2-fingers.events" },
    };
    QJsonArray rows;
    // The macro has to expand to a string literal, which the compiler joins with the slash.
    const std::string dir = EVDEVTOUCH_SHARED_RECORDINGS "/";
    for (const Recording &r : list) {
        FakeEvdevRecording rec;
        std::string message;
        if (FakeEvdevRecording::load(
                dir + r.description, *r.events ? dir + r.events : "", &rec, &message)
            != 0) {
            *error = QString::fromStdString(message);
            // Gives up at the first recording that fails to load and drops the rows gathered so
            // far. The caller recognises this by the error text, not by the empty array.
            return {};
        }
        const auto &abs = rec.description.absinfo;
        // Slots decide both the protocol and the opponent: a device with slots is compared with
        // the minimal decoder, one without them with mtdev and the pipeline.
        const bool hasSlots = rec.description.hasEvent(EV_ABS, ABS_MT_SLOT);
        Device device;
        device.protocol = hasSlots ? Protocol::B : Protocol::AAnonymous;
        device.xMax = abs[ABS_MT_POSITION_X].maximum;
        device.yMax = abs[ABS_MT_POSITION_Y].maximum;
        device.pressureMax = abs[ABS_PRESSURE].maximum;
        // Slots count from 0, so a maximum of 9 means 10 slots.
        device.slotCount = abs[ABS_MT_SLOT].maximum + 1;
        const Stream s = fromRecording(rec.events);
        const QString name = QString::fromLatin1(r.name);
        QJsonObject row;
        if (hasSlots) {
            OursSide ours(device, s);
            MinimalSide minimal(device, s);
            Interleaved run;
            const int o = run.addSide(
                name, [&] { ours.once(); }, s.frames);
            const int m = run.addSide(
                QStringLiteral("minimal"), [&] { minimal.once(); }, s.frames);
            run.run(rounds);
            row = streamInfo(name, s);
            row["ns_per_frame"] = run.perUnit(o).toJson();
            row["ns_per_event"] = scaled(run.perUnit(o), double(s.frames) / s.events).toJson();
            row["minimal_ns_per_frame"] = run.perUnit(m).toJson();
            row["vs_minimal"] = run.ratio(o, m).toJson();
        } else {
            row = againstMtdev(name, device, s);
        }
        row["protocol"] = QLatin1String(protocolName(device.protocol));
        rows.append(row);
    }
    return rows;
}

} // namespace

int main(int argc, char **argv)
{
    // Set before the application object is built, because Qt picks its platform plugin in that
    // constructor; offscreen needs no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Qt is shown the program name only, so it does not interpret the benchmark's own arguments.
    // It keeps a reference to this count, which therefore has to outlive app.
    int qtArgc = 1;
    QGuiApplication app(qtArgc, argv);
    if (argc < 2) {
        fprintf(stderr, "usage: %s <out.json> [rounds]\n", argv[0]);
        return 2;
    }
    // atoi gives 0 for text that is not a number, so such an argument, like 0 or a negative one,
    // ends up as a single round.
    if (argc > 2)
        rounds = std::max(1, atoi(argv[2]));

    QJsonObject out;
    out["rounds"] = rounds;
    out["protocol_b"] = protocolB();
    out["anonymous_a"] = anonymousA();
    out["matching"] = matching();
    QString error;
    const QJsonArray recorded = recordings(&error);
    // Checked before the output file is opened, so a recording that cannot be loaded leaves an
    // earlier result file as it was.
    if (!error.isEmpty()) {
        fprintf(stderr, "bench_decode: %s\n", qPrintable(error));
        return 1;
    }
    out["recordings"] = recorded;
    // Cast because QJsonValue has no constructor for long, which would make the conversion
    // ambiguous.
    out["sink"] = double(sink);

    QFile file(QString::fromLocal8Bit(argv[1]));
    const QByteArray json = QJsonDocument(QJsonObject { { "decode", out } }).toJson();
    // The write is tried only once the file is open, and a short write counts as a failure just
    // like an error.
    if (!file.open(QIODevice::WriteOnly) || file.write(json) != json.size()) {
        fprintf(stderr, "cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
