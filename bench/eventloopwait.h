#ifndef EVENTLOOPWAIT_H
#define EVENTLOOPWAIT_H

#include <functional>

// Runs the event loop until done() holds or timeoutMs have passed; true when it held.
bool waitFor(const std::function<bool()> &done, int timeoutMs);

#endif
