// Module start-up and shut-down: the loader's attach and detach, run by the library's
// constructor and destructor functions.
#include "QXCertBaseMain.h"

#include <dlfcn.h>

#include "CertBackEnds.h"
#include "QXUtils.h"

namespace {
HMODULE g_hModule = nullptr;

// The handle of the module that holds this code (the library, or the program it is
// linked into).
HMODULE OwnModule() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&OwnModule), &info) && info.dli_fname) {
        if (void* h = dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD)) {
            dlclose(h);  // only the handle is wanted, not a reference
            return h;
        }
    }
    void* self = dlopen(nullptr, RTLD_LAZY);
    if (self) dlclose(self);
    return self;
}
}  // namespace

HMODULE QXGetModuleHandle() { return g_hModule; }

BOOL DllMain(HINSTANCE hinstDLL, DWORD fdwReason, LPVOID) {
    switch (fdwReason) {
    case DLL_PROCESS_ATTACH:
        g_hModule = hinstDLL;
        SetPrivateExceptionHandler(nullptr);
        break;
    case DLL_PROCESS_DETACH: {
        QXBackEndsPtr backEnds = QXGetBackEnds();
        if (backEnds->onProcessDetach) backEnds->onProcessDetach();
        break;
    }
    default:
        break;
    }
    return TRUE;
}

__attribute__((constructor)) static void QXCertBaseAttach() { DllMain(OwnModule(), DLL_PROCESS_ATTACH, nullptr); }

__attribute__((destructor)) static void QXCertBaseDetach() { DllMain(g_hModule, DLL_PROCESS_DETACH, nullptr); }
