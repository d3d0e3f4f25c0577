// The calibration tool end to end: taps on the five targets through a panel with a known
// distortion are written as a recording, replayed into `touchviewer --calibrate` through our
// plugin, and the printed entry must undo the distortion at every target.

#include "viewerprocess.h"

#include <QtCore/QFile>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>
#include <QtCore/QTextStream>
#include <QtGui/QImage>
#include <QtGui/QTransform>
#include <QtTest/QtTest>

#include <cmath>

namespace {

const QSizeF screenSize(800, 600); // the offscreen platform's screen
const int rawMax = 4095;

// Where the tool shows its targets, in order (normalized; a pixel is n·(size − 1)).
const QVector<QPointF> targets { { 0.1, 0.1 }, { 0.9, 0.1 }, { 0.9, 0.9 }, { 0.1, 0.9 },
    { 0.5, 0.5 } };

QPointF toPixels(const QPointF &n)
{
    return QPointF(n.x() * (screenSize.width() - 1), n.y() * (screenSize.height() - 1));
}

// A protocol B panel with 4096 steps on both axes: fine enough that rounding to raw units moves
// a tap by a tenth of a pixel at most.
const char description[] = "N: Calibration Test Panel\n"
                           "I: 0018 0000 0000 0000\n"
                           "P: 02 00 00 00 00 00 00 00\n"
                           "B: 00 0b 00 00 00 00 00 00 00\n"
                           "B: 01 00 00 00 00 00 00 00 00\n"
                           "B: 01 00 00 00 00 00 00 00 00\n"
                           "B: 01 00 00 00 00 00 00 00 00\n"
                           "B: 01 00 00 00 00 00 00 00 00\n"
                           "B: 01 00 00 00 00 00 00 00 00\n"
                           "B: 01 00 04 00 00 00 00 00 00\n"
                           "B: 01 00 00 00 00 00 00 00 00\n"
                           "B: 01 00 00 00 00 00 00 00 00\n"
                           "B: 01 00 00 00 00 00 00 00 00\n"
                           "B: 01 00 00 00 00 00 00 00 00\n"
                           "B: 01 00 00 00 00 00 00 00 00\n"
                           "B: 01 00 00 00 00 00 00 00 00\n"
                           "B: 02 00 00 00 00 00 00 00 00\n"
                           "B: 03 00 00 00 00 00 80 60 02\n"
                           "B: 04 00 00 00 00 00 00 00 00\n"
                           "B: 05 00 00 00 00 00 00 00 00\n"
                           "B: 11 00 00 00 00 00 00 00 00\n"
                           "B: 12 00 00 00 00 00 00 00 00\n"
                           "B: 14 00 00 00 00 00 00 00 00\n"
                           "B: 15 00 00 00 00 00 00 00 00\n"
                           "B: 15 00 00 00 00 00 00 00 00\n"
                           "A: 2f 0 9 0 0 0\n"
                           "A: 35 0 4095 0 0 0\n"
                           "A: 36 0 4095 0 0 0\n"
                           "A: 39 0 65535 0 0 0\n";

// One tap as the finger made it: where on the screen (normalized), with how many fingers.
struct Tap
{
    QPointF at;
    int fingers = 1;
};

// Writes the taps as they reach the kernel from a misaligned panel: `panel` takes a true
// screen position to where the plugin, after its rotation option `toDevice` undone, will put
// it. Each tap lands a little off first and is lifted at its final place.
class RecordingWriter
{
public:
    RecordingWriter(const QTransform &panel, const QTransform &toDevice)
        : panel(panel)
        , toDevice(toDevice)
    { }

    QString write(const QString &path, const QVector<Tap> &taps)
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Text))
            return QStringLiteral("cannot write ") + path;
        QTextStream out(&file);
        out << "# EVEMU 1.3\n" << description;
        for (const Tap &tap : taps) {
            const QPoint raw = rawPosition(tap.at);
            for (int finger = 0; finger < tap.fingers; ++finger) {
                event(out, 3, 0x2f, finger); // ABS_MT_SLOT
                event(out, 3, 0x39, trackingId++); // ABS_MT_TRACKING_ID
                event(out, 3, 0x35, raw.x() + 7 + 40 * finger); // ABS_MT_POSITION_X
                event(out, 3, 0x36, raw.y() - 5); // ABS_MT_POSITION_Y
            }
            event(out, 1, 0x14a, 1); // BTN_TOUCH
            sync(out);
            for (int finger = 0; finger < tap.fingers; ++finger) {
                event(out, 3, 0x2f, finger);
                event(out, 3, 0x35, raw.x() + 40 * finger);
                event(out, 3, 0x36, raw.y());
            }
            sync(out);
            for (int finger = 0; finger < tap.fingers; ++finger) {
                event(out, 3, 0x2f, finger);
                event(out, 3, 0x39, -1);
            }
            event(out, 1, 0x14a, 0);
            sync(out);
        }
        return out.status() == QTextStream::Ok ? QString() : QStringLiteral("write failed");
    }

private:
    QPoint rawPosition(const QPointF &screen) const
    {
        const QPointF device = toDevice.map(panel.map(screen));
        return QPoint(qRound(device.x() * rawMax), qRound(device.y() * rawMax));
    }
    void event(QTextStream &out, int type, int code, int value)
    {
        out << QStringLiteral("E: %1.%2 %3 %4 %5\n")
                   .arg(usec / 1000000)
                   .arg(usec % 1000000, 6, 10, QLatin1Char('0'))
                   .arg(type, 4, 16, QLatin1Char('0'))
                   .arg(code, 4, 16, QLatin1Char('0'))
                   .arg(value, 4, 10, QLatin1Char('0'));
    }
    void sync(QTextStream &out)
    {
        event(out, 0, 0, 0);
        usec += 12000;
    }

    QTransform panel;
    QTransform toDevice;
    int trackingId = 100;
    qint64 usec = 1000000;
};

// The distortion of the panel: a little scale, skew and rotation about the centre, and an
// offset; up to about 40 px off at the corners.
QTransform misalignedPanel()
{
    QTransform t;
    t.translate(0.5 + 0.02, 0.5 - 0.015);
    t.rotate(1.5);
    t.shear(0.03, 0);
    t.scale(0.94, 1.05);
    t.translate(-0.5, -0.5);
    return t;
}

// Reads "calibration=a,b,c,d,e,f" on its own, not with the tool's parser.
bool parseEntry(const QString &line, QTransform *result)
{
    static const QRegularExpression entry(
        QStringLiteral("^calibration=([^,]+),([^,]+),([^,]+),([^,]+),([^,]+),([^,]+)$"));
    const QRegularExpressionMatch m = entry.match(line);
    if (!m.hasMatch())
        return false;
    double v[6];
    for (int i = 0; i < 6; ++i) {
        bool ok = false;
        v[i] = m.captured(i + 1).toDouble(&ok);
        if (!ok)
            return false;
    }
    // x' = a·x + b·y + c, y' = d·x + e·y + f
    *result = QTransform(v[0], v[3], v[1], v[4], v[2], v[5]);
    return true;
}

struct Residual
{
    QPointF target;
    double px = 0;
};

QVector<Residual> parseResiduals(const QStringList &lines)
{
    static const QRegularExpression line(
        QStringLiteral("^target (\\d) at \\((\\d+\\.\\d),(\\d+\\.\\d)\\): tapped at "
                       "\\(-?\\d+\\.\\d,-?\\d+\\.\\d\\), "
                       "residual (\\d+\\.\\d\\d) px$"));
    QVector<Residual> residuals;
    for (const QString &text : lines) {
        const QRegularExpressionMatch m = line.match(text);
        if (!m.hasMatch() || m.captured(1).toInt() != residuals.size() + 1)
            continue;
        residuals.append({ QPointF(m.captured(2).toDouble(), m.captured(3).toDouble()),
            m.captured(4).toDouble() });
    }
    return residuals;
}

bool brightNear(const QImage &image, const QPointF &at, int radius)
{
    for (int dy = -radius; dy <= radius; ++dy) {
        for (int dx = -radius; dx <= radius; ++dx) {
            const QPoint p = at.toPoint() + QPoint(dx, dy);
            if (image.rect().contains(p) && image.pixelColor(p).valueF() > 0.5)
                return true;
        }
    }
    return false;
}

} // namespace

class tst_TouchViewerCalibrate : public QObject
{
    Q_OBJECT
private slots:
    void recovers_data();
    void recovers();
    void incomplete();
};

void tst_TouchViewerCalibrate::recovers_data()
{
    QTest::addColumn<QString>("options");
    QTest::addColumn<QTransform>("toDevice"); // undoes the rotation option on the way in
    QTest::addColumn<int>("badTarget"); // 1-based; 0 for none
    QTest::addColumn<bool>("twoFingerTapFirst");
    // The touchCalibration of the replayed node in an output configuration file; none if empty.
    QTest::addColumn<QString>("fileCalibration");

    QTest::newRow("five clean taps") << QString() << QTransform() << 0 << false << QString();
    // The plugin rotates before the calibration: the fit sees rotated positions.
    QTest::newRow("rotate=90") << QStringLiteral("rotate=90")
                               << QTransform(0, -1, 1, 0, 0, 1) // (u, v) -> (v, 1 - u)
                               << 0 << false << QString();
    // The taps arrive through the calibration in place; the printed entry replaces it, so it
    // must undo the panel from the uncalibrated positions.
    QTest::newRow("recalibrated over a calibration in place")
        << QStringLiteral("calibration=1.03,0.02,-0.02,-0.01,0.97,0.015") << QTransform() << 0
        << false << QString();
    QTest::newRow("recalibrated over the output file's calibration")
        << QString() << QTransform() << 0 << false
        << QStringLiteral("[1.03, 0.02, -0.02, -0.01, 0.97, 0.015]");
    QTest::newRow("a two-finger tap is asked again")
        << QString() << QTransform() << 0 << true << QString();
    QTest::newRow("corner tapped badly") << QString() << QTransform() << 2 << false << QString();
    QTest::newRow("centre tapped badly") << QString() << QTransform() << 5 << false << QString();
}

void tst_TouchViewerCalibrate::recovers()
{
    QFETCH(QString, options);
    QFETCH(QTransform, toDevice);
    QFETCH(int, badTarget);
    QFETCH(bool, twoFingerTapFirst);
    QFETCH(QString, fileCalibration);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QTransform panel = misalignedPanel();
    QVector<Tap> taps;
    if (twoFingerTapFirst)
        taps.append({ targets.first(), 2 });
    for (int i = 0; i < targets.size(); ++i) {
        Tap tap { targets.at(i) };
        // 60 px right and 40 px up of the target.
        if (i + 1 == badTarget)
            tap.at += QPointF(60 / (screenSize.width() - 1), -40 / (screenSize.height() - 1));
        taps.append(tap);
    }
    const QString recording = dir.filePath(QStringLiteral("taps.evemu"));
    const QString writeError = RecordingWriter(panel, toDevice).write(recording, taps);
    QVERIFY2(writeError.isEmpty(), qPrintable(writeError));

    QStringList environment;
    if (!fileCalibration.isEmpty()) {
        QFile config(dir.filePath(QStringLiteral("kms.json")));
        QVERIFY(config.open(QIODevice::WriteOnly));
        config.write(QStringLiteral("{ \"outputs\": [ { \"name\": \"panel\", \"touchDevice\": "
                                    "\"/dev/input/event7\", \"touchCalibration\": %1 } ] }")
                         .arg(fileCalibration)
                         .toUtf8());
        config.close();
        environment << QStringLiteral("QT_QPA_EGLFS_KMS_CONFIG=") + config.fileName();
    }
    const QString snapshot = dir.filePath(QStringLiteral("calibration.png"));
    const QString spec
        = options.isEmpty() ? QStringLiteral("@NODE@") : QStringLiteral("@NODE@:") + options;
    const ViewerRun run = runViewerProcess(QStringLiteral(EVDEVTOUCH_REPLAY_TOOL),
        { QStringLiteral("--fast"), recording, QStringLiteral("--"),
            QStringLiteral(EVDEVTOUCH_TOUCHVIEWER), QStringLiteral("--calibrate"),
            QStringLiteral("--plugin-path"), QStringLiteral(EVDEVTOUCH_PLUGIN_DIR),
            QStringLiteral("--plugin-spec"), spec, QStringLiteral("--quit-after-idle"),
            QStringLiteral("10000"), QStringLiteral("--snapshot"), snapshot },
        environment);
    QVERIFY2(run.exitCode == 0, qPrintable(run.err));
    QVERIFY2(run.err.contains(QLatin1String("input ended (calibrated)")), qPrintable(run.err));
    QCOMPARE(run.err.contains(QLatin1String("has a touchCalibration in the output configuration")),
        !fileCalibration.isEmpty());
    QCOMPARE(run.err.contains(QLatin1String("2 fingers touched at once; tap target 1 with one "
                                            "finger")),
        twoFingerTapFirst);

    QStringList lines = run.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QVERIFY2(lines.size() == 7, qPrintable(run.out)); // five targets, the entry, the snapshot
    QCOMPARE(lines.takeLast(), QStringLiteral("snapshot: ") + snapshot);
    QTransform calibration;
    QVERIFY2(parseEntry(lines.last(), &calibration), qPrintable(lines.last()));

    const QVector<Residual> residuals = parseResiduals(lines);
    QCOMPARE(residuals.size(), targets.size());
    for (int i = 0; i < targets.size(); ++i) {
        const QPointF target = toPixels(targets.at(i));
        QVERIFY(QLineF(residuals.at(i).target, target).length() < 0.08);
        if (badTarget)
            continue;
        // The entry undoes the panel's distortion: a finger on the target lands on it.
        const QPointF landed = toPixels(calibration.map(panel.map(targets.at(i))));
        const double miss = QLineF(landed, target).length();
        QVERIFY2(miss <= 0.5,
            qPrintable(QStringLiteral("target %1 misses by %2 px").arg(i + 1).arg(miss)));
        QVERIFY(residuals.at(i).px <= 0.5);
    }
    if (badTarget) {
        // The bad tap shows in the residuals, tens of pixels where a good run has a fraction
        // of one, and its target is named. Which corner was bad, five taps cannot tell: an
        // affine fit pulls the opposite corner off by as much. The centre stands out alone.
        const double bad = residuals.at(badTarget - 1).px;
        QVERIFY2(bad > 15, qPrintable(run.out));
        if (badTarget == 5) {
            for (int i = 0; i < 4; ++i)
                QVERIFY2(residuals.at(i).px * 2 < bad, qPrintable(run.out));
        } else {
            QVERIFY2(residuals.at((badTarget + 1) % 4).px > 15, qPrintable(run.out));
        }
        QVERIFY2(
            run.err.contains(QStringLiteral("target %1 is ").arg(badTarget)), qPrintable(run.err));
    } else {
        QVERIFY2(!run.err.contains(QLatin1String("px off the fit")), qPrintable(run.err));
    }

    // The picture: each target's cross, and each tap where the panel and the calibration in
    // place put it.
    QTransform inPlace;
    if (!fileCalibration.isEmpty())
        parseEntry(QStringLiteral("calibration=")
                + fileCalibration.mid(1).chopped(1).remove(QLatin1Char(' ')),
            &inPlace);
    for (const QString &entry : options.split(QLatin1Char(':')))
        parseEntry(entry, &inPlace);
    const QImage image(snapshot);
    QCOMPARE(image.size(), screenSize.toSize());
    for (int i = 0; i < targets.size(); ++i) {
        const QPointF target = toPixels(targets.at(i));
        QVERIFY2(brightNear(image, target, 2), qPrintable(QString::number(i + 1)));
        const QPointF tapped = toPixels(inPlace.map(panel.map(taps.at(taps.size() - 5 + i).at)));
        const QColor c = image.pixelColor(tapped.toPoint());
        QVERIFY2(c.hsvSaturationF() > 0.5 && c.valueF() > 0.5,
            qPrintable(QStringLiteral("no tap mark at target %1").arg(i + 1)));
    }
    QVERIFY(!brightNear(image, QPointF(250, 200), 20));
}

void tst_TouchViewerCalibrate::incomplete()
{
    // The panel goes away after three taps: no entry, the count of taps, a failing status.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString recording = dir.filePath(QStringLiteral("three.evemu"));
    const QString writeError
        = RecordingWriter(QTransform(), QTransform())
              .write(recording, { { targets.at(0) }, { targets.at(1) }, { targets.at(2) } });
    QVERIFY2(writeError.isEmpty(), qPrintable(writeError));
    const ViewerRun run = runViewerProcess(QStringLiteral(EVDEVTOUCH_REPLAY_TOOL),
        { QStringLiteral("--fast"), recording, QStringLiteral("--"),
            QStringLiteral(EVDEVTOUCH_TOUCHVIEWER), QStringLiteral("--calibrate"),
            QStringLiteral("--plugin-path"), QStringLiteral(EVDEVTOUCH_PLUGIN_DIR),
            QStringLiteral("--plugin-spec"), QStringLiteral("@NODE@") });
    QCOMPARE(run.exitCode, 1);
    QVERIFY2(run.err.contains(QLatin1String("input ended (touch device unregistered)")),
        qPrintable(run.err));
    QVERIFY2(run.err.contains(QLatin1String("calibration incomplete: 3 of 5 targets tapped")),
        qPrintable(run.err));
    QVERIFY2(!run.out.contains(QLatin1String("calibration=")), qPrintable(run.out));
}

QTEST_GUILESS_MAIN(tst_TouchViewerCalibrate)
#include "tst_touchviewer_calibrate.moc"
