// Runs the README's snippet for loading the plugin by its path (taken from the README into
// loadbypath.cpp when the tree is configured): loadbypath PLUGIN_FILE SPEC loads the plugin
// with it, and counts what a window gets until the touch device goes away, or 20 s pass. Exit
// status 0 for the one tap of tap.evemu: one point pressed, and released.
#include "testtouch.h"

#include <QtCore/QTimer>
#include <QtGui/QGuiApplication>
#include <QtGui/QScreen>
#include <QtGui/QTouchEvent>
#include <QtGui/QWindow>

#include <cstdio>
#include <memory>

QObject *loadEvdevTouch(const QString &file, const QString &spec);

namespace {

class CountingWindow : public QWindow
{
public:
    int events = 0;
    int pressed = 0;
    int released = 0;
    int firstId = -1;
    const TestTouchDevice *device = nullptr;

protected:
    bool event(QEvent *e) override
    {
        if (e->type() != QEvent::TouchBegin && e->type() != QEvent::TouchUpdate
            && e->type() != QEvent::TouchEnd)
            return QWindow::event(e);
        ++events;
        auto *touch = static_cast<QTouchEvent *>(e);
        device = TestTouch::device(touch);
        for (const TestTouch::Point &point : TestTouch::points(touch)) {
            if (TestTouch::state(point) == Qt::TouchPointPressed && ++pressed == 1)
                firstId = point.id();
            released += TestTouch::state(point) == Qt::TouchPointReleased;
        }
        e->accept();
        return true;
    }
};

} // namespace

int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: loadbypath PLUGIN_FILE SPEC\n");
        return 2;
    }
    CountingWindow window;
    window.create();
    window.setGeometry(QGuiApplication::primaryScreen()->geometry());
    window.show();
    window.requestActivate();

    std::unique_ptr<QObject> touch(
        loadEvdevTouch(QString::fromLocal8Bit(argv[1]), QString::fromLocal8Bit(argv[2])));
    if (!touch)
        return 1;
    // The replay unplugs the node at its end, and the plugin unregisters the device that
    // touched the window.
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (window.device && !TestTouch::touchDevices().contains(window.device))
            QCoreApplication::quit();
    });
    watch.start(20);
    QTimer::singleShot(20000, [] { QCoreApplication::exit(1); });
    const int status = app.exec();
    touch.reset();
    std::printf("%d touch events, %d pressed, %d released; first id 0x%x\n", window.events,
        window.pressed, window.released, unsigned(window.firstId));
    // The replay is one tap.
    return status != 0 ? status : window.pressed == 1 && window.released == 1 ? 0 : 1;
}
