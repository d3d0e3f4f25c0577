// The two threads of filtered delivery at full speed: a writer thread streams frames into a fake
// device as fast as the handler thread reads them, the GUI thread delivers filtered frames at
// its update requests, and the device vanishes part way through. Meant to run under
// ThreadSanitizer too (label "threaded").

#include "filteredfixture.h"
#include "qevdevtouchhandlerthread_p.h"
#include "qevdevtouchmanager_p.h"

#include <atomic>
#include <memory>
#include <thread>

using namespace Filtered;

namespace {

constexpr int frameCount = 2000;
constexpr int unplugAt = 1200;
constexpr double frameInterval = 0.004; // shorter than a display frame: refines the estimate

// Frame i of the stream: two fingers moving, the first one lifted and put down again every
// 100 frames, so presses, moves and releases all cross the threads.
QVector<input_event> streamFrame(int i)
{
    Frames f(500.0 + i * frameInterval);
    const int x = 100 + (i * 7) % 1700;
    const int y = 100 + (i * 3) % 800;
    if (i == 0)
        f.down(1, 1000, 1000, 500);
    if (i % 100 == 0)
        f.down(0, 1 + i / 100, x, y);
    else if (i % 100 == 99)
        f.up(0);
    else
        f.move(0, x, y);
    f.move(1, 1900 - x, 1000 - y / 2);
    f.syn(0);
    return f.records();
}

} // namespace

class tst_FilteredStream : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void stream_data();
    void stream();

private:
    std::unique_ptr<RecordingWindow> window;
    TestDeviceDescription description;
};

void tst_FilteredStream::initTestCase()
{
    QString error;
    QVERIFY2(TestDeviceDescription::loadFixture(QStringLiteral("protocol-b"), &description, &error),
        qPrintable(error));
    window.reset(new RecordingWindow);
    window->setFlags(Qt::Window | Qt::FramelessWindowHint);
    window->create();
    window->setGeometry(QGuiApplication::primaryScreen()->geometry());
    window->show();
    window->requestActivate();
    QTRY_COMPARE(QGuiApplication::focusWindow(), window.get());
}

void tst_FilteredStream::stream_data()
{
    QTest::addColumn<QString>("options");

    QTest::newRow("filtered") << QStringLiteral("filtered");
    QTest::newRow("prediction") << QStringLiteral("filtered:prediction=50");
    // Both threads then ask for the focus window while computing the target.
    QTest::newRow("focus window") << QStringLiteral("filtered:prediction=16:force_window");
}

void tst_FilteredStream::stream()
{
    QFETCH(QString, options);
    window->deliveries.clear();

    QString error;
    const QString node = DeviceTest::nextNode();
    std::unique_ptr<TestDevice> device = createTestDevice(description, node, &error);
    QVERIFY2(device, qPrintable(error));
    std::unique_ptr<QEvdevTouchManager> manager(
        new QEvdevTouchManager(QStringLiteral("EvdevTouch"), node + QLatin1Char(':') + options));
    QVERIFY(device->waitForOpen());
    QEvdevTouchScreenHandlerThread *thread = manager->handlerThread(node);
    QVERIFY(thread);
    QTRY_VERIFY(thread->isDeviceRegistered());
    QVERIFY(touchDeviceNamed(description.name));

    const std::string path = node.toStdString();
    std::atomic<int> written { 0 };
    std::atomic<bool> writerDone { false };
    std::atomic<int> writeAfterUnplug { 0 };
    std::thread writer([&] {
        for (int i = 0; i < frameCount; ++i) {
            if (i == unplugAt) {
                FakeEvdev::unplug(path);
                const QVector<input_event> next = streamFrame(i);
                writeAfterUnplug
                    = FakeEvdev::writeEvents(path, next.constData(), size_t(next.size()));
                break;
            }
            const QVector<input_event> records = streamFrame(i);
            if (FakeEvdev::writeEvents(path, records.constData(), size_t(records.size())) < 0)
                break;
            FakeEvdev::waitForDrained(path);
            ++written;
        }
        writerDone = true;
    });

    // The GUI thread delivers while the frames stream in, until the touch device is gone.
    QElapsedTimer timer;
    timer.start();
    while ((!writerDone || touchDeviceNamed(description.name)) && timer.elapsed() < 60000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    writer.join();
    QCOMPARE(written.load(), unplugAt);
    QCOMPARE(writeAfterUnplug.load(), -ENODEV);
    QVERIFY2(!touchDeviceNamed(description.name), "the touch device outlived its node");

    // What was handed on before the device went is delivered now; after that, nothing.
    QTest::qWait(20);
    QWindowSystemInterface::flushWindowSystemEvents();
    const int delivered = window->deliveries.size();
    QTest::qWait(100);
    QWindowSystemInterface::flushWindowSystemEvents();
    QCOMPARE(window->deliveries.size(), delivered);
    QVERIFY2(delivered > 0, "nothing was delivered while the frames streamed in");

    int presses = 0;
    int releases = 0;
    for (const Delivery &d : qAsConst(window->deliveries)) {
        QCOMPARE(d.deviceName, description.name); // a live device, read here
        for (const Point &p : d.points) {
            QVERIFY(std::isfinite(p.velocity.x()) && std::isfinite(p.velocity.y()));
            QVERIFY(p.normalizedPos.x() >= 0 && p.normalizedPos.x() <= 1);
            QVERIFY(p.normalizedPos.y() >= 0 && p.normalizedPos.y() <= 1);
            QVERIFY(std::isfinite(p.pressure));
            presses += p.state == Qt::TouchPointPressed;
            releases += p.state == Qt::TouchPointReleased;
        }
    }
    QVERIFY(presses > 0);
    // Each finger pressed is released at most once.
    QVERIFY2(releases <= presses,
        qPrintable(QStringLiteral("%1 releases for %2 presses").arg(releases).arg(presses)));

    manager.reset();
    FakeEvdevStats stats;
    QCOMPARE(FakeEvdev::stats(path, &stats), 0);
    QCOMPARE(stats.openNow, 0);
    QCOMPARE(stats.closes, stats.opens);
}

EVDEVTOUCH_TEST_MAIN(tst_FilteredStream)
#include "tst_filteredstream.moc"
