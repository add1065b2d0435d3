// Fuzz target: envelope decoding (Base64 of arbitrary bytes).
#include <cstddef>
#include <cstdint>
#include <string>

#include "PKCS7Types.h"
#include "QXCertTools.h"
#include "pkcs7_fuzz_common.h"

// Each input gets a fresh PKCS7EnvelopedInfo and the decoder's result is ignored, so malformed
// data is no finding; only a crash or sanitizer report is.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    QxFuzzQuietHome();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string der(reinterpret_cast<const char*>(data), size);
    PKCS7EnvelopedInfo info;
    QXCertTools::DecodePKCS7Enveloped(WRX_Base64Encode(der), info);
    return 0;
}
