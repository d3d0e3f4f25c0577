// Setting up a QtTest executable that drives test devices.
//
//   #include "testmain.h"
//   class tst_Something : public QObject { ... };
//   EVDEVTOUCH_TEST_MAIN(tst_Something)
//   #include "tst_something.moc"
//
// Before QGuiApplication exists (it starts threads), the process moves into a private mount
// namespace where /dev/input is a tmpfs holding only the nodes of the test devices, so a
// directory scan of /dev/input finds them and nothing else. Where that is not permitted, the
// tests still run; those that need the scan call SKIP_UNLESS_PRIVATE_DEV_INPUT() first.
// On a backend other than the fake (EVDEVTOUCH_TEST_BACKEND=uinput) the real /dev/input is
// left as it is: the kernel's nodes live there. Tests that need the fake's fault injection or
// counters start with SKIP_UNLESS_FAKE_BACKEND("what they need").
// Every touch event the application receives is checked against the touch invariant
// (touchinvariant.h); a violation fails the running test.
#pragma once

#include "fakeevdev.h"
#include "testdevice.h"
#include "touchinvariant.h"

#include <QtCore/QByteArray>
#include <QtGui/QGuiApplication>
#include <QtTest/QtTest>

namespace TestSetUp {
// Enters the private /dev/input (see FakeDevInput::enter). Call first thing in main().
// Returns whether it is active; the reason otherwise is in privateDevInputReason().
bool enterPrivateDevInput();
bool hasPrivateDevInput();
QString privateDevInputReason();
// Whether the test devices of this run are the fake's (EVDEVTOUCH_TEST_BACKEND unset or "fake").
bool isFakeBackend();
} // namespace TestSetUp

#define SKIP_UNLESS_PRIVATE_DEV_INPUT()                                                            \
    do {                                                                                           \
        if (!TestSetUp::hasPrivateDevInput())                                                      \
            QSKIP(qPrintable(QStringLiteral("needs a private /dev/input (root, or user "           \
                                            "namespaces): ")                                       \
                + TestSetUp::privateDevInputReason()));                                            \
    } while (false)

#define SKIP_UNLESS_FAKE_BACKEND(what)                                                             \
    do {                                                                                           \
        if (!TestSetUp::isFakeBackend())                                                           \
            QSKIP(qPrintable(QStringLiteral("fake backend only (%1); this run uses \"%2\"")        \
                                 .arg(QStringLiteral(what), defaultTestDeviceBackend())));         \
    } while (false)

#define EVDEVTOUCH_TEST_MAIN(TestObject)                                                           \
    int main(int argc, char **argv)                                                                \
    {                                                                                              \
        TestSetUp::enterPrivateDevInput();                                                         \
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))                                        \
            qputenv("QT_QPA_PLATFORM", "offscreen");                                               \
        QGuiApplication app(argc, argv);                                                           \
        TouchInvariantMonitor touchInvariant;                                                      \
        TestObject tc;                                                                             \
        QTEST_SET_MAIN_SOURCE_PATH                                                                 \
        const int failed = QTest::qExec(&tc, argc, argv);                                          \
        return failed ? failed : (touchInvariant.unattributedViolations() ? 1 : 0);                \
    }
