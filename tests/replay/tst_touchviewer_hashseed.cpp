// Two replays of one recording give the same output, whatever Qt's hash seed: the same ids,
// points in the same order, the same positions and pressures, the same picture (its colours
// follow the ids). Qt 5 seeds its hash tables per process, so only separate viewer processes
// with different seeds can show an order that a hash table decides.

#include "evemutrack.h"
#include "viewerprocess.h"

#include <QtCore/QFile>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>
#include <QtGui/QImage>
#include <QtTest/QtTest>

#include <algorithm>
#include <thread>
#include <vector>

namespace {

// The seeds the viewers run with, each twice; an empty one leaves QT_HASH_SEED unset, so Qt
// picks a random seed for each process. Qt 5.15 takes any seed other than 0 as 1 (with a
// warning), so 1 and 12345 reorder the same way; the unset ones are the different orders.
const QStringList seeds { QStringLiteral("0"), QStringLiteral("0"), QStringLiteral("1"),
    QStringLiteral("1"), QStringLiteral("12345"), QStringLiteral("12345"), QString(), QString() };

// The viewer fades a released ring and trail over 1.5 s of its own clock, so a snapshot taken
// at the unplug would shade each one by the wall-clock time since its release. Waiting this
// long after the last event lets every one reach its final opacity: the snapshot then depends
// on the events alone.
const QString idleMs = QStringLiteral("1700");

// A viewer whose GUI thread fell 20 ms behind gets moves merged, one line fewer each: a run
// with fewer lines than the recording's frames is played again, at most this many times, and
// is then compared as a merged run (below).
constexpr int attempts = 3;

struct ViewerOutput
{
    QString seed;
    int exitCode = -1;
    QString err;
    QStringList lines; // event lines without their time
    QString badLine;
    QByteArray png;
};

QString seedName(const QString &seed)
{
    return seed.isEmpty() ? QStringLiteral("QT_HASH_SEED unset")
                          : QStringLiteral("QT_HASH_SEED=") + seed;
}

ViewerOutput replayOnce(const QStringList &recording, const QString &seed, const QString &png)
{
    // Played at the recorded pace (a fast replay piles frames up behind the viewer's start and
    // they merge); the node is held at the end, so the viewer quits after the idle time.
    const QStringList arguments = QStringList { QStringLiteral("--end"), QStringLiteral("hold") }
        + recording
        + QStringList { QStringLiteral("--"), QStringLiteral(EVDEVTOUCH_TOUCHVIEWER),
              QStringLiteral("--plugin-path"), QStringLiteral(EVDEVTOUCH_PLUGIN_DIR),
              QStringLiteral("--plugin-spec"), QStringLiteral("@NODE@"),
              QStringLiteral("--quit-after-idle"), idleMs, QStringLiteral("--snapshot"), png };
    QFile::remove(png);
    const ViewerRun run = runViewerProcess(QStringLiteral(EVDEVTOUCH_REPLAY_TOOL), arguments,
        { seed.isEmpty() ? QStringLiteral("QT_HASH_SEED")
                         : QStringLiteral("QT_HASH_SEED=") + seed });

    ViewerOutput output;
    output.seed = seed;
    output.exitCode = run.exitCode;
    output.err = run.err;
    // "t=" is the time since the first touch event on the viewer's clock: the one field that
    // legitimately differs between runs. Everything after it must not.
    static const QRegularExpression time(QStringLiteral("^t=\\d+\\.\\d{3} (dev=.*)$"));
    QStringList lines = run.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    if (!lines.isEmpty() && lines.constLast() == QStringLiteral("snapshot: ") + png)
        lines.removeLast();
    else
        output.badLine = QStringLiteral("no snapshot line at the end");
    for (const QString &line : qAsConst(lines)) {
        const QRegularExpressionMatch match = time.match(line);
        if (!match.hasMatch()) {
            output.badLine = line;
            break;
        }
        output.lines.append(match.captured(1));
    }
    QFile file(png);
    if (file.open(QIODevice::ReadOnly))
        output.png = file.readAll();
    return output;
}

bool merged(const ViewerOutput &output, int frames)
{
    return output.exitCode == 0 && output.badLine.isEmpty() && output.lines.size() < frames;
}

const QRegularExpression pointHead(QStringLiteral("^id=\\d+ (Pressed|Moved|Stationary|Released) "));

// Which frame of the recording a line shows, whatever the ids, states and order of its points:
// its points' positions, pressures and areas, sorted, and whether one was released. A merged
// line shows the positions of the last frame merged into it.
QString frameKey(const QString &line)
{
    QStringList points = line.split(QStringLiteral(" | "));
    points.removeFirst();
    bool released = false;
    for (QString &point : points) {
        released |= point.contains(QLatin1String(" Released "));
        point.remove(pointHead);
    }
    points.sort();
    return points.join(QStringLiteral(" | "))
        + (released ? QStringLiteral(" released") : QString());
}

// A line without its points' states: what merging may not change.
QString withoutStates(const QString &line)
{
    static const QRegularExpression state(
        QStringLiteral("(id=\\d+) (?:Pressed|Moved|Stationary|Released) "));
    return QString(line).replace(state, QStringLiteral("\\1 "));
}

// A run that got every frame has every line of the reference, byte for byte. In a run that fell
// behind, waiting moves were merged into the frame before them (a press or a move it had not
// seen keeps its state); every one of its lines shows a frame of the reference, in the
// reference's order, with the same ids in the same order at the same places, and no release is
// missing (a release is never merged). Empty when they agree, else the first difference.
QString compareLines(const QStringList &run, const QStringList &reference)
{
    if (run.size() == reference.size()) {
        for (int i = 0; i < run.size(); ++i) {
            if (run.at(i) != reference.at(i))
                return QStringLiteral("event %1 differs\n    %2\n  not\n    %3")
                    .arg(i)
                    .arg(run.at(i), reference.at(i));
        }
        return QString();
    }
    int next = 0;
    for (int i = 0; i < run.size(); ++i) {
        const QString key = frameKey(run.at(i));
        int at = next;
        while (at < reference.size() && frameKey(reference.at(at)) != key)
            ++at;
        if (at == reference.size())
            return QStringLiteral("event %1 (moves merged) shows no frame after event %2\n    %3")
                .arg(i)
                .arg(next - 1)
                .arg(run.at(i));
        for (int skipped = next; skipped < at; ++skipped) {
            if (reference.at(skipped).contains(QLatin1String(" Released ")))
                return QStringLiteral("the release of event %1 is missing:\n    %2")
                    .arg(skipped)
                    .arg(reference.at(skipped));
        }
        if (withoutStates(run.at(i)) != withoutStates(reference.at(at)))
            return QStringLiteral(
                "event %1 (moves merged) differs from event %3\n    %2\n  not\n    %4")

                .arg(i)
                .arg(run.at(i))
                .arg(at)
                .arg(reference.at(at));
        next = at + 1;
    }
    for (int skipped = next; skipped < reference.size(); ++skipped) {
        if (reference.at(skipped).contains(QLatin1String(" Released ")))
            return QStringLiteral("the release of event %1 is missing").arg(skipped);
    }
    return QString();
}

int differingPixels(const QByteArray &a, const QByteArray &b)
{
    const QImage first = QImage::fromData(a);
    const QImage second = QImage::fromData(b);
    if (first.size() != second.size())
        return -1;
    int count = 0;
    for (int y = 0; y < first.height(); ++y) {
        for (int x = 0; x < first.width(); ++x)
            count += first.pixel(x, y) != second.pixel(x, y);
    }
    return count;
}

} // namespace

class tst_TouchViewerHashSeed : public QObject
{
    Q_OBJECT
private slots:
    void sameOutput_data();
    void sameOutput();
};

void tst_TouchViewerHashSeed::sameOutput_data()
{
    QTest::addColumn<QStringList>("recording"); // evdevreplay's arguments naming it
    QTest::addColumn<int>("frames"); // touch events it makes: frames that change a contact

    const QString dir = QStringLiteral(EVDEVTOUCH_RECORDINGS "/");
    // Protocol B, fingers pressed in turn and held together; every frame moves, presses or lifts.
    QTest::newRow("atmel, two fingers")
        << QStringList { dir + QStringLiteral("atmel-maxtouch-2-fingers.evemu") } << 16;
    QTest::newRow("ep0430m09, four-finger drag")
        << QStringList { dir + QStringLiteral("ep0430m09-4-finger-drag.evemu") } << 104;
    // Anonymous protocol A: the plugin finds the ids by matching. Of its 219 frames, 4 report
    // the same contacts at the same places as the frame before and make no event.
    QTest::newRow("ntrig, two fingers, anonymous protocol A")
        << QStringList { dir + QStringLiteral("ntrig-2-fingers.desc"), QStringLiteral("--events"),
               dir + QStringLiteral("ntrig-2-fingers.events") }
        << 215;
}

void tst_TouchViewerHashSeed::sameOutput()
{
    QFETCH(QStringList, recording);
    QFETCH(int, frames);
    for (const QString &file : recording) {
        if (!file.startsWith(QLatin1String("--")) && !QFile::exists(file))
            QSKIP(qPrintable(QStringLiteral("recording not found: ") + file));
    }
    if (recording.constFirst().endsWith(QLatin1String(".evemu"))) {
        EvemuTrack track;
        const QString error = track.load(recording.constFirst());
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QCOMPARE(track.frames, frames);
    }

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // All runs at once keep the test short; the viewers mostly wait for the replay's pace.
    std::vector<ViewerOutput> outputs(seeds.size());
    {
        std::vector<std::thread> threads;
        for (int i = 0; i < seeds.size(); ++i) {
            const QString png = dir.filePath(QStringLiteral("run%1.png").arg(i));
            threads.emplace_back([&outputs, &recording, i, png] {
                outputs[i] = replayOnce(recording, seeds.at(i), png);
            });
        }
        for (std::thread &thread : threads)
            thread.join();
    }
    // Merged moves are the viewer's timing, not the plugin's order: such a run is played again
    // alone. Any other difference stands.
    for (int i = 0; i < int(outputs.size()); ++i) {
        for (int attempt = 1; attempt < attempts && merged(outputs[i], frames); ++attempt) {
            qInfo("%s: %d of %d events, moves merged; played again",
                qPrintable(seedName(seeds.at(i))), int(outputs[i].lines.size()), frames);
            outputs[i] = replayOnce(
                recording, seeds.at(i), dir.filePath(QStringLiteral("run%1.png").arg(i)));
        }
    }

    for (const ViewerOutput &output : outputs) {
        const QString who = seedName(output.seed) + QStringLiteral(": ");
        QVERIFY2(output.exitCode == 0, qPrintable(who + output.err));
        QVERIFY2(
            output.err.contains(QLatin1String("input ended (idle)")), qPrintable(who + output.err));
        QVERIFY2(output.badLine.isEmpty(), qPrintable(who + output.badLine));
        QVERIFY2(output.lines.size() <= frames,
            qPrintable(
                who + QStringLiteral("%1 events, not %2").arg(output.lines.size()).arg(frames)));
        const QImage image = QImage::fromData(output.png);
        QVERIFY2(image.size() == QSize(800, 600), qPrintable(who + QStringLiteral("no snapshot")));
    }
    // The reference is a run that got every frame.
    const auto full
        = [frames](const ViewerOutput &output) { return output.lines.size() == frames; };
    const auto reference = std::find_if(outputs.cbegin(), outputs.cend(), full);
    QVERIFY2(reference != outputs.cend(), "no viewer kept up with the replay, even alone");
    const int referenceRun = int(reference - outputs.cbegin());
    // Order and ids can only differ where points share an event.
    QVERIFY(std::any_of(reference->lines.cbegin(), reference->lines.cend(),
        [](const QString &line) { return !line.contains(QLatin1String(" n=1 | ")); }));

    // Each difference in full on the log, the runs that differ in the verdict.
    QStringList differing;
    for (int i = 0; i < int(outputs.size()); ++i) {
        const ViewerOutput &output = outputs.at(i);
        QStringList what;
        const QString lines = compareLines(output.lines, reference->lines);
        if (!lines.isEmpty()) {
            qWarning("%s, run %d against run %d: %s", qPrintable(seedName(output.seed)), i,
                referenceRun, qPrintable(lines));
            what << lines.section(QLatin1Char('\n'), 0, 0);
        }
        // Merged moves leave points out of a trail, so only the pictures of runs that got every
        // frame are alike.
        if (full(output) && output.png != reference->png) {
            what << QStringLiteral("snapshot in %1 pixels")
                        .arg(differingPixels(output.png, reference->png));
        }
        if (!what.isEmpty()) {
            differing << QStringLiteral("run %1 (%2): %3")
                             .arg(i)
                             .arg(seedName(output.seed), what.join(QStringLiteral(", ")));
        }
    }
    QVERIFY2(differing.isEmpty(),
        qPrintable(QStringLiteral("differ from run %1 (%2): ")
                       .arg(referenceRun)
                       .arg(seedName(reference->seed))
            + differing.join(QStringLiteral("; "))));
}

QTEST_GUILESS_MAIN(tst_TouchViewerHashSeed)
#include "tst_touchviewer_hashseed.moc"
