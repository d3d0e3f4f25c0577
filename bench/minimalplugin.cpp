/*
 * Reads a touch device on a thread of its own and reports its frames to Qt. run() opens the node,
 * registers the touch device, and then serves the notifier from the thread's event loop, passing
 * records through the decoder, by way of the tracker when contacts are anonymous. The destructor
 * ends that loop and joins the thread before it unregisters the device.
 */
#include "minimalplugin.h"

#include "minimaldecoder.h"
#include "qevdevdevicefile_p.h"

#include <QtCore/QSocketNotifier>
#include <QtCore/private/qeventdispatcher_unix_p.h>
#include <QtGui/QTouchDevice>

#include <climits>

namespace bench {

MinimalTouchReader::MinimalTouchReader(
    const QString &deviceNode, bool anonymous, int xMax, int yMax, const QRect &target)
    : deviceNode(deviceNode)
    , anonymous(anonymous)
    , xMax(xMax)
    , yMax(yMax)
    , target(target)
{
    setObjectName(QStringLiteral("minimal reader"));
    // The dispatcher has to be set before the thread starts; QThread then uses it instead of
    // creating its own.
    setEventDispatcher(new QEventDispatcherUNIX);
}

MinimalTouchReader::~MinimalTouchReader()
{
    quit();
    // The decoding lambda uses the device through a raw pointer, so the thread must have finished
    // before the device goes away.
    wait(ULONG_MAX);
    // Its events were delivered before the benchmark stopped the thread.
    if (device)
        QWindowSystemInterface::unregisterTouchDevice(device.get());
}

void MinimalTouchReader::run()
{
    const int fd = QEvdevDeviceFile::open(deviceNode);
    if (fd < 0) {
        qWarning("minimal reader: cannot open %s", qPrintable(deviceNode));
        // On this path ready stays false and device stays null, which the destructor checks for.
        return;
    }
    device = std::make_unique<QTouchDevice>();
    device->setName(QStringLiteral("minimal"));
    device->setType(QTouchDevice::TouchScreen);
    device->setCapabilities(QTouchDevice::Position | QTouchDevice::Area);
    QWindowSystemInterface::registerTouchDevice(device.get());

    MinimalDecoder decoder(xMax, yMax, target);
    MtdevTracker tracker(xMax, yMax);
    QTouchDevice *touchDevice = device.get();
    auto decode = [&](const input_event &e) {
        if (decoder.handle(e))
            QWindowSystemInterface::handleTouchEvent(nullptr, touchDevice, decoder.points());
    };
    // Created inside run() so that it belongs to this thread and its dispatcher watches the
    // descriptor.
    QSocketNotifier notifier(fd, QSocketNotifier::Read);
    // The lambda captures locals of run() by reference; they stay alive because exec() below
    // returns only when the loop ends.
    QObject::connect(&notifier, &QSocketNotifier::activated, [&] {
        input_event buffer[32];
        const ssize_t bytes = QEvdevDeviceFile::read(fd, buffer, sizeof(buffer));
        if (bytes <= 0)
            return;
        const size_t count = size_t(bytes) / sizeof(input_event);
        for (size_t i = 0; i < count; ++i) {
            if (anonymous)
                tracker.put(buffer[i], decode);
            else
                decode(buffer[i]);
        }
    });
    ready = true;
    exec();
    // Stops the dispatcher from watching the descriptor before it is closed.
    notifier.setEnabled(false);
    QEvdevDeviceFile::close(fd);
}

} // namespace bench
