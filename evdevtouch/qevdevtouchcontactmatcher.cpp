#include "qevdevtouchcontactmatcher_p.h"

#include <algorithm>

namespace {

quint64 squaredDistance(int x1, int y1, int x2, int y2)
{
    const quint64 dx = quint64(qAbs(qint64(x1) - x2));
    const quint64 dy = quint64(qAbs(qint64(y1) - y2));
    const quint64 sx = dx * dx;
    const quint64 sy = dy * dy;
    // Each square fits (coordinates differ by less than 2^32); only their sum can overflow,
    // and then every such distance ties.
    return sx > ~quint64(0) - sy ? ~quint64(0) : sx + sy;
}

} // namespace

void QEvdevTouchContactMatcher::match(const Position *previous, int previousCount,
    const Position *pending, int pendingCount, int *ids)
{
    previousCount = qBound(0, previousCount, kMaxContacts);
    pendingCount = qBound(0, pendingCount, kMaxContacts);
    pairs.clear();
    for (int i = 0; i < pendingCount; ++i) {
        for (int j = 0; j < previousCount; ++j) {
            pairs.push_back(
                { squaredDistance(pending[i].x, pending[i].y, previous[j].x, previous[j].y),
                    quint16(i), quint16(j) });
        }
    }
    std::sort(pairs.begin(), pairs.end(), [](const Pair &a, const Pair &b) {
        if (a.distance != b.distance)
            return a.distance < b.distance;
        if (a.pending != b.pending)
            return a.pending < b.pending;
        return a.previous < b.previous;
    });

    bool pendingDone[kMaxContacts] = {};
    bool previousTaken[kMaxContacts] = {};
    int left = std::min(pendingCount, previousCount);
    for (const Pair &pair : pairs) {
        if (left == 0)
            break;
        if (pendingDone[pair.pending] || previousTaken[pair.previous])
            continue;
        pendingDone[pair.pending] = true;
        previousTaken[pair.previous] = true;
        ids[pair.pending] = previous[pair.previous].id;
        --left;
    }

    // The lowest free ids, in the frame's order: ids stay small however long a finger is held
    // while others come and go. The ids needed never exceed the contacts there are.
    constexpr int kIds = 2 * kMaxContacts + 1;
    bool idTaken[kIds] = {};
    for (int i = 0; i < pendingCount; ++i) {
        if (pendingDone[i] && ids[i] >= 0 && ids[i] < kIds)
            idTaken[ids[i]] = true;
    }
    int candidate = 0;
    for (int i = 0; i < pendingCount; ++i) {
        if (pendingDone[i])
            continue;
        while (idTaken[candidate])
            ++candidate;
        ids[i] = candidate;
        idTaken[candidate] = true;
    }
}
