// Internals shared by the parts of libfakeevdev.
#pragma once

#include "fakeevdev.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <time.h>

namespace fakeevdev {

struct Device;

// One reader's buffer, as evdev keeps it per open file: a ring of `capacity` records that
// drops everything but SYN_DROPPED and the newest record when it overflows. The socketpair
// only makes the descriptor pollable: while bytes are queued one token byte waits on it.
struct OpenFile
{
    int fd = -1; // the descriptor handed to the caller (our end of the socketpair)
    int peer = -1; // the end the readiness token is sent from; -1 once unplugged or revoked
    bool revoked = false;
    bool token = false; // the token byte is waiting on fd
    clockid_t clock = CLOCK_REALTIME; // EVIOCSCLOCKID
    size_t capacity = 64; // records the ring holds, as evdev sizes it for the device
    std::string queue; // bytes delivered and not read yet
    // Queued but not readable yet: the SYN_DROPPED of a clock change, until the next packet.
    std::string held;
    std::shared_ptr<Device> device;
};

// The state the kernel's input core keeps for a device, and the events of the packet it is
// collecting: values are filtered against it and reach the readers at SYN_REPORT.
struct InputCore
{
    std::array<int, ABS_CNT> abs {}; // current values (absinfo[].value)
    std::bitset<KEY_CNT> keys;
    std::bitset<LED_CNT> leds;
    std::bitset<SND_CNT> sounds;
    std::bitset<SW_CNT> switches;
    // Multi-touch slots (ABS_MT_SLOT announced): the values of ABS_MT_TOUCH_MAJOR..ABS_MT_TOOL_Y.
    static constexpr int kMtCodes = ABS_MT_TOOL_Y - ABS_MT_TOUCH_MAJOR + 1;
    std::vector<std::array<int, kMtCodes>> slots;
    int stagedSlot = 0; // the last ABS_MT_SLOT written, sent with the next slot value
    std::vector<input_event> packet;
    size_t maxPacket = 0; // the core sends a packet early (with a SYN_REPORT) at this size
};

struct ReadFault
{
    enum Kind { Error, EndOfFile, Short } kind = Error;
    int error = 0;
    size_t bytes = 0;
};

struct IoctlFault
{
    unsigned long request = 0; // without its size field
    int error = 0;
    int times = 0; // -1: every call
};

// Records the device sends just before an ioctl is answered.
struct IoctlArrival
{
    unsigned long request = 0; // without the size field
    std::vector<input_event> events;
};

struct Device
{
    std::string path;
    FakeEvdevDescription description;
    InputCore core;
    size_t bufferRecords = 64; // each reader's ring, as evdev sizes it for this device
    bool plugged = true;
    std::vector<OpenFile *> files;
    OpenFile *grabber = nullptr;
    std::deque<int> openFaults;
    std::deque<ReadFault> readFaults;
    std::deque<int> closeFaults;
    std::vector<IoctlFault> ioctlFaults;
    std::vector<IoctlArrival> ioctlArrivals;
    FakeEvdevStats stats;
    bool nodeCreated = false;
    bool replaying = false;
    bool replayFinished = false;
    std::atomic<bool> stopReplay { false };
};

struct Registry
{
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, std::shared_ptr<Device>> devices;
    std::unordered_map<int, OpenFile *> files;
};

// Never destroyed: interposed calls may arrive from other threads while the process exits.
Registry &registry();

// The next definitions of the interposed functions (libc's, or a sanitizer's further down).
int realClose(int fd);
ssize_t realRead(int fd, void *buf, size_t count);
int realIoctl(int fd, unsigned long request, void *arg);

// Delivers bytes to the device's receiving descriptors as they are (see FakeEvdev::write).
int deliver(const std::shared_ptr<Device> &device, const void *data, size_t size);
// Passes records through the input core (see FakeEvdev::writeEvents).
int deliverEvents(const std::shared_ptr<Device> &device, const input_event *events, size_t count);
// The same with the registry lock held.
int deliverEventsLocked(Device &device, const input_event *events, size_t count);
// Sets up the input core's state and the packet sizes for a new device.
void initInputCore(Device &device);
// Unplugs with the registry lock held.
void unplugLocked(Device &device);
int pendingBytesLocked(const Device &device);

// Node files in a private /dev/input (devinput.cpp).
void createNodeFile(Device &device);
void removeNodeFile(Device &device);

// Starts the replay described by the environment, if any, once its node is opened (preload.cpp).
void startEnvironmentReplay(const std::shared_ptr<Device> &device);

} // namespace fakeevdev
