// evdevdump: a minimal evdev reader that knows nothing of the fake. It opens a node the way the
// touch handler does, asks its name and axes, grabs it, reads until the node goes away (or
// --timeout-ms passes without events) and prints a summary line:
//   name="..." x=MIN..MAX slots=N events=N frames=N end=ENODEV|timeout|error
// Used to check evdevreplay end to end; handy by hand as well.
#include <linux/input.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char **argv)
{
    const char *node = nullptr;
    int timeoutMs = 10000;
    bool verbose = false;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--timeout-ms") == 0 && i + 1 < argc)
            timeoutMs = atoi(argv[++i]);
        else if (strcmp(argv[i], "-v") == 0)
            verbose = true;
        else
            node = argv[i];
    }
    if (!node) {
        fprintf(stderr, "usage: evdevdump [-v] [--timeout-ms N] /dev/input/eventN\n");
        return 2;
    }
    int fd;
    do {
        fd = open(node, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        fprintf(stderr, "evdevdump: cannot open %s: %s\n", node, strerror(errno));
        return 1;
    }
    char name[1024] = {};
    if (ioctl(fd, EVIOCGNAME(sizeof name - 1), name) < 0) {
        fprintf(stderr, "evdevdump: %s is no evdev device: %s\n", node, strerror(errno));
        close(fd);
        return 1;
    }
    input_absinfo x {}, slot {};
    ioctl(fd, EVIOCGABS(ABS_MT_POSITION_X), &x);
    if (x.maximum == 0)
        ioctl(fd, EVIOCGABS(ABS_X), &x);
    unsigned long abs[1] = {};
    ioctl(fd, EVIOCGBIT(EV_ABS, sizeof abs), abs);
    int slots = 0;
    if (abs[0] & (1UL << ABS_MT_SLOT)) {
        ioctl(fd, EVIOCGABS(ABS_MT_SLOT), &slot);
        slots = slot.maximum + 1;
    }
    bool grabbed = ioctl(fd, EVIOCGRAB, (void *)1) == 0;
    long events = 0, frames = 0;
    const char *end = "timeout";
    for (;;) {
        pollfd p { fd, POLLIN, 0 };
        int r = poll(&p, 1, timeoutMs);
        if (r == 0)
            break;
        if (r < 0 && errno == EINTR)
            continue;
        input_event buf[64];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (n < 0) {
            end = errno == ENODEV ? "ENODEV" : "error";
            if (errno != ENODEV)
                fprintf(stderr, "evdevdump: read: %s\n", strerror(errno));
            break;
        }
        if (n == 0) {
            end = "eof";
            break;
        }
        for (size_t i = 0; i < size_t(n) / sizeof(input_event); ++i) {
            ++events;
            if (buf[i].type == EV_SYN && buf[i].code == SYN_REPORT)
                ++frames;
            if (verbose)
                printf("%ld.%06ld %d %d %d\n", (long)buf[i].input_event_sec,
                    (long)buf[i].input_event_usec, buf[i].type, buf[i].code, buf[i].value);
        }
    }
    if (grabbed)
        ioctl(fd, EVIOCGRAB, (void *)0);
    int rc;
    do {
        rc = close(fd);
    } while (rc < 0 && errno == EINTR);
    printf("name=\"%s\" x=%d..%d slots=%d events=%ld frames=%ld end=%s\n", name, x.minimum,
        x.maximum, slots, events, frames, end);
    return 0;
}
