// Helpers for provisioning software SKF tokens through the SKF calls themselves (the
// token tool's steps, SoftSkfProvision.h), in the test factory's types. Header-only so that
// the benchmarks can use it without the test library.
#pragma once

#include "CertFactory.h"
#include "SoftSkfProvision.h"

namespace qxtest {

template <class D>
ULONG softskfDevAuth(const D& s, DEVHANDLE dev, const BYTE key[16]) {
    return softskfDeviceAuth(s, dev, key);
}

inline PKeyPtr sm2KeyFromBlob(const ECCPUBLICKEYBLOB& blob) { return PKeyPtr(sm2PublicKeyFromBlob(blob), PKeyFree()); }

}  // namespace qxtest
