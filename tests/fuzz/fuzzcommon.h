#ifndef FUZZCOMMON_H
#define FUZZCOMMON_H

#include <QtCore/QByteArray>
#include <QtCore/QPointF>
#include <QtCore/QRectF>

#include <cmath>
#include <cstddef>
#include <cstdint>

// Shared by every fuzz target, in both builds: with libFuzzer (its own main) and as a plain
// regression test (corpusmain.cpp runs each file of the target's corpus once).

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace Fuzz {

// The target's own set-up, run once from LLVMFuzzerInitialize after the application exists.
void initializeTarget();

// Creates the QGuiApplication on the offscreen platform (once per process) and routes every
// message into capturedMessages() instead of stderr.
void ensureApplication();

// Messages since the last clearMessages(), one per line, for targets that check what the code
// under test warned about.
const QByteArray &capturedMessages();
int countMessages(const char *needle);
void clearMessages();

// A broken invariant: prints what and where, then aborts, which libFuzzer reports as a crash
// (with the input saved) and which fails the regression test.
[[noreturn]] void fail(const char *file, int line, const char *what, const QByteArray &detail);

// Behaviour the design allows for garbage input, counted per name and printed at exit.
void countAnomaly(const char *name);
void countEvent(const char *name);
void recordMaximum(const char *name, quint64 value);

inline bool isFinite(double v)
{
    return std::isfinite(v);
}
inline bool isFinite(const QPointF &p)
{
    return isFinite(p.x()) && isFinite(p.y());
}
inline bool isFinite(const QRectF &r)
{
    return isFinite(r.x()) && isFinite(r.y()) && isFinite(r.width()) && isFinite(r.height());
}
inline bool inUnitRange(double v)
{
    return v >= 0.0 && v <= 1.0;
}

} // namespace Fuzz

#define FUZZ_CHECK(condition, detail)                                                              \
    do {                                                                                           \
        if (!(condition))                                                                          \
            Fuzz::fail(__FILE__, __LINE__, #condition, (detail));                                  \
    } while (false)

#endif
