// Output mapping end to end: a configuration file maps a touch node to a named screen, the
// handler picks the name up, and its touches land on that screen while an unmapped node's touches
// land on the primary screen. A name that matches no screen yet falls back to the primary screen
// and is looked up again at the next touch.

#include "../decoder/testscreen.h"
#include "../plugin/messagecapture.h"
#include "qevdevtouchhandlerthread_p.h"
#include "qevdevtouchmanager_p.h"
#include "testmain.h"
#include "testtouch.h"

#include <QtGui/QScreen>
#include <QtGui/QTouchEvent>
#include <QtGui/QWindow>

#include <memory>

namespace {

// One press as a window received it. LandingWindow::event() appends these to the list that
// tst_OutputMapDevice owns, touch() waits for that list to grow, and the tests compare the newest
// entries with the window, device and position they expect.
struct Landing
{
    QString window;
    QString device;
    QPointF screenPos;
};

// A frameless window covering one screen that records where presses land.
class LandingWindow : public QWindow
{
public:
    // Each window gets a name that stands for its screen, so a Landing tells by name where a touch
    // went. Having no frame, the window can fill the screen's geometry exactly, leaving no border
    // where a press would miss it.
    LandingWindow(const QString &name, QScreen *screen, QVector<Landing> *log)
        : log(log)
    {
        setObjectName(name);
        setFlags(Qt::FramelessWindowHint);
        setScreen(screen);
        setGeometry(screen->geometry());
        show();
    }

protected:
    bool event(QEvent *e) override
    {
        if (e->type() != QEvent::TouchBegin && e->type() != QEvent::TouchUpdate
            && e->type() != QEvent::TouchEnd)
            return QWindow::event(e);
        const auto *touch = static_cast<QTouchEvent *>(e);
        for (const TestTouch::Point &p : TestTouch::points(touch)) {
            // Updates and releases are not logged, so the down and up sent by one touch() leave a
            // single entry. The count of three in mappedAndUnmappedDevices() relies on that.
            if (TestTouch::state(p) == Qt::TouchPointPressed)
                log->append({ objectName(), TestTouch::device(touch)->name(),
                    TestTouch::screenPosition(p) });
        }
        e->accept();
        return true;
    }

private:
    // Not owned: it points at the test object's landings, which must outlive the window.
    QVector<Landing> *log;
};

// Where a touch at (xPercent, yPercent) of the device's range belongs on a screen, in pixels.
QPointF expectedOn(const QScreen *screen, double xPercent, double yPercent)
{
    // The scale is width - 1 and height - 1, so 100% is the last pixel rather than the one after
    // it. On the screen at (800, 0) sized 480x800, (25%, 75%) gives 800 + 0.25 * 479 = 919.75 and
    // 0.75 * 799 = 599.25.
    const QRect g = screen->geometry();
    return QPointF(
        g.left() + xPercent / 100 * (g.width() - 1), g.top() + yPercent / 100 * (g.height() - 1));
}

bool near(const QPointF &a, const QPointF &b)
{
    return qAbs(a.x() - b.x()) <= 1.5 && qAbs(a.y() - b.y()) <= 1.5;
}

QString describe(const Landing &l)
{
    return QStringLiteral("%1 from %2 at (%3, %4)")
        .arg(l.window, l.device)
        .arg(l.screenPos.x())
        .arg(l.screenPos.y());
}

} // namespace

class tst_OutputMapDevice : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup();
    void mappedAndUnmappedDevices();
    void screenAddedLater();
    void calibrationFromFile_data();
    void calibrationFromFile();

private:
    std::unique_ptr<TestDevice> device(const QString &name, const QString &node);
    bool touch(TestDevice *device, double x, double y);

    QVector<Landing> landings;
};

void tst_OutputMapDevice::initTestCase()
{
    // Before the first handler: the variable is read once per process.
    qputenv("QT_QPA_EGLFS_KMS_CONFIG", EVDEVTOUCH_TEST_DATA "/outputmapping/device-screens.json");
    qputenv("QT_QPA_EVDEV_DEBUG", "1");
    // Keeps a value inherited from the caller's environment out of the tests, which give each
    // manager its own specification.
    qunsetenv("QT_QPA_EVDEV_TOUCHSCREEN_PARAMETERS");
    QVERIFY(QGuiApplication::primaryScreen());
}

// Runs after every test function and every data row, when the windows, managers and devices local
// to it are already destroyed. Positions in landings therefore start from 0 each time.
void tst_OutputMapDevice::cleanup()
{
    landings.clear();
    FakeEvdev::reset();
}

// Every device has the same protocol-b description with only the name replaced, and that name is
// what Landing::device later reports. On failure the reason is printed and null is returned, so
// callers verify the pointer before using it. The caller owns the device.
std::unique_ptr<TestDevice> tst_OutputMapDevice::device(const QString &name, const QString &node)
{
    TestDeviceDescription d;
    QString error;
    if (!TestDeviceDescription::loadFixture(QStringLiteral("protocol-b"), &d, &error)) {
        qWarning("%s", qPrintable(error));
        return nullptr;
    }
    d.name = name;
    auto dev = createTestDevice(d, node, &error);
    if (!dev)
        qWarning("%s", qPrintable(error));
    return dev;
}

// Presses and releases slot 0 at a position in percent, then runs the event loop until a window
// has logged a press or five seconds have passed. It returns as soon as the press is logged,
// without waiting for the release to arrive. False means that a step failed or that no
// LandingWindow saw the press.
bool tst_OutputMapDevice::touch(TestDevice *dev, double x, double y)
{
    // Taken before anything is sent, so that a landing left by an earlier touch does not end the
    // wait.
    const int before = landings.size();
    if (!dev->touchDown(0, x, y) || !dev->frame() || !dev->touchUp(0) || !dev->frame())
        return false;
    return QTest::qWaitFor([&] { return landings.size() > before; }, 5000);
}

void tst_OutputMapDevice::mappedAndUnmappedDevices()
{
    QScreen *primary = QGuiApplication::primaryScreen();
    TestScreen *platformScreen = TestScreen::add(QRect(800, 0, 480, 800), QStringLiteral("DSI-2"));
    QScreen *dsi = platformScreen->screen();
    QVERIFY(dsi);
    // With overlapping screens one position could belong to both, and the landing would not show
    // which screen was chosen.
    QVERIFY(!dsi->geometry().intersects(primary->geometry()));
    {
        // The block ends before the screen is removed, so the manager and the windows are gone by
        // then.
        LandingWindow onPrimary(QStringLiteral("primary"), primary, &landings);
        LandingWindow onDsi(QStringLiteral("DSI-2"), dsi, &landings);

        auto mapped = device(QStringLiteral("Mapped Panel"), QStringLiteral("/dev/input/event4"));
        auto unmapped
            = device(QStringLiteral("Unmapped Panel"), QStringLiteral("/dev/input/event5"));
        QVERIFY(mapped && unmapped);

        MessageCapture capture;
        QEvdevTouchManager manager(
            QStringLiteral("EvdevTouch"), QStringLiteral("/dev/input/event4:/dev/input/event5"));
        QVERIFY(mapped->waitForOpen());
        QVERIFY(unmapped->waitForOpen());
        // Opening the node and registering the touch device are awaited separately; both must be
        // done before the messages are read and the first touch is sent.
        QTRY_VERIFY(manager.handlerThread(QStringLiteral("/dev/input/event5"))->isDeviceRegistered()
            && manager.handlerThread(QStringLiteral("/dev/input/event4"))->isDeviceRegistered());
        const QStringList mappingLines
            = capture.texts(QtDebugMsg).filter(QStringLiteral("evdevtouch: Mapping device"));
        // Comparing the whole list also shows that event5, which has no mapping, produces no such
        // line.
        QCOMPARE(mappingLines,
            QStringList {
                QStringLiteral("evdevtouch: Mapping device /dev/input/event4 to screen DSI-2") });

        // Each touch() waits for its own landing before the next one starts, which fixes the order
        // of the entries checked below.
        QVERIFY(touch(mapped.get(), 25, 75));
        QVERIFY(touch(unmapped.get(), 25, 75));
        QVERIFY(touch(mapped.get(), 100, 0));

        QCOMPARE(landings.size(), 3);
        const Landing &a = landings.at(0);
        QVERIFY2(a.window == QLatin1String("DSI-2") && a.device == QLatin1String("Mapped Panel")
                && near(a.screenPos, expectedOn(dsi, 25, 75)),
            qPrintable(describe(a)));
        const Landing &b = landings.at(1);
        QVERIFY2(b.window == QLatin1String("primary") && b.device == QLatin1String("Unmapped Panel")
                && near(b.screenPos, expectedOn(primary, 25, 75)),
            qPrintable(describe(b)));
        // The right edge of the mapped screen: 800 + 479 = 1279, in the top row.
        const Landing &c = landings.at(2);
        QVERIFY2(c.window == QLatin1String("DSI-2") && near(c.screenPos, QPointF(1279, 0)),
            qPrintable(describe(c)));
    }
    QWindowSystemInterface::handleScreenRemoved(platformScreen);
}

void tst_OutputMapDevice::screenAddedLater()
{
    QScreen *primary = QGuiApplication::primaryScreen();
    LandingWindow onPrimary(QStringLiteral("primary"), primary, &landings);
    auto dev = device(QStringLiteral("Late Panel"), QStringLiteral("/dev/input/event6"));
    QVERIFY(dev);

    MessageCapture capture;
    QEvdevTouchManager manager(QStringLiteral("EvdevTouch"), QStringLiteral("/dev/input/event6"));
    QVERIFY(dev->waitForOpen());
    QTRY_VERIFY(manager.handlerThread(QStringLiteral("/dev/input/event6"))->isDeviceRegistered());
    // The name is taken from the file and reported although no screen carries it yet; matching it
    // to a screen is left to the touches.
    QVERIFY(capture.texts(QtDebugMsg)
                .contains(QStringLiteral(
                    "evdevtouch: Mapping device /dev/input/event6 to screen LATE-3")));

    // No screen of that name yet: the primary screen, silently.
    QVERIFY(touch(dev.get(), 50, 50));
    QCOMPARE(landings.last().window, QStringLiteral("primary"));
    QVERIFY2(near(landings.last().screenPos, expectedOn(primary, 50, 50)),
        qPrintable(describe(landings.last())));
    QVERIFY(capture.texts(QtWarningMsg).isEmpty());

    TestScreen *platformScreen
        = TestScreen::add(QRect(1600, 100, 320, 240), QStringLiteral("LATE-3"));
    {
        // Destroyed at the end of the block, before its screen is removed. onPrimary stays open
        // throughout, so touches that fall back have a window to land in.
        LandingWindow onLate(QStringLiteral("LATE-3"), platformScreen->screen(), &landings);
        // The same manager is still running, so the new screen has to be found without reopening
        // the device. The centre is at 1600 + 159.5 = 1759.5 and 100 + 119.5 = 219.5.
        QVERIFY(touch(dev.get(), 50, 50));
        QCOMPARE(landings.last().window, QStringLiteral("LATE-3"));
        QVERIFY2(near(landings.last().screenPos, expectedOn(platformScreen->screen(), 50, 50)),
            qPrintable(describe(landings.last())));
    }
    // The screen goes away again: back to the primary screen, with no stale screen in use.
    QWindowSystemInterface::handleScreenRemoved(platformScreen);
    QVERIFY(touch(dev.get(), 50, 50));
    QCOMPARE(landings.last().window, QStringLiteral("primary"));
}

// The output's touchCalibration moves its device's touches, x' = 0.5x + 0.1y + 0.2 and
// y' = 0.5y + 0.25 here; a calibration option in the specification takes its place, even the
// identity; other devices have none. Catches the file's calibration dropped, applied to every
// device, or applied on top of the option's.
void tst_OutputMapDevice::calibrationFromFile_data()
{
    QTest::addColumn<QString>("node");
    QTest::addColumn<QString>("options");
    QTest::addColumn<QPointF>("expected"); // normalized, for a touch at (20%, 40%)
    const QPointF uncalibrated(0.2, 0.4);
    // x' = 0.5 * 0.2 + 0.1 * 0.4 + 0.2 = 0.34 and y' = 0.5 * 0.4 + 0.25 = 0.45.
    QTest::newRow("from the file") << "/dev/input/event7" << QString() << QPointF(0.34, 0.45);
    QTest::newRow("the option overrides it") << "/dev/input/event7"
                                             << "calibration=1,0,0,0,1,0" << uncalibrated;
    // Only x moves, from 0.2 to 0.3. Applied after the file's calibration, the option would give
    // 0.34 + 0.1 = 0.44 instead.
    QTest::newRow("the option's own") << "/dev/input/event7"
                                      << "calibration=1,0,0.1,0,1,0" << QPointF(0.3, 0.4);
    QTest::newRow("another device has none") << "/dev/input/event9" << QString() << uncalibrated;
}

void tst_OutputMapDevice::calibrationFromFile()
{
    QFETCH(QString, node);
    QFETCH(QString, options);
    QFETCH(QPointF, expected);
    QScreen *primary = QGuiApplication::primaryScreen();
    LandingWindow onPrimary(QStringLiteral("primary"), primary, &landings);
    auto dev = device(QStringLiteral("Calibrated Panel"), node);
    QVERIFY(dev);
    MessageCapture capture;
    // Node and options share one colon-separated string, as in
    // "/dev/input/event7:calibration=1,0,0,0,1,0". The six numbers are separated by commas, so the
    // option stays in one piece when the string is split at colons.
    QEvdevTouchManager manager(
        QStringLiteral("EvdevTouch"), options.isEmpty() ? node : node + QLatin1Char(':') + options);
    QVERIFY(dev->waitForOpen());
    QTRY_VERIFY(manager.handlerThread(node)->isDeviceRegistered());
    QVERIFY(capture.texts(QtWarningMsg).isEmpty());

    QVERIFY(touch(dev.get(), 20, 40));
    const QRect g = primary->geometry();
    // Scales by width - 1 and height - 1 as expectedOn() does, but adds no screen offset, so it
    // relies on the primary screen starting at (0, 0).
    const QPointF pixel(expected.x() * (g.width() - 1), expected.y() * (g.height() - 1));
    QVERIFY2(near(landings.last().screenPos, pixel), qPrintable(describe(landings.last())));
}

EVDEVTOUCH_TEST_MAIN(tst_OutputMapDevice)
#include "tst_outputmapdevice.moc"
