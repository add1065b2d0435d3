#include "skf_meth.h"

#include <cstdlib>
#include <cstring>

#include <openssl/err.h>

#include "QXUtils.h"

SKF_METHOD* skf_meth_load_library(const char* dllName) {
    SKF_METHOD* meth = static_cast<SKF_METHOD*>(calloc(1, sizeof(SKF_METHOD)));
    if (!meth) {
        ERR_clear_error();
        return nullptr;
    }
    // A driver named without a folder is found beside this library.
    HMODULE module = dllName ? WRX_LoadLibrary(std::string(dllName)) : nullptr;
    if (!module) {
        free(meth);
        ERR_clear_error();
        return nullptr;
    }
    meth->module = module;
#define SKF_METH_RESOLVE_(name, params) meth->name = reinterpret_cast<PFN_##name>(GetProcAddress(module, #name));
    SKF_TABLE_FUNCTIONS(SKF_METH_RESOLVE_)
#undef SKF_METH_RESOLVE_
    ERR_clear_error();
    return meth;
}

static_assert(sizeof(SKF_METHOD) == 83 * sizeof(void*), "the table holds the module and 81 entry points");

void skf_meth_free(SKF_METHOD* meth) {
    if (!meth) return;
    // The module goes first because its handle lives in the table; entry pointers copied elsewhere
    // are dead from here on.
    if (meth->module) WRX_FreeLibrary(meth->module);
    free(meth);
    ERR_clear_error();
}

void skf_put_error(int func, uint32_t reason, const char* file, int line) {
    // ERR_new opens the record that the next two calls fill, so the order matters.
    ERR_new();
    ERR_set_debug(file, line, nullptr);
    // OpenSSL keeps 23 bits of a reason; the whole driver result goes into the data text.
    ERR_set_error(ERR_LIB_SKF, (int)(reason & ERR_REASON_MASK), "function %d reason 0x%08X", func, reason);
}

int skf_err_to_qx_err(unsigned long err, bool toGeneric) {
    if (err == 0) return 0;
    // The low byte is the offset: 0x0A000025 gives 25100 + 37 = 25137.
    if (err >= 0x0A000001UL && err <= 0x0A000031UL) return 25100 + (int)(err & 0xFF);
    if (err == 0x88000039UL) return 25197;
    QX_WriteLog(1, "<%s [%d] - %s> <ulError:%ld>", __FILE__, __LINE__, "skf_err_to_qx_err", (long)err);
    if (toGeneric && WRX_IsUnknownError((long)err)) return 25199;
    return (int)err;
}
