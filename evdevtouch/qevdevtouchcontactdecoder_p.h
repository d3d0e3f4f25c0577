#ifndef QEVDEVTOUCHCONTACTDECODER_P_H
#define QEVDEVTOUCHCONTACTDECODER_P_H

#include "qevdevtouchcontactlist_p.h"
#include "qevdevtouchcontactmatcher_p.h"
#include "qevdevtouchdecoder_p.h"

// Protocol A and single touch: the device restates every contact in every frame (protocol A,
// each closed by SYN_MT_REPORT) or keeps its one contact (single touch, under key 0). Contacts
// without a tracking id are matched with the last frame's.
class QEvdevTouchContactDecoder : public QEvdevTouchDecoder
{
public:
    // At most this many contacts of one protocol A frame are kept; the rest are ignored.
    static constexpr int kMaxContacts = QEvdevTouchContactMatcher::kMaxContacts;

    QEvdevTouchContactDecoder(const QEvdevTouchDeviceInfo &info, const QTransform &transform);

    using QEvdevTouchDecoder::handle;
    int handle(const input_event *records, int count) override;
    bool synchronize(const QEvdevTouchDeviceState &device, const timeval &time) override;
    int pendingContactCount() const override { return contacts.size(); }
    int keptContactCount() const override { return lastContacts.size(); }

    // The contacts the last frame left, under their ids.
    const QEvdevTouchContactList &keptContacts() const { return lastContacts; }

    // Gives every contact of *frame an id, its key too: greedy nearest pairs with the previous
    // frame's contacts first, then the lowest ids not taken.
    static void matchContacts(QEvdevTouchContactMatcher *matcher, QEvdevTouchContactList *frame,
        const QEvdevTouchContactList &previous);

private:
    // Takes one record; true when it closed a frame.
    bool handleRecord(const input_event &record);
    void handleAbs(int code, int value);
    void setPosition(bool isX, int value);
    void handleTouchKey(int value);
    void reportContact();
    void synchronizeSingle(const QEvdevTouchDeviceState &device);
    // The contact under key 0, made on first use (null when the frame is full); single touch
    // starts it from the last values seen.
    Contact *singleContact();
    bool positionKnown() const { return xKnown || yKnown; }
    bool fingerDown() const { return !info.hasTouchKey || touchKeyDown; }
    void closeFrame(const input_event &record);

    // The values of the contact being reported, as the records left them.
    Contact currentData;
    int lastEventType = -1;
    // The contacts of the frame being built, and of the last one.
    QEvdevTouchContactList contacts;
    QEvdevTouchContactList lastContacts;
    QEvdevTouchContactMatcher matcher;
    // Single touch: whether the X and the Y position are known, from an event or the state at
    // open. BTN_TOUCH makes a touch once one of them is: the kernel leaves out an axis that
    // still has its initial value, and that value is the position.
    bool xKnown = false;
    bool yKnown = false;
    // Single touch with BTN_TOUCH: whether it is down now.
    bool touchKeyDown = false;
    bool warnedTooManyContacts = false;
};

#endif
