/*
 * Keeps contacts packed at the front of a fixed array, where count alone marks the valid entries
 * and lookup is a linear scan.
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

QEvdevTouchContact *QEvdevTouchContactList::find(int key)
{
    for (Entry &entry : *this) {
        if (entry.key == key)
            return &entry.contact;
    }
    return nullptr;
}

const QEvdevTouchContact *QEvdevTouchContactList::find(int key) const
{
    return const_cast<QEvdevTouchContactList *>(this)->find(key);
}

QEvdevTouchContact *QEvdevTouchContactList::insert(int key, const QEvdevTouchContact &contact)
{
    if (QEvdevTouchContact *existing = find(key)) {
        *existing = contact;
        return existing;
    }
    if (count == kCapacity)
        return nullptr;
    entries[size_t(count)] = { key, contact };
    return &entries[size_t(count++)].contact;
}

void QEvdevTouchContactList::removeAt(int index)
{
    // index must be from 0 to size() - 1. With three entries, removing index 1 moves entry 2 into
    // slot 1, so pointers got earlier from find() or insert() may then show another contact.
    std::move(begin() + index + 1, end(), begin() + index);
    --count;
}
