/*
 * Copies and removals touch only the entries in use.
 */
#include "qevdevtouchcontactlist_p.h"

#include <algorithm>

QEvdevTouchContactList &QEvdevTouchContactList::operator=(const QEvdevTouchContactList &other)
{
    if (this != &other) {
        std::copy(other.begin(), other.end(), begin());
        count = other.count;
    }
    return *this;
}

void QEvdevTouchContactList::removeAt(int index)
{
    // Removing index 1 of 3 moves entry 2 down; index must be below count.
    std::move(begin() + index + 1, end(), begin() + index);
    --count;
}
