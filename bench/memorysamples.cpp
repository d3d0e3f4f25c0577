/*
 * Collects two parallel series, the allocator's bytes in use and the process's resident size,
 * while a caller's loop runs. The constructor fixes the sampling step and reserves both vectors,
 * so that push_back() need not reallocate during the run.
 */
#include "memorysamples.h"

#include <QtCore/QJsonArray>

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace bench {

namespace {

QJsonArray toArray(const std::vector<double> &values)
{
    QJsonArray array;
    for (double v : values)
        array.append(v);
    return array;
}

} // namespace

long residentKb()
{
    const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    char buffer[128];
    const ssize_t n = ::read(fd, buffer, sizeof(buffer) - 1);
    ::close(fd);
    if (n <= 0)
        return -1;
    // read() does not terminate the text, and sscanf needs the zero; the read left one byte free
    // for it.
    buffer[n] = 0;
    long size = 0;
    long resident = 0;
    if (sscanf(buffer, "%ld %ld", &size, &resident) != 2)
        return -1;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

MemorySamples::MemorySamples(long loops, int count)
    : every(std::max(1L, loops / count))
{
    // For 95 loops and a count of 10 the step is 9, which makes 10 samples, with one place to
    // spare.
    heap.reserve(size_t(loops / every) + 1);
    rss.reserve(heap.capacity());
}

void MemorySamples::sample()
{
    heap.push_back(double(mallinfo2().uordblks));
    rss.push_back(double(residentKb()));
}

QJsonObject MemorySamples::toJson() const
{
    if (heap.empty())
        return {};
    return { { "heap_in_use_bytes", toArray(heap) }, { "rss_kb", toArray(rss) },
        { "heap_growth_bytes", heap.back() - heap.front() },
        { "rss_growth_kb", rss.back() - rss.front() } };
}

} // namespace bench
