#ifndef QEVDEVTOUCHSCREENSTATE_P_H
#define QEVDEVTOUCHSCREENSTATE_P_H

#include "qevdevtouchoptions_p.h"
#include "qevdevtouchpoint_p.h"

#include <QtCore/QList>
#include <QtCore/QMutex>
#include <QtCore/QPointer>
#include <QtCore/QRect>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVector>
#include <QtGui/QScreen>
#include <QtGui/QTransform>
#include <qpa/qwindowsysteminterface.h>

#include "qevdevtouchcontactlist_p.h"
#include "qevdevtouchcontactmatcher_p.h"
#include "qevdevtouchidset_p.h"
#include "qevdevtouchidmap_p.h"

#include <array>

struct input_event;
class QEvdevTouchDelivery;
class QEvdevTouchScreenHandler;
class QTouchDevice;

// Everything one device's pipeline works on: probed ranges, options, the contacts of the
// current and previous frame and the touch points built from them.
class QEvdevTouchScreenState
{
public:
    using Contact = QEvdevTouchContact;

    // What the kernel holds for the device right now (its answers to EVIOCGMTSLOTS, EVIOCGABS
    // and EVIOCGKEY): the fingers down when the node is opened, or after the kernel dropped
    // events the handler had not read yet.
    struct DeviceState
    {
        struct Slot
        {
            int trackingId = -1;
            int x = 0;
            int y = 0;
            int majorAxis = -1; // -1: the device reports no major axis
            int pressure = -1; // ABS_MT_PRESSURE; -1: not the device's pressure axis
        };
        QVector<Slot> slotValues; // protocol B
        int currentSlot = 0; // ABS_MT_SLOT as the reader last got it
        bool hasTouchKey = false; // BTN_TOUCH is announced
        bool touching = false; // BTN_TOUCH is down
        bool hasPosition = false; // ABS_X and ABS_Y were read (single touch)
        int x = 0;
        int y = 0;
        bool hasPressure = false;
        int pressure = 0;
    };

    // At most this many contacts of one protocol A frame are kept; the rest are ignored.
    static constexpr int kMaxContacts = QEvdevTouchContactMatcher::kMaxContacts;
    // Slots beyond this are ignored when the kernel's slot count is not known.
    static constexpr int kMaxSlots = 64;

    QEvdevTouchScreenState(QEvdevTouchScreenHandler *handler, const QEvdevTouchOptions &options);
    QEvdevTouchScreenState(const QEvdevTouchScreenState &) = delete;
    QEvdevTouchScreenState &operator=(const QEvdevTouchScreenState &) = delete;

    // Decodes one record; a SYN_REPORT closes the frame and reports it.
    void handleInputEvent(const input_event *data);

    // Brings the contacts in step with what the kernel holds and delivers the difference as one
    // frame stamped `time`: fingers lifted meanwhile released where they were last seen, new
    // ones pressed, changed tracking ids released and pressed, moved ones moved. Protocol A
    // keeps no state in the kernel: its partial frame is dropped and the next frame restates
    // every contact.
    void synchronize(const DeviceState &device, const timeval &time);

    // Gives every contact of the frame (protocol A, single touch) an id: greedy nearest pairs
    // with the previous frame first, then the lowest ids not taken.
    void matchContacts();

    void appendTouchPoint(const Contact &contact, int *combinedStates);
    void reportTouchPoints();

    // The rectangle in native pixels onto which the whole surface maps; null for no target.
    // With a delivery, the value the GUI thread last worked out: safe on any thread.
    QRect targetGeometry();

    QEvdevTouchScreenHandler *handler;
    int lastEventType = -1;
    // The points of the frame last closed and of the one before; both keep their storage.
    QEvdevTouchPoints touchPoints;
    QEvdevTouchPoints lastTouchPoints;
    // Protocol B: each slot's contact in the frame being built, and as the last frame left it.
    // A slot holds no contact while its state is 0.
    std::array<Contact, kMaxSlots> slotContacts;
    std::array<Contact, kMaxSlots> lastSlotContacts;
    // Protocol A and single touch: the contacts of the frame being built, and of the last one.
    QEvdevTouchContactList contacts;
    QEvdevTouchContactList lastContacts;
    Contact currentData;
    int currentSlot = 0;
    // The kernel's slot count (protocol B); 0 when not known. Slots beyond it are ignored.
    int slotCount = 0;
    // Single touch: whether the X and the Y position are known, from an event or the state at
    // open. BTN_TOUCH makes a touch once one of them is: the kernel leaves out an axis that
    // still has its initial value, and that value is the position.
    bool xKnown = false;
    bool yKnown = false;
    // Single touch: the device announces BTN_TOUCH, and then that key alone says whether a
    // finger is down (a pen reports positions while it hovers); whether it is down now.
    bool hasTouchKey = false;
    bool touchKeyDown = false;
    double timeStamp = 0.0;
    double lastTimeStamp = 0.0;
    // Frames closed so far: tells a filtered delivery whether it has seen the current frame
    // before. Guarded by mutex in filtered mode.
    quint64 frameNumber = 0;
    int xMin = 0;
    int xMax = 0;
    int yMin = 0;
    int yMax = 0;
    int pressureMin = 0;
    int pressureMax = 0;
    // The pressure range is ABS_MT_PRESSURE's, and that axis the pressure of each contact.
    bool mtPressure = false;
    QString hwName;
    QString deviceNode;
    bool forceToActiveWindow = false;
    bool protocolTypeB = false;
    QTransform transform;
    bool singleTouch = false;
    QString screenName;
    QPointer<QScreen> screen;
    bool filtered = false;
    int prediction = 0;
    // True while touchPoints holds pixel areas and normalized pressures, so that a filtered
    // delivery never hands raw device units to the application. Guarded by mutex.
    bool touchPointsMapped = false;
    // Where reported frames go and where the target comes from; null for a record of its own.
    QEvdevTouchDelivery *delivery = nullptr;
    QMutex mutex;

private:
    // The delivery's target as last read, and the version it had then.
    QRect deliveryTarget;
    quint64 deliveryTargetVersion = 0;
    // The target of the last reported frame, and whether it left points pressed.
    QRect lastTarget;
    bool pointsDown = false;

    QEvdevTouchContactMatcher matcher;
    // The ids of the points the decoder builds (tracking ids, matched ids) to the ids they are
    // reported with. Anonymous contacts and the single contact already have the lowest free
    // ids from matching, which the map gives them again.
    QEvdevTouchIdMap idMap;
    bool warnedTooManyContacts = false;
    bool warnedTooManySlots = false;

    // Unfiltered delivery: the ids whose press the application was given and whose release it
    // was not given yet.
    QEvdevTouchIdSet<kMaxContacts> givenIds;

    // Protocol B: the slots the frame being built has to look at, one bit each: those that took
    // an event and those holding a contact.
    quint64 frameSlots = 0;
    // Protocol B: slots that named an id another slot has or had in the last frame, decided at
    // the frame's close; and, during the close, the slots whose contact goes on in another one.
    quint64 claimSlots = 0;
    quint64 handedOn = 0;

    // The contact the current event is for: the selected slot's (protocol B; null when no slot
    // is selected), or the one under currentSlot, made on first use (null when the frame is
    // full).
    Contact *slotContact();
    bool slotSelected() const;
    bool positionKnown() const { return xKnown || yKnown; }
    bool fingerDown() const { return !hasTouchKey || touchKeyDown; }
    void handleTouchKey(int value);
    void selectSlot(int slot);
    void setSlotTrackingId(int trackingId);
    bool heldByAnotherSlot(int trackingId) const;
    void resolveSlotClaims();
    void keepGivenPoints();
    void closeFrame(const input_event *data);
    void closeSlotFrame(int *combinedStates);
    void closeContactFrame(int *combinedStates);
    void mapTouchPoints(const QRect &target);
};

#endif
