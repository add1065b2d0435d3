// whsec.so: releases the blobs the software token library fills.
#include <atomic>
#include <cstdlib>

#define WHS_API_PROTOTYPES
#include "WHSApi.h"
#include "WHSToken.h"

#define WHS_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
std::atomic<int64_t> g_freed{0};
}

// Frees the data buffer, not the WHS_BLOB itself, and then clears the fields, so a second call on
// the same blob finds null data, counts nothing and still succeeds.
WHS_EXPORT int32_t SEC_BlobFree(WHS_BLOB* blob) {
    if (!blob) return WHS_ERR_NULL;
    if (blob->data) {
        free(blob->data);
        ++g_freed;
    }
    blob->data = nullptr;
    blob->len = 0;
    return WHS_OK;
}

WHS_EXPORT int64_t WHSECX_FreedCount(void) { return g_freed.load(); }
