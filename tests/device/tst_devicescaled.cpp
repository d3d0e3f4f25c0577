// A touch on a screen scaled by QT_SCALE_FACTOR=2 (set by main before the application starts):
// the 400x300 logical screen is 800x600 native pixels, the handler maps onto native pixels and
// the window system converts back to logical ones.
#include "devicefixture.h"

#include <QtGui/private/qhighdpiscaling_p.h>

using namespace DeviceTest;

class tst_DeviceScaled : public QObject, protected Fixture
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init() { Fixture::init(); }
    void cleanup() { Fixture::cleanup(); }
    void mapsOntoNativePixels_data();
    void mapsOntoNativePixels();
};

void tst_DeviceScaled::initTestCase()
{
    QScreen *screen = QGuiApplication::primaryScreen();
    QCOMPARE(screen->geometry(), QRect(0, 0, 400, 300));
    QCOMPARE(QHighDpiScaling::factor(screen), 2.0);
}

// Catches a target left in logical pixels (points on a quarter of the screen), a scale applied
// twice, and a window target not scaled about the screen's origin; the far edge lands on the
// screen's last logical pixel. Note how the window system treats what it is handed: screen
// positions are divided by the factor on both majors; Qt 5 divides normalized positions too (so
// they reach at most 0.5 here) and passes area sizes on as given, Qt 6 the other way round.
void tst_DeviceScaled::mapsOntoNativePixels_data()
{
    QTest::addColumn<QString>("options");
    QTest::addColumn<QRect>("windowGeometry"); // logical; null: full screen
    QTest::addColumn<QRect>("nativeTarget");
    QTest::addColumn<QPointF>("touch"); // percent of the axes
    QTest::newRow("screen") << QString() << QRect() << QRect(0, 0, 799, 599) << QPointF(30, 80);
    QTest::newRow("force_window") << "force_window" << QRect(50, 25, 200, 150)
                                  << QRect(100, 50, 399, 299) << QPointF(30, 80);
    QTest::newRow("screen, far edge")
        << QString() << QRect() << QRect(0, 0, 799, 599) << QPointF(100, 100);
    QTest::newRow("screen, origin")
        << QString() << QRect() << QRect(0, 0, 799, 599) << QPointF(0, 0);
}

void tst_DeviceScaled::mapsOntoNativePixels()
{
    QFETCH(QString, options);
    QFETCH(QRect, windowGeometry);
    QFETCH(QRect, nativeTarget);
    QFETCH(QPointF, touch);
    if (!windowGeometry.isNull())
        openWindow(windowGeometry);
    createDevice(QStringLiteral("protocol-b"));
    if (QTest::currentTestFailed())
        return;
    startManager(options);
    QVERIFY(device->waitForOpen());
    QTRY_COMPARE(touchDevicesNamed(device->description().name).size(), 1);

    const input_absinfo ax = device->description().abs(ABS_MT_POSITION_X);
    const input_absinfo ay = device->description().abs(ABS_MT_POSITION_Y);
    QVERIFY(device->touchDown(0, touch.x(), touch.y()));
    QVERIFY(device->frame());
    QVERIFY(device->touchUp(0));
    QVERIFY(device->frame());
    QTRY_COMPARE(window->events.size(), 2);

    const QPointF n(normalized(rawValue(ax, touch.x()), ax.minimum, ax.maximum),
        normalized(rawValue(ay, touch.y()), ay.minimum, ay.maximum));
    const QPointF logical = toPixel(n, nativeTarget) / 2;
    for (const SeenEvent &e : qAsConst(window->events)) {
        const SeenPoint &p = e.points.first();
        VERIFY_NEAR(p.screenPos, logical);
        VERIFY_NEAR(p.pos, logical - QPointF(window->position()));
        VERIFY_NEAR(p.normalizedPos, n / TestTouch::kNormalizedPositionScale);
        QCOMPARE(p.diameters, QSizeF(8, 8) / TestTouch::kAreaScale);
        // On the screen's logical pixels: the far edge on the last one, not off the screen.
        QVERIFY(QRectF(QGuiApplication::primaryScreen()->geometry()).contains(p.screenPos));
    }
    manager.reset();
    VERIFY_RELEASED(node);
}

int main(int argc, char **argv)
{
    TestSetUp::enterPrivateDevInput();
    qputenv("QT_SCALE_FACTOR", "2");
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    tst_DeviceScaled tc;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&tc, argc, argv);
}

#include "tst_devicescaled.moc"
