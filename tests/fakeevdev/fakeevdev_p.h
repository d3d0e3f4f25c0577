// Internals shared by the parts of libfakeevdev.
#pragma once

#include "fakeevdev.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace fakeevdev {

struct Device;

struct OpenFile
{
    int fd = -1; // the descriptor handed to the caller (our end of the socketpair)
    int peer = -1; // the end we write records into; -1 once unplugged or revoked
    bool revoked = false;
    std::shared_ptr<Device> device;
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

struct Device
{
    std::string path;
    FakeEvdevDescription description;
    bool plugged = true;
    std::vector<OpenFile *> files;
    OpenFile *grabber = nullptr;
    std::deque<int> openFaults;
    std::deque<ReadFault> readFaults;
    std::deque<int> closeFaults;
    std::vector<IoctlFault> ioctlFaults;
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

// Delivers bytes to the device's receiving descriptors (see FakeEvdev::write).
int deliver(const std::shared_ptr<Device> &device, const void *data, size_t size, int timeoutMs);
// Unplugs with the registry lock held.
void unplugLocked(Device &device);
int pendingBytesLocked(const Device &device);

// Node files in a private /dev/input (devinput.cpp).
void createNodeFile(Device &device);
void removeNodeFile(Device &device);

// Starts the replay described by the environment, if any, once its node is opened (preload.cpp).
void startEnvironmentReplay(const std::shared_ptr<Device> &device);

} // namespace fakeevdev
