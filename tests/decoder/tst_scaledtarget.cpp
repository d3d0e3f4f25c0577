// The target rectangle of a screen under high-dpi scaling is in native pixels. A test of its
// own: a screen scale factor switches high-dpi scaling on for the whole process.
#include "testscreen.h"

#include "qevdevtouchframebuilder_p.h"
#include "qevdevtouchreporter_p.h"

#include <QtGui/QGuiApplication>
#include <QtGui/private/qhighdpiscaling_p.h>
#include <QtTest/QtTest>

#include <linux/input.h>

class tst_ScaledTarget : public QObject
{
    Q_OBJECT

private slots:
    void screenAtOffsetWithScaleTwo();
};

void tst_ScaledTarget::screenAtOffsetWithScaleTwo()
{
    // native 1600x960 at (800,0): with factor 2 and origin (800,0) the screen is 800x480
    TestScreen *native = TestScreen::add(QRect(800, 0, 1600, 960), QStringLiteral("DSI-2"));
    QScreen *screen = native->screen();
    QVERIFY(screen);
    QHighDpiScaling::setScreenFactor(screen, 2.0);
    QCOMPARE(screen->geometry(), QRect(800, 0, 800, 480));

    QEvdevTouchDeviceInfo info;
    info.xMax = info.yMax = 1000;
    QEvdevTouchReporter state(info, false, false);
    state.setScreenName(QStringLiteral("DSI-2"));
    // The far edge maps onto the last logical pixel's native position: (1600 - 2) / 2 from the
    // origin, inside the 800-pixel-wide screen.
    QCOMPARE(state.targetGeometry(), QRect(800, 0, 1599, 959));

    QEvdevTouchContact far;
    far.trackingId = 0;
    far.x = far.y = 1000;
    QEvdevTouchFrameBuilder builder(0, 1000, 0, 1000);
    builder.begin(input_event {});
    builder.append(far);
    builder.finish();
    state.report(builder.frame());
    const QEvdevTouchPoints &points = state.latestFrame().points;
    QVERIFY(state.isMapped());
    QCOMPARE(points.size(), size_t(1));
    QCOMPARE(points.front().area.center(), QPointF(800 + 1598, 958));
    QCOMPARE(
        QHighDpi::fromNativePixels(points.front().area.center(), screen), QPointF(800 + 799, 479));
    QCOMPARE(points.front().normalPosition, QPointF(1, 1));

    // the unscaled primary screen is unaffected
    QEvdevTouchReporter primary(info, false, false);
    QCOMPARE(primary.targetGeometry(), QRect(0, 0, 800, 600));

    QWindowSystemInterface::handleScreenRemoved(native);
}

QTEST_MAIN(tst_ScaledTarget)
#include "tst_scaledtarget.moc"
