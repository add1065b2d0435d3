// Fuzz target: signed-data decoding (Base64 of arbitrary bytes). The first byte chooses
// whether detached content is passed along.
#include <cstddef>
#include <cstdint>
#include <string>

#include "PKCS7Types.h"
#include "QXCertTools.h"
#include "pkcs7_fuzz_common.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    QxFuzzQuietHome();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::string content = (data[0] & 1) ? std::string("detached content") : std::string();
    std::string der(reinterpret_cast<const char*>(data + 1), size - 1);
    VerifyInfoList list;
    QXCertTools::DecodePKCS7SignedData(content, WRX_Base64Encode(der), &list);
    return 0;
}
