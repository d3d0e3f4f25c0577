/*
 * Sets up a touch device, the manager reading it and a window recording the events, and takes them
 * down between tests. A test runs init, createDevice and startManager in that order, because the
 * manager's spec needs the node the device ended up with. A failed check returns only from the
 * helper it is in, so callers look at currentTestFailed. The semaphore resume is shared with the
 * reader thread, which stopReader parks on it until someone releases it.
 */
#include "devicefixture.h"

#include "qevdevtouchhandlerthread_p.h"

#include <QtCore/QAbstractEventDispatcher>
#include <QtCore/QAtomicInt>

namespace DeviceTest {

QString nextNode()
{
    // Above the numbers that tests still spell out themselves.
    static QAtomicInt next(200);
    // Counts up from event200, so no two calls in a process give the same node.
    return QStringLiteral("/dev/input/event%1").arg(next.fetchAndAddRelaxed(1));
}

QStringList ours(const MessageCapture &capture, QtMsgType type)
{
    QStringList result;
    for (const QString &text : capture.texts(type)) {
        if (text.startsWith(QLatin1String("evdevtouch: ")))
            result.append(text);
    }
    return result;
}

void Fixture::init(std::unique_ptr<TouchRecorder> recorder)
{
    openWindow(QRect(), std::move(recorder));
    if (QTest::currentTestFailed())
        return;
    node = nextNode();
    capture = std::make_unique<MessageCapture>();
    // A manager deleted at the end of a test leaves its count behind, and a wait for this
    // test's device to be counted would pass at once on it: the device would then be written
    // to before its handler set its clock, which drops what is queued, as the kernel does.
    QInputDeviceManagerPrivate::get(QGuiApplicationPrivate::inputDeviceManager())
        ->setDeviceCount(QInputDeviceManager::DeviceTypeTouch, 0);
}

void Fixture::cleanup()
{
    // A reader still parked by stopReader has to wake before its manager is deleted.
    resume.release(100);
    manager.reset();
    capture.reset();
    // Checked once the manager is gone but while the device still exists.
    if (device)
        verifyReleased();
    device.reset();
    FakeEvdev::reset();
    forgetActiveTouchPoints();
    window.reset();
    // Takes back unused permits; with any left over, the next stopReader would not hold the
    // reader.
    resume.acquire(resume.available());
}

void Fixture::verifyReleased()
{
    VERIFY_RELEASED(node);
}

void Fixture::openWindow(const QRect &geometry, std::unique_ptr<TouchRecorder> recorder)
{
    window = recorder ? std::move(recorder) : std::make_unique<TouchRecorder>();
    QVERIFY(showWindow(window.get(), geometry));
    // A null geometry leaves size and place open, so there is nothing to compare.
    if (!geometry.isNull())
        QCOMPARE(window->geometry(), geometry);
}

void Fixture::createDevice(const QString &fixture, bool grabbedByOther)
{
    TestDeviceDescription d;
    QString error;
    QVERIFY2(TestDeviceDescription::loadFixture(fixture, &d, &error), qPrintable(error));
    d.grabbedByOther = grabbedByOther;
    createDevice(d);
}

void Fixture::createDevice(const TestDeviceDescription &description)
{
    QString error;
    device = createTestDevice(description, node, &error);
    QVERIFY2(device, qPrintable(error));
    // The device may have got another node than the one asked for.
    node = device->nodePath();
}

void Fixture::startManager(const QString &options)
{
    const QString spec = options.isEmpty() ? node : node + QLatin1Char(':') + options;
    manager = std::make_unique<QEvdevTouchManager>(QStringLiteral("EvdevTouch"), spec);
    QEvdevTouchScreenHandlerThread *thread = handlerThread();
    QVERIFY(thread);
    // Registration happens on the handler's thread, so it has to be waited for.
    QTRY_VERIFY(thread->isDeviceRegistered());
}

void Fixture::startManagerWithoutHotplug(const QString &options)
{
    startManager(
        QStringLiteral("nohotplug") + (options.isEmpty() ? QString() : QLatin1Char(':') + options));
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(touchDeviceCount(), handlerThread()->hasTouchDevice() ? 1 : 0);
}

QEvdevTouchScreenHandlerThread *Fixture::handlerThread() const
{
    return manager ? manager->handlerThread(node) : nullptr;
}

QSemaphore *Fixture::stopReader()
{
    QSemaphore stopped;
    // Queued to the reader thread's dispatcher, so the function runs there and blocks that thread.
    // The local semaphore stays alive because this method waits for its release. Needs a started
    // manager.
    QMetaObject::invokeMethod(
        handlerThread()->eventDispatcher(),
        [this, &stopped] {
            stopped.release();
            resume.acquire();
        },
        Qt::QueuedConnection);
    stopped.acquire();
    return &resume;
}

void Fixture::liftFingersLeftDown()
{
    // Nothing is down without events or after a TouchEnd, and waiting for another would time out.
    if (!window || !manager || !device || !device->isPlugged() || window->events.isEmpty()
        || window->events.last().type == QEvent::TouchEnd)
        return;
    // Ends the contact in slot 0 only.
    QVector<input_event> lift = { TestDevice::event(EV_ABS, ABS_MT_SLOT, 0),
        TestDevice::event(EV_ABS, ABS_MT_TRACKING_ID, -1),
        TestDevice::event(EV_SYN, SYN_REPORT, 0) };
    if (device->protocol() != TouchProtocol::TypeB) // decoded as protocol A: no contact left
        lift = { TestDevice::event(EV_SYN, SYN_MT_REPORT, 0),
            TestDevice::event(EV_SYN, SYN_REPORT, 0) };
    QVERIFY(device->writeRecords(lift));
    QTRY_COMPARE(window->events.last().type, QEvent::TouchEnd);
}

} // namespace DeviceTest
