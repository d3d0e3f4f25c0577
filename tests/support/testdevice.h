// Test devices: touch screens that tests describe and drive, behind one interface whatever
// backend provides the node: "fake" (in process, with fault injection) or "uinput" (the
// kernel's own evdev, where /dev/uinput is usable: in the VM of tests/vm).
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QMap>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVector>

#include <linux/input.h>

#include <climits>

#include <memory>

// What a device tells the kernel about itself. Loaded from JSON (tests/data/devices/*.json):
//   {
//     "name": "Fake Touch Screen",
//     "id": { "bustype": "BUS_I2C", "vendor": 0, "product": 0, "version": 0 },
//     "properties": [ "INPUT_PROP_DIRECT" ],
//     "keys": [ "BTN_TOUCH" ],                 // EV_KEY codes
//     "relative": [ "REL_X" ],                 // EV_REL codes
//     "misc": [ "MSC_TIMESTAMP" ],             // EV_MSC codes
//     "absolute": {                            // EV_ABS axes with their input_absinfo
//       "ABS_MT_POSITION_X": { "min": 0, "max": 1919, "resolution": 10, "fuzz": 0, "flat": 0,
//       "value": 0 }
//     },
//     "notEvdev": false,        // the node is no evdev device (every ioctl fails with ENOTTY)
//     "grabbedByOther": false   // another process holds the grab
//   }
// Codes are names from linux/input-event-codes.h or numbers ("0x35"). Only "name" is required.
struct TestDeviceDescription
{
    QString name;
    quint16 bustype = BUS_VIRTUAL;
    quint16 vendor = 0;
    quint16 product = 0;
    quint16 version = 0;
    QVector<int> properties;
    QVector<int> keys;
    QVector<int> relative;
    QVector<int> misc;
    QMap<int, input_absinfo> absolute;
    bool notEvdev = false;
    bool grabbedByOther = false;

    bool hasAbs(int code) const { return absolute.contains(code); }
    bool hasKey(int code) const { return keys.contains(code); }
    // The axis's input_absinfo (all zero when the axis is absent).
    input_absinfo abs(int code) const { return absolute.value(code, input_absinfo {}); }

    // Parses a JSON description. On failure returns false and sets *error to a message naming
    // the offending member; *out is left untouched.
    static bool fromJson(const QByteArray &json, TestDeviceDescription *out, QString *error);
    // Reads and parses a file. Returns false with a message naming the file.
    static bool load(const QString &path, TestDeviceDescription *out, QString *error);
    // The path of a fixture in tests/data/devices ("protocol-b" -> .../protocol-b.json).
    static QString fixturePath(const QString &name);
    // Loads a fixture by name; on failure the message is in *error.
    static bool loadFixture(const QString &name, TestDeviceDescription *out, QString *error);
};

// How a device reports touches, derived from its axes the way a handler sees them.
enum class TouchProtocol {
    None, // no position axes at all
    SingleTouch, // ABS_X/ABS_Y (+ BTN_TOUCH, ABS_PRESSURE)
    TypeA, // ABS_MT_POSITION_*, no slots, no tracking ids: SYN_MT_REPORT per contact
    TypeAWithIds, // as TypeA, with ABS_MT_TRACKING_ID per contact
    TypeB, // ABS_MT_SLOT with ABS_MT_TRACKING_ID
};
TouchProtocol touchProtocolOf(const TestDeviceDescription &description);
QString touchProtocolName(TouchProtocol protocol);

// A device node a test can drive. Contacts are addressed by slot (0.. slot count - 1; 0 only
// for single-touch devices); positions are percentages of the axis range (0 = minimum,
// 100 = maximum; values outside 0..100 give out-of-range values on purpose). Changes are
// collected until frame(), which writes them in the device's protocol followed by SYN_REPORT,
// all stamped with the current CLOCK_REALTIME time. Repeated values are left out as the kernel's
// input core filters them: protocol B writes ABS_MT_SLOT only when the slot changes, and a slot
// keeps its last position across contacts (a new contact at the same X writes no X); ABS_X,
// ABS_Y, ABS_PRESSURE and keys are written only when they change. Protocol A repeats every
// contact in every frame. Devices with BTN_TOUCH, BTN_TOOL_* or ABS_X/ABS_Y get the kernel's
// single-pointer emulation (the oldest contact).
// The functions return false on bad use (unknown slot, a NaN, a touch already down...) or a
// write failure, with the reason in lastError().
class TestDevice
{
public:
    virtual ~TestDevice();

    const TestDeviceDescription &description() const { return m_description; }
    TouchProtocol protocol() const { return m_protocol; }
    // The node, e.g. "/dev/input/event3".
    QString nodePath() const { return m_nodePath; }
    // How many contacts the device can report at once (slots, or 1 for single touch).
    int slotCount() const;
    QString lastError() const { return m_lastError; }

    bool touchDown(int slot, double xPercent, double yPercent, double pressurePercent = 50);
    bool touchMove(int slot, double xPercent, double yPercent);
    bool touchPressure(int slot, double pressurePercent);
    bool touchUp(int slot);
    // Writes the pending changes and SYN_REPORT (an empty frame when nothing changed).
    bool frame();

    // Raw records, exactly as given (a zero timestamp is stamped with the current time).
    bool writeRecords(const QVector<input_event> &records);
    // Any bytes, e.g. part of a record: the node delivers them as they are.
    bool writeBytes(const QByteArray &bytes);
    // A record stamped with the current time.
    static input_event event(int type, int code, int value);

    // Waits until the code under test has the node open. False on time-out.
    virtual bool waitForOpen(int timeoutMs = 5000) = 0;
    // Waits until the code under test has closed every descriptor of the node.
    virtual bool waitForClosed(int timeoutMs = 5000) = 0;
    // The device goes away: its node disappears and readers get ENODEV.
    virtual bool unplug() = 0;
    virtual bool isPlugged() const = 0;
    // Another holder takes (true) or releases (false) the grab: on the fake a simulated other
    // process, on uinput a second descriptor of the node in this process holding EVIOCGRAB.
    virtual bool setGrabbedByOther(bool grabbed) = 0;

protected:
    TestDevice(const TestDeviceDescription &description, const QString &nodePath);
    // Delivers bytes to the node's readers. False with the reason in *error.
    virtual bool deliver(const QByteArray &bytes, QString *error) = 0;
    bool fail(const QString &message);

private:
    struct Contact
    {
        bool active = false;
        bool down = false; // went down since the last frame
        bool up = false; // went up since the last frame
        int trackingId = -1;
        int x = 0, y = 0, pressure = 0;
        // Last values written, for the kernel's filtering of repeated values (protocol B).
        int sentX = 0, sentY = 0, sentPressure = 0;
        quint64 order = 0; // when it went down, for the emulated single pointer
    };
    int toValue(int axis, double percent) const;
    bool checkSlot(int slot);
    void appendPointerEmulation(QVector<input_event> &out);

    TestDeviceDescription m_description;
    TouchProtocol m_protocol;
    QString m_nodePath;
    QString m_lastError;
    QVector<Contact> m_contacts;
    int m_lastSlot = 0; // protocol B: slot last selected with ABS_MT_SLOT (the kernel starts at 0)
    int m_nextTrackingId = 1;
    quint64 m_downCounter = 0;
    // Emulated single-pointer state as last written.
    int m_sentTouch = 0, m_sentTool = -1, m_sentX = INT_MIN, m_sentY = INT_MIN,
        m_sentPressure = INT_MIN;
};

// The backends available here: "fake" (libfakeevdev, in process) always, "uinput" where
// /dev/uinput can be opened for writing.
QStringList testDeviceBackends();
// The backend named by the environment variable EVDEVTOUCH_TEST_BACKEND, "fake" by default.
QString defaultTestDeviceBackend();
// Creates a device on `backend`. `nodePath` is a wish: a backend may choose another node (the
// kernel picks uinput's), so use TestDevice::nodePath(). An empty one lets the backend choose.
// Returns null with the reason in *error.
std::unique_ptr<TestDevice> createTestDevice(const QString &backend,
    const TestDeviceDescription &description, const QString &nodePath = QString(),
    QString *error = nullptr);
// Descriptors of `node` that the code under test has open in this process (a test device's
// own grab holder left out), on the default backend.
int openDescriptorsOf(const QString &node);
// The same on the default backend.
std::unique_ptr<TestDevice> createTestDevice(const TestDeviceDescription &description,
    const QString &nodePath = QString(), QString *error = nullptr);
