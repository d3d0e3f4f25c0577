// The "uinput" backend: real evdev devices made by the kernel (tests/vm runs them in a VM).
#pragma once

#include "testdevice.h"

namespace UinputBackend {
// Whether /dev/uinput can be opened for writing here; the reason otherwise in *why.
bool isUsable(QString *why = nullptr);
// Creates the device with the kernel. Null with the reason in *error.
std::unique_ptr<TestDevice> create(const TestDeviceDescription &description, QString *error);
// Descriptors of `node` open in this process, the test devices' own (a grab holder) left out.
int openDescriptorsOf(const QString &node);
} // namespace UinputBackend
