// evdevreplay: runs a program with a recording playing on a fake evdev node.
//
//   evdevreplay [--node /dev/input/event7] [--fast] [--end unplug|hold] [--events FILE]
//               [--no-namespace] RECORDING -- PROGRAM [ARGS...]
//
// The program runs with libfakeevdev.so preloaded; the library registers the device described
// by RECORDING (evemu format, read with libevemu) at the node and plays the events into it once
// the program opens it: at the recorded pace, or with --fast as fast as the program reads.
// Afterwards the node is unplugged (ENODEV for the reader) or, with --end hold, kept.
// "@NODE@" in the program's arguments is replaced by the node's path. Where permitted (root,
// or user namespaces), the program runs in a private mount namespace whose /dev/input holds
// only the node, so programs that scan /dev/input find it.
#include "fakeevdev.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const char usageText[]
    = "usage: evdevreplay [--node /dev/input/eventN] [--fast] [--end unplug|hold]\n"
      "                   [--events FILE] [--no-namespace] RECORDING -- PROGRAM [ARGS...]\n";

// Help on standard output with status 0; a usage error on standard error with status 2.
int help()
{
    printf("%s"
           "Runs PROGRAM with RECORDING playing on a fake evdev node that only PROGRAM sees.\n"
           "  RECORDING       an evemu recording (description and events), or a description\n"
           "                  alone with --events naming the events file\n"
           "  --node PATH     the node to play on (default /dev/input/event7)\n"
           "  --fast          deliver each frame once the previous one was read, not in real\n"
           "                  time\n"
           "  --end MODE      after the last event: unplug the node (default) or hold it open\n"
           "  --events FILE   the events, when RECORDING holds the description only\n"
           "  --no-namespace  run PROGRAM in this mount namespace: the node is then only known\n"
           "                  by its path, and a scan of /dev/input does not find it (by\n"
           "                  default PROGRAM gets a /dev/input of its own that holds the node,\n"
           "                  where root or user namespaces permit it)\n"
           "  @NODE@ in the program's arguments is replaced by the node's path.\n"
           "Exit status: PROGRAM's; 1 for a recording that cannot be played, 2 for a usage\n"
           "error, 127 when PROGRAM cannot be run.\n",
        usageText);
    return 0;
}

int usageError(const char *message, const std::string &detail = std::string())
{
    fprintf(stderr, "evdevreplay: %s%s\n%s(see evdevreplay --help)\n", message, detail.c_str(),
        usageText);
    return 2;
}

std::string libraryPath()
{
    if (const char *env = getenv("FAKEEVDEV_LIBRARY"))
        if (*env)
            return env;
    // An installed evdevreplay looks where the install put the library, relative to its own
    // folder; one in the build tree looks where the library was built. An installed copy must
    // never pick up a build tree that happens to exist.
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        self[n] = 0;
        std::string dir(self);
        dir.erase(dir.find_last_of('/') + 1);
        for (const char *rel : { FAKEEVDEV_INSTALLED_LIBRARY, "libfakeevdev.so" })
            if (access((dir + rel).c_str(), R_OK) == 0)
                return dir + rel;
    }
    if (access(FAKEEVDEV_LIBRARY, R_OK) == 0)
        return FAKEEVDEV_LIBRARY;
    return std::string();
}

// libevemu reports what it cannot parse on standard error, without a line end. Collect its
// words and print them on lines of their own, so that our messages do not run into them.
int loadRecording(const std::string &recording, const std::string &events, FakeEvdevRecording *rec,
    std::string *error)
{
    fflush(stderr);
    FILE *capture = tmpfile();
    const int saved = capture ? dup(STDERR_FILENO) : -1;
    const bool capturing = saved >= 0 && dup2(fileno(capture), STDERR_FILENO) >= 0;
    const int result = FakeEvdevRecording::load(recording, events, rec, error);
    if (capturing) {
        fflush(stderr);
        dup2(saved, STDERR_FILENO);
        rewind(capture);
        char line[1024];
        while (fgets(line, sizeof line, capture)) {
            line[strcspn(line, "\n")] = 0;
            if (*line)
                fprintf(stderr, "evdevreplay: libevemu: %s\n", line);
        }
    }
    if (saved >= 0)
        close(saved);
    if (capture)
        fclose(capture);
    return result;
}

} // namespace

int main(int argc, char **argv)
{
    std::string node = "/dev/input/event7";
    std::string events;
    std::string recording;
    bool fast = false;
    bool hold = false;
    bool useNamespace = true;
    int i = 1;
    for (; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--") {
            ++i;
            break;
        }
        if ((a == "--node" || a == "--events" || a == "--end") && i + 1 >= argc)
            return usageError("a value must follow ", a);
        if (a == "--node") {
            node = argv[++i];
        } else if (a == "--events") {
            events = argv[++i];
        } else if (a == "--fast") {
            fast = true;
        } else if (a == "--end") {
            std::string mode = argv[++i];
            if (mode != "unplug" && mode != "hold")
                return usageError("--end takes unplug or hold, not ", "\"" + mode + "\"");
            hold = mode == "hold";
        } else if (a == "--no-namespace") {
            useNamespace = false;
        } else if (a == "-h" || a == "--help") {
            return help();
        } else if (!a.empty() && a[0] == '-') {
            return usageError("unknown option ", a);
        } else if (recording.empty()) {
            recording = a;
        } else {
            return usageError("one recording only (put the program after --)");
        }
    }
    if (recording.empty())
        return usageError("no recording given");
    if (i >= argc)
        return usageError("no program given (put it after --)");
    if (node.empty() || node[0] != '/')
        return usageError("--node needs an absolute path, not ", "\"" + node + "\"");

    // Read it here first, so that a bad recording is reported before the program starts.
    FakeEvdevRecording rec;
    std::string error;
    if (loadRecording(recording, events, &rec, &error) < 0) {
        fprintf(stderr, "evdevreplay: %s\n", error.c_str());
        return 1;
    }
    if (rec.events.empty()) {
        fprintf(stderr, "evdevreplay: %s holds no events (E: lines)%s\n",
            (events.empty() ? recording : events).c_str(),
            events.empty() ? "; for a description alone name its events with --events FILE" : "");
        return 1;
    }
    int frames = 0;
    for (const input_event &ev : rec.events)
        frames += ev.type == EV_SYN && ev.code == SYN_REPORT;
    double seconds = 0;
    if (!rec.events.empty()) {
        auto t
            = [](const input_event &ev) { return ev.input_event_sec + ev.input_event_usec / 1e6; };
        seconds = t(rec.events.back()) - t(rec.events.front());
    }

    const std::string library = libraryPath();
    if (library.empty()) {
        fprintf(stderr, "evdevreplay: cannot find libfakeevdev.so (set FAKEEVDEV_LIBRARY)\n");
        return 1;
    }

    if (useNamespace) {
        std::string why;
        if (FakeDevInput::enter(&why) < 0)
            fprintf(stderr,
                "evdevreplay: %s; programs that scan /dev/input will not see %s, pass the "
                "path instead\n",
                why.c_str(), node.c_str());
    }

    std::string preload = library;
    if (const char *old = getenv("LD_PRELOAD"))
        if (*old)
            preload += std::string(":") + old;
    setenv("LD_PRELOAD", preload.c_str(), 1);
    setenv("FAKEEVDEV_REPLAY", recording.c_str(), 1);
    if (events.empty())
        unsetenv("FAKEEVDEV_REPLAY_EVENTS");
    else
        setenv("FAKEEVDEV_REPLAY_EVENTS", events.c_str(), 1);
    setenv("FAKEEVDEV_REPLAY_NODE", node.c_str(), 1);
    setenv("FAKEEVDEV_REPLAY_SPEED", fast ? "fast" : "realtime", 1);
    setenv("FAKEEVDEV_REPLAY_END", hold ? "hold" : "unplug", 1);
    // A program built with AddressSanitizer refuses to start when a preloaded library comes
    // ahead of its runtime; tell it to allow ours.
    std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
    if (asan.find("verify_asan_link_order") == std::string::npos) {
        asan += std::string(asan.empty() ? "" : ":") + "verify_asan_link_order=0";
        setenv("ASAN_OPTIONS", asan.c_str(), 1);
    }

    std::vector<std::string> args(argv + i, argv + argc);
    for (std::string &a : args)
        for (size_t at; (at = a.find("@NODE@")) != std::string::npos;)
            a.replace(at, 6, node);
    std::vector<char *> cargs;
    for (std::string &a : args)
        cargs.push_back(&a[0]);
    cargs.push_back(nullptr);

    fprintf(stderr,
        "evdevreplay: playing \"%s\" (%zu events, %d frames, %.3f s%s) on %s, then %s\n",
        rec.description.name.c_str(), rec.events.size(), frames, seconds, fast ? ", fast" : "",
        node.c_str(), hold ? "holding it" : "unplugging it");
    fflush(stderr);
    execvp(cargs[0], cargs.data());
    fprintf(stderr, "evdevreplay: cannot run %s: %s\n", cargs[0], strerror(errno));
    return 127;
}
