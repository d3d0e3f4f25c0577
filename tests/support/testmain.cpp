#include "testmain.h"

namespace {
QString g_notEntered;
}

bool TestSetUp::enterPrivateDevInput()
{
    // A tmpfs over /dev/input would hide the kernel's own nodes from the code under test.
    if (!isFakeBackend()) {
        g_notEntered = QStringLiteral("the %1 backend uses the real /dev/input")
                           .arg(defaultTestDeviceBackend());
        return false;
    }
    return FakeDevInput::enter() == 0;
}

bool TestSetUp::isFakeBackend()
{
    return defaultTestDeviceBackend() == QLatin1String("fake");
}

bool TestSetUp::hasPrivateDevInput()
{
    return FakeDevInput::isActive();
}

QString TestSetUp::privateDevInputReason()
{
    if (!g_notEntered.isEmpty())
        return g_notEntered;
    return QString::fromStdString(FakeDevInput::unavailableReason());
}
