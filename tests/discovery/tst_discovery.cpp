// Static device discovery: which nodes of /dev/input a scan reports for the wanted touch types
// (and that it leaves /dev/dri alone), in which order, what it logs, and how it copes with nodes
// that are no evdev devices, cannot be opened, or a /dev/input that is not there.
//
// The process runs in a /dev of its own (privatedev.h): fake devices registered under /dev/input
// get special files there, nodes under /dev/dri are created by the test.

#include "../plugin/messagecapture.h"
#include "evdevcodes.h"
#include "fakedescription.h"
#include "fakeevdev.h"
#include "privatedev.h"
#include "qdevicediscovery_p.h"
#include "qdevicenodewatcher_p.h"
#include "testdevice.h"

#include <QtCore/QDir>
#include <QtCore/QLoggingCategory>
#include <QtTest/QtTest>

#include <cerrno>
#include <memory>

namespace {

using Types = QDeviceDiscovery::QDeviceTypes;
// The request used by the tests that are not about the choice of types. Both flags are set, so a
// node is checked against the touch pad and the touch screen rules.
const Types touchTypes = QDeviceDiscovery::Device_Touchpad | QDeviceDiscovery::Device_Touchscreen;
const char category[] = "qt.qpa.input";

// "ABS_X ABS_Y BTN_TOUCH REL_X KEY_Q": the capabilities of a device, by code name; or
// "fixture:discovery/touchpad" for a description in tests/data/devices.
bool describe(const QString &capabilities, FakeEvdevDescription *out, QString *error)
{
    if (capabilities.startsWith(QLatin1String("fixture:"))) {
        TestDeviceDescription d;
        // "fixture:" has 8 characters, so mid(8) turns "fixture:discovery/touchpad" into
        // "discovery/touchpad".
        if (!TestDeviceDescription::loadFixture(capabilities.mid(8), &d, error))
            return false;
        *out = toFakeEvdevDescription(d);
        return true;
    }
    FakeEvdevDescription d;
    d.name = "Discovery Test Device";
    // An empty string gives no names at all, so the loop is passed over and the result is a device
    // without capabilities, as one classification row needs.
    const QStringList names = capabilities.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    for (const QString &name : names) {
        // The prefix picks the event type. Names with neither prefix are looked up as keys, which
        // covers both KEY_ and BTN_ names.
        const int type = name.startsWith(QLatin1String("ABS_")) ? EV_ABS
            : name.startsWith(QLatin1String("REL_"))            ? EV_REL
                                                                : EV_KEY;
        // A negative code means the name is unknown, and the && keeps it from reaching the
        // setters. Axes all get the range 0 to 4095, since classification goes by which codes are
        // present.
        const int code = EvdevCodes::codeFromName(type, name);
        const bool ok
            = code >= 0 && (type == EV_ABS ? d.setAbs(code, 0, 4095) : d.setEvent(type, code));
        // The description is built in a local and copied to *out after the loop, so a bad name
        // leaves the caller's object untouched.
        if (!ok) {
            *error = QStringLiteral("unknown code %1").arg(name);
            return false;
        }
    }
    *out = d;
    return true;
}

bool addFake(const QString &node, const FakeEvdevDescription &d, QString *error)
{
    // Errors come back as negated errno values, hence strerror(-rc) for the message.
    const int rc = FakeEvdev::addDevice(node.toStdString(), d);
    if (rc != 0) {
        *error
            = QStringLiteral("addDevice(%1): %2").arg(node, QString::fromLocal8Bit(strerror(-rc)));
        return false;
    }
    return true;
}

// Has BTN_TOUCH but no BTN_TOOL_FINGER, so a scan for both touch types reports it as a touch
// screen and not as a touch pad.
FakeEvdevDescription touchScreen()
{
    FakeEvdevDescription d;
    d.name = "Discovery Touch Screen";
    d.setAbs(ABS_X, 0, 4095);
    d.setAbs(ABS_Y, 0, 4095);
    d.setEvent(EV_KEY, BTN_TOUCH);
    return d;
}

FakeEvdevDescription notEvdev()
{
    FakeEvdevDescription d;
    d.notEvdev = true;
    return d;
}

// Returns a snapshot by value: counters that move later do not show in it, so the tests call this
// again after each scan they check.
FakeEvdevStats statsOf(const QString &node)
{
    FakeEvdevStats s;
    FakeEvdev::stats(node.toStdString(), &s);
    return s;
}

// QDebug prints a QString in double quotes, so expected log lines need the path in the same form.
// Nothing is escaped here, which is enough for the plain paths used in these tests.
QString quoted(const QString &node)
{
    return QLatin1Char('"') + node + QLatin1Char('"');
}

// Builds a new discovery object for each call, so no state of one scan is carried into the next.
// The caller owns what create() returns, and the unique_ptr deletes it.
QStringList scan(Types types)
{
    std::unique_ptr<QDeviceDiscovery> discovery(QDeviceDiscovery::create(types));
    return discovery->scanDevices();
}

// Looks only at debug messages of the discovery category. The result is empty when no line
// matches, so tests can compare it with an empty list to show that nothing was logged.
QStringList linesStartingWith(const MessageCapture &capture, const QString &prefix)
{
    QStringList result;
    for (const QString &text : capture.texts(QtDebugMsg, category)) {
        if (text.startsWith(prefix))
            result.append(text);
    }
    return result;
}

} // namespace

class tst_Discovery : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup();

    void classification_data();
    void classification();
    void openFailures_data();
    void openFailures();
    void nonEvdevNodes();
    void failedCapabilityRequest();
    void debugTexts();
    void scanOrder();
    void touchTypesLeaveDriAlone();
    void missingDevInput();
    void watcherWaitsForDevInput();

private:
    // Nodes made directly through PrivateDev::createNode(). A test adds a node here right after
    // creating it, because a failing check returns from the test at once and cleanup() is then the
    // one place left to remove it.
    QStringList createdNodes;
};

void tst_Discovery::initTestCase()
{
    // A QSKIP in initTestCase() skips the whole test object, so without the private /dev no test
    // goes on to touch the host's nodes.
    if (!PrivateDev::isActive())
        QSKIP(qPrintable(QStringLiteral("needs a private /dev: ") + PrivateDev::reason()));
    // QDir::System makes the listing include device files and FIFOs, which a plain listing leaves
    // out. Leftover nodes would show up in the exact lists the tests compare.
    QVERIFY(QDir(QStringLiteral("/dev/input")).entryList(QDir::System).isEmpty());
    QVERIFY(QDir(QStringLiteral("/dev/dri")).entryList(QDir::System).isEmpty());
    // Qt keeps debug output of its own categories off by default, and the tests compare these
    // lines word for word.
    QLoggingCategory::setFilterRules(QStringLiteral("qt.qpa.input.debug=true"));
}

void tst_Discovery::cleanup()
{
    FakeEvdev::reset();
    for (const QString &node : qAsConst(createdNodes))
        PrivateDev::removeNode(node);
    createdNodes.clear();
    // missingDevInput() and watcherWaitsForDevInput() remove this folder, and the next test needs
    // it again. mkpath() also succeeds when the folder is already there.
    QDir().mkpath(QStringLiteral("/dev/input"));
}

void tst_Discovery::classification_data()
{
    QTest::addColumn<QString>("capabilities");
    QTest::addColumn<int>("types");
    QTest::addColumn<QString>("found"); // the debug text of the rule that matched, empty: rejected

    const int pad = QDeviceDiscovery::Device_Touchpad;
    const int screen = QDeviceDiscovery::Device_Touchscreen;
    const int touch = int(touchTypes);
    const QString padText = QStringLiteral("Found touchpad at");
    const QString screenText = QStringLiteral("Found touchscreen at");
    const QString newStyle = QStringLiteral("Found new-style touchscreen at");
    const QString padCaps = QStringLiteral("ABS_X ABS_Y BTN_TOOL_FINGER BTN_TOUCH");
    const QString mtOnly = QStringLiteral("ABS_MT_POSITION_X ABS_MT_POSITION_Y BTN_TOUCH");

    QTest::newRow("finger tool and touch key: touch pad first") << padCaps << touch << padText;
    QTest::newRow("same node, only touch screens wanted") << padCaps << screen << screenText;
    QTest::newRow("touch screen") << "ABS_X ABS_Y BTN_TOUCH" << touch << screenText;
    QTest::newRow("touch screen, only touch pads wanted") << "ABS_X ABS_Y BTN_TOUCH" << pad << "";
    QTest::newRow("touch key without ABS_Y") << "ABS_X BTN_TOUCH" << touch << "";
    QTest::newRow("multi-touch positions only") << mtOnly << touch << newStyle;
    QTest::newRow("multi-touch positions, only touch pads wanted") << mtOnly << pad << newStyle;
    QTest::newRow("multi-touch positions, no key at all")
        << "ABS_MT_POSITION_X ABS_MT_POSITION_Y" << screen << newStyle;
    QTest::newRow("multi-touch X without Y") << "ABS_MT_POSITION_X BTN_TOUCH" << touch << "";
    QTest::newRow("single and multi-touch axes, no touch key")
        << "ABS_X ABS_Y ABS_MT_POSITION_X ABS_MT_POSITION_Y" << touch << "";
    QTest::newRow("pen tool") << "ABS_X ABS_Y BTN_TOOL_PEN" << touch << "";
    QTest::newRow("stylus button") << "ABS_X ABS_Y BTN_STYLUS" << touch << "";
    QTest::newRow("joystick") << "BTN_A ABS_RX" << touch << "";
    QTest::newRow("absolute axes and a trigger, no touch key")
        << "ABS_X ABS_Y BTN_TRIGGER" << touch << "";
    QTest::newRow("keyboard") << "KEY_Q" << touch << "";
    QTest::newRow("touch screen with a keyboard's keys")
        << "KEY_Q ABS_X ABS_Y BTN_TOUCH" << touch << screenText;
    QTest::newRow("mouse") << "REL_X REL_Y BTN_MOUSE" << touch << "";
    QTest::newRow("no capabilities") << "" << touch << "";

    // Devices as real drivers describe them.
    QTest::newRow("clickpad") << "fixture:discovery/touchpad" << touch << padText;
    QTest::newRow("clickpad, only touch screens wanted")
        << "fixture:discovery/touchpad" << screen << screenText;
    // Its BTN_TOUCH is the pen's tip: taken for a touch screen it held a touch while the pen
    // hovered.
    QTest::newRow("pen tablet with BTN_TOUCH, touch types")
        << "fixture:discovery/pen-tablet" << touch << "";
    QTest::newRow("pen tablet with BTN_TOUCH, only touch screens wanted")
        << "fixture:discovery/pen-tablet" << screen << "";
    QTest::newRow("pen and finger tools, only touch screens wanted")
        << "ABS_X ABS_Y BTN_TOUCH BTN_TOOL_PEN BTN_TOOL_FINGER" << screen << screenText;
    QTest::newRow("game pad, touch types") << "fixture:discovery/gamepad" << touch << "";
    QTest::newRow("keyboard, touch types") << "fixture:discovery/keyboard" << touch << "";
    QTest::newRow("mouse, touch types") << "fixture:discovery/mouse" << touch << "";
}

void tst_Discovery::classification()
{
    QFETCH(QString, capabilities);
    QFETCH(int, types);
    QFETCH(QString, found);

    // The same path serves every row, because cleanup() runs after each row and drops the device
    // registered for it.
    const QString node = QStringLiteral("/dev/input/event0");
    FakeEvdevDescription d;
    QString error;
    QVERIFY2(describe(capabilities, &d, &error), qPrintable(error));
    QVERIFY2(addFake(node, d, &error), qPrintable(error));

    // Must exist before the scan starts, since the checks below look for lines logged during it.
    MessageCapture capture;
    const QStringList result = scan(Types(types));

    QCOMPARE(result, found.isEmpty() ? QStringList() : QStringList { node });
    // QDebug puts a space between its items, so a text that itself ends in a space shows two
    // before the quoted path.
    QCOMPARE(linesStartingWith(capture, QStringLiteral("doing static device discovery")),
        QStringList { QStringLiteral("doing static device discovery for  ") + quoted(node) });
    // The lookahead drops the summary line "Found matching devices (...)", which also starts with
    // "Found ", and keeps the lines that name the rule that matched.
    const QStringList foundLines
        = linesStartingWith(capture, QStringLiteral("Found "))
              .filter(QRegularExpression(QStringLiteral("^Found (?!matching)")));
    // Compares the whole list, so a second rule reporting the same node would fail the row. For
    // the clickpad the one expected line is: Found touchpad at "/dev/input/event0".
    QCOMPARE(foundLines,
        found.isEmpty() ? QStringList() : QStringList { found + QLatin1Char(' ') + quoted(node) });
    QVERIFY(capture.texts(QtWarningMsg).isEmpty());

    const FakeEvdevStats s = statsOf(node);
    // One open per scan, and no descriptor left behind, whether the node was accepted or rejected.
    QCOMPARE(s.opens, 1);
    QCOMPARE(s.openNow, 0);
}

void tst_Discovery::openFailures_data()
{
    QTest::addColumn<int>("error");
    QTest::addColumn<int>("times");
    QTest::addColumn<bool>("found");

    QTest::newRow("permission denied") << EACCES << 1 << false;
    QTest::newRow("no such device") << ENXIO << 1 << false;
    // The first three opens fail and the fourth succeeds, so the node is reported and no warning
    // is expected.
    QTest::newRow("interrupted three times, then opened") << EINTR << 3 << true;
}

// A node that cannot be opened is skipped with a warning and the scan goes on; an open
// interrupted by a signal is retried.
void tst_Discovery::openFailures()
{
    QFETCH(int, error);
    QFETCH(int, times);
    QFETCH(bool, found);

    // event1 sorts before event2, so finding event2 in the result shows that the scan went on past
    // the failure.
    const QString failing = QStringLiteral("/dev/input/event1");
    const QString after = QStringLiteral("/dev/input/event2");
    QString message;
    QVERIFY2(addFake(failing, touchScreen(), &message), qPrintable(message));
    QVERIFY2(addFake(after, touchScreen(), &message), qPrintable(message));
    QCOMPARE(FakeEvdev::failOpen(failing.toStdString(), error, times), 0);

    MessageCapture capture;
    const QStringList result = scan(touchTypes);

    const QStringList expected = found ? QStringList({ failing, after }) : QStringList({ after });
    QCOMPARE(result, expected);
    const QStringList expectedWarning = found
        ? QStringList()
        : QStringList { QStringLiteral("Device discovery cannot open device ") + quoted(failing) };
    QCOMPARE(capture.texts(QtWarningMsg), expectedWarning);
    // The warning goes to the general logger, not to the discovery category.
    for (const MessageCapture::Message &m : capture.messages()) {
        if (m.type == QtWarningMsg)
            QCOMPARE(m.category, QStringLiteral("default"));
    }
    // The probe line is logged only once the node is open, so it must be missing for a node that
    // was skipped.
    QCOMPARE(capture.texts(QtDebugMsg, category)
                 .contains(QStringLiteral("doing static device discovery for  ") + quoted(failing)),
        found);
    // Shows that the injected failures were really met. In the rows with a single failure a retry
    // would have opened the node and reported it, so those rows also show that such errors are not
    // retried.
    QCOMPARE(statsOf(failing).openFaults, times);
    QCOMPARE(statsOf(failing).openNow, 0);
}

// Nodes that open but answer no evdev request: the fake's non-evdev node, and a plain character
// device that the fake does not serve at all (a real /dev/null, as a legacy mouse node would be).
void tst_Discovery::nonEvdevNodes()
{
    QString error;
    QVERIFY2(addFake(QStringLiteral("/dev/input/event0"), notEvdev(), &error), qPrintable(error));
    const QString legacy = QStringLiteral("/dev/input/mice");
    QVERIFY2(PrivateDev::createNode(legacy, &error), qPrintable(error));
    createdNodes.append(legacy);
    QVERIFY2(
        addFake(QStringLiteral("/dev/input/mouse0"), touchScreen(), &error), qPrintable(error));

    MessageCapture capture;
    const QStringList result = scan(touchTypes);

    QCOMPARE(result, QStringList { QStringLiteral("/dev/input/mouse0") });
    QCOMPARE(linesStartingWith(capture, QStringLiteral("doing static device discovery")).size(), 3);
    QVERIFY(capture.texts(QtWarningMsg).isEmpty());
}

// A capability request that fails leaves its bits clear instead of using what the buffer held.
void tst_Discovery::failedCapabilityRequest()
{
    const QString node = QStringLiteral("/dev/input/event0");
    QString error;
    QVERIFY2(addFake(node, touchScreen(), &error), qPrintable(error));
    // Without the key bits BTN_TOUCH is not seen, so the node fails the touch screen rule although
    // its axes are still reported.
    QCOMPARE(FakeEvdev::failIoctl(node.toStdString(), EVIOCGBIT(EV_KEY, 0), EIO), 0);

    QCOMPARE(scan(touchTypes), QStringList());
    // Proves that the empty result came from the injected fault. The fault is used up after one
    // request, which lets the next scan succeed.
    QCOMPARE(statsOf(node).ioctlFaults, 1);

    // Without the fault the same node is a touch screen.
    QCOMPARE(scan(touchTypes), QStringList { node });
}

void tst_Discovery::debugTexts()
{
    QString error;
    QVERIFY2(
        addFake(QStringLiteral("/dev/input/event0"), touchScreen(), &error), qPrintable(error));
    FakeEvdevDescription keyboard;
    QVERIFY(describe(QStringLiteral("KEY_Q"), &keyboard, &error));
    QVERIFY2(addFake(QStringLiteral("/dev/input/event1"), keyboard, &error), qPrintable(error));
    FakeEvdevDescription pad;
    QVERIFY(describe(QStringLiteral("ABS_X ABS_Y BTN_TOOL_FINGER"), &pad, &error));
    QVERIFY2(addFake(QStringLiteral("/dev/input/event3"), pad, &error), qPrintable(error));

    MessageCapture capture;
    const QStringList result = scan(touchTypes);
    QCOMPARE(result,
        QStringList({ QStringLiteral("/dev/input/event0"), QStringLiteral("/dev/input/event3") }));

    const QStringList lines = capture.texts(QtDebugMsg, category);
    QVERIFY2(lines.size() == 7, qPrintable(lines.join(QLatin1Char('\n'))));
    // The types as Qt prints flags of the registered enumeration: the names of the set flags.
    const QString typesLine = lines.at(0);
    QVERIFY2(typesLine.startsWith(QLatin1String("static device discovery for type ")),
        qPrintable(typesLine));
    QVERIFY2(typesLine.contains(QLatin1String("Device_Touchpad"))
            && typesLine.contains(QLatin1String("Device_Touchscreen")),
        qPrintable(typesLine));
    const QStringList rest = lines.mid(1);
    QCOMPARE(rest,
        QStringList({
            QStringLiteral("doing static device discovery for  \"/dev/input/event0\""),
            QStringLiteral("Found touchscreen at \"/dev/input/event0\""),
            QStringLiteral("doing static device discovery for  \"/dev/input/event1\""),
            QStringLiteral("doing static device discovery for  \"/dev/input/event3\""),
            QStringLiteral("Found touchpad at \"/dev/input/event3\""),
            QStringLiteral("Found matching devices (\"/dev/input/event0\", \"/dev/input/event3\")"),
        }));

    // Nothing found: the list prints as ().
    FakeEvdev::reset();
    capture.clear();
    QCOMPARE(scan(touchTypes), QStringList());
    QCOMPARE(linesStartingWith(capture, QStringLiteral("Found matching devices")),
        QStringList { QStringLiteral("Found matching devices ()") });
}

// Entries come in QDir's default order: by name, ignoring case, comparing plain strings.
void tst_Discovery::scanOrder()
{
    // Registered out of order on purpose. "event10" comes before "event2" because '1' is less than
    // '2' at the first difference, and "Mouse9" comes last only if case is ignored: an upper-case
    // M has a lower code than e.
    const QStringList names = { QStringLiteral("event2"), QStringLiteral("Mouse9"),
        QStringLiteral("event10"), QStringLiteral("event1"), QStringLiteral("event5") };
    QString error;
    for (const QString &name : names)
        QVERIFY2(addFake(QStringLiteral("/dev/input/") + name, touchScreen(), &error),
            qPrintable(error));

    QCOMPARE(scan(touchTypes),
        QStringList({ QStringLiteral("/dev/input/event1"), QStringLiteral("/dev/input/event10"),
            QStringLiteral("/dev/input/event2"), QStringLiteral("/dev/input/event5"),
            QStringLiteral("/dev/input/Mouse9") }));
}

// Display cards are no business of touch discovery: /dev/dri is not even opened.
void tst_Discovery::touchTypesLeaveDriAlone()
{
    // A scan that wanted Device_DRM would accept this node by name, so its absence from the result
    // comes from the requested types alone.
    const QString card = QStringLiteral("/dev/dri/card0");
    QString error;
    QVERIFY2(addFake(card, notEvdev(), &error), qPrintable(error));
    QVERIFY2(PrivateDev::createNode(card, &error), qPrintable(error));
    createdNodes.append(card);
    QVERIFY2(
        addFake(QStringLiteral("/dev/input/event0"), touchScreen(), &error), qPrintable(error));

    MessageCapture capture;
    QCOMPARE(scan(touchTypes), QStringList { QStringLiteral("/dev/input/event0") });
    QCOMPARE(statsOf(card).opens, 0);
    QCOMPARE(capture.texts(QtDebugMsg, category).filter(QStringLiteral("/dev/dri")), QStringList());
}

// No /dev/input at all: nothing found, no warning.
void tst_Discovery::missingDevInput()
{
    QVERIFY(QDir(QStringLiteral("/dev/input")).entryList(QDir::System).isEmpty());
    QVERIFY(QDir(QStringLiteral("/dev")).rmdir(QStringLiteral("input")));
    QVERIFY(!QFileInfo::exists(QStringLiteral("/dev/input")));
    // Registered with the fake, so it could be opened by path; but no scan can list it.
    QString error;
    QVERIFY2(
        addFake(QStringLiteral("/dev/input/event0"), touchScreen(), &error), qPrintable(error));

    MessageCapture capture;
    QCOMPARE(scan(touchTypes), QStringList());
    QCOMPARE(linesStartingWith(capture, QStringLiteral("Found matching devices")),
        QStringList { QStringLiteral("Found matching devices ()") });
    QCOMPARE(statsOf(QStringLiteral("/dev/input/event0")).opens, 0);
    QVERIFY(capture.texts(QtWarningMsg).isEmpty());
}

// A board that boots with no input device has no /dev/input: the hot-plug watch sits on /dev
// until the kernel makes the folder with the first node, then moves into it.
void tst_Discovery::watcherWaitsForDevInput()
{
    // cleanup() has normally recreated the folder by now. It must be gone before the watcher is
    // constructed, or the watcher would start on /dev/input itself.
    if (QFileInfo::exists(QStringLiteral("/dev/input")))
        QVERIFY(QDir(QStringLiteral("/dev")).rmdir(QStringLiteral("input")));
    QDeviceNodeWatcher watcher;
    QSignalSpy changed(&watcher, &QDeviceNodeWatcher::changed);
    QCOMPARE(watcher.watchedFolders(), QStringList { QStringLiteral("/dev") });

    QVERIFY(QDir(QStringLiteral("/dev")).mkdir(QStringLiteral("input")));
    // Runs the event loop until the signal arrives or the time is up. One change in a folder may
    // be reported more than once, so the test asks for at least one signal and not for an exact
    // number.
    QTRY_VERIFY(changed.size() >= 1);
    QCOMPARE(watcher.watchedFolders(), QStringList { QStringLiteral("/dev/input") });
    // Forgets the signals caused by the new folder, so the wait below can end only on one that
    // arrives after this point.
    changed.clear();
    const QString node = QStringLiteral("/dev/input/event0");
    QString error;
    QVERIFY2(PrivateDev::createNode(node, &error), qPrintable(error));
    createdNodes.append(node);
    QTRY_VERIFY(changed.size() >= 1);
}

int main(int argc, char **argv)
{
    // PrivateDev::enter() gives up unless the fake's namespace is active, so this order is
    // required. Neither result is checked here: initTestCase() asks PrivateDev::isActive() and
    // skips with the stored reason.
    FakeDevInput::enter();
    PrivateDev::enter();
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QCoreApplication app(argc, argv);
    tst_Discovery tc;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&tc, argc, argv);
}

#include "tst_discovery.moc"
