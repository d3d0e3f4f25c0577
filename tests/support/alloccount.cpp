/*
 * Replaces the process's C allocation functions and C++ new and delete with versions that record
 * each request and then pass it to glibc's allocator. While counting is on, a request is added to
 * atomic totals for the calling thread's role and to a tally private to that thread. Requests are
 * recorded before they are attempted, so failed ones count too, and freeing subtracts nothing.
 */
#include "alloccount.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <new>

extern "C" {
// glibc's own entry points. Calling malloc from the malloc below would recurse without end.
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);
void __libc_free(void *);
}

namespace {

std::atomic<bool> counting { false };
std::atomic<long> allocations[alloccount::RoleCount];
std::atomic<long> bytes[alloccount::RoleCount];

// -1 until the thread's first allocation while counting.
thread_local int role = -1;
// Grows in ignored threads as well, since note() adds to it whatever the role.
thread_local alloccount::Counts own;

inline void note(size_t size)
{
    if (!counting.load(std::memory_order_relaxed))
        return;
    // On Linux the main thread's id equals the process id. The result is kept in role, so a thread
    // makes these system calls at most once.
    if (role < 0)
        role = ::syscall(SYS_gettid) == ::getpid() ? alloccount::MainThread
                                                   : alloccount::OtherThreads;
    allocations[role].fetch_add(1, std::memory_order_relaxed);
    bytes[role].fetch_add(long(size), std::memory_order_relaxed);
    ++own.allocations;
    own.bytes += long(size);
}

void *allocate(size_t size)
{
    // The size is noted as requested: new of 0 bytes adds one allocation and 0 bytes, though 1
    // byte is obtained so that the pointer is not null.
    note(size);
    if (void *p = __libc_malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}

void *allocateAligned(size_t size, size_t alignment)
{
    note(size);
    if (void *p = __libc_memalign(alignment, size ? size : 1))
        return p;
    throw std::bad_alloc();
}

} // namespace

namespace alloccount {

void setCounting(bool on)
{
    counting.store(on);
}

void ignoreThisThread()
{
    // Lasts because note() only classifies a negative role. What the thread added to another role
    // earlier stays there.
    role = IgnoredThreads;
}

Counts total(Role r)
{
    return { allocations[r].load(), bytes[r].load() };
}

Counts thisThread()
{
    return own;
}

} // namespace alloccount

extern "C" {

void *malloc(size_t size)
{
    note(size);
    return __libc_malloc(size);
}

void *calloc(size_t count, size_t size)
{
    note(count * size);
    return __libc_calloc(count, size);
}

void *realloc(void *pointer, size_t size)
{
    // Counts the whole new size, not the growth: going from 100 to 150 bytes adds one allocation
    // and 150 bytes.
    note(size);
    return __libc_realloc(pointer, size);
}

void free(void *pointer)
{
    __libc_free(pointer);
}

void *memalign(size_t alignment, size_t size)
{
    note(size);
    return __libc_memalign(alignment, size);
}

void *aligned_alloc(size_t alignment, size_t size)
{
    note(size);
    return __libc_memalign(alignment, size);
}

int posix_memalign(void **out, size_t alignment, size_t size)
{
    note(size);
    void *p = __libc_memalign(alignment, size);
    // The error is the return value, and *out keeps its old value.
    if (!p)
        return ENOMEM;
    *out = p;
    return 0;
}

} // extern "C"

void *operator new(size_t size)
{
    return allocate(size);
}
void *operator new[](size_t size)
{
    return allocate(size);
}
void *operator new(size_t size, const std::nothrow_t &) noexcept
{
    // Bypasses allocate(), which throws; here failure must come back as null.
    note(size);
    return __libc_malloc(size ? size : 1);
}
void *operator new[](size_t size, const std::nothrow_t &) noexcept
{
    note(size);
    return __libc_malloc(size ? size : 1);
}
void *operator new(size_t size, std::align_val_t alignment)
{
    return allocateAligned(size, size_t(alignment));
}
void *operator new[](size_t size, std::align_val_t alignment)
{
    return allocateAligned(size, size_t(alignment));
}
void operator delete(void *p) noexcept
{
    // Plain and aligned blocks both come from glibc's heap, so one free serves every form of
    // delete.
    __libc_free(p);
}
void operator delete[](void *p) noexcept
{
    __libc_free(p);
}
void operator delete(void *p, size_t) noexcept
{
    __libc_free(p);
}
void operator delete[](void *p, size_t) noexcept
{
    __libc_free(p);
}
void operator delete(void *p, std::align_val_t) noexcept
{
    __libc_free(p);
}
void operator delete[](void *p, std::align_val_t) noexcept
{
    __libc_free(p);
}
void operator delete(void *p, size_t, std::align_val_t) noexcept
{
    __libc_free(p);
}
void operator delete[](void *p, size_t, std::align_val_t) noexcept
{
    __libc_free(p);
}
