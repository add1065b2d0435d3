// The apartment calls of COM that the token classes make. Where the platform layer offers
// no COM, QXUkeyCom.cpp supplies them: a per-thread count of initialisations.
#pragma once

#include "WinTypes.h"

#ifndef S_OK
#define S_OK ((HRESULT)0)
#endif
#ifndef S_FALSE
#define S_FALSE ((HRESULT)1)
#endif

extern "C" {
// S_OK for the thread's first initialisation, S_FALSE when it was already initialised.
HRESULT CoInitialize(LPVOID reserved);
// Balances one CoInitialize of the calling thread.
void CoUninitialize(void);
}

// Initialisations of the calling thread not yet balanced (for tests).
int QXUkeyComInitCount();
