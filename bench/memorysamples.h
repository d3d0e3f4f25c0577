// Heap in use and resident size sampled along a long run. Taking a sample allocates nothing,
// so the samples themselves never move the figures they record.
#pragma once

#include <QtCore/QJsonObject>

#include <vector>

namespace bench {

// Resident size of the process in kB (from /proc/self/statm, read into a stack buffer).
long residentKb();

class MemorySamples
{
public:
    // Room for every sample of a run of `loops` loops sampled every `loops / count`.
    MemorySamples(long loops, int count = 10);

    // True when loop `l` (from 1) is one to sample at.
    bool due(long l) const { return l % every == 0; }
    // Records heap in use (mallinfo2) and resident size now.
    void sample();

    // The samples and their growth from the first to the last.
    QJsonObject toJson() const;

private:
    long every;
    std::vector<double> heap;
    std::vector<double> rss;
};

} // namespace bench
