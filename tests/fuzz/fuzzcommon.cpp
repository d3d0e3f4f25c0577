/*
 * Gives a fuzz target its process-wide surroundings: an offscreen Qt application, a buffer of Qt
 * messages and named counters. LLVMFuzzerInitialize builds the application before the target's own
 * set-up runs. From then on Qt's logging lands in the buffer, which a target queries and clears
 * per input, while the counters add up across inputs until a normal exit prints them.
 */
#include "fuzzcommon.h"

#include <QtCore/QMap>
#include <QtCore/QMutex>
#include <QtGui/QGuiApplication>

#include <cstdio>
#include <cstdlib>

namespace {

QByteArray messages;
// Held for each read or update of the three maps below.
QMutex countersMutex;
// Never destroyed: the summary runs at exit, after static destructors may have run.
QMap<QByteArray, quint64> &anomalies()
{
    static auto *map = new QMap<QByteArray, quint64>;
    return *map;
}
QMap<QByteArray, quint64> &events()
{
    static auto *map = new QMap<QByteArray, quint64>;
    return *map;
}

QMap<QByteArray, quint64> &maxima()
{
    static auto *map = new QMap<QByteArray, quint64>;
    return *map;
}

// The size is tested before appending, so the last message accepted may take the buffer past 1
// MiB; later ones are dropped until a clear.
void captureMessage(QtMsgType, const QMessageLogContext &, const QString &text)
{
    // Keep the buffer bounded: a target clears it per input, a long input must not grow it
    // without limit.
    if (messages.size() < (1 << 20))
        messages += text.toLocal8Bit() + '\n';
}

void printSummary()
{
    QMutexLocker locker(&countersMutex);
    std::fprintf(stderr, "fuzz summary:\n");
    for (auto it = events().cbegin(); it != events().cend(); ++it)
        std::fprintf(stderr, "  seen     %-52s %llu\n", it.key().constData(),
            static_cast<unsigned long long>(it.value()));
    for (auto it = maxima().cbegin(); it != maxima().cend(); ++it)
        std::fprintf(stderr, "  maximum  %-52s %llu\n", it.key().constData(),
            static_cast<unsigned long long>(it.value()));
    for (auto it = anomalies().cbegin(); it != anomalies().cend(); ++it)
        std::fprintf(stderr, "  anomaly  %-52s %llu\n", it.key().constData(),
            static_cast<unsigned long long>(it.value()));
}

} // namespace

namespace Fuzz {

void ensureApplication()
{
    if (QGuiApplication::instance())
        return;
    // Qt reads these while the application is constructed, so they must be set first.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_QPA_GENERIC_PLUGINS", "");
    qputenv("QT_QPA_EVDEV_TOUCHSCREEN_PARAMETERS", "");
    // An offscreen screen of a fixed size, whatever the environment's defaults.
    qunsetenv("QT_SCALE_FACTOR");
    qunsetenv("QT_SCREEN_SCALE_FACTORS");
    qInstallMessageHandler(captureMessage);
    // QGuiApplication keeps references to argc and argv, so they must live as long as it does.
    static int argc = 1;
    static char name[] = "fuzz";
    static char *argv[] = { name, nullptr };
    new QGuiApplication(argc, argv); // lives until the process ends
    std::atexit(printSummary);
}

const QByteArray &capturedMessages()
{
    return messages;
}

// Counts occurrences, not lines: a message containing the needle twice adds two.
int countMessages(const char *needle)
{
    return messages.count(needle);
}

void clearMessages()
{
    messages.clear();
}

void fail(const char *file, int line, const char *what, const QByteArray &detail)
{
    std::fprintf(
        stderr, "%s:%d: invariant broken: %s\n  %s\n", file, line, what, detail.constData());
    std::fflush(stderr);
    // abort() skips atexit handlers, so a failed run prints no summary.
    std::abort();
}

void countAnomaly(const char *name)
{
    QMutexLocker locker(&countersMutex);
    ++anomalies()[name];
}

void recordMaximum(const char *name, quint64 value)
{
    QMutexLocker locker(&countersMutex);
    // A new name starts at 0: values 5, 3, 9 leave 9.
    quint64 &stored = maxima()[name];
    stored = qMax(stored, value);
}

void countEvent(const char *name)
{
    QMutexLocker locker(&countersMutex);
    ++events()[name];
}

} // namespace Fuzz

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    Fuzz::ensureApplication();
    Fuzz::initializeTarget();
    return 0;
}
