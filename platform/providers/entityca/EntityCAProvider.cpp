// A software entity-CA provider: tokens with a PIN and a retry counter, each holding
// certificate pairs whose keys live in the provider's store. The PIN comes from the caller,
// or from the UI library's PIN dialog when the caller passes none.
#include "ProviderCore.h"

namespace {

const qxprov::ProviderKind kKind = {"entityca", "QXEntityCAProvider", "QXEntityCA", true, false};

qxprov::Provider& Prov() {
    static qxprov::Provider provider(kKind);
    return provider;
}

}  // namespace

#include "CommonExports.inc"

QXPROV_EXPORT int32_t QX_VerifyPin(const char* certSN, const char* pin, uint32_t* retryCount) {
    return Guard([&] { return Prov().VerifyPin(certSN, pin, retryCount); });
}
