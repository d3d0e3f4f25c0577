#include "qevdevtouchcontactmatcher_p.h"

#include <algorithm>

namespace {

// After this many rounds of mutual nearest pairs, what is left is paired from one sorted list:
// the rounds are quadratic each, and a frame must stay within O(n^2 log n) whatever its layout.
constexpr int kMutualRounds = 4;

quint64 squaredDistance(int x1, int y1, int x2, int y2)
{
    const quint64 dx = quint64(qAbs(qint64(x1) - x2));
    const quint64 dy = quint64(qAbs(qint64(y1) - y2));
    // Each square fits (coordinates differ by less than 2^32); only their sum can overflow,
    // and then every such distance ties.
    quint64 sum;
    if (__builtin_add_overflow(dx * dx, dy * dy, &sum))
        return ~quint64(0);
    return sum;
}

} // namespace

// Greedy pairing takes the pairs in the order (distance, pending index, previous index) and
// keeps each whose two contacts are both still free. A pair that comes first in that order
// among all pairs of its pending contact and among all pairs of its previous contact (mutual
// nearest) is always taken, and no other pair of those two contacts ever is: taking all such
// pairs at once, then pairing what is left the same way, gives exactly the greedy result. In a
// frame of fingers that moved less than they are apart, one round pairs every contact with no
// sort at all.
void QEvdevTouchContactMatcher::match(const Position *previous, int previousCount,
    const Position *pending, int pendingCount, int *ids)
{
    previousCount = qBound(0, previousCount, kMaxContacts);
    pendingCount = qBound(0, pendingCount, kMaxContacts);
    bool pendingDone[kMaxContacts] = {};
    bool previousTaken[kMaxContacts] = {};
    int left = std::min(pendingCount, previousCount);

    for (int round = 0; left > 0 && round < kMutualRounds; ++round) {
        // Saturated distances never count as nearest here (the sorted rest decides among
        // them); any other distance of a contact is smaller than they are.
        int nearestPrevious[kMaxContacts];
        int nearestPending[kMaxContacts];
        quint64 nearestPendingDistance[kMaxContacts];
        std::fill_n(nearestPrevious, pendingCount, -1);
        std::fill_n(nearestPending, previousCount, -1);
        std::fill_n(nearestPendingDistance, previousCount, ~quint64(0));
        for (int i = 0; i < pendingCount; ++i) {
            if (pendingDone[i])
                continue;
            const int x = pending[i].x;
            const int y = pending[i].y;
            quint64 best = ~quint64(0);
            int bestIndex = -1;
            for (int j = 0; j < previousCount; ++j) {
                if (previousTaken[j])
                    continue;
                const quint64 d = squaredDistance(x, y, previous[j].x, previous[j].y);
                // Strictly nearer only: on a tie the lower index, met first, stays.
                const bool nearer = d < best;
                best = nearer ? d : best;
                bestIndex = nearer ? j : bestIndex;
                const bool nearerPending = d < nearestPendingDistance[j];
                nearestPendingDistance[j] = nearerPending ? d : nearestPendingDistance[j];
                nearestPending[j] = nearerPending ? i : nearestPending[j];
            }
            nearestPrevious[i] = bestIndex;
        }
        // The first pair of the order is mutual: a round takes at least one, unless every
        // distance left saturates.
        const int leftBefore = left;
        for (int i = 0; i < pendingCount; ++i) {
            const int j = pendingDone[i] ? -1 : nearestPrevious[i];
            if (j < 0 || nearestPending[j] != i)
                continue;
            pendingDone[i] = true;
            previousTaken[j] = true;
            ids[i] = previous[j].id;
            --left;
        }
        if (left == leftBefore)
            break;
    }

    if (left > 0) {
        pairs.clear();
        for (int i = 0; i < pendingCount; ++i) {
            for (int j = 0; j < previousCount && !pendingDone[i]; ++j) {
                if (!previousTaken[j])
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
