// Heap allocations and bytes per frame in steady state, for each kind of device, counted on a
// state record that decodes a synthetic stream (mapping included, no delivery).
#include "alloccount.h"
#include "streams.h"

#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtGui/QGuiApplication>

#include <cstdio>

using namespace bench;

namespace {

QJsonObject measure(Kind kind, int contacts, bool churn)
{
    const Stream s = makeStream(kind, contacts, 64, churn);
    auto state = makeState(kind);
    feed(state.get(), s.prelude);
    // Two loops first: every table and list has reached its steady size.
    feed(state.get(), s.loop);
    feed(state.get(), s.loop);

    const int loops = 20;
    long points = 0;
    alloccount::start();
    for (int l = 0; l < loops; ++l) {
        size_t begin = 0;
        for (size_t end : s.frameEnds) {
            for (size_t i = begin; i < end; ++i)
                state->handleInputEvent(&s.loop[i]);
            points += state->touchPoints.size();
            begin = end;
        }
    }
    const alloccount::Counts c = alloccount::stop();
    const double frames = double(loops) * s.frames;
    QJsonObject o;
    o["name"] = QStringLiteral("memory/%1%2/%3")
                    .arg(QLatin1String(kindName(kind)))
                    .arg(churn ? QStringLiteral("-churn") : QString())
                    .arg(contacts);
    o["allocs_per_frame"] = c.allocations / frames;
    o["bytes_per_frame"] = c.bytes / frames;
    o["points_per_frame"] = points / frames;
    o["allocs_per_point"] = points ? c.allocations / double(points) : 0.0;
    return o;
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    int qtArgc = 1;
    QGuiApplication app(qtArgc, argv);

    QJsonArray rows;
    for (int n : { 1, 2, 5, 10 })
        rows.append(measure(Kind::ProtocolB, n, false));
    for (int n : { 1, 2, 5, 10 })
        rows.append(measure(Kind::ProtocolAIds, n, false));
    for (int n : { 1, 2, 5, 10, 20 })
        rows.append(measure(Kind::ProtocolAAnonymous, n, false));
    rows.append(measure(Kind::ProtocolAAnonymous, 10, true));
    rows.append(measure(Kind::SingleTouch, 1, false));

    const QByteArray json = QJsonDocument(QJsonObject { { "memory", rows } }).toJson();
    if (argc > 1) {
        QFile out(QString::fromLocal8Bit(argv[1]));
        if (!out.open(QIODevice::WriteOnly) || out.write(json) != json.size()) {
            fprintf(stderr, "cannot write %s\n", argv[1]);
            return 1;
        }
    } else {
        fwrite(json.constData(), 1, size_t(json.size()), stdout);
    }
    return 0;
}
