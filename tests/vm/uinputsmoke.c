/* uinputsmoke: what a real kernel evdev device looks like, checked through uinput.
 *
 * Creates a protocol-B multi-touch device, finds its /dev/input/eventN node, checks the
 * answers of the evdev ioctls, writes frames and reads them back as the kernel delivers them
 * (with its filtering of repeated values), overflows a reader's buffer, checks grabs, then
 * destroys the device under an open reader. One line per check; exit 0 when all pass,
 * 1 when any fails, 77 when this machine has no uinput (run it inside tests/vm/run-in-vm).
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/input.h>
#include <linux/uinput.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

/* The slot axis runs from 0 to NSLOTS - 1, here 0 to 3. The value arrays passed to EVIOCGMTSLOTS
   take their length from it too, and some messages print exactly four values. */
#define NSLOTS 4
/* Written into the device by create_device and matched by scan_by_name and check_capabilities.
   sizeof counts the terminating NUL, 24 bytes for these 23 characters, which is the length
   EVIOCGNAME returns. */
#define DEV_NAME "evdevtouch uinput smoke"
#define BITS_LONG (8 * sizeof(long))
/* Rounds up, so a partly used last long still gets room: with 64-bit longs, 32 bits need (32 + 63)
   / 64 = 1 long and 65 bits need 2. */
#define NLONGS(n) (((n) + BITS_LONG - 1) / BITS_LONG)
/* Yields 0 or 1 as unsigned long, which is why the messages print it with %lu. The bit argument is
   evaluated twice, so it must have no side effects. */
#define TEST_BIT(bit, arr) (((arr)[(bit) / BITS_LONG] >> ((bit) % BITS_LONG)) & 1UL)

/* Raised in check() alone; main turns it into the last line of output and the exit status. */
static int failures;

/* Hands ok back so that a caller can stop when later steps depend on this one. A failure is
   counted and the run goes on. */
static int check(int ok, const char *name, const char *fmt, ...)
{
    va_list ap;
    printf("%s %s: ", ok ? "ok  " : "FAIL", name);
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
    printf("\n");
    /* Pushes the line out before the next step, so the last result stays visible if a later call
       hangs or crashes. */
    fflush(stdout);
    if (!ok)
        failures++;
    return ok;
}

/* "ok" or the error of the call that just returned r; errno is read before anything else runs. */
static const char *outcome(int r)
{
    /* The buffer is shared by all calls and overwritten by the next one, so use the result at once
       and no more than once in a single check(). */
    static char buf[96];
    int e = errno;
    if (r >= 0)
        snprintf(buf, sizeof buf, "ok (%d)", r);
    else
        snprintf(buf, sizeof buf, "fails with %s (%s)",
            e == EBUSY        ? "EBUSY"
                : e == ENODEV ? "ENODEV"
                              : "errno",
            strerror(e));
    return buf;
}

/* An input event without its time. Two shorts and an int leave no padding between them, which lets
   check_frames compare whole structs with memcmp. */
struct ev
{
    unsigned short type, code;
    int value;
};
/* Ends an event list. The type 0xffff lies above every real event type; a zeroed entry would not
   do, since type 0 is EV_SYN. A list without END makes count() run past its end. */
#define END                                                                                        \
    {                                                                                              \
        0xffff, 0, 0                                                                               \
    }

static const char *type_name(unsigned t)
{
    switch (t) {
    case EV_SYN:
        return "SYN";
    case EV_KEY:
        return "KEY";
    case EV_ABS:
        return "ABS";
    default:
        return "?";
    }
}

static void describe(char *buf, size_t len, const struct ev *e, int n)
{
    size_t used = 0;
    buf[0] = 0;
    /* Stops while 32 bytes are still free. The longest item, such as " SYN:0xffff=-2147483648",
       takes 23 characters, so an item is never cut in half; a list too long for the buffer just
       loses its tail. */
    for (int i = 0; i < n && used + 32 < len; i++)
        used += snprintf(buf + used, len - used, "%s%s:%#x=%d", i ? " " : "", type_name(e[i].type),
            e[i].code, e[i].value);
}

/* The length without the END entry, so a list holding nothing but END gives 0. */
static int count(const struct ev *e)
{
    int n = 0;
    while (e[n].type != 0xffff)
        n++;
    return n;
}

/* The uinput side: one write per frame, as a driver reports it. */
static int emit(int ufd, const struct ev *e)
{
    /* Room for 64 events, with no check against n: longer lists need a larger buffer. The longest
       list written here has 12. */
    struct input_event buf[64];
    int n = count(e);
    memset(buf, 0, sizeof buf);
    for (int i = 0; i < n; i++) {
        buf[i].type = e[i].type;
        buf[i].code = e[i].code;
        buf[i].value = e[i].value;
    }
    ssize_t w = write(ufd, buf, n * sizeof buf[0]);
    /* A write that takes fewer bytes than the whole frame counts as a failure too. */
    return w == (ssize_t)(n * sizeof buf[0]) ? 0 : -1;
}

/* Reads events until a SYN_REPORT arrives or nothing comes for timeout_ms. */
static int read_frame(int fd, struct input_event *out, int max, int timeout_ms)
{
    /* The timeout applies to each wait, not to the whole call. A timeout, an error or a full
       buffer returns what has been gathered so far, and 0 means that nothing came. */
    int n = 0;
    while (n < max) {
        struct pollfd p = { fd, POLLIN, 0 };
        if (poll(&p, 1, timeout_ms) <= 0)
            break;
        ssize_t r = read(fd, out + n, (max - n) * sizeof *out);
        if (r <= 0)
            break;
        n += r / sizeof *out;
        /* Looks at the last event of each read and no further. If two complete frames are already
           queued, one read can return both and they count as one result, so callers read after
           each frame they write. */
        if (out[n - 1].type == EV_SYN && out[n - 1].code == SYN_REPORT)
            break;
    }
    return n;
}

static int set_abs(int ufd, unsigned code, int min, int max, int res, int fuzz, int flat)
{
    struct uinput_abs_setup a;
    /* Also zeroes absinfo.value, the axis's starting value, which check_capabilities expects to
       read back as 0. */
    memset(&a, 0, sizeof a);
    a.code = code;
    a.absinfo.minimum = min;
    a.absinfo.maximum = max;
    a.absinfo.resolution = res;
    a.absinfo.fuzz = fuzz;
    a.absinfo.flat = flat;
    if (ioctl(ufd, UI_SET_ABSBIT, code) < 0)
        return -1;
    return ioctl(ufd, UI_ABS_SETUP, &a);
}

/* One table both creates the axes and checks them, so the two cannot drift apart. ABS_PRESSURE
   must stay out of it: check_capabilities uses that axis as the one the device lacks. The message
   there says "six" in words and does not follow the table's length. */
static const struct
{
    unsigned code;
    int min, max, res, flat;
} axes[] = {
    { ABS_X, 0, 4095, 16, 8 },
    { ABS_Y, 0, 2303, 12, 0 },
    { ABS_MT_SLOT, 0, NSLOTS - 1, 0, 0 },
    { ABS_MT_TRACKING_ID, 0, 65535, 0, 0 },
    { ABS_MT_POSITION_X, 0, 4095, 16, 0 },
    { ABS_MT_POSITION_Y, 0, 2303, 12, 0 },
};
#define NAXES (int)(sizeof axes / sizeof axes[0])

/* Types, keys, properties and axes must all be declared before UI_DEV_CREATE, since uinput refuses
   such changes on a created device. EV_SYN is not requested, yet check_capabilities counts it as
   the third type because the input core adds it. On failure errno is that of the ioctl that
   failed. */
static int create_device(int ufd)
{
    struct uinput_setup s;
    if (ioctl(ufd, UI_SET_EVBIT, EV_KEY) < 0 || ioctl(ufd, UI_SET_EVBIT, EV_ABS) < 0
        || ioctl(ufd, UI_SET_KEYBIT, BTN_TOUCH) < 0
        || ioctl(ufd, UI_SET_PROPBIT, INPUT_PROP_DIRECT) < 0)
        return -1;
    for (int i = 0; i < NAXES; i++)
        if (set_abs(ufd, axes[i].code, axes[i].min, axes[i].max, axes[i].res, 0, axes[i].flat) < 0)
            return -1;
    memset(&s, 0, sizeof s);
    /* check_capabilities compares these four ids with literal values of its own, so change both
       together. */
    s.id.bustype = BUS_VIRTUAL;
    s.id.vendor = 0x1234;
    s.id.product = 0x5678;
    s.id.version = 1;
    snprintf(s.name, sizeof s.name, "%s", DEV_NAME);
    if (ioctl(ufd, UI_DEV_SETUP, &s) < 0)
        return -1;
    return ioctl(ufd, UI_DEV_CREATE);
}

/* /sys/class/input/inputN/eventM -> /dev/input/eventM */
static int node_of(int ufd, char *path, size_t len)
{
    char sysname[64], dir[128];
    if (ioctl(ufd, UI_GET_SYSNAME(sizeof sysname), sysname) < 0)
        return -1;
    snprintf(dir, sizeof dir, "/sys/class/input/%s", sysname);
    DIR *d = opendir(dir);
    if (!d)
        return -1;
    struct dirent *e;
    int found = -1;
    while ((e = readdir(d)))
        if (!strncmp(e->d_name, "event", 5)) {
            snprintf(path, len, "/dev/input/%s", e->d_name);
            found = 0;
            break;
        }
    closedir(d);
    return found;
}

/* The way device discovery finds it: every /dev/input/event* by name. */
static int scan_by_name(char *path, size_t len)
{
    DIR *d = opendir("/dev/input");
    if (!d)
        return 0;
    struct dirent *e;
    int hits = 0;
    while ((e = readdir(d))) {
        char p[300], name[256] = "";
        if (strncmp(e->d_name, "event", 5))
            continue;
        snprintf(p, sizeof p, "/dev/input/%s", e->d_name);
        int fd = open(p, O_RDONLY | O_NONBLOCK);
        /* A node that cannot be opened is passed over, so missing permissions show up as fewer
           hits and not as an error. */
        if (fd < 0)
            continue;
        if (ioctl(fd, EVIOCGNAME(sizeof name), name) >= 0 && !strcmp(name, DEV_NAME)) {
            snprintf(path, len, "%s", p);
            hits++;
        }
        close(fd);
    }
    closedir(d);
    return hits;
}

/* nbits is a count such as KEY_CNT, not the highest code, so the last valid bit is included. */
static int bits_set(const unsigned long *bits, int nbits)
{
    int n = 0;
    for (int i = 0; i < nbits; i++)
        n += TEST_BIT(i, bits);
    return n;
}

/* Must run before any event is written: it expects every axis value to be 0 and every slot to be
   empty. */
static void check_capabilities(int fd)
{
    char name[256] = "";
    int len = ioctl(fd, EVIOCGNAME(sizeof name), name);
    check(len == (int)sizeof DEV_NAME && !strcmp(name, DEV_NAME), "EVIOCGNAME",
        "'%s' (length %d with the NUL)", name, len);

    struct input_id id;
    memset(&id, 0, sizeof id);
    int r = ioctl(fd, EVIOCGID, &id);
    check(r == 0 && id.bustype == BUS_VIRTUAL && id.vendor == 0x1234 && id.product == 0x5678
            && id.version == 1,
        "EVIOCGID", "bus %#x vendor %#x product %#x version %d", id.bustype, id.vendor, id.product,
        id.version);

    int version = 0;
    r = ioctl(fd, EVIOCGVERSION, &version);
    /* The version packs three numbers into bytes, so 0x010001 means 1.0.1. */
    check(r == 0 && version >= 0x010001, "EVIOCGVERSION", "%#x", version);

    /* Zeroed because the kernel may fill fewer bytes than the buffer holds; leftover stack data
       would otherwise be counted as set bits. */
    unsigned long ev[NLONGS(EV_CNT)] = { 0 }, key[NLONGS(KEY_CNT)] = { 0 },
                  abs[NLONGS(ABS_CNT)] = { 0 }, prop[NLONGS(INPUT_PROP_CNT)] = { 0 };
    r = ioctl(fd, EVIOCGBIT(0, sizeof ev), ev);
    /* The exact count matters as much as the single bits: a type the device never declared would
       make it 4 and fail the check. */
    check(r > 0 && TEST_BIT(EV_SYN, ev) && TEST_BIT(EV_KEY, ev) && TEST_BIT(EV_ABS, ev)
            && bits_set(ev, EV_CNT) == 3,
        "EVIOCGBIT(0)", "SYN %lu KEY %lu ABS %lu, %d types in all (returned %d bytes)",
        TEST_BIT(EV_SYN, ev), TEST_BIT(EV_KEY, ev), TEST_BIT(EV_ABS, ev), bits_set(ev, EV_CNT), r);
    r = ioctl(fd, EVIOCGBIT(EV_KEY, sizeof key), key);
    check(r > 0 && TEST_BIT(BTN_TOUCH, key) && bits_set(key, KEY_CNT) == 1, "EVIOCGBIT(EV_KEY)",
        "BTN_TOUCH %lu, %d keys", TEST_BIT(BTN_TOUCH, key), bits_set(key, KEY_CNT));
    r = ioctl(fd, EVIOCGBIT(EV_ABS, sizeof abs), abs);
    int all = 1;
    for (int i = 0; i < NAXES; i++)
        all &= TEST_BIT(axes[i].code, abs);
    check(r > 0 && all && bits_set(abs, ABS_CNT) == NAXES && !TEST_BIT(ABS_PRESSURE, abs),
        "EVIOCGBIT(EV_ABS)", "%d axes set, all six ours: %s", bits_set(abs, ABS_CNT),
        all ? "yes" : "no");
    r = ioctl(fd, EVIOCGPROP(sizeof prop), prop);
    check(r >= 0 && TEST_BIT(INPUT_PROP_DIRECT, prop) && !TEST_BIT(INPUT_PROP_POINTER, prop),
        "EVIOCGPROP", "DIRECT %lu POINTER %lu", TEST_BIT(INPUT_PROP_DIRECT, prop),
        TEST_BIT(INPUT_PROP_POINTER, prop));

    for (int i = 0; i < NAXES; i++) {
        struct input_absinfo a;
        /* The fill pattern makes an untouched field show up as 0x55555555. Without it, a field the
           kernel never wrote could pass for a genuine 0. */
        memset(&a, 0x55, sizeof a);
        r = ioctl(fd, EVIOCGABS(axes[i].code), &a);
        char label[32];
        snprintf(label, sizeof label, "EVIOCGABS(%#x)", axes[i].code);
        check(r == 0 && a.minimum == axes[i].min && a.maximum == axes[i].max
                && a.resolution == axes[i].res && a.flat == axes[i].flat && a.fuzz == 0
                && a.value == 0,
            label, "value %d min %d max %d fuzz %d flat %d res %d", a.value, a.minimum, a.maximum,
            a.fuzz, a.flat, a.resolution);
    }
    /* An axis the device does not have still answers, with zeros. */
    struct input_absinfo p;
    memset(&p, 0x55, sizeof p);
    r = ioctl(fd, EVIOCGABS(ABS_PRESSURE), &p);
    check(r == 0 && p.value == 0 && p.minimum == 0 && p.maximum == 0 && p.resolution == 0,
        "EVIOCGABS(unset ABS_PRESSURE)",
        "returns %d (errno %d) with min %d max %d: no error for a missing axis", r, r ? errno : 0,
        p.minimum, p.maximum);

    /* Before any touch every slot is empty (tracking id -1). */
    struct
    {
        unsigned code;
        int values[NSLOTS];
    } slots = { ABS_MT_TRACKING_ID, { 0 } };
    r = ioctl(fd, EVIOCGMTSLOTS(sizeof slots), &slots);
    int empty = r == 0;
    for (int i = 0; i < NSLOTS; i++)
        empty &= slots.values[i] == -1;
    check(empty, "EVIOCGMTSLOTS(TRACKING_ID) at start", "%d %d %d %d", slots.values[0],
        slots.values[1], slots.values[2], slots.values[3]);
}

static long long ts_ns(const struct timespec *t)
{
    /* The LL constant keeps the product in 64 bits even where time_t has 32. */
    return t->tv_sec * 1000000000LL + t->tv_nsec;
}

/* Frames as written by a driver, and what a reader gets from the kernel. */
static const struct
{
    const char *name;
    struct ev write[24];
    struct ev expect[24];
} frames[] = {
    { "two fingers down (no SLOT 0 event: slot 0 is already current)",
        { { EV_ABS, ABS_MT_SLOT, 0 }, { EV_ABS, ABS_MT_TRACKING_ID, 1 },
            { EV_ABS, ABS_MT_POSITION_X, 100 }, { EV_ABS, ABS_MT_POSITION_Y, 200 },
            { EV_ABS, ABS_MT_SLOT, 1 }, { EV_ABS, ABS_MT_TRACKING_ID, 2 },
            { EV_ABS, ABS_MT_POSITION_X, 300 }, { EV_ABS, ABS_MT_POSITION_Y, 400 },
            { EV_KEY, BTN_TOUCH, 1 }, { EV_ABS, ABS_X, 100 }, { EV_ABS, ABS_Y, 200 },
            { EV_SYN, SYN_REPORT, 0 }, END },
        { { EV_ABS, ABS_MT_TRACKING_ID, 1 }, { EV_ABS, ABS_MT_POSITION_X, 100 },
            { EV_ABS, ABS_MT_POSITION_Y, 200 }, { EV_ABS, ABS_MT_SLOT, 1 },
            { EV_ABS, ABS_MT_TRACKING_ID, 2 }, { EV_ABS, ABS_MT_POSITION_X, 300 },
            { EV_ABS, ABS_MT_POSITION_Y, 400 }, { EV_KEY, BTN_TOUCH, 1 }, { EV_ABS, ABS_X, 100 },
            { EV_ABS, ABS_Y, 200 }, { EV_SYN, SYN_REPORT, 0 }, END } },
    { "repeated values dropped, SLOT only before a change",
        { { EV_ABS, ABS_MT_SLOT, 0 }, { EV_ABS, ABS_MT_POSITION_X, 150 },
            { EV_ABS, ABS_MT_POSITION_Y, 200 }, { EV_ABS, ABS_MT_SLOT, 1 },
            { EV_ABS, ABS_MT_POSITION_X, 300 }, { EV_ABS, ABS_MT_POSITION_Y, 400 },
            { EV_KEY, BTN_TOUCH, 1 }, { EV_ABS, ABS_X, 150 }, { EV_ABS, ABS_Y, 200 },
            { EV_SYN, SYN_REPORT, 0 }, END },
        { { EV_ABS, ABS_MT_SLOT, 0 }, { EV_ABS, ABS_MT_POSITION_X, 150 }, { EV_ABS, ABS_X, 150 },
            { EV_SYN, SYN_REPORT, 0 }, END } },
    { "a frame of nothing but repeats never reaches the reader",
        { { EV_ABS, ABS_MT_SLOT, 1 }, { EV_ABS, ABS_MT_POSITION_X, 300 }, { EV_ABS, ABS_X, 150 },
            { EV_SYN, SYN_REPORT, 0 }, END },
        { END } },
    { "values outside the axis range pass unclamped",
        { { EV_ABS, ABS_MT_SLOT, 1 }, { EV_ABS, ABS_MT_POSITION_X, 5000 },
            { EV_ABS, ABS_MT_POSITION_Y, -7 }, { EV_SYN, SYN_REPORT, 0 }, END },
        { { EV_ABS, ABS_MT_SLOT, 1 }, { EV_ABS, ABS_MT_POSITION_X, 5000 },
            { EV_ABS, ABS_MT_POSITION_Y, -7 }, { EV_SYN, SYN_REPORT, 0 }, END } },
    { "both fingers up",
        { { EV_ABS, ABS_MT_SLOT, 0 }, { EV_ABS, ABS_MT_TRACKING_ID, -1 },
            { EV_ABS, ABS_MT_SLOT, 1 }, { EV_ABS, ABS_MT_TRACKING_ID, -1 },
            { EV_KEY, BTN_TOUCH, 0 }, { EV_SYN, SYN_REPORT, 0 }, END },
        { { EV_ABS, ABS_MT_SLOT, 0 }, { EV_ABS, ABS_MT_TRACKING_ID, -1 },
            { EV_ABS, ABS_MT_SLOT, 1 }, { EV_ABS, ABS_MT_TRACKING_ID, -1 },
            { EV_KEY, BTN_TOUCH, 0 }, { EV_SYN, SYN_REPORT, 0 }, END } },
};
#define NFRAMES (int)(sizeof frames / sizeof frames[0])

static void check_frames(int ufd, int fd)
{
    /* Event times use the realtime clock by default. Switching to the monotonic one makes them
       comparable with the clock_gettime calls around each write. */
    int clk = CLOCK_MONOTONIC;
    int r = ioctl(fd, EVIOCSCLOCKID, &clk);
    check(r == 0, "EVIOCSCLOCKID(CLOCK_MONOTONIC)", "%s", outcome(r));

    struct input_event got[64];
    /* Shows that the queue starts empty, so the first frame read below is the first one written. */
    check(read(fd, got, sizeof got) < 0 && errno == EAGAIN, "read before any event",
        "EAGAIN on a non-blocking reader");

    for (int f = 0; f < NFRAMES; f++) {
        int nexp = count(frames[f].expect);
        struct timespec before, after;
        /* This and the reading after the write bracket the moment at which the kernel stamps the
           frame. */
        clock_gettime(CLOCK_MONOTONIC, &before);
        if (!check(emit(ufd, frames[f].write) == 0, "write frame", "%s", frames[f].name))
            continue;
        clock_gettime(CLOCK_MONOTONIC, &after);
        /* A frame expected to vanish always costs the full wait, so it gets 200 ms; one that
           should arrive gets up to 1000 ms and normally returns sooner. */
        int n = read_frame(fd, got, 64, nexp ? 1000 : 200);
        struct ev seen[64];
        int same = n == nexp, one_time = 1, in_window = 1;
        for (int i = 0; i < n; i++) {
            seen[i] = (struct ev) { got[i].type, got[i].code, got[i].value };
            /* The bound keeps surplus events from being compared with entries beyond the expected
               list. The differing count has already made same 0. */
            if (i < nexp)
                same &= !memcmp(&seen[i], &frames[f].expect[i], sizeof seen[i]);
            one_time &= got[i].input_event_sec == got[0].input_event_sec
                && got[i].input_event_usec == got[0].input_event_usec;
            long long t = got[i].input_event_sec * 1000000000LL + got[i].input_event_usec * 1000LL;
            /* Event times are cut to whole microseconds, so the start is cut likewise. With a
               start at 1234567 ns and a stamp at 1234600 ns, the event reads 1234000 and would
               seem to precede the write if the start were not rounded down to 1234000 as well. */
            in_window &= t >= ts_ns(&before) / 1000 * 1000 && t <= ts_ns(&after);
        }
        char want[1024], have[1024];
        describe(want, sizeof want, frames[f].expect, nexp);
        describe(have, sizeof have, seen, n);
        check(same, frames[f].name, "read %d events [%s]%s%s", n, have, same ? "" : ", expected ",
            same ? "" : want);
        /* A frame that was filtered out entirely has no times to check. */
        if (n > 0)
            check(one_time && in_window, "frame timestamps",
                "one monotonic time for the frame, between the write's start and end: %s",
                one_time && in_window ? "yes" : "no");
        /* Asks for the state while the first frame is still the latest: X is 100 and 300 in the
           touched slots, 0 in an unused one, and the current slot is 1, the last one the frame
           named. */
        if (f == 0) {
            struct
            {
                unsigned code;
                int values[NSLOTS];
            } xs = { ABS_MT_POSITION_X, { 0 } };
            unsigned long keys[NLONGS(KEY_CNT)] = { 0 };
            struct input_absinfo slot;
            int r1 = ioctl(fd, EVIOCGMTSLOTS(sizeof xs), &xs);
            int r2 = ioctl(fd, EVIOCGKEY(sizeof keys), keys);
            int r3 = ioctl(fd, EVIOCGABS(ABS_MT_SLOT), &slot);
            check(r1 == 0 && xs.values[0] == 100 && xs.values[1] == 300 && xs.values[2] == 0
                    && r2 >= 0 && TEST_BIT(BTN_TOUCH, keys) && r3 == 0 && slot.value == 1,
                "state after the frame", "slots' X %d %d %d %d, BTN_TOUCH %lu, current slot %d",
                xs.values[0], xs.values[1], xs.values[2], xs.values[3], TEST_BIT(BTN_TOUCH, keys),
                slot.value);
        }
    }
}

/* A reader that falls behind gets SYN_DROPPED; the ioctls still tell the latest state.
 * Written: the first move as SLOT, TRACKING_ID, X, Y, BTN_TOUCH, SYN; each later one as X, Y, SYN.
 */
static void check_overflow(int ufd, int fd)
{
    /* Must be large enough to overflow the reader's queue, as nothing is read until all moves are
       written. */
    const int moves = 400;
    for (int i = 0; i < moves; i++) {
        /* X and Y change with every move, so they always pass the filter for repeats. X runs from
           1 to 400, which makes the final X equal to moves. */
        struct ev e[] = { { EV_ABS, ABS_MT_SLOT, 0 }, { EV_ABS, ABS_MT_TRACKING_ID, 7 },
            { EV_ABS, ABS_MT_POSITION_X, 1 + i }, { EV_ABS, ABS_MT_POSITION_Y, 2 + i },
            { EV_KEY, BTN_TOUCH, 1 }, { EV_SYN, SYN_REPORT, 0 }, END };
        if (emit(ufd, e) < 0) {
            check(0, "overflow", "write %d failed: %s", i, strerror(errno));
            return;
        }
    }
    struct input_event buf[256];
    int total = 0, dropped = 0, last_x = -1;
    ssize_t r;
    /* Drains the queue until read fails with EAGAIN, so fd has to be non-blocking; on a blocking
       one this loop would hang. */
    while ((r = read(fd, buf, sizeof buf)) > 0) {
        for (int i = 0; i < r / (int)sizeof buf[0]; i++) {
            if (buf[i].type == EV_SYN && buf[i].code == SYN_DROPPED)
                dropped++;
            if (buf[i].type == EV_ABS && buf[i].code == ABS_MT_POSITION_X)
                last_x = buf[i].value;
        }
        /* Counts the SYN_DROPPED markers along with the ordinary events. */
        total += r / sizeof buf[0];
    }
    struct
    {
        unsigned code;
        int values[NSLOTS];
    } xs = { ABS_MT_POSITION_X, { 0 } };
    int rs = ioctl(fd, EVIOCGMTSLOTS(sizeof xs), &xs);
    /* What a reader that kept up would get: 6 events for the first move and 3 for each of the
       other 399, 1203 in all. Slot, id and key repeat after the first move and are filtered out. */
    const int sent = 6 + (moves - 1) * 3;
    /* The newest events survive an overflow, so the last X read must match the slot state from the
       ioctl, both 400. */
    check(dropped >= 1 && total < sent && last_x == moves && rs == 0 && xs.values[0] == moves,
        "reader overflow",
        "%d of %d events kept, %d SYN_DROPPED, last X read %d, EVIOCGMTSLOTS X %d", total, sent,
        dropped, last_x, xs.values[0]);
}

/* Relies on check_overflow having left slot 0 current with tracking id 7: the tap names no slot,
   and its id 9 and X 11 differ from the stored values, so all three events get through. */
static void check_grab(int ufd, int fd, const char *node)
{
    /* A new reader sees only what arrives after it opens, so none of the earlier frames are in its
       queue. */
    int fd2 = open(node, O_RDONLY | O_NONBLOCK);
    if (!check(fd2 >= 0, "second reader", "open %s: %s", node, fd2 >= 0 ? "ok" : strerror(errno)))
        return;
    struct input_event got[64];
    /* The argument is a plain number in pointer form: non-zero grabs, zero releases. */
    int r = ioctl(fd, EVIOCGRAB, (void *)1);
    check(r == 0, "EVIOCGRAB", "first grab: %s", outcome(r));
    r = ioctl(fd2, EVIOCGRAB, (void *)1);
    check(r < 0 && errno == EBUSY, "EVIOCGRAB twice", "second grab: %s", outcome(r));
    struct ev tap[] = { { EV_ABS, ABS_MT_TRACKING_ID, 9 }, { EV_ABS, ABS_MT_POSITION_X, 11 },
        { EV_SYN, SYN_REPORT, 0 }, END };
    emit(ufd, tap);
    int n1 = read_frame(fd, got, 64, 1000);
    /* Silence is the expected result here, so the shorter wait is spent in full. */
    int n2 = read_frame(fd2, got, 64, 200);
    check(
        n1 == 3 && n2 == 0, "grab hides events", "grabber read %d events, other reader %d", n1, n2);
    r = ioctl(fd, EVIOCGRAB, (void *)0);
    check(r == 0, "EVIOCGRAB release", "%s", outcome(r));
    /* Ends the contact as well as testing delivery. The next function can then start a new one
       with id 12 in the same slot. */
    struct ev lift[] = { { EV_ABS, ABS_MT_TRACKING_ID, -1 }, { EV_SYN, SYN_REPORT, 0 }, END };
    emit(ufd, lift);
    n1 = read_frame(fd, got, 64, 1000);
    n2 = read_frame(fd2, got, 64, 1000);
    check(n1 == 2 && n2 == 2, "after release", "both readers get the frame: %d and %d events", n1,
        n2);
    close(fd2);
}

/* Must come last: it removes the device and closes fd, so the caller may use neither afterwards.
   The caller still owns ufd. */
static void check_destroy(int ufd, int fd, const char *node)
{
    /* Queued on purpose, so that the read below can show that removal takes precedence over events
       still waiting. */
    struct ev touch[] = { { EV_ABS, ABS_MT_TRACKING_ID, 12 }, { EV_ABS, ABS_MT_POSITION_X, 42 },
        { EV_SYN, SYN_REPORT, 0 }, END };
    emit(ufd, touch); /* left unread */
    int r = ioctl(ufd, UI_DEV_DESTROY);
    check(r == 0, "UI_DEV_DESTROY", "%s", outcome(r));

    struct pollfd p = { fd, POLLIN, 0 };
    r = poll(&p, 1, 2000);
    /* poll has to wake the reader with both flags; that is how an event loop learns that the
       device has gone. */
    check(r == 1 && (p.revents & POLLERR) && (p.revents & POLLHUP), "poll after destroy",
        "returns %d, revents%s%s%s (%#x)", r, p.revents & POLLIN ? " POLLIN" : "",
        p.revents & POLLERR ? " POLLERR" : "", p.revents & POLLHUP ? " POLLHUP" : "", p.revents);
    struct input_event got[8];
    ssize_t n = read(fd, got, sizeof got);
    check(n < 0 && errno == ENODEV, "read after destroy", "%s: the unread frame is lost",
        outcome(n < 0 ? -1 : (int)n));
    char name[64];
    r = ioctl(fd, EVIOCGNAME(sizeof name), name);
    check(r < 0 && errno == ENODEV, "ioctl after destroy", "EVIOCGNAME: %s", outcome(r));
    r = ioctl(fd, EVIOCGRAB, (void *)1);
    check(r < 0 && errno == ENODEV, "grab after destroy", "EVIOCGRAB: %s", outcome(r));

    struct stat st;
    /* Only ENOENT counts as gone; a stat that fails for another reason, such as permissions, does
       not. There is no wait or retry, so the node must have vanished by the time the ioctl
       returned. */
    int gone = stat(node, &st) < 0 && errno == ENOENT;
    check(gone, "node removed", "%s %s right after UI_DEV_DESTROY", node,
        gone ? "is gone" : "still exists");
    close(fd);
}

int main(void)
{
    /* Line buffering keeps the output in step with the run even when stdout is a pipe or a file. */
    setvbuf(stdout, NULL, _IOLBF, 0);
    int ufd = open("/dev/uinput", O_WRONLY | O_NONBLOCK);
    if (ufd < 0) {
        printf("SKIP: cannot open /dev/uinput (%s); run this inside tests/vm/run-in-vm\n",
            strerror(errno));
        /* 77 is the usual exit status for a skipped test, distinct from both pass and failure. */
        return 77;
    }
    int r = create_device(ufd);
    /* This check and those for the node and its opening end the run on failure, since everything
       later needs them. No explicit destroy is needed there: closing ufd at process exit removes
       the uinput device. */
    if (!check(r == 0, "UI_DEV_CREATE", "%s, %d slots: %s", DEV_NAME, NSLOTS, outcome(r)))
        return 1;

    char node[300] = "", scanned[300] = "";
    struct stat st;
    int found = node_of(ufd, node, sizeof node) == 0;
    /* Checked without a delay, so the node has to exist already when UI_DEV_CREATE returns. */
    if (!check(found && stat(node, &st) == 0 && S_ISCHR(st.st_mode), "node",
            "%s is there as UI_DEV_CREATE returns", found ? node : "(none in sysfs)"))
        return 1;
    int hits = scan_by_name(scanned, sizeof scanned);
    /* Exactly one hit is required; a second device with the same name, for instance from a
       parallel run, fails this check. */
    check(hits == 1 && !strcmp(scanned, node), "found by name",
        "%d node(s) named '%s' in /dev/input: %s", hits, DEV_NAME, scanned);

    int fd = open(node, O_RDONLY | O_NONBLOCK);
    if (!check(
            fd >= 0, "open", "%s O_RDONLY|O_NONBLOCK: %s", node, fd >= 0 ? "ok" : strerror(errno)))
        return 1;

    /* The order is fixed: the first check needs an untouched device, each later one builds on the
       slot state left before it, and the last one destroys the device. */
    check_capabilities(fd);
    check_frames(ufd, fd);
    check_overflow(ufd, fd);
    check_grab(ufd, fd, node);
    check_destroy(ufd, fd, node);
    close(ufd);

    printf("%s: %d check(s) failed\n", failures ? "FAIL" : "PASS", failures);
    return failures ? 1 : 0;
}
