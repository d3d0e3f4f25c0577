// Conversion between a test device description and the fake's (for tools that use the fake
// directly, and for recordings made into test devices).
#pragma once

#include "fakeevdev.h"
#include "testdevice.h"

FakeEvdevDescription toFakeEvdevDescription(const TestDeviceDescription &description);
// The other way, for a recording's device (FakeEvdevRecording) made on any backend.
TestDeviceDescription fromFakeEvdevDescription(const FakeEvdevDescription &description);
