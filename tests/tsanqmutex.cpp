// ThreadSanitizer builds only. Debian's Qt is not instrumented, so ThreadSanitizer does not see a
// QMutex being taken, and every access our code makes under the reporter's lock looks like
// a race. These definitions of QMutex's out-of-line members win over the library's for calls
// from this executable (our code and the inline QMutexLocker); they call the library's own and
// tell ThreadSanitizer the order a lock establishes: what one thread did before it unlocked,
// another sees after it locked. Only that order is annotated, no lock state, so recursive
// mutexes and Qt's own use (which keeps calling the library directly) are unaffected.

#include <QtCore/QMutex>

#include <dlfcn.h>
#include <sanitizer/tsan_interface.h>

namespace {

template <typename Function> Function libraryFunction(const char *symbol)
{
    void *address = dlsym(RTLD_NEXT, symbol);
    if (!address)
        qFatal("tsanqmutex: %s not found: %s", symbol, dlerror());
    return reinterpret_cast<Function>(address);
}

} // namespace

void QMutex::lock() QT_MUTEX_LOCK_NOEXCEPT
{
    static const auto real = libraryFunction<void (*)(QMutex *)>("_ZN6QMutex4lockEv");
    real(this);
    __tsan_acquire(this);
}

bool QMutex::tryLock(int timeout) QT_MUTEX_LOCK_NOEXCEPT
{
    static const auto real = libraryFunction<bool (*)(QMutex *, int)>("_ZN6QMutex7tryLockEi");
    const bool locked = real(this, timeout);
    if (locked)
        __tsan_acquire(this);
    return locked;
}

void QMutex::unlock() noexcept
{
    static const auto real = libraryFunction<void (*)(QMutex *)>("_ZN6QMutex6unlockEv");
    __tsan_release(this);
    real(this);
}
