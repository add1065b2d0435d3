// libFuzzer target: the seal and seal-signature decoders and parsers on arbitrary bytes.
// Whatever decodes must re-encode and parse without a fault.
//
//   clang++ -std=c++17 -fsanitize=fuzzer,address,undefined seal_decode_fuzz.cpp ... -lcrypto
#include <cstddef>
#include <cstdint>
#include <string>

#include "ESL.h"
#include "QXUtils.h"

// Runs each fuzzer input through every decoder, as raw bytes or as Base64 of them, and re-encodes
// and frees each non-null result. The two parsers then run whether or not a decoder accepted the
// input. Return values are ignored, so only a crash or sanitizer report counts.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The explicit size keeps zero bytes: input 30 00 gives a two-byte string.
    const std::string der(reinterpret_cast<const char*>(data), size);
    // Valid Base64 lets arbitrary bytes reach the DER parsing behind the text-taking decoders.
    const std::string b64 = WRX_Base64Encode(der);

    if (SESeal* s = ESL::DecodeSESeal(der, false)) {
        ESL::SESealToDer(s, true);
        ESL::SealSignSrcFromSeal(s);
        SESeal_free(s);
    }
    if (SESeal_GB* s = ESL::DecodeSESeal_GB(der, false)) {
        ESL::SESealToDer_GB(s);
        SESeal_GB_free(s);
    }
    if (SES_SealInfo* s = ESL::DecodeSealInfo(der)) {
        ESL::SealInfoToDer(s);
        ESL::FreeSES_SealInfo(&s);
    }
    if (SES_SignInfo* s = ESL::DecodeSignInfo(b64)) {
        ESL::SignInfoToDer(s, false);
        ESL::FreeSES_SignInfo(&s);
    }
    if (SES_Signature* s = ESL::DecodeSESSignature(b64)) {
        ESL::SignatureToDer(s);
        // toSign is reached through s, so encode it before s is freed.
        ESL::TBSSignToDer(s->toSign);
        SES_Signature_free(s);
    }
    if (SES_Signature_GB* s = ESL::DecodeSESSignature_GB(b64)) {
        ESL::SignatureToDer_GB(s);
        ESL::TBSSignToDer_GB(s->toSign);
        SES_Signature_GB_free(s);
    }

    std::string esID, alg, cert, content, content2, sig, tbs, hash, sealDer;
    int64_t t1 = 0, t2 = 0, t3 = 0;
    ESL::ParseSealAny(der, esID, alg, cert, content, content2, sig, t1, t2, t3);
    // alg, cert, sig and t1 arrive here as the previous call left them.
    ESL::ParseSignatureAny(b64, alg, cert, tbs, hash, sig, t1, sealDer);
    return 0;
}
