// The entry-point table of one SKF (GM/T 0016) driver, the per-thread record of failed
// driver calls and the translation of SKF codes into the system's codes.
#pragma once

#include <cstdint>

#include "SKFApi.h"

// Library code under which driver failures are recorded in the OpenSSL error queue.
#define ERR_LIB_SKF 129

// Reasons recorded besides a driver's own result.
#define SKF_R_NOT_SUPPORTED 106  // the driver lacks the entry point
#define SKF_R_NO_TABLE 107       // no driver loaded

// Entry-point table: word 0 unused, word 1 the module, then the standard's entry points in
// order and the vendor extensions. Absent entries are null.
struct SKF_METHOD {  // 83 pointer-sized words
    void* reserved;
    HMODULE module;
#define SKF_METH_FIELD_(name, params) PFN_##name name;
    SKF_TABLE_FUNCTIONS(SKF_METH_FIELD_)
#undef SKF_METH_FIELD_
};

// Loads the driver (a bare name from the module directory); null when it does not load.
SKF_METHOD* skf_meth_load_library(const char* dllName);
// Releases the module and frees the table.
void skf_meth_free(SKF_METHOD* meth);

// Records a failed driver call (library 129, function code, reason) for the calling thread.
void skf_put_error(int func, uint32_t reason, const char* file, int line);
#define SKFerr(func, reason) skf_put_error((func), (reason), __FILE__, __LINE__)

// SKF result to system code: 0x0A000001..0x0A000031 -> 25101..25149, 0x88000039 -> 25197;
// with toGeneric an unknown code becomes 25199, else codes pass unchanged.
int skf_err_to_qx_err(unsigned long err, bool toGeneric);
