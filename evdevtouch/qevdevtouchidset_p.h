#ifndef QEVDEVTOUCHIDSET_P_H
#define QEVDEVTOUCHIDSET_P_H

#include <algorithm>
#include <array>

// A few touch point ids in a fixed array: no allocation, and a set this small is searched
// faster than it is hashed.
template <int Capacity> class QEvdevTouchIdSet
{
public:
    bool contains(int id) const { return std::find(begin(), end(), id) != end(); }
    // False when the set is full and the id is not in it.
    bool insert(int id)
    {
        if (contains(id))
            return true;
        if (count == Capacity)
            return false;
        ids[size_t(count++)] = id;
        return true;
    }
    void remove(int id)
    {
        int *at = std::find(ids.data(), ids.data() + count, id);
        if (at != ids.data() + count)
            *at = ids[size_t(--count)];
    }

private:
    const int *begin() const { return ids.data(); }
    const int *end() const { return ids.data() + count; }

    std::array<int, size_t(Capacity)> ids {};
    int count = 0;
};

#endif
