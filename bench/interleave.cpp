/*
 * Times pieces of work in blocks and condenses the timings into quantiles. All sides are added
 * first, which warms and calibrates them; run() then appends one time per unit to each side in
 * every round, and perUnit() and ratio() summarize those lists. Equal indexes in two lists must
 * belong to the same round, so a side added between runs would break the pairing that ratio()
 * relies on.
 */
#include "interleave.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace bench {

namespace {

double nowNs()
{
    return std::chrono::duration<double, std::nano>(
        std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

QJsonObject Summary::toJson() const
{
    return { { "median", median }, { "p10", low }, { "p90", high }, { "count", count } };
}

double quantile(const std::vector<double> &sorted, double q)
{
    if (sorted.empty())
        return std::nan("");
    // Five samples at q = 0.5 give ceil(2.5) - 1 = 2, the middle one; q = 0 gives -1, which the
    // clamp lifts to 0.
    const double rank = std::ceil(q * double(sorted.size())) - 1;
    return sorted[size_t(std::clamp(rank, 0.0, double(sorted.size() - 1)))];
}

Summary summarize(std::vector<double> samples)
{
    std::sort(samples.begin(), samples.end());
    Summary s;
    s.count = int(samples.size());
    s.median = quantile(samples, 0.5);
    s.low = quantile(samples, 0.1);
    s.high = quantile(samples, 0.9);
    return s;
}

int Interleaved::addSide(const QString &name, std::function<void()> once, double units)
{
    Side side { name, std::move(once), units, 1, {} };
    // A few calls to warm caches and tables, then the calibration on the quickest of three.
    for (int i = 0; i < 3; ++i)
        side.once();
    double single = 1e18;
    for (int i = 0; i < 3; ++i) {
        const double t0 = nowNs();
        side.once();
        // The floor of 1 ns keeps the division below finite when the clock has not advanced.
        single = std::min(single, std::max(nowNs() - t0, 1.0));
    }
    // A call of 1000 ns in a block of 300000 gives 300 calls; work longer than a block still gets
    // one.
    side.calls = std::max(1, int(blockNs / single));
    sides.push_back(std::move(side));
    return int(sides.size()) - 1;
}

void Interleaved::run(int rounds)
{
    const size_t n = sides.size();
    for (int r = 0; r < rounds; ++r) {
        for (size_t k = 0; k < n; ++k) {
            // With three sides, round 1 takes them in the order 1, 2, 0.
            Side &side = sides[(k + size_t(r)) % n];
            const double t0 = nowNs();
            for (int c = 0; c < side.calls; ++c)
                side.once();
            const double elapsed = nowNs() - t0;
            side.nsPerUnit.push_back(elapsed / (side.units * side.calls));
        }
    }
}

Summary Interleaved::perUnit(int side) const
{
    return summarize(sides[size_t(side)].nsPerUnit);
}

Summary Interleaved::ratio(int a, int b) const
{
    const auto &x = sides[size_t(a)].nsPerUnit;
    const auto &y = sides[size_t(b)].nsPerUnit;
    std::vector<double> ratios;
    for (size_t i = 0; i < std::min(x.size(), y.size()); ++i)
        ratios.push_back(x[i] / y[i]);
    return summarize(ratios);
}

} // namespace bench
