// A private /dev/input, so that directory scans see the fake nodes.
#include "fakeevdev_p.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const char kDevInput[] = "/dev/input";
bool g_entered = false;
std::string g_reason;

bool writeFile(const char *path, const std::string &text)
{
    int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    ::close(fd);
    return ok;
}

int fail(std::string *error, const std::string &what, int err)
{
    g_reason = what + ": " + strerror(err);
    if (error)
        *error = g_reason;
    return -err;
}

} // namespace

int FakeDevInput::enter(std::string *error)
{
    if (g_entered)
        return 0;
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    if (uid == 0) {
        if (::unshare(CLONE_NEWNS) < 0)
            return fail(error, "unshare(CLONE_NEWNS) failed", errno);
    } else {
        // Without privileges a user namespace can own the mount namespace, where the kernel
        // allows that; it needs a single-threaded process and an existing /dev/input.
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) < 0)
            return fail(error, "unshare(CLONE_NEWUSER | CLONE_NEWNS) failed (not root)", errno);
        writeFile("/proc/self/setgroups", "deny");
        if (!writeFile(
                "/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n")
            || !writeFile(
                "/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n"))
            return fail(error, "cannot write the user namespace's id maps", errno);
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0)
        return fail(error, "cannot make / private in the new mount namespace", errno);
    struct stat st;
    if (::stat(kDevInput, &st) < 0) {
        // Only reached as root: a plain directory on the host, as every machine with input
        // devices has; the tmpfs over it stays private to this namespace.
        if (errno != ENOENT || ::mkdir(kDevInput, 0755) < 0)
            return fail(error, "/dev/input does not exist and cannot be created", errno);
    }
    if (::mount("fakeevdev", kDevInput, "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=0755") < 0)
        return fail(error, "cannot mount a tmpfs on /dev/input", errno);
    g_entered = true;
    g_reason.clear();
    ::setenv("FAKEEVDEV_DEVINPUT", "1", 1);
    return 0;
}

bool FakeDevInput::isActive()
{
    if (g_entered)
        return true;
    const char *env = getenv("FAKEEVDEV_DEVINPUT");
    return env && strcmp(env, "1") == 0;
}

std::string FakeDevInput::unavailableReason()
{
    return g_reason;
}

namespace fakeevdev {

static bool underDevInput(const std::string &path)
{
    const std::string prefix = std::string(kDevInput) + "/";
    return path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0
        && path.find('/', prefix.size()) == std::string::npos;
}

void createNodeFile(Device &device)
{
    if (!FakeDevInput::isActive() || !underDevInput(device.path))
        return;
    // The device numbers of /dev/null: harmless should anything open it past the interposer.
    if (::mknod(device.path.c_str(), S_IFCHR | 0660, makedev(1, 3)) == 0
        || ::mkfifo(device.path.c_str(), 0660) == 0 || errno == EEXIST)
        device.nodeCreated = true;
    else
        fprintf(stderr, "fakeevdev: cannot create %s: %s\n", device.path.c_str(), strerror(errno));
}

void removeNodeFile(Device &device)
{
    if (!device.nodeCreated)
        return;
    ::unlink(device.path.c_str());
    device.nodeCreated = false;
}

} // namespace fakeevdev
