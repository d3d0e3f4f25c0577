/*
 * Tests the condition ahead of the clock and again after each short event-loop turn, so one that
 * already holds succeeds without processing events.
 */
#include "eventloopwait.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>

bool waitFor(const std::function<bool()> &done, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}
