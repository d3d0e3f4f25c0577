// A minimal plugin of the same real path, the baseline of the whole-path comparisons: a thread
// of its own running the plain poll() dispatcher, a QSocketNotifier on the node, one read per
// wake-up through the same thin device calls, the minimal decode (mtdev in front of it for
// anonymous protocol A) and handleTouchEvent. Nothing else: no options, mapping file, screen
// look-up, filtering or hot-plug.
#pragma once

#include <QtCore/QRect>
#include <QtCore/QString>
#include <QtCore/QThread>

#include <atomic>
#include <memory>

class QTouchDevice;

namespace bench {

class MinimalTouchReader : public QThread
{
public:
    // The target rectangle is read by the caller on the GUI thread, once.
    MinimalTouchReader(
        const QString &deviceNode, bool anonymous, int xMax, int yMax, const QRect &target);
    // Stops the thread and lets go of its touch device.
    ~MinimalTouchReader() override;

    // True once the node is open and the touch device registered.
    bool isReady() const { return ready.load(); }
    // Its touch device, once ready.
    const QTouchDevice *touchDevice() const { return isReady() ? device.get() : nullptr; }

protected:
    void run() override;

private:
    QString deviceNode;
    bool anonymous;
    int xMax;
    int yMax;
    QRect target;
    std::unique_ptr<QTouchDevice> device;
    std::atomic<bool> ready { false };
};

} // namespace bench
