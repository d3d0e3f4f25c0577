// Conversion of a test device description into the fake's (for tools that use the fake directly).
#pragma once

#include "fakeevdev.h"
#include "testdevice.h"

FakeEvdevDescription toFakeEvdevDescription(const TestDeviceDescription &description);
