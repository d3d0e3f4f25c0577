// The main job end to end: evdevreplay plays a recording into a fake node, the touch viewer
// loads our module by its path and prints what the plugin delivered; the lines and the snapshot
// are checked against what the recording itself says.

#include "evemutrack.h"
#include "viewerprocess.h"

#include <QtCore/QHash>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>
#include <QtGui/QImage>
#include <QtGui/QTransform>
#include <QtTest/QtTest>

namespace {

const QSize offscreenSize(800, 600); // the offscreen platform's screen

struct Point
{
    int id = 0;
    QString state;
    QPointF px;
    QPointF norm;
    qreal pressure = 0;
};

struct Event
{
    double t = 0;
    QString device;
    QVector<Point> points;
};

// Parses one event line of the viewer; false (and a message) for anything off the format.
bool parseEvent(const QString &line, Event *event, QString *error)
{
    static const QRegularExpression head(
        QStringLiteral("^t=(\\d+\\.\\d{3}) dev=\"((?:[^\"\\\\]|\\\\.)*)\" n=(\\d+)$"));
    static const QRegularExpression point(QStringLiteral(
        "^id=(\\d+) (Pressed|Moved|Stationary|Released) px=\\((-?\\d+\\.\\d),(-?\\d+\\.\\d)\\) "
        "norm=\\((-?\\d+\\.\\d{3}),(-?\\d+\\.\\d{3})\\) p=(\\d\\.\\d{3}) "
        "area=\\((-?\\d+\\.\\d),(-?\\d+\\.\\d) (\\d+\\.\\d)x(\\d+\\.\\d)\\)$"));
    const QStringList fields = line.split(QStringLiteral(" | "));
    const QRegularExpressionMatch h = head.match(fields.first());
    if (!h.hasMatch()) {
        *error = QStringLiteral("bad head: ") + line;
        return false;
    }
    event->t = h.captured(1).toDouble();
    event->device = h.captured(2);
    if (h.captured(3).toInt() != fields.size() - 1) {
        *error = QStringLiteral("n does not match the points: ") + line;
        return false;
    }
    for (int i = 1; i < fields.size(); ++i) {
        const QRegularExpressionMatch m = point.match(fields.at(i));
        if (!m.hasMatch()) {
            *error = QStringLiteral("bad point: ") + fields.at(i);
            return false;
        }
        Point p;
        p.id = m.captured(1).toInt();
        p.state = m.captured(2);
        p.px = QPointF(m.captured(3).toDouble(), m.captured(4).toDouble());
        p.norm = QPointF(m.captured(5).toDouble(), m.captured(6).toDouble());
        p.pressure = m.captured(7).toDouble();
        event->points.append(p);
    }
    return true;
}

// Where the plugin must put a raw position: normalized by the axis range, moved by the
// options' transform (rotation first, then the mirrors), stretched onto the screen.
QTransform optionTransform(const QString &options)
{
    QTransform transform;
    const QStringList entries = options.split(QLatin1Char(':'));
    if (entries.contains(QLatin1String("rotate=90")))
        transform = QTransform(0, 1, -1, 0, 1, 0); // (x, y) -> (1 - y, x)
    else if (entries.contains(QLatin1String("rotate=180")))
        transform = QTransform(-1, 0, 0, -1, 1, 1);
    else if (entries.contains(QLatin1String("rotate=270")))
        transform = QTransform(0, -1, 1, 0, 0, 1); // (x, y) -> (y, 1 - x)
    if (entries.contains(QLatin1String("invertx")))
        transform *= QTransform(-1, 0, 0, 1, 1, 0);
    if (entries.contains(QLatin1String("inverty")))
        transform *= QTransform(1, 0, 0, -1, 0, 1);
    return transform;
}

QPointF normalized(const EvemuTrack &track, const QPoint &raw, const QTransform &transform)
{
    const QPointF n(qreal(raw.x() - track.xMin) / (track.xMax - track.xMin),
        qreal(raw.y() - track.yMin) / (track.yMax - track.yMin));
    return transform.map(n);
}

QPointF pixel(const QPointF &norm, const QSize &screenSize)
{
    return QPointF(norm.x() * (screenSize.width() - 1), norm.y() * (screenSize.height() - 1));
}

// A trail or disc is drawn there: some pixel nearby is bright and coloured, unlike the dark,
// grey background and grid.
bool colouredNear(const QImage &image, const QPointF &at, int radius)
{
    for (int dy = -radius; dy <= radius; ++dy) {
        for (int dx = -radius; dx <= radius; ++dx) {
            const QPoint p = at.toPoint() + QPoint(dx, dy);
            if (!image.rect().contains(p))
                continue;
            const QColor c = image.pixelColor(p);
            if (c.valueF() > 0.3 && c.hsvSaturationF() > 0.25)
                return true;
        }
    }
    return false;
}

} // namespace

class tst_TouchViewerReplay : public QObject
{
    Q_OBJECT
private slots:
    void replay_data();
    void replay();
    void missingDevice();
    void badArguments_data();
    void badArguments();
};

void tst_TouchViewerReplay::replay_data()
{
    QTest::addColumn<QString>("recording");
    QTest::addColumn<QString>("options");
    QTest::addColumn<int>("frames"); // frames of the recording that move, press or lift
    QTest::addColumn<QSize>("screenSize"); // --screen-size; the offscreen screen when empty
    QTest::addColumn<bool>("fast"); // each frame once the one before was read, not in real time

    const QString bundled
        = QStringLiteral(EVDEVTOUCH_VIEWER_DATA "/atmel-maxtouch-2-fingers.evemu");
    const QString drag = QStringLiteral(EVDEVTOUCH_RECORDINGS "/ep0430m09-4-finger-drag.evemu");
    QTest::newRow("two fingers") << bundled << QString() << 16 << QSize() << false;
    QTest::newRow("two fingers, rotate=90:invertx")
        << bundled << QStringLiteral("rotate=90:invertx") << 16 << QSize() << false;
    QTest::newRow("two fingers, rotate=180")
        << bundled << QStringLiteral("rotate=180") << 16 << QSize() << false;
    // Every frame of both sessions moves, presses or lifts a finger: one touch event each.
    QTest::newRow("four-finger drag, rotate=270")
        << drag << QStringLiteral("rotate=270") << 104 << QSize() << false;
    // A screen of the viewer's own, in the panel's proportions (as run-main gives it): touches
    // and picture take its size, not the platform's 800x600.
    QTest::newRow("four-finger drag, 800x480 screen")
        << drag << QString() << 104 << QSize(800, 480) << false;
    // All 104 frames can wait before the viewer has seen the press: their moves merge, and all
    // four fingers arrive (one used to be dropped as a tap it had not seen).
    QTest::newRow("four-finger drag, fast") << drag << QString() << 104 << QSize(800, 480) << true;
    QTest::newRow("two fingers, rotate=90, 480x800 screen")
        << bundled << QStringLiteral("rotate=90") << 16 << QSize(480, 800) << false;
    // The README's filtered example: the replay is over, and the node unplugged, before the
    // viewer serves its first update request. What waited still arrives: every touch pressed
    // and released where the recording lifts it.
    const QString filtered = QStringLiteral("invertx:filtered:prediction=16");
    QTest::newRow("two fingers, filtered, fast")
        << bundled << filtered << 16 << QSize(800, 480) << true;
    QTest::newRow("four-finger drag, filtered, fast")
        << drag << filtered << 104 << QSize(800, 480) << true;
}

void tst_TouchViewerReplay::replay()
{
    QFETCH(QString, recording);
    QFETCH(QString, options);
    QFETCH(int, frames);
    QFETCH(QSize, screenSize);
    QFETCH(bool, fast);
    if (!QFile::exists(recording))
        QSKIP(qPrintable(QStringLiteral("recording not found: ") + recording));

    EvemuTrack track;
    const QString loadError = track.load(recording);
    QVERIFY2(loadError.isEmpty(), qPrintable(loadError));

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString snapshot = dir.filePath(QStringLiteral("trails.png"));
    const QString spec
        = options.isEmpty() ? QStringLiteral("@NODE@") : QStringLiteral("@NODE@:") + options;
    QStringList viewer { QStringLiteral(EVDEVTOUCH_TOUCHVIEWER), QStringLiteral("--plugin-path"),
        QStringLiteral(EVDEVTOUCH_PLUGIN_DIR), QStringLiteral("--plugin-spec"), spec,
        QStringLiteral("--quit-after-idle"), QStringLiteral("10000"), QStringLiteral("--snapshot"),
        snapshot };
    if (!screenSize.isEmpty()) {
        viewer << QStringLiteral("--screen-size")
               << QStringLiteral("%1x%2").arg(screenSize.width()).arg(screenSize.height());
    }
    QStringList replay { QStringLiteral("--end"), QStringLiteral("unplug"), recording,
        QStringLiteral("--") };
    if (fast)
        replay.prepend(QStringLiteral("--fast"));
    const ViewerRun run = runViewerProcess(QStringLiteral(EVDEVTOUCH_REPLAY_TOOL), replay + viewer);
    if (screenSize.isEmpty())
        screenSize = offscreenSize;
    QVERIFY2(run.exitCode == 0, qPrintable(run.err));
    // The replay unplugs the node at its end; the viewer takes that as the end of the input.
    QVERIFY2(run.err.contains(QLatin1String("input ended (touch device unregistered)")),
        qPrintable(run.err));

    QVector<Event> events;
    QStringList lines = run.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QVERIFY(!lines.isEmpty());
    QCOMPARE(lines.takeLast(), QStringLiteral("snapshot: ") + snapshot);
    for (const QString &line : qAsConst(lines)) {
        Event event;
        QString error;
        QVERIFY2(parseEvent(line, &event, &error), qPrintable(error));
        QCOMPARE(event.device, track.deviceName);
        if (!events.isEmpty())
            QVERIFY(event.t >= events.constLast().t);
        events.append(event);
    }
    QCOMPARE(track.frames, frames);
    // A viewer that falls behind (a fast replay piles its frames up behind the viewer's start)
    // gets the moves of waiting frames merged into the latest; presses and releases all arrive,
    // as checked below.
    QVERIFY2(events.size() <= frames, qPrintable(QString::number(events.size())));
    QCOMPARE(events.first().t, 0.0);

    // Each touch of the recording is one id: pressed first, released last, in between neither.
    QHash<int, QVector<Point>> byId;
    for (const Event &event : qAsConst(events)) {
        for (const Point &point : event.points)
            byId[point.id].append(point);
    }
    QCOMPARE(byId.size(), track.touches.size());
    for (auto it = byId.cbegin(); it != byId.cend(); ++it) {
        const QVector<Point> &points = it.value();
        QCOMPARE(points.first().state, QStringLiteral("Pressed"));
        QCOMPARE(points.last().state, QStringLiteral("Released"));
        for (int i = 1; i < points.size() - 1; ++i)
            QVERIFY2(points.at(i).state == QLatin1String("Moved")
                    || points.at(i).state == QLatin1String("Stationary"),
                qPrintable(points.at(i).state));
        for (const Point &point : points) {
            QVERIFY(point.norm.x() >= 0 && point.norm.x() <= 1);
            QVERIFY(point.norm.y() >= 0 && point.norm.y() <= 1);
        }
    }

    // Where each finger was lifted: the recording's last coordinates of the touch, mapped.
    // Filtered, a finger delivered while it still moved and lifted before the next delivery is
    // released where the application last got it, which may lie anywhere along its way: there
    // only the touches themselves are compared, above.
    const QTransform transform = optionTransform(options);
    if (!options.contains(QLatin1String("filtered"))) {
        QSet<int> matched;
        for (const EvemuTrack::Touch &touch : qAsConst(track.touches)) {
            const QPointF norm = normalized(track, touch.path.constLast(), transform);
            const QPointF expected = pixel(norm, screenSize);
            int found = -1;
            double nearest = 0.06;
            for (auto it = byId.cbegin(); it != byId.cend(); ++it) {
                const QPointF off = it.value().constLast().px - expected;
                const double distance = std::max(qAbs(off.x()), qAbs(off.y()));
                if (distance <= nearest && !matched.contains(it.key())) {
                    nearest = distance;
                    found = it.key();
                }
            }
            QVERIFY2(found >= 0 && !matched.contains(found),
                qPrintable(QStringLiteral("no released point at (%1, %2) for tracking id %3")
                               .arg(expected.x())
                               .arg(expected.y())
                               .arg(touch.trackingId)));
            matched.insert(found);
            const Point &last = byId.value(found).constLast();
            QVERIFY(qAbs(last.norm.x() - norm.x()) <= 0.0006);
            QVERIFY(qAbs(last.norm.y() - norm.y()) <= 0.0006);
            // No pressure axis: the held point has the full state-based pressure.
            QCOMPARE(byId.value(found).constFirst().pressure, 1.0);
        }
    }

    // The picture: the screen's size, trails where the fingers went, background elsewhere.
    // Drawn is what was delivered: where the press, a move half-way and the release of each
    // finger reached the viewer (a viewer that falls behind gets moves merged, so a point
    // half-way along the recording may lie off the straight stretch drawn past it).
    QImage image(snapshot);
    QVERIFY(!image.isNull());
    QCOMPARE(image.size(), screenSize);
    for (const QVector<Point> &points : qAsConst(byId)) {
        const int n = points.size();
        for (int i : { 0, n / 2, n - 1 }) {
            const QPointF at = points.at(i).px;
            QVERIFY2(colouredNear(image, at, 4),
                qPrintable(QStringLiteral("nothing drawn near (%1, %2)").arg(at.x()).arg(at.y())));
        }
    }
    int backgroundSamples = 0;
    for (int y = 80; y < screenSize.height() - 60; y += 40) {
        for (int x = 20; x < screenSize.width() - 20; x += 40) {
            const QPointF at(x, y);
            bool nearTrail = false;
            for (const EvemuTrack::Touch &touch : qAsConst(track.touches)) {
                for (const QPoint &raw : touch.path)
                    nearTrail
                        |= QLineF(at, pixel(normalized(track, raw, transform), screenSize)).length()
                        < 90;
            }
            if (nearTrail)
                continue;
            ++backgroundSamples;
            QVERIFY2(!colouredNear(image, at, 2),
                qPrintable(
                    QStringLiteral("colour at (%1, %2), far from every touch").arg(x).arg(y)));
        }
    }
    QVERIFY(backgroundSamples > 20);
}

void tst_TouchViewerReplay::missingDevice()
{
    // A node that does not exist: the plugin waits for it with one warning, no events, the end
    // after the idle time.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString snapshot = dir.filePath(QStringLiteral("empty.png"));
    const ViewerRun run = runViewerProcess(QStringLiteral(EVDEVTOUCH_TOUCHVIEWER),
        { QStringLiteral("--plugin-path"), QStringLiteral(EVDEVTOUCH_PLUGIN_DIR),
            QStringLiteral("--plugin-spec"),
            QStringLiteral("/dev/input/evdevtouch-no-such-node:rotate=90"),
            QStringLiteral("--quit-after-idle"), QStringLiteral("300"),
            QStringLiteral("--snapshot"), snapshot });
    QCOMPARE(run.exitCode, 0);
    QVERIFY2(
        run.err.contains(QLatin1String(
            "evdevtouch: /dev/input/evdevtouch-no-such-node does not exist yet, waiting for it")),
        qPrintable(run.err));
    QVERIFY2(run.err.contains(QLatin1String("input ended (idle) after 0 touch events")),
        qPrintable(run.err));
    QCOMPARE(run.out, QStringLiteral("snapshot: ") + snapshot + QLatin1Char('\n'));
    const QImage image(snapshot);
    QCOMPARE(image.size(), offscreenSize);
    QVERIFY(!colouredNear(image, QPointF(400, 300), 40));
}

void tst_TouchViewerReplay::badArguments_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("message");

    QTest::newRow("no plugin file")
        << QStringList { QStringLiteral("--plugin-path"), QStringLiteral("/nonexistent") }
        << QStringLiteral("cannot load /nonexistent/libevdevtouchplugin.so");
    QTest::newRow("idle not a number") << QStringList { QStringLiteral("--quit-after-idle"),
        QStringLiteral("soon") } << QStringLiteral("--quit-after-idle needs a number");
    QTest::newRow("negative idle") << QStringList { QStringLiteral("--quit-after-idle"),
        QStringLiteral("-5") } << QStringLiteral("--quit-after-idle needs a number");
    QTest::newRow("screen size not WxH") << QStringList { QStringLiteral("--screen-size"),
        QStringLiteral("800") } << QStringLiteral("--screen-size needs WIDTHxHEIGHT");
    QTest::newRow("empty screen") << QStringList { QStringLiteral("--screen-size"),
        QStringLiteral("0x600") } << QStringLiteral("--screen-size needs WIDTHxHEIGHT");
    QTest::newRow("spec without path")
        << QStringList { QStringLiteral("--plugin-spec"), QStringLiteral("/dev/input/event7") }
        << QStringLiteral("--plugin-spec needs --plugin-path");
}

void tst_TouchViewerReplay::badArguments()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, message);
    // Each of these fails before the event loop starts; a viewer that ran on would time out.
    const ViewerRun run = runViewerProcess(QStringLiteral(EVDEVTOUCH_TOUCHVIEWER), arguments);
    QCOMPARE(run.exitCode, 2);
    QVERIFY2(run.err.contains(message), qPrintable(run.err));
    QVERIFY(!run.out.contains(QLatin1String("t=")));
}

QTEST_GUILESS_MAIN(tst_TouchViewerReplay)
#include "tst_touchviewer_replay.moc"
