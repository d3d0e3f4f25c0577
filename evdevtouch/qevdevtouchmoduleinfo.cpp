/*
 * Asks the dynamic linker which loaded file contains this very function and puts that path after
 * the compiled-in version.
 */
#include "qevdevtouchmoduleinfo_p.h"

#include <dlfcn.h>

QByteArray qEvdevTouchModuleDescription()
{
    Dl_info info = {};
    const bool found = dladdr(reinterpret_cast<void *>(&qEvdevTouchModuleDescription), &info) != 0
        && info.dli_fname && *info.dli_fname;
    return QByteArray("evdevtouch " EVDEVTOUCH_VERSION " from ")
        + (found ? QByteArray(info.dli_fname) : QByteArrayLiteral("an unknown file"));
}
