// Counts heap allocations by thread role while counting is on: operator new in every form and
// malloc, calloc, realloc, memalign, posix_memalign and aligned_alloc, interposed in the
// executable so that Qt's containers are counted too. No allocation is made by the counting.
#pragma once

namespace alloccount {

// The main (GUI) thread, every other thread (handler and reader threads), and threads that
// asked not to be counted (a benchmark's own writer thread).
enum Role { MainThread, OtherThreads, IgnoredThreads, RoleCount };

struct Counts
{
    long allocations = 0;
    long bytes = 0;
};

inline Counts operator-(const Counts &a, const Counts &b)
{
    return { a.allocations - b.allocations, a.bytes - b.bytes };
}
inline Counts operator+(const Counts &a, const Counts &b)
{
    return { a.allocations + b.allocations, a.bytes + b.bytes };
}

// Counting on or off for all threads; totals keep running across pauses.
void setCounting(bool on);
// This thread's allocations go to IgnoredThreads from now on.
void ignoreThisThread();
// Totals of a role since the process started (counted while counting was on).
Counts total(Role role);
// This thread's own totals, likewise.
Counts thisThread();

} // namespace alloccount
