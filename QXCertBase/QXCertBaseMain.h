// Module start-up of the library.
#pragma once

#include "WinTypes.h"

#ifndef DLL_PROCESS_DETACH
#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1
#define DLL_THREAD_ATTACH 2
#define DLL_THREAD_DETACH 3
#endif

// Attach: keeps the module handle, installs the utility library's exception handler and
// makes the library's folder the current directory. Detach: releases the process-wide
// objects that must go before the library does. Always TRUE.
BOOL DllMain(HINSTANCE hinstDLL, DWORD fdwReason, LPVOID lpvReserved);
// The module handle kept at attach.
HMODULE QXGetModuleHandle();
