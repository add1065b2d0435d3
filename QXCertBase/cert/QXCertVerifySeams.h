// Run-time services the verification code reaches through one place: the SM2 library's
// load-once state and the classified-network (WH) library's process-wide holder.
#pragma once

#include <cstddef>
#include <string>

namespace qxverify {

// Loads the SM2 library on first need (one attempt per process); true when it is usable.
bool EnsureSM2Loaded();
// Initialises the process-wide WH library holder: 0, or its code (35007: does not load).
int SheMiInit();
// Checks a raw signature of the vendor's algorithm with the holder: 0 when valid.
int SheMiVerifyData(const std::string& certB64, const std::string& data, const std::string& signature);

}  // namespace qxverify

// Provided by the WH library holder (shemi_wh/) when it is linked; absent symbols make the
// seams above answer 35007, the code of a WH library that does not load.
extern "C" int QX_SheMiHolderInit() __attribute__((weak));
extern "C" int QX_SheMiHolderVerifyData(const char* certB64, const unsigned char* data, unsigned long dataLen,
                                        const unsigned char* signature, unsigned long signatureLen)
    __attribute__((weak));
