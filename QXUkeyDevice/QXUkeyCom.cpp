#include "QXUkeyCom.h"

namespace {
thread_local int t_comInits = 0;
}  // namespace

// Weak: a platform layer that brings its own COM runtime takes precedence.
extern "C" __attribute__((weak)) HRESULT CoInitialize(LPVOID) { return t_comInits++ == 0 ? S_OK : S_FALSE; }

extern "C" __attribute__((weak)) void CoUninitialize(void) {
    if (t_comInits > 0) --t_comInits;
}

// The platform's COM runtime counts its own initialisations when it is linked in.
extern "C" __attribute__((weak)) int QXComInitCount(void);

int QXUkeyComInitCount() { return QXComInitCount ? QXComInitCount() : t_comInits; }
