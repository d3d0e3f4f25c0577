// The options of the specification string: what each entry sets, which entries are ignored and
// the one warning naming each of them; the defaults of the probe's value, a decoder and a reporter.

#include "messagecapture.h"
#include "qevdevtouchdecoder_p.h"
#include "qevdevtouchframebuilder_p.h"
#include "qevdevtouchmanager_p.h"
#include "qevdevtouchoptions_p.h"
#include "qevdevtouchreporter_p.h"

#include <QtGui/QGuiApplication>
#include <QtTest/QtTest>

#include <climits>
#include <linux/input.h>

// Checks how a specification string turns into touch options, and what becomes of them afterwards.
// The table-driven cases parse a string with QEvdevTouchOptions and compare its three results: the
// option fields, the list of problems, and the shorter string that effectiveOptions() builds.
// Helpers in the unnamed namespace build the expected values and warning texts, so each wording
// stands in one place. The last cases pass parsed options to a reporter and give whole strings to
// a manager. Where warnings are checked, the MessageCapture has to exist before the call that
// prints them.
class tst_Options : public QObject
{
    Q_OBJECT
private slots:
    void defaults();
    // Qt Test calls a slot ending in _data to fill the table for the slot of the same name, then
    // runs that slot once per row. The two names have to stay in step.
    void options_data();
    void options();
    void problemsAreBounded_data();
    void problemsAreBounded();
    void effectiveOptions_data();
    void effectiveOptions();
    void reporterTakesItsOptions();
    void managerWarnsOnceForAllDevices();
    void managerParsesLongOptionsOnce();
};

// Everything here is default-constructed or built from a default object, so this pins the member
// initialisers. reporterTakesItsOptions() leans on them: it sets only the fields it needs.
void tst_Options::defaults()
{
    const QEvdevTouchContact c;
    // In the kernel's multi-touch protocol 0 is a valid tracking id and -1 means no contact, so a
    // default of 0 would look like a real finger.
    QCOMPARE(c.trackingId, -1);
    QCOMPARE(c.x, 0);
    QCOMPARE(c.y, 0);
    QCOMPARE(c.majorAxis, -1);
    QCOMPARE(c.pressure, 0);
    QCOMPARE(c.state, int(Qt::TouchPointPressed));

    // A device the probe learnt nothing of: protocol A, no ranges, no pressure, no quirk.
    const QEvdevTouchDeviceInfo info;
    QVERIFY(info.isProtocolA());
    QVERIFY(!info.isSingleTouch() && !info.slotted && !info.hasTouchKey);
    QCOMPARE(info.xMin, 0);
    QCOMPARE(info.xMax, 0);
    QCOMPARE(info.yMin, 0);
    QCOMPARE(info.yMax, 0);
    QCOMPARE(info.pressureMin, 0);
    QCOMPARE(info.pressureMax, 0);
    QVERIFY(!info.hasPressureRange() && !info.mtPressure);
    QCOMPARE(info.slotCount, 0);
    QVERIFY(info.reversedAxes.isIdentity());
    QVERIFY(info.name.isEmpty());
    QVERIFY(info.node.isEmpty());
    QCOMPARE(info.protocolName(), QStringLiteral("multi-touch A"));

    // A decoder has closed no frame yet and holds no contact.
    const auto decoder = QEvdevTouchDecoder::create(info);
    QVERIFY(decoder->frame().points.empty());
    // QCOMPARE wants both operands to have the same type, hence quint64(0) here and 0.0 for the
    // time stamps.
    QCOMPARE(decoder->frame().number, quint64(0));
    QCOMPARE(decoder->frame().timeStamp, 0.0);
    QCOMPARE(decoder->frame().lastTimeStamp, 0.0);
    QCOMPARE(decoder->frame().combinedStates, 0);
    QCOMPARE(decoder->pendingContactCount(), 0);
    QCOMPARE(decoder->keptContactCount(), 0);
    QCOMPARE(decoder->selectedSlot(), 0);

    // The two flags are force-window and filtered, in that order. Nothing has been passed to
    // report() yet, so there is no frame, no previous point and no mapping.
    QEvdevTouchReporter reporter(info, false, false);
    QVERIFY(reporter.latestFrame().points.empty());
    QVERIFY(reporter.previousPoints().empty());
    QVERIFY(!reporter.isMapped());
    QVERIFY(!reporter.namedScreen());
}

namespace {

// What a row expects of the parsed options.
struct Expected
{
    // The defaults describe an empty specification, so a row sets only what its string is meant to
    // change, and a field changed by accident fails the comparison.
    int rotation = 0;
    bool invertX = false;
    bool invertY = false;
    bool forceWindow = false;
    bool filtered = false;
    int prediction = 0;
    bool grab = false;
    // Kept apart from the matrix because a default QTransform is already the identity: without the
    // flag, "calibration=1,0,0,0,1,0" could not be told from no calibration at all.
    bool hasCalibration = false;
    QTransform calibration;
    bool noHotplug = false;
};

// The entry is quoted whole, with its value and any blanks. A "%1" inside the entry survives,
// since arg() does not rescan the text it inserts: unknown("unknown%1") is a template that a later
// arg(7) completes to "unknown7".
QString unknown(const char *entry)
{
    return QStringLiteral("evdevtouch: ignoring unknown option \"%1\"").arg(QLatin1String(entry));
}

// The warning about an entry that names a known option but cannot be used.
QString ignoredBecause(const char *entry, const char *reason)
{
    // Both texts go in through one arg() call. Chained calls would break on an entry such as
    // "rotate=x%1": the second call would replace the "%1" brought in by the entry instead of
    // "%2".
    return QStringLiteral("evdevtouch: ignoring option \"%1\": %2")
        .arg(QLatin1String(entry), QLatin1String(reason));
}

QString badRotation(const char *entry)
{
    return ignoredBecause(entry, "the value must be 90, 180 or 270");
}

QString badPrediction(const char *entry)
{
    return ignoredBecause(entry, "the value must be a whole number of milliseconds from 0 to 1000");
}

QString noValue(const char *entry)
{
    return ignoredBecause(entry, "it takes no value");
}

QString withoutFiltered(const char *entry)
{
    return ignoredBecause(entry, "it has no effect without \"filtered\"");
}

QString badCalibration(const char *entry)
{
    return ignoredBecause(entry,
        "the value must be six numbers a,b,c,d,e,f separated by ',', each from -1000 to 1000");
}

// The one warning that counts the ignored entries past the listed ones.
QString unlisted(int count)
{
    return QStringLiteral(
        "evdevtouch: ignoring %1 more unknown or unusable options, not listed one by one")
        .arg(count);
}

// Entries made from pattern ("unknown%1") with numbers 0 to distinct - 1, over and over.
QString manyEntries(const QString &pattern, int entries, int distinct)
{
    // For example, the pattern "unknown%1" with 5 entries and 2 distinct gives
    // "unknown0:unknown1:unknown0:unknown1:unknown0". distinct must be above zero, as it is the
    // divisor below.
    QStringList parts;
    parts.reserve(entries);
    for (int i = 0; i < entries; ++i)
        parts << pattern.arg(i % distinct);
    return parts.join(QLatin1Char(':'));
}

// A failing QCOMPARE returns from this helper only, not from the test that called it. A caller
// with more steps to run has to look at QTest::currentTestFailed() itself.
void compareOptions(const QEvdevTouchOptions &options, const Expected &expected)
{
    QCOMPARE(options.rotationAngle, expected.rotation);
    QCOMPARE(options.invertX, expected.invertX);
    QCOMPARE(options.invertY, expected.invertY);
    QCOMPARE(options.forceWindow, expected.forceWindow);
    QCOMPARE(options.filtered, expected.filtered);
    QCOMPARE(options.prediction, expected.prediction);
    QCOMPARE(options.grab, expected.grab);
    QCOMPARE(options.hasCalibration, expected.hasCalibration);
    // QTransform's equality is exact, without tolerance, so the parser has to arrive at the very
    // doubles that the compiler makes of the literals in the rows.
    QCOMPARE(options.calibration, expected.calibration);
    QCOMPARE(options.noHotplug, expected.noHotplug);
}

// x' = a·x + b·y + c, y' = d·x + e·y + f
Expected calibrated(qreal a, qreal b, qreal c, qreal d, qreal e, qreal f)
{
    Expected expected;
    expected.hasCalibration = true;
    // QTransform takes its elements column by column of the formula above, hence a, d, b, e, c, f.
    // With 1.02,-0.01,0.015,0.003,0.97,-0.02 the point (1, 1) goes to x' = 1.02 - 0.01 + 0.015 =
    // 1.025 and y' = 0.003 + 0.97 - 0.02 = 0.953.
    expected.calibration = QTransform(a, d, b, e, c, f);
    return expected;
}

Expected rotated(int angle)
{
    Expected e;
    e.rotation = angle;
    return e;
}

// filteredWith(0) also serves the rows whose prediction is refused: the filter stays on and the
// prediction keeps its default.
Expected filteredWith(int prediction)
{
    Expected e;
    e.filtered = true;
    e.prediction = prediction;
    return e;
}

} // namespace

// Lets addColumn() and QFETCH carry the struct in a QVariant. The macro has to stand outside any
// namespace and before the first use of the type as a column.
Q_DECLARE_METATYPE(Expected)

void tst_Options::options_data()
{
    QTest::addColumn<QString>("spec");
    QTest::addColumn<QStringList>("warnings");
    QTest::addColumn<Expected>("expected");

    Expected all = filteredWith(8);
    all.rotation = 270;
    all.invertX = all.invertY = all.forceWindow = true;
    Expected mirrored;
    mirrored.invertX = true;

    QTest::newRow("empty") << "" << QStringList() << Expected();
    // Two colons enclose three empty parts; they are skipped without a warning.
    QTest::newRow("empty parts") << "::" << QStringList() << Expected();
    QTest::newRow("every option") << "rotate=270:invertx:inverty:force_window:filtered:prediction=8"
                                  << QStringList() << all;
    Expected scanOnce;
    scanOnce.noHotplug = true;
    QTest::newRow("nohotplug") << "nohotplug" << QStringList() << scanOnce;
    // A flag given a value is refused, not switched on, even when the value is 1: the expected
    // options are the defaults.
    QTest::newRow("nohotplug=1") << "nohotplug=1" << QStringList { noValue("nohotplug=1") }
                                 << Expected();
    QTest::newRow("no_hotplug") << "no_hotplug" << QStringList { unknown("no_hotplug") }
                                << Expected();
    QTest::newRow("device nodes are not options")
        << "/dev/input/event0:invertx" << QStringList() << mirrored;

    QTest::newRow("rotate=90") << "rotate=90" << QStringList() << rotated(90);
    QTest::newRow("rotate=180") << "rotate=180" << QStringList() << rotated(180);
    QTest::newRow("last rotation wins") << "rotate=90:rotate=180" << QStringList() << rotated(180);
    QTest::newRow("rotate=45") << "rotate=45" << QStringList { badRotation("rotate=45") }
                               << Expected();
    QTest::newRow("rotate=0") << "rotate=0" << QStringList { badRotation("rotate=0") }
                              << Expected();
    QTest::newRow("rotate=360") << "rotate=360" << QStringList { badRotation("rotate=360") }
                                << Expected();
    QTest::newRow("rotate=-90") << "rotate=-90" << QStringList { badRotation("rotate=-90") }
                                << Expected();
    // This row and the ones with "090" and blanks guard against converting before checking:
    // QString::toInt() would read each of them as 90, so the value has to be matched as text.
    QTest::newRow("rotate=+90") << "rotate=+90" << QStringList { badRotation("rotate=+90") }
                                << Expected();
    QTest::newRow("rotate=090 is no other spelling")
        << "rotate=090" << QStringList { badRotation("rotate=090") } << Expected();
    QTest::newRow("rotate= 90") << "rotate= 90" << QStringList { badRotation("rotate= 90") }
                                << Expected();
    QTest::newRow("rotate=90 with a blank after")
        << "rotate=90 " << QStringList { badRotation("rotate=90 ") } << Expected();
    QTest::newRow("rotate=") << "rotate=" << QStringList { badRotation("rotate=") } << Expected();
    QTest::newRow("rotate without value")
        << "rotate" << QStringList { badRotation("rotate") } << Expected();
    // The option's name ends at the first '=', and the rest, "180=x", is the value. Cutting at the
    // second '=' as well would let this pass as a rotation by 180.
    QTest::newRow("rotate=180=x") << "rotate=180=x" << QStringList { badRotation("rotate=180=x") }
                                  << Expected();
    // The last usable value wins, not the last one written: 45 is warned about and 90 stays.
    QTest::newRow("an invalid rotation keeps the valid one")
        << "rotate=90:rotate=45" << QStringList { badRotation("rotate=45") } << rotated(90);
    QTest::newRow("rotation=90") << "rotation=90" << QStringList { unknown("rotation=90") }
                                 << Expected();
    // Names are matched whole. A mere prefix test would take this for rotate and accept the 90.
    QTest::newRow("rotatefoo=90") << "rotatefoo=90" << QStringList { unknown("rotatefoo=90") }
                                  << Expected();
    QTest::newRow("rotate90") << "rotate90" << QStringList { unknown("rotate90") } << Expected();
    QTest::newRow("ROTATE=90") << "ROTATE=90" << QStringList { unknown("ROTATE=90") } << Expected();

    QTest::newRow("invert_x") << "invert_x" << QStringList { unknown("invert_x") } << Expected();
    QTest::newRow("invertx=1") << "invertx=1" << QStringList { noValue("invertx=1") } << Expected();
    QTest::newRow("blank before a flag")
        << " force_window" << QStringList { unknown(" force_window") } << Expected();
    QTest::newRow("filter") << "filter" << QStringList { unknown("filter") } << Expected();
    Expected grabbing;
    grabbing.grab = true;
    QTest::newRow("grab") << "grab" << QStringList() << grabbing;
    QTest::newRow("grab=1") << "grab=1" << QStringList { noValue("grab=1") } << Expected();
    QTest::newRow("GRAB") << "GRAB" << QStringList { unknown("GRAB") } << Expected();
    QTest::newRow("FILTERED") << "FILTERED" << QStringList { unknown("FILTERED") } << Expected();

    QTest::newRow("filtered with prediction")
        << "filtered:prediction=16" << QStringList() << filteredWith(16);
    // prediction needs filtered, but the order is free, so whether filtered is missing can be
    // decided only once the whole string has been read.
    QTest::newRow("prediction before filtered")
        << "prediction=16:filtered" << QStringList() << filteredWith(16);
    QTest::newRow("prediction=0") << "filtered:prediction=0" << QStringList() << filteredWith(0);
    QTest::newRow("prediction=1000")
        << "filtered:prediction=1000" << QStringList() << filteredWith(1000);
    QTest::newRow("prediction=1001")
        << "filtered:prediction=1001" << QStringList { badPrediction("prediction=1001") }
        << filteredWith(0);
    QTest::newRow("prediction=-5")
        << "filtered:prediction=-5" << QStringList { badPrediction("prediction=-5") }
        << filteredWith(0);
    QTest::newRow("prediction=16ms")
        << "filtered:prediction=16ms" << QStringList { badPrediction("prediction=16ms") }
        << filteredWith(0);
    QTest::newRow("prediction=2.5")
        << "filtered:prediction=2.5" << QStringList { badPrediction("prediction=2.5") }
        << filteredWith(0);
    // The number is above 2147483647, the largest 32-bit int, so it has to fail the conversion and
    // not wrap round to some value in range.
    QTest::newRow("prediction=99999999999")
        << "filtered:prediction=99999999999"
        << QStringList { badPrediction("prediction=99999999999") } << filteredWith(0);
    QTest::newRow("prediction=") << "filtered:prediction="
                                 << QStringList { badPrediction("prediction=") } << filteredWith(0);
    QTest::newRow("an invalid prediction keeps the valid one")
        << "filtered:prediction=16:prediction=x" << QStringList { badPrediction("prediction=x") }
        << filteredWith(16);
    QTest::newRow("prediction without filtered")
        << "prediction=16" << QStringList { withoutFiltered("prediction=16") } << Expected();
    // One refusal leads to another: "filtered=1" does not switch the filter on, so the prediction
    // has nothing to act on and is reported too.
    QTest::newRow("prediction with an ignored filtered")
        << "filtered=1:prediction=16"
        << QStringList { noValue("filtered=1"), withoutFiltered("prediction=16") } << Expected();

    QTest::newRow("calibration") << "calibration=1.02,-0.01,0.015,0.003,0.97,-0.02" << QStringList()
                                 << calibrated(1.02, -0.01, 0.015, 0.003, 0.97, -0.02);
    // Given, even as the identity, it overrides the output file's.
    QTest::newRow("identity calibration")
        << "calibration=1,0,0,0,1,0" << QStringList() << calibrated(1, 0, 0, 0, 1, 0);
    QTest::newRow("calibration with exponents")
        << "calibration=1e0,0,-5E-3,0,1,.5" << QStringList() << calibrated(1, 0, -0.005, 0, 1, 0.5);
    QTest::newRow("last calibration wins") << "calibration=2,0,0,0,2,0:calibration=1,0,0.1,0,1,0"
                                           << QStringList() << calibrated(1, 0, 0.1, 0, 1, 0);
    // Some entries fail for less obvious reasons. "1,0,0,0,1," does split into six parts, but the
    // last is empty. nan compares false with everything, so a check for being below -1000 or above
    // 1000 would let it through. 1000.001 lies just past the upper bound. The entry doubles as the
    // row's name.
    for (const char *entry : { "calibration=1,0,0,0,1", "calibration=1,0,0,0,1,0,0",
             "calibration=", "calibration", "calibration=1;0;0;0;1;0", "calibration=1,0,0,0,1,",
             "calibration=1,0,nan,0,1,0", "calibration=1,0,0,0,inf,0", "calibration=1,0,0,0,-inf,0",
             "calibration=1,0,1e999,0,1,0", "calibration=1,0,x,0,1,0", "calibration=1,0,0x1,0,1,0",
             "calibration=1000.001,0,0,0,1,0", "calibration=1,0,0,0,1,-1e308",
             // No entry takes blanks; the number parser would skip them here.
             "calibration= 1, 0 ,0,0,1,0 ", "calibration=1e0, 0,-5E-3 ,0,1,.5",
             "calibration=1,0,0,0,1,0\t", "calibration=1,0,0,\n0,1,0" })
        QTest::newRow(entry) << QString::fromLatin1(entry) << QStringList { badCalibration(entry) }
                             << Expected();
    QTest::newRow("an invalid calibration keeps the valid one")
        << "calibration=1,0,0.1,0,1,0:calibration=1,0,0"
        << QStringList { badCalibration("calibration=1,0,0") } << calibrated(1, 0, 0.1, 0, 1, 0);
    QTest::newRow("Calibration=1,0,0,0,1,0")
        << "Calibration=1,0,0,0,1,0" << QStringList { unknown("Calibration=1,0,0,0,1,0") }
        << Expected();

    QTest::newRow("one warning per entry, in order")
        << "rotation=90:invertx:rotate=45:filter"
        << QStringList { unknown("rotation=90"), badRotation("rotate=45"), unknown("filter") }
        << mirrored;
    QTest::newRow("a repeated entry warned about once")
        << "filter:filter" << QStringList { unknown("filter") } << Expected();
}

void tst_Options::options()
{
    QFETCH(QString, spec);
    QFETCH(QStringList, warnings);
    QFETCH(Expected, expected);

    const QEvdevTouchOptions options(spec);
    QCOMPARE(options.problems(), warnings);
    compareOptions(options, expected);
    // A mismatch in compareOptions() has returned only from that helper, so without this check the
    // row would go on and pile further failures on the first.
    if (QTest::currentTestFailed())
        return;

    // Created after the parse, so it holds just what warnAboutProblems() prints.
    MessageCapture capture;
    options.warnAboutProblems();
    QCOMPARE(capture.texts(QtWarningMsg), warnings);

    // What the handlers are given instead of the whole string.
    const QEvdevTouchOptions again(options.effectiveOptions());
    // The shortened string has to parse without a problem and to the same fields. From
    // "filtered:prediction=16:prediction=x" only "filtered:prediction=16" may remain; dropping
    // filtered there would bring a new warning and lose the prediction.
    QCOMPARE(again.problems(), QStringList());
    compareOptions(again, expected);
}

// However many entries are ignored, the first few are warned about one by one and the rest
// counted in one more warning; a repeated entry counts once. Before, each distinct entry got a
// warning of its own (50,000 of them), and the check for repeats, a walk over the list of those
// warnings, made the parse quadratic: 34.6 s for 50,000.
void tst_Options::problemsAreBounded_data()
{
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<QString>("warning"); // of the entry made with %1
    QTest::addColumn<int>("entries");
    QTest::addColumn<int>("distinct");

    // Still holds its "%1"; the test fills in each entry's number.
    const QString unknownOption = unknown("unknown%1");
    QTest::newRow("3 unknown options") << "unknown%1" << unknownOption << 3 << 3;
    QTest::newRow("as many as listed")
        << "unknown%1" << unknownOption << QEvdevTouchOptions::maxListedProblems
        << QEvdevTouchOptions::maxListedProblems;
    QTest::newRow("one more than listed")
        << "unknown%1" << unknownOption << QEvdevTouchOptions::maxListedProblems + 1
        << QEvdevTouchOptions::maxListedProblems + 1;
    QTest::newRow("50,000 unknown options") << "unknown%1" << unknownOption << 50000 << 50000;
    // What counts is the 8 distinct entries, not the 50,000 written, so the expected list is the
    // same as for a string naming each of the 8 once.
    QTest::newRow("50,000 entries, 8 distinct") << "unknown%1" << unknownOption << 50000 << 8;
    QTest::newRow("50,000 unusable values")
        << "rotate=x%1" << badRotation("rotate=x%1") << 50000 << 50000;
}

void tst_Options::problemsAreBounded()
{
    QFETCH(QString, pattern);
    QFETCH(QString, warning);
    QFETCH(int, entries);
    QFETCH(int, distinct);

    // The valid option comes last, so it takes effect only if parsing goes on after the list of
    // problems is full.
    const QEvdevTouchOptions options(
        manyEntries(pattern, entries, distinct) + QStringLiteral(":invertx"));
    QStringList expected;
    for (int i = 0; i < qMin(distinct, QEvdevTouchOptions::maxListedProblems); ++i)
        expected << warning.arg(i);
    // At exactly the limit there is no counting line; with one distinct entry more, the line
    // counts 1.
    if (distinct > QEvdevTouchOptions::maxListedProblems)
        expected << unlisted(distinct - QEvdevTouchOptions::maxListedProblems);
    QCOMPARE(options.problems(), expected);
    QVERIFY(options.invertX);
    QCOMPARE(options.effectiveOptions(), QStringLiteral("invertx"));

    MessageCapture capture;
    options.warnAboutProblems();
    QCOMPARE(capture.texts(QtWarningMsg), expected);
}

// The entries that took effect, one per option, the last of repeats, in a fixed order.
void tst_Options::effectiveOptions_data()
{
    QTest::addColumn<QString>("spec");
    QTest::addColumn<QString>("effective");
    QTest::newRow("nothing") << ""
                             << "";
    QTest::newRow("repeats: the last one") << "rotate=90:invertx:rotate=180:invertx"
                                           << "rotate=180:invertx";
    // Only grab is usable: filtered=1 has a value, which takes prediction down with it, bogus is
    // unknown and 45 is no allowed angle.
    QTest::newRow("ignored entries left out") << "filtered=1:prediction=16:bogus:rotate=45:grab"
                                              << "grab";
    QTest::newRow("prediction with filtered") << "prediction=16:filtered"
                                              << "filtered:prediction=16";
    // The numbers keep their spelling, so nothing is lost by formatting them again, and nohotplug
    // moves ahead of the calibration because the output order is fixed.
    QTest::newRow("calibration as written") << "calibration=1e0,0,-5E-3,0,1,.5:nohotplug"
                                            << "nohotplug:calibration=1e0,0,-5E-3,0,1,.5";
}

void tst_Options::effectiveOptions()
{
    QFETCH(QString, spec);
    QFETCH(QString, effective);
    QCOMPARE(QEvdevTouchOptions(spec).effectiveOptions(), effective);
}

void tst_Options::reporterTakesItsOptions()
{
    QEvdevTouchDeviceInfo info;
    info.xMax = info.yMax = 1000;
    QEvdevTouchContact held;
    // The frame's single contact is stationary, so the frame holds no change. That is the case in
    // which the two reporters below differ.
    held.state = Qt::TouchPointStationary;
    // The bounds repeat the 0 to 1000 ranges of info for both axes. A contact goes in between
    // begin() and finish(), and the frame is read after that.
    QEvdevTouchFrameBuilder builder(0, 1000, 0, 1000);
    builder.begin(input_event {});
    builder.append(held);
    builder.finish();

    // force_window: no focus window, no target, where the primary screen is one otherwise.
    const QEvdevTouchOptions forced(QStringLiteral("force_window:filtered:prediction=12"));
    // A precondition: with a focus window, the null geometry expected next would prove nothing
    // about force_window.
    QVERIFY(!QGuiApplication::focusWindow());
    QEvdevTouchReporter windowed(info, forced.forceWindow, forced.filtered);
    QVERIFY(windowed.targetGeometry().isNull());
    QEvdevTouchReporter plain(info, false, false);
    QCOMPARE(plain.targetGeometry(), QGuiApplication::primaryScreen()->geometry());

    // filtered: a frame of points held still is mapped for a delivery that may take it.
    plain.report(builder.frame());
    QVERIFY(!plain.isMapped());
    const QEvdevTouchOptions filtered(QStringLiteral("filtered:prediction=12"));
    // Checked on the options alone, since the reporter's constructor is given only the two flags.
    QCOMPARE(filtered.prediction, 12);
    QEvdevTouchReporter smoothing(info, filtered.forceWindow, filtered.filtered);
    smoothing.report(builder.frame());
    QVERIFY(smoothing.isMapped());
    // The contact left majorAxis at -1, so this 8 by 8 area does not come from a size reported by
    // the device.
    QCOMPARE(smoothing.latestFrame().points.front().area.size(), QSizeF(8, 8));
}

void tst_Options::managerWarnsOnceForAllDevices()
{
    MessageCapture capture;
    {
        const QString nodes
            = QStringLiteral("/dev/input/event-nonexistent-1:/dev/input/event-nonexistent-2");
        QEvdevTouchManager manager(
            QStringLiteral("EvdevTouch"), nodes + QStringLiteral(":rotation=90:invertx:nohotplug"));
        // The nodes are opened on the handler threads, so the warning may arrive after the
        // constructor has returned; QTRY_COMPARE runs the event loop until it does.
        QTRY_COMPARE(capture.cannotOpenCount(QStringLiteral("/dev/input/event-nonexistent-2")), 1);
        QCOMPARE(capture.cannotOpenCount(QStringLiteral("/dev/input/event-nonexistent-1")), 1);
    }
    // Compared after the manager is gone, so a second option warning from a handler, even a late
    // one, would show. The failed opens are not in this list; cannotOpenCount() covers them.
    QCOMPARE(capture.texts(QtWarningMsg), QStringList { unknown("rotation=90") });
}

// The manager warns about a long string of unknown options once, bounded, and hands its threads
// only what took effect, so that no handler works through the string again on its own thread.
// Before, 50,000 warnings, and each handler parsed the whole string twice (once on the GUI
// thread): its thread ran at 100 % CPU and deleting the manager waited 19.5 s for it.
void tst_Options::managerParsesLongOptionsOnce()
{
    MessageCapture capture;
    const int count = 50000;
    {
        const QString nodes
            = QStringLiteral("/dev/input/event-nonexistent-1:/dev/input/event-nonexistent-2");
        QEvdevTouchManager manager(QStringLiteral("EvdevTouch"),
            nodes + QLatin1Char(':') + manyEntries(QStringLiteral("unknown%1"), count, count)
                + QStringLiteral(":invertx:nohotplug"));
        // Node names and unknown entries are both gone, which leaves two short entries of more
        // than 50,000 for the handlers to parse.
        QCOMPARE(manager.handlerOptionString(), QStringLiteral("invertx:nohotplug"));
        QTRY_COMPARE(capture.cannotOpenCount(QStringLiteral("/dev/input/event-nonexistent-2")), 1);
        QCOMPARE(capture.cannotOpenCount(QStringLiteral("/dev/input/event-nonexistent-1")), 1);
    }
    QStringList expected;
    // The temporary behind qPrintable() lives until the end of the full expression, long enough
    // for unknown() to copy the text.
    for (int i = 0; i < QEvdevTouchOptions::maxListedProblems; ++i)
        expected << unknown(qPrintable(QStringLiteral("unknown%1").arg(i)));
    expected << unlisted(count - QEvdevTouchOptions::maxListedProblems);
    QCOMPARE(capture.texts(QtWarningMsg), expected);
}

// With Qt GUI in use this macro creates a QGuiApplication, which the primary screen and focus
// window queries above depend on.
QTEST_MAIN(tst_Options)
#include "tst_options.moc"
