#ifndef QEVDEVTOUCHMODULEINFO_P_H
#define QEVDEVTOUCHMODULEINFO_P_H

#include <QtCore/QByteArray>

// "evdevtouch <version> from <file>": which build runs, and the file the code was loaded from
// (the plugin module, or the program the library is linked into). Another plugin under the
// same key may be installed beside ours, and this is how an integrator tells them apart.
QByteArray qEvdevTouchModuleDescription();

#endif
