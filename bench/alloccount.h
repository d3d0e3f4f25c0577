// Counts heap allocations made by this thread while counting is on: operator new in every form
// and malloc, calloc, realloc, memalign, posix_memalign and aligned_alloc, interposed in the
// executable so that Qt's containers are counted too.
#pragma once

#include <cstddef>

namespace alloccount {

struct Counts
{
    long allocations = 0;
    long bytes = 0;
};

void start();
Counts stop();

} // namespace alloccount
