// Arbitrary specification strings through the manager's split into device nodes and options,
// the option parsing and the handler's transform.
#include "fuzzcommon.h"

#include "qevdevtouchhandler_p.h"
#include "qevdevtouchmanager_p.h"
#include "qevdevtouchoptions_p.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QStringList>
#include <QtGui/QTransform>

namespace {

bool near(const QPointF &a, const QPointF &b)
{
    return qAbs(a.x() - b.x()) < 1e-9 && qAbs(a.y() - b.y()) < 1e-9;
}

QByteArray show(const QString &s)
{
    return s.toUtf8().toPercentEncoding();
}

void checkSplit(const QString &specification, QString *options)
{
    QStringList nodes;
    *options = QEvdevTouchManager::splitSpecification(specification, &nodes);

    QStringList expectedNodes;
    QStringList expectedOptions;
    for (const QString &entry : specification.split(QLatin1Char(':'))) {
        if (entry.startsWith(QLatin1String("/dev/")))
            expectedNodes << entry;
        else
            expectedOptions << entry;
    }
    FUZZ_CHECK(nodes == expectedNodes, show(specification));
    FUZZ_CHECK(*options == expectedOptions.join(QLatin1Char(':')), show(specification));
    if (!nodes.isEmpty())
        Fuzz::countEvent("specifications naming device nodes");
}

// Whatever the string, the options hold values they can take, every entry that sets nothing
// is reported, and they read back the same from the effective string.
void checkOptions(const QString &options)
{
    const QEvdevTouchOptions parsed(options);
    const QByteArray what = show(options);
    FUZZ_CHECK(parsed.rotationAngle == 0 || parsed.rotationAngle == 90
            || parsed.rotationAngle == 180 || parsed.rotationAngle == 270,
        what);
    FUZZ_CHECK(parsed.prediction >= 0 && parsed.prediction <= 1000, what);
    FUZZ_CHECK(parsed.filtered || parsed.prediction == 0, what);
    int meaningful = 0;
    for (const QString &entry : options.split(QLatin1Char(':'))) {
        if (!entry.isEmpty() && !entry.startsWith(QLatin1String("/dev/")))
            ++meaningful;
    }
    FUZZ_CHECK(parsed.problems().size() <= meaningful, what);
    FUZZ_CHECK(parsed.problems().size() <= QEvdevTouchOptions::maxListedProblems + 1, what);
    for (const QString &problem : parsed.problems())
        FUZZ_CHECK(problem.startsWith(QLatin1String("evdevtouch: ignoring ")), what);
    if (!parsed.problems().isEmpty())
        Fuzz::countEvent("specifications with ignored options");

    // What the handlers are given: the same options, with nothing to warn about and no blanks.
    const QString effective = parsed.effectiveOptions();
    const QEvdevTouchOptions again(effective);
    FUZZ_CHECK(again.problems().isEmpty() && !effective.contains(QLatin1Char(' '))
            && again.rotationAngle == parsed.rotationAngle && again.invertX == parsed.invertX
            && again.invertY == parsed.invertY && again.forceWindow == parsed.forceWindow
            && again.filtered == parsed.filtered && again.prediction == parsed.prediction
            && again.grab == parsed.grab && again.noHotplug == parsed.noHotplug
            && again.hasCalibration == parsed.hasCalibration
            && again.calibration == parsed.calibration,
        what);
}

// The transform the handler gives its decoder, straight from the options.
void checkHandlerTransform(const QString &options)
{
    // What the handler gives its decoder for a node without ranges or output map.
    const QTransform handlerTransform = QEvdevTouchOptions(options).positionTransform();
    const QByteArray what = show(options);
    const auto finite = [](const QTransform &t) {
        return Fuzz::isFinite(t.m11()) && Fuzz::isFinite(t.m12()) && Fuzz::isFinite(t.m21())
            && Fuzz::isFinite(t.m22()) && Fuzz::isFinite(t.dx()) && Fuzz::isFinite(t.dy());
    };
    FUZZ_CHECK(finite(handlerTransform), what);
    // A calibration comes last, after the orientation; what comes before it is checked alone.
    QTransform t = handlerTransform;
    const QEvdevTouchOptions parsed(options);
    if (parsed.hasCalibration) {
        FUZZ_CHECK(finite(parsed.calibration) && parsed.calibration.isAffine(), what);
        QEvdevTouchOptions orientation = parsed;
        orientation.hasCalibration = false;
        t = orientation.positionTransform();
        const QTransform both = t * parsed.calibration;
        for (const QPointF &p : { QPointF(0, 0), QPointF(1, 0), QPointF(0.3, 0.7) }) {
            const QPointF a = both.map(p), b = handlerTransform.map(p);
            const bool same
                = qFuzzyCompare(a.x() + 1, b.x() + 1) && qFuzzyCompare(a.y() + 1, b.y() + 1);
            FUZZ_CHECK(same || !Fuzz::isFinite(a.x()) || !Fuzz::isFinite(a.y()), what);
        }
        Fuzz::countEvent("specifications giving a calibration");
    }
    // Rotations by quarter turns and mirrors about the centre: a symmetry of the unit square,
    // so every corner lands on a corner and the centre stays put.
    FUZZ_CHECK(near(t.map(QPointF(0.5, 0.5)), QPointF(0.5, 0.5)), what);
    const QPointF corners[] = { { 0, 0 }, { 1, 0 }, { 0, 1 }, { 1, 1 } };
    for (const QPointF &corner : corners) {
        const QPointF m = t.map(corner);
        bool onCorner = false;
        for (const QPointF &other : corners)
            onCorner = onCorner || near(m, other);
        FUZZ_CHECK(onCorner, what);
    }
    const bool mentionsTransform = options.contains(QLatin1String("rotate"))
        || options.contains(QLatin1String("invertx")) || options.contains(QLatin1String("inverty"));
    if (!mentionsTransform)
        FUZZ_CHECK(t.isIdentity(), what);
    if (!t.isIdentity())
        Fuzz::countEvent("specifications giving a transform");
}

} // namespace

void Fuzz::initializeTarget() { }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString specification
        = QString::fromUtf8(reinterpret_cast<const char *>(data), int(size));
    QString options;
    checkSplit(specification, &options);
    checkOptions(options);
    checkHandlerTransform(options);
    // The handler's touch device is deleted by a queued call; run it, or every input leaves one.
    QCoreApplication::sendPostedEvents();
    Fuzz::clearMessages();
    return 0;
}
