// The fixture of every test that drives the real handler threads with a test device: a window
// that records what the application receives, the device on a node no other test of the
// process uses, the manager, the messages, a way to stop the reader, and a clean-up that
// checks the handler let go of everything it opened.
//
//   class tst_Something : public QObject, protected DeviceTest::Fixture
//   {
//       Q_OBJECT
//   private slots:
//       void init() { Fixture::init(); }
//       void cleanup() { Fixture::cleanup(); }
//       ...
//   };
//
// The helpers report a failure through QtTest; a test checks QTest::currentTestFailed() after
// them where it must not go on.
#pragma once

#include "devicetest.h"
#include "messagecapture.h"

#include "qevdevtouchmanager_p.h"

#include <QtCore/QSemaphore>

class QEvdevTouchScreenHandlerThread;

namespace DeviceTest {

// A node path that no other call in this process has returned. Fake nodes live in the process
// (and in its private /dev/input), and the kernel picks uinput's, so test binaries that ctest
// runs in parallel cannot collide either.
QString nextNode();

// Messages of our subsystem only; the platform's own are not ours to check.
QStringList ours(const MessageCapture &capture, QtMsgType type);

class Fixture
{
public:
    // Shows a full-screen recording window (`recorder`, a plain TouchRecorder when null), picks
    // a fresh node and starts capturing messages.
    void init(std::unique_ptr<TouchRecorder> recorder = {});
    // Lets a stopped reader go, stops the manager, checks that the node was released (when a
    // device was created), and resets the fake and the framework's touch state.
    void cleanup();

    // Replaces the window: `recorder` (a plain TouchRecorder when null) on `geometry` (full
    // screen when null).
    void openWindow(const QRect &geometry = QRect(), std::unique_ptr<TouchRecorder> recorder = {});
    // The fixture's device (tests/data/devices) on `node`; the kernel picks uinput's node, so
    // `node` follows the device.
    void createDevice(const QString &fixture, bool grabbedByOther = false);
    void createDevice(const TestDeviceDescription &description);
    // A manager for `node` with the options ("rotate=90:filtered"); waits until the handler
    // thread has reported in, which it does after the whole set-up, an open that failed too.
    void startManager(const QString &options = QString());
    // The same with "nohotplug": the node gets its thread at once, whether it opens or not, and
    // is not followed once it is gone. Checks that a touch device is counted only when one was
    // registered.
    void startManagerWithoutHotplug(const QString &options = QString());
    // The manager's thread for `node`.
    QEvdevTouchScreenHandlerThread *handlerThread() const;
    // Stops the handler thread's event loop until the returned semaphore is released (cleanup
    // releases it too).
    QSemaphore *stopReader();
    // Lifts a finger that the last event left down, while the handler still reads: the
    // framework keeps a point of a vanished device in its id table, where the next case
    // would find it.
    void liftFingersLeftDown();

    std::unique_ptr<TouchRecorder> window;
    std::unique_ptr<TestDevice> device;
    std::unique_ptr<QEvdevTouchManager> manager;
    std::unique_ptr<MessageCapture> capture;
    QString node;

private:
    void verifyReleased();

    QSemaphore resume;
};

} // namespace DeviceTest
