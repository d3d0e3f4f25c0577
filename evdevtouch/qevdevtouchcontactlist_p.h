#ifndef QEVDEVTOUCHCONTACTLIST_P_H
#define QEVDEVTOUCHCONTACTLIST_P_H

#include "qevdevtouchcontact_p.h"
#include "qevdevtouchcontactmatcher_p.h"

#include <array>

// The contacts of one frame of protocol A or single touch, under their keys (the tracking id,
// or the report index before matching), in a fixed array: a frame neither allocates nor walks
// a sparse table, and the order is the order of insertion, never a hash's.
class QEvdevTouchContactList
{
public:
    struct Entry
    {
        int key;
        QEvdevTouchContact contact;
    };

    // No more than matching takes.
    static constexpr int kCapacity = QEvdevTouchContactMatcher::kMaxContacts;

    QEvdevTouchContactList() = default;
    QEvdevTouchContactList(const QEvdevTouchContactList &other) { *this = other; }
    // Copies the contacts there are, not the whole capacity.
    QEvdevTouchContactList &operator=(const QEvdevTouchContactList &other);

    int size() const { return count; }
    bool isEmpty() const { return count == 0; }
    void clear() { count = 0; }

    // Here, not in the source file: a frame of protocol A looks up and inserts every contact it
    // reports, and a call into another file for each costs more than the search itself.
    QEvdevTouchContact *find(int key)
    {
        for (Entry &entry : *this) {
            if (entry.key == key)
                return &entry.contact;
        }
        return nullptr;
    }
    const QEvdevTouchContact *find(int key) const
    {
        return const_cast<QEvdevTouchContactList *>(this)->find(key);
    }
    bool contains(int key) const { return find(key) != nullptr; }
    // Replaces the contact under key, or appends it; null when the list is full.
    QEvdevTouchContact *insert(int key, const QEvdevTouchContact &contact)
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
    // Keeps the order of the others.
    void removeAt(int index);

    Entry &operator[](int index) { return entries[size_t(index)]; }
    const Entry &operator[](int index) const { return entries[size_t(index)]; }
    Entry *begin() { return entries.data(); }
    Entry *end() { return entries.data() + count; }
    const Entry *begin() const { return entries.data(); }
    const Entry *end() const { return entries.data() + count; }

private:
    std::array<Entry, kCapacity> entries;
    int count = 0;
};

#endif
