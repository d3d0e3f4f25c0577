#ifndef QEVDEVTOUCHCONTACTMATCHER_P_H
#define QEVDEVTOUCHCONTACTMATCHER_P_H

#include <QtCore/QtGlobal>

#include <vector>

// Gives the anonymous contacts of a frame ids: each takes over the id of the nearest contact
// of the previous frame, pairs formed greedily, closest first; contacts left over take the
// lowest ids not given to another contact of the frame. On equal distances the earlier contact
// of the frame wins, and then the earlier previous contact: both sets are in a fixed order, so
// the result never depends on a container's hashing. Mutual nearest pairs are taken in a few
// quadratic rounds, and what is left is paired from one sorted list of its candidate pairs:
// O(n^2 log n) at worst for n contacts, at most kMaxContacts of them, and O(n^2) without a
// sort for fingers that moved less than they are apart.
class QEvdevTouchContactMatcher
{
public:
    static constexpr int kMaxContacts = 64;

    struct Position
    {
        int x;
        int y;
        int id; // previous contacts: their id (>= 0); the frame's contacts: unused
    };

    // Writes the id of pending[i] to ids[i]. previousCount and pendingCount are at most
    // kMaxContacts; previous ids are distinct and not negative.
    void match(const Position *previous, int previousCount, const Position *pending,
        int pendingCount, int *ids);

private:
    struct Pair
    {
        quint64 distance;
        quint16 pending;
        quint16 previous;
    };
    // Kept between frames, so that matching allocates nothing once it has grown.
    std::vector<Pair> pairs;
};

#endif
