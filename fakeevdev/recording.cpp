// Recordings in evemu format, read with libevemu.
#include "fakeevdev.h"

extern "C" {
#include <evemu.h>
}

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

// Hands back code unchanged, so a caller can set the message and return in one statement. A null
// error just drops the message.
int fail(std::string *error, const std::string &message, int code)
{
    if (error)
        *error = message;
    return code;
}

struct FileCloser
{
    void operator()(FILE *f) const
    {
        if (f)
            fclose(f);
    }
};
using File = std::unique_ptr<FILE, FileCloser>;

struct EvemuDeleter
{
    void operator()(evemu_device *d) const { evemu_delete(d); }
};

} // namespace

// Returns 0 or a negative errno value. Everything is gathered in a local recording and moved to
// out as the last step, so a failed load leaves the caller's object as it was.
int FakeEvdevRecording::load(const std::string &descriptionPath, const std::string &eventsPath,
    FakeEvdevRecording *out, std::string *error)
{
    if (!out)
        return fail(error, "no output given", -EINVAL);
    File desc(fopen(descriptionPath.c_str(), "re"));
    if (!desc) {
        // errno is copied first because building the message allocates and calls other functions,
        // which may change it.
        int err = errno;
        return fail(error, "cannot open " + descriptionPath + ": " + strerror(err), -err);
    }
    std::unique_ptr<evemu_device, EvemuDeleter> dev(evemu_new(nullptr));
    if (!dev)
        return fail(error, "evemu_new failed", -ENOMEM);
    if (evemu_read(dev.get(), desc.get()) <= 0)
        return fail(
            error, descriptionPath + ": libevemu cannot read the device description", -EINVAL);

    FakeEvdevRecording rec;
    FakeEvdevDescription &d = rec.description;
    const char *name = evemu_get_name(dev.get());
    // A std::string must not be built from a null pointer, so a device without a name gets an
    // empty one.
    d.name = name ? name : "";
    d.id.bustype = uint16_t(evemu_get_id_bustype(dev.get()));
    d.id.vendor = uint16_t(evemu_get_id_vendor(dev.get()));
    d.id.product = uint16_t(evemu_get_id_product(dev.get()));
    d.id.version = uint16_t(evemu_get_id_version(dev.get()));
    for (int p = 0; p < INPUT_PROP_CNT; ++p)
        if (evemu_has_prop(dev.get(), p) > 0)
            d.setProperty(p);
    // Starts at 1 because type 0 is EV_SYN, which save() adds by itself.
    for (int type = 1; type < EV_CNT; ++type) {
        if (evemu_has_bit(dev.get(), type) <= 0)
            continue;
        // Set before the codes are looked at, so a type without a single code is still kept.
        d.types.set(size_t(type));
        for (int code = 0; code < FakeEvdevDescription::codeCount(type); ++code) {
            if (evemu_has_event(dev.get(), type, code) <= 0)
                continue;
            // Axes need their range as well as the code. setAbs takes resolution before fuzz and
            // flat, while the A line in save() puts it last.
            if (type == EV_ABS)
                d.setAbs(code, evemu_get_abs_minimum(dev.get(), code),
                    evemu_get_abs_maximum(dev.get(), code),
                    evemu_get_abs_resolution(dev.get(), code), evemu_get_abs_fuzz(dev.get(), code),
                    evemu_get_abs_flat(dev.get(), code),
                    evemu_get_abs_current_value(dev.get(), code));
            else
                d.setEvent(type, code);
        }
    }

    // Declared outside the if so that the file stays open until the event loop is done. Without
    // eventsPath, reading goes on in the description's stream from where evemu_read stopped.
    File separate;
    FILE *events = desc.get();
    if (!eventsPath.empty()) {
        separate.reset(fopen(eventsPath.c_str(), "re"));
        if (!separate) {
            int err = errno;
            return fail(error, "cannot open " + eventsPath + ": " + strerror(err), -err);
        }
        events = separate.get();
    }
    input_event ev;
    int rc;
    // A positive result is an event, 0 ends the recording and a negative one is an error. If the
    // fourth event fails, three are stored and the message says "after record 3".
    while ((rc = evemu_read_event(events, &ev)) > 0)
        rec.events.push_back(ev);
    if (rc < 0)
        return fail(error,
            (eventsPath.empty() ? descriptionPath : eventsPath)
                + ": libevemu cannot read the event after record "
                + std::to_string(rec.events.size()),
            -EINVAL);
    *out = std::move(rec);
    return 0;
}

int FakeEvdevRecording::save(const std::string &path, std::string *error) const
{
    File f(fopen(path.c_str(), "we"));
    if (!f) {
        int err = errno;
        return fail(error, "cannot create " + path + ": " + strerror(err), -err);
    }
    const FakeEvdevDescription &d = description;
    FILE *o = f.get();
    fprintf(o, "# EVEMU 1.3\n");
    fprintf(o, "# Written by the evdevtouch test recording generator\n");
    fprintf(o, "N: %s\n", d.name.c_str());
    fprintf(o, "I: %04x %04x %04x %04x\n", d.id.bustype, d.id.vendor, d.id.product, d.id.version);
    // Writes a bitmap as lines of eight hex bytes, lowest bit first; a negative type leaves out
    // the type column. A count of 32 rounds up to 8 bytes, one line, and KEY_CNT (768) gives 96
    // bytes, twelve lines.
    auto writeBytes = [o](const char *tag, int type, const std::bitset<KEY_CNT> &bits, int count) {
        int bytes = ((count + 63) / 64) * 8; // the kernel's bitmap size, in longs
        for (int line = 0; line < bytes; line += 8) {
            fprintf(o, "%s:", tag);
            if (type >= 0)
                fprintf(o, " %02x", type);
            for (int b = line; b < line + 8; ++b) {
                unsigned byte = 0;
                for (int bit = 0; bit < 8; ++bit) {
                    // Code 330 (BTN_TOUCH) is bit 2 of byte 41, so it appears as 04, second on the
                    // sixth line.
                    int n = b * 8 + bit;
                    // Bits from count up to the rounded size are padding and stay zero.
                    if (n < count && bits.test(size_t(n)))
                        byte |= 1u << bit;
                }
                fprintf(o, " %02x", byte);
            }
            fprintf(o, "\n");
        }
    };
    // Copied into a wider set because writeBytes takes bitsets of KEY_CNT bits.
    std::bitset<KEY_CNT> props;
    for (int i = 0; i < INPUT_PROP_CNT; ++i)
        props.set(size_t(i), d.properties.test(size_t(i)));
    writeBytes("P", -1, props, INPUT_PROP_CNT);
    std::bitset<KEY_CNT> types;
    types.set(EV_SYN);
    for (int t = 0; t < EV_CNT; ++t)
        if (d.types.test(size_t(t)))
            types.set(size_t(t));
    // The line for type 0 carries the bitmap of types, which is why the loop over codes begins at
    // 1.
    writeBytes("B", 0, types, EV_CNT);
    for (int t = 1; t < EV_CNT; ++t) {
        int count = FakeEvdevDescription::codeCount(t);
        if (count > 0)
            writeBytes("B", t, d.codes[size_t(t)], count);
    }
    for (int code = 0; code < ABS_CNT; ++code) {
        if (!d.hasEvent(EV_ABS, code))
            continue;
        const input_absinfo &a = d.absinfo[size_t(code)];
        fprintf(o, "A: %02x %d %d %d %d %d\n", code, a.minimum, a.maximum, a.fuzz, a.flat,
            a.resolution);
    }
    fprintf(o, "################################\n");
    fprintf(o, "#      Waiting for events      #\n");
    fprintf(o, "################################\n");
    for (const input_event &ev : events) {
        if (evemu_write_event(o, &ev) <= 0)
            return fail(error, "libevemu cannot write an event to " + path, -EIO);
    }
    // Buffered output may fail only when it is flushed. Doing that here lets the error be
    // returned, since FileCloser ignores the result of fclose.
    if (fflush(o) != 0) {
        int err = errno;
        return fail(error, "cannot write " + path + ": " + strerror(err), -err);
    }
    return 0;
}
