// Fuzz target: the certificate-information exports on arbitrary bytes taken as a DER
// certificate (in Base64, as callers pass them): every info code, the description record,
// the issuer filter, comparison, and the time parser on the times read and on the input.
#include <cstddef>
#include <cstdint>
#include <string>

#include "QXCertTools.h"
#include "QXUtils.h"
#include "pkcs7_fuzz_common.h"

namespace {
const long kInfoCodes[] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  16, 17, 18, 19, 20,     21,     22,     23,     24,
                           25, 26, 32, 33, 34, 38, 54, 57, 0, -1, 99, 0x1001, 0x1002, 0x1003, 0x1004, 0x1005};
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    QxFuzzQuietHome();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string der(reinterpret_cast<const char*>(data), size);
    const std::string b64 = WRX_Base64Encode(der);
    std::string info;
    for (long code : kInfoCodes) QX_GetCertInfo(b64, code, info);
    QX_GetCertInfo(der, 2, info);   // not Base64 at all

    cert_info_s head;
    QX_CertB64ToCertInfo(b64, &head);
    cert_info_s* last = QX_GetLastCertInfo(&head);
    if (last) QX_CertB64ToCertInfo(b64, last);

    // The owner check is left out (it asks a service); the issuer filter and the time check are not.
    QX_CertB64Filter(b64, "", true, "no owner check");
    QX_CertB64Filter(b64, "Fuzz Org;CN=Other", false, "no owner check");
    QX_CertCompare(b64, b64);
    QX_CertCompare(b64, der);

    std::string from, to;
    QX_GetCertInfo(b64, 17, from);
    QX_GetCertInfo(b64, 18, to);
    for (int flag = 0; flag < 3; ++flag) {
        QX_FormatTime(from, flag);
        QX_FormatTime(to, flag);
        QX_FormatTime(der, flag);
    }
    return 0;
}
