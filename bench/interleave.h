// Compares sides measured in the same process, in short blocks taken in turn, so that every
// side sees the same CPU: this machine's virtual CPUs differ up to 2x in speed and a process
// moves between them within seconds. Figures are the median over blocks with the spread
// between the 10th and 90th percentile; a ratio is taken within each round and summarized the
// same way.
#pragma once

#include <QtCore/QJsonObject>
#include <QtCore/QString>

#include <functional>
#include <vector>

namespace bench {

struct Summary
{
    double median = 0;
    double low = 0; // 10th percentile
    double high = 0; // 90th percentile
    int count = 0;

    QJsonObject toJson() const;
};

// Median and spread of a set of samples (sorted in place).
Summary summarize(std::vector<double> samples);
// The value at quantile q (0..1) of sorted samples, nearest rank.
double quantile(const std::vector<double> &sorted, double q);

class Interleaved
{
public:
    // Block length aimed at by the calibration, in nanoseconds.
    explicit Interleaved(double blockNs = 300e3)
        : blockNs(blockNs)
    { }

    // `once` does a fixed amount of work of `units` units (frames, for instance); a block
    // calls it as often as fits the block length, measured once before the rounds.
    // Returns the side's index.
    int addSide(const QString &name, std::function<void()> once, double units);

    // Runs `rounds` rounds, each one block of every side, the order rotated every round.
    void run(int rounds);

    // Nanoseconds per unit, one value per block.
    Summary perUnit(int side) const;
    // perUnit(a) / perUnit(b), one value per round.
    Summary ratio(int a, int b) const;

private:
    struct Side
    {
        QString name;
        std::function<void()> once;
        double units;
        int calls = 1;
        std::vector<double> nsPerUnit;
    };
    double blockNs;
    std::vector<Side> sides;
};

} // namespace bench
