#include "testmain.h"

bool TestSetUp::enterPrivateDevInput()
{
    return FakeDevInput::enter() == 0;
}

bool TestSetUp::hasPrivateDevInput()
{
    return FakeDevInput::isActive();
}

QString TestSetUp::privateDevInputReason()
{
    return QString::fromStdString(FakeDevInput::unavailableReason());
}
