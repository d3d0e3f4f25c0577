// A /dev of the test's own, for scans of /dev/input and /dev/dri.
//
// The fake's private namespace puts a tmpfs on /dev/input only, and this machine has no
// /dev/dri at all. Inside that namespace this replaces the whole of /dev with a tmpfs that holds
// input/ and dri/ (plus null, zero, random, urandom and tty bound from the real /dev), so a test
// can add nodes to /dev/dri and even remove /dev/input, with no trace on the host.
#pragma once

#include <QtCore/QString>

namespace PrivateDev {

// Call first thing in main(), after FakeDevInput::enter() and before any thread starts.
// Returns whether the private /dev is in place; the reason otherwise is in reason().
bool enter();
bool isActive();
QString reason();

// Creates a special file at `path` (a character device with /dev/null's numbers, or a FIFO
// where mknod is not allowed), as the fake does under /dev/input. False with a message.
bool createNode(const QString &path, QString *error);
bool removeNode(const QString &path);

} // namespace PrivateDev
