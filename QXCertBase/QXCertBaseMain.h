// Module start-up of the library.
#pragma once

#include <cstdlib>

#include "WinTypes.h"

#ifndef DLL_PROCESS_DETACH
#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1
#define DLL_THREAD_ATTACH 2
#define DLL_THREAD_DETACH 3
#endif

// Attach: keeps the module handle and installs the utility library's exception handler.
// Detach: releases the process-wide objects that must go before the library does. Always
// TRUE.
BOOL DllMain(HINSTANCE hinstDLL, DWORD fdwReason, LPVOID lpvReserved);
// The module handle kept at attach.
HMODULE QXGetModuleHandle();

// A module loaded at run time tears its static objects down at process exit before those
// that existed when it was loaded (the manager, the process-wide holders): work that ends
// with calls into the module has to end first. fn runs at exit before the modules loaded so
// far are torn down, or when this library is unloaded. Call it after each load of such a
// module; fn must do nothing when there is nothing left to end.
inline void QXEndBeforeModulesTearDown(void (*fn)()) {
    if (fn) std::atexit(fn);
}
