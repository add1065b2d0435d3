// Verification of seals and seal signatures (both layouts).
#include <cstring>
#include <memory>

#include <openssl/asn1.h>
#include <openssl/x509.h>

#include "ESL.h"
#include "ESLInternal.h"
#include "QXCertTools.h"
#include "QXCertVerifySeams.h"
#include "QXErrorCodes.h"
#include "QXOwned.h"
#include "QXUtils.h"

namespace ESL {

using namespace detail;

namespace {


// A signature value must fill whole bytes; a BIT STRING with unused bits is no signature
// the signer wrote (the same rule as for X.509 signatures).
std::string signatureBits(const ASN1_BIT_STRING* b, bool& aligned) {
    // OpenSSL keeps the count of unused bits in the low three flag bits, valid when BITS_LEFT is
    // set. With 4 unused bits, flags & 0x07 is 4 and aligned becomes false; with 0, or without the
    // flag, it is true. A null string is not aligned either.
    aligned = b && !((b->flags & ASN1_STRING_FLAG_BITS_LEFT) && (b->flags & 0x07));
    return bytesOf(b);
}

// The verifier checks signatures over the structure as it was received: input that decodes
// but is not the DER the decoder would write back (a BER length, a re-encoded field) is no
// seal. Bytes after the structure are left alone, as the decoders leave them.
bool isOwnDer(const std::string& input, const std::string& der) {
    // The encoding needs to match only the front of the input. If der is 30 03 02 01 05, the input
    // 30 81 03 02 01 05 fails at its second byte, while 30 03 02 01 05 00 passes. An input shorter
    // than der never matches, and an empty der, meaning the object could not be encoded, is
    // refused first.
    return !der.empty() && input.compare(0, der.size(), der) == 0;
}

// 0 stands for "no time" throughout these parsers, so a missing field and an unset date look the
// same to callers.
int64_t timeOf(const ASN1_STRING* t) { return t ? WRX_GetTimeFromASN1(t) : 0; }

// Reads the characters of an older-layout timeInfo as a time text of the given type.
int64_t timeFromChars(const std::string& text, int type) {
    // The type decides how the digits are read: UTCTime has a two-digit year, GeneralizedTime
    // four. The text is checked before conversion, because these characters come from a BIT STRING
    // that the decoder never tested as a time. Text that fails the check gives 0.
    ASN1_STRING* s = ASN1_STRING_type_new(type);
    if (!s) return 0;
    int64_t t = 0;
    if (ASN1_STRING_set(s, text.data(), (int)text.size()) && ASN1_TIME_check(s)) t = WRX_GetTimeFromASN1(s);
    ASN1_STRING_free(s);
    return t;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Parsers
// ---------------------------------------------------------------------------------------

int ParseSeal(const SESeal* seal, std::string& esID, std::string& algOid, std::string& certB64,
              std::string& content, std::string& content2, std::string& signature, int64_t& createDate,
              int64_t& validStart, int64_t& validEnd) {
    QX_LOG(1, "ParseSeal(SESeal* pSeal");
    // Outputs are reset before the first return, so a refused seal leaves no values from an
    // earlier call in the caller's variables.
    esID = algOid = certB64 = content = content2 = signature = std::string();
    createDate = validStart = validEnd = 0;
    if (!seal || !seal->sealInfo || !seal->signInfo) return QX_ERR_NOT_SEAL;
    esID = bytesOf(seal->sealInfo->esID);
    algOid = ObjectToText(seal->signInfo->signatureAlgorithm);
    certB64 = WRX_Base64Encode(bytesOf(seal->signInfo->cert));
    // The signature may cover either of two byte strings: content is the DER of sealInfo alone,
    // content2 the DER built by SealSignSrcFromSeal. Both are handed out because the parser cannot
    // tell which one was signed; VerifySESeal tries them in turn.
    content = SealInfoToDer(seal->sealInfo);
    content2 = SealSignSrcFromSeal(seal);
    bool aligned = false;
    signature = signatureBits(seal->signInfo->signData, aligned);
    // A misaligned value does not fail the parse. The result is still 0, but the signature is
    // empty, so it is left to the signature check to deal with it.
    if (!aligned) signature.clear();
    if (const SES_ESPropertyInfo* p = seal->sealInfo->property) {
        createDate = timeOf(p->createDate);
        validStart = timeOf(p->validStart);
        validEnd = timeOf(p->validEnd);
    }
    return 0;
}

int ParseSeal(const SESeal_GB* seal, std::string& esID, std::string& algOid, std::string& certB64,
              std::string& content, std::string& signature, int64_t& createDate, int64_t& validStart,
              int64_t& validEnd) {
    QX_LOG(1, "ParseSeal(SESeal_GB* pSeal");
    esID = algOid = certB64 = content = signature = std::string();
    createDate = validStart = validEnd = 0;
    // Here certificate, algorithm and signature value sit directly in the seal, so there is no
    // signInfo to test. This layout also has just one signed form, the DER of sealInfo, hence no
    // content2.
    if (!seal || !seal->sealInfo) return QX_ERR_NOT_SEAL;
    esID = bytesOf(seal->sealInfo->esID);
    algOid = ObjectToText(seal->signAlgID);
    certB64 = WRX_Base64Encode(bytesOf(seal->cert));
    content = SealInfoToDer_GB(seal->sealInfo);
    bool aligned = false;
    signature = signatureBits(seal->signedValue, aligned);
    if (!aligned) signature.clear();
    if (const SES_ESPropertyInfo_GB* p = seal->sealInfo->property) {
        createDate = timeOf(p->createDate);
        validStart = timeOf(p->validStart);
        validEnd = timeOf(p->validEnd);
    }
    return 0;
}

int ParseSealAny(const std::string& sealDer, std::string& esID, std::string& algOid, std::string& certB64,
                 std::string& content, std::string& content2, std::string& signature, int64_t& createDate,
                 int64_t& validStart, int64_t& validEnd) {
    QXPtr<SESeal> seal(DecodeSESeal(sealDer, false));
    if (seal) {
        if (!isOwnDer(sealDer, SESealToDer(seal.get()))) {
            QX_LOG(2, "seal is not DER, length:%d", (int)sealDer.size());
            return QX_ERR_NOT_SEAL;
        }
        return ParseSeal(seal.get(), esID, algOid, certB64, content, content2, signature, createDate, validStart,
                         validEnd);
    }
    QXPtr<SESeal_GB> gb(DecodeSESeal_GB(sealDer, false));
    if (!gb) return QX_ERR_NOT_SEAL;
    if (!isOwnDer(sealDer, SESealToDer_GB(gb.get()))) {
        QX_LOG(2, "seal is not DER, length:%d", (int)sealDer.size());
        return QX_ERR_NOT_SEAL;
    }
    content2.clear();
    return ParseSeal(gb.get(), esID, algOid, certB64, content, signature, createDate, validStart, validEnd);
}

int ParseSignaure(const SES_Signature* sig, std::string& algOid, std::string& certB64, std::string& tbsDer,
                  std::string& dataHash, std::string& signature, int64_t& signTime, std::string& sealDer) {
    QX_LOG(1, "ParseSignaure(SES_Signature* pSignature");
    algOid = certB64 = tbsDer = dataHash = signature = sealDer = std::string();
    signTime = 0;
    if (!sig || !sig->toSign) return QX_ERR_NOT_SEAL_SIGNATURE;
    // In this layout the signer's certificate and algorithm are part of toSign, so the signature
    // covers them together with the seal, time and hash.
    const TBS_Sign* tbs = sig->toSign;
    algOid = ObjectToText(tbs->signatureAlgorithm);
    certB64 = WRX_Base64Encode(bytesOf(tbs->cert));
    // tbsDer and sealDer are encoded again from the fields. They equal the received bytes only
    // because ParseSignatureAny has already compared the whole structure with its own encoding; a
    // direct caller does not have that assurance.
    tbsDer = TBSSignToDer(tbs);
    dataHash = bytesOf(tbs->dataHash);
    bool aligned = false;
    signature = signatureBits(sig->signature, aligned);
    if (!aligned) signature.clear();
    sealDer = SESealToDer(tbs->seal, false);
    // timeInfo holds the characters of a time text in a BIT STRING: UTCTime for 1950-2049,
    // GeneralizedTime otherwise.
    signTime = timeOf(tbs->timeInfo);
    // The fallbacks run only if the direct reading gave 0, and the length picks the type.
    // 240102030405Z has 13 characters and is read as UTCTime; 20240102030405Z has 15 and is read
    // as GeneralizedTime. Only one of them is tried, and if it fails signTime stays 0.
    std::string chars = bytesOf(tbs->timeInfo);
    if (signTime == 0 && chars.size() <= 13) signTime = timeFromChars(chars, V_ASN1_UTCTIME);
    if (signTime == 0 && chars.size() > 13) {
        signTime = timeFromChars(chars, V_ASN1_GENERALIZEDTIME);
        QX_LOG(2, "pSignature->toSign->timeInfo:%s", chars.c_str());
        QX_LOG(2, "signTime:%lld", (long long)signTime);
    }
    return 0;
}

int ParseSignaure(const SES_Signature_GB* sig, std::string& algOid, std::string& certB64, std::string& tbsDer,
                  std::string& dataHash, std::string& signature, int64_t& signTime, std::string& sealDer) {
    QX_LOG(1, "ParseSignaure(SES_Signature_GB* pSignature");
    algOid = certB64 = tbsDer = dataHash = signature = sealDer = std::string();
    signTime = 0;
    if (!sig || !sig->toSign) return QX_ERR_NOT_SEAL_SIGNATURE;
    const TBS_Sign_GB* tbs = sig->toSign;
    // Certificate and algorithm lie beside toSign in this layout, not inside it, so they are read
    // from sig and are not part of tbsDer. timeInfo is a real GeneralizedTime and needs no
    // fallback on its characters.
    algOid = ObjectToText(sig->signatureAlgID);
    certB64 = WRX_Base64Encode(bytesOf(sig->cert));
    tbsDer = TBSSignToDer_GB(tbs);
    dataHash = bytesOf(tbs->dataHash);
    bool aligned = false;
    signature = signatureBits(sig->signature, aligned);
    if (!aligned) signature.clear();
    signTime = timeOf(tbs->timeInfo);
    sealDer = SESealToDer_GB(tbs->seal);
    return 0;
}

int ParseSignatureAny(const std::string& signatureB64, std::string& algOid, std::string& certB64,
                      std::string& tbsDer, std::string& dataHash, std::string& signature, int64_t& signTime,
                      std::string& sealDer) {
    const std::string der = WRX_Base64Decode(signatureB64);
    QXPtr<SES_Signature> sig(DecodeSESSignature(signatureB64));
    if (sig) {
        if (!isOwnDer(der, SignatureToDer(sig.get()))) {
            QX_LOG(2, "seal signature is not DER, length:%d", (int)der.size());
            return QX_ERR_NOT_SEAL_SIGNATURE;
        }
        return ParseSignaure(sig.get(), algOid, certB64, tbsDer, dataHash, signature, signTime, sealDer);
    }
    QXPtr<SES_Signature_GB> gb(DecodeSESSignature_GB(signatureB64));
    if (!gb) return QX_ERR_NOT_SEAL_SIGNATURE;
    if (!isOwnDer(der, SignatureToDer_GB(gb.get()))) {
        QX_LOG(2, "seal signature is not DER, length:%d", (int)der.size());
        return QX_ERR_NOT_SEAL_SIGNATURE;
    }
    return ParseSignaure(gb.get(), algOid, certB64, tbsDer, dataHash, signature, signTime, sealDer);
}

// ---------------------------------------------------------------------------------------
// Checks
// ---------------------------------------------------------------------------------------

int CheckSignAlg(const std::string& algOid) {
    int lRes = 0;
    // The SM2 and vendor algorithms depend on a module that must be available, and the check also
    // triggers its loading or initialisation. It therefore has to come before any signature is
    // verified with that algorithm.
    if (algOid == kOidSM2SM3) {
        lRes = qxverify::EnsureSM2Loaded() ? 0 : (int)QX_ERR_SM2_ALG_NO_LIB;
    } else if (algOid == kOidVendorAlg) {
        lRes = qxverify::SheMiInit();
    } else {
        // RSA is accepted only when supportRSA is exactly 1 and the identifier is one of the two
        // listed. Any other identifier, including an empty one from a seal without an algorithm,
        // ends in QX_ERR_ALG_NOT_ALLOWED whatever the setting.
        int supportRSA = 0;
        WRX_GetConfigByKey("QXCertBase", "supportRSA", supportRSA, 0);
        bool rsa = algOid == kOidSha1WithRSA || algOid == kOidSha256WithRSA;
        lRes = supportRSA == 1 && rsa ? 0 : (int)QX_ERR_ALG_NOT_ALLOWED;
    }
    if (lRes != 0) QX_LOG(2, "signAlg:%s, lRes:%d", algOid.c_str(), lRes);
    return lRes;
}

int VerifyCert(const std::string& certB64, int64_t atTime) {
    int lRes = QXCertTools::VerifyCert(certB64, atTime);
    // With atTime 0 the code passes through unchanged. With a nonzero atTime, QX_ERR_CERT_TIME
    // becomes QX_ERR_CERT_TIME_AT_SIGN, which lets a caller tell a certificate outside its period
    // at that moment from one judged without a given time.
    if (atTime != 0 && lRes != 0) {
        if (lRes == QX_ERR_CERT_TIME) {
            lRes = QX_ERR_CERT_TIME_AT_SIGN;
        } else if (lRes == QX_ERR_CERT_SIGNATURE) {
            lRes = QX_ERR_CERT_SIGNATURE_AT_TIME;
        } else {
            // A chain that does not reach a trusted root, an unreadable certificate or a key
            // that may not sign is a failure at any time; only the time-bound codes above
            // are translated.
            QX_LOG(2, "VerifyCert at %lld, lRes:%d", (long long)atTime, lRes);
        }
    }
    QX_LOG(1, "lRes:%d", lRes);
    return lRes;
}

std::map<std::string, std::string> CertListToSerialMap(const SEQUENCE_CERTLIST* list) {
    std::map<std::string, std::string> out;
    if (!list) return out;
    for (int i = 0; i < certCount(list); ++i) {
        std::string b64 = WRX_Base64Encode(bytesOf(certAt(list, i)));
        std::string serial = QXCertTools::GetCertInfo(b64, QX_CERT_SERIAL);
        // emplace keeps the first certificate when two share a serial. Unreadable entries are
        // skipped, so the map can be smaller than the list: three entries with one unreadable give
        // two. Its size therefore cannot show whether the list itself was empty.
        if (!serial.empty()) out.emplace(serial, b64);
    }
    return out;
}

int CheckSealOwner(const std::string& signerCertB64, const std::string& sealDer) {
    const SEQUENCE_CERTLIST* list = nullptr;
    QXPtr<SESeal> seal(DecodeSESeal(sealDer, false));
    QXPtr<SESeal_GB> gb;
    if (seal) {
        if (seal->sealInfo && seal->sealInfo->property) list = seal->sealInfo->property->certList;
    } else {
        gb.reset(DecodeSESeal_GB(sealDer, false));
        if (gb && gb->sealInfo && gb->sealInfo->property) {
            const SES_ESPropertyInfo_GB* p = gb->sealInfo->property;
            std::string type = Asn1StringToText(p->certListType, false);
            if (type == "1")
                list = p->certList;
            else
                QX_LOG(4, "certListType:%d", atoi(type.c_str()));
        }
    }
    if (!list) return QX_ERR_NOT_SEAL_OWNER;
    // An empty list names no signer and leaves the seal open to any; a list with entries
    // binds it to them, even when none of them can be read.
    if (certCount(list) == 0) return 0;
    std::map<std::string, std::string> serials = CertListToSerialMap(list);
    std::string serial = QXCertTools::GetCertInfo(signerCertB64, QX_CERT_SERIAL);
    if (serial.empty() || serials.find(serial) == serials.end()) return QX_ERR_NOT_SEAL_OWNER;
    return 0;
}

int VerifySESeal(const std::string& sealDer, int64_t atTime) {
    QX_LOG(1, "sealB64:%s", WRX_LogExcerpt(sealDer, true).c_str());
    std::string esID, algOid, certB64, content, content2, signature;
    int64_t createDate = 0, validStart = 0, validEnd = 0;
    int lRes = ParseSealAny(sealDer, esID, algOid, certB64, content, content2, signature, createDate, validStart,
                            validEnd);
    if (lRes == 0) lRes = CheckSignAlg(algOid);
    if (lRes == 0) {
        lRes = QXCertTools::VerifySignData(certB64, content, signature, "");
        if (lRes != 0 && !content2.empty()) {
            QX_LOG(2, "VerifySignData sealInfo lRes:%d", lRes);
            lRes = QXCertTools::VerifySignData(certB64, content2, signature, "");
            QX_LOG(2, "VerifySignData sealSignSrc lRes:%d", lRes);
        }
        if (lRes != 0) {
            QX_LOG(2, "seal signature does not verify, lRes:%d", lRes);
            lRes = QX_ERR_SEAL_SIGNATURE;
        }
    }
    if (lRes == 0) lRes = VerifyCert(certB64, createDate);
    if (lRes == 0 && !QXCertTools::IsTimeInRange(validStart, validEnd, atTime))
        lRes = atTime ? QX_ERR_SEAL_TIME_AT_SIGN : QX_ERR_SEAL_TIME;
    QX_LOG(1, "lRes:%d", lRes);
    return lRes;
}

int VerifySESSignature(const std::string& expectedDataHash, const std::string& signatureB64) {
    QX_LOG(1, "sessignatureB64:%s", WRX_LogExcerpt(signatureB64).c_str());
    std::string algOid, certB64, tbsDer, dataHash, signature, sealDer;
    int64_t signTime = 0;
    int lRes = ParseSignatureAny(signatureB64, algOid, certB64, tbsDer, dataHash, signature, signTime, sealDer);
    if (lRes == 0) lRes = CheckSignAlg(algOid);
    if (lRes == 0) {
        lRes = QXCertTools::VerifySignData(certB64, tbsDer, signature, "");
        if (lRes != 0) QX_LOG(2, "VerifySignData lRes:%d", lRes);
    }
    if (lRes == 0) lRes = VerifyCert(certB64, signTime);
    if (lRes == 0) lRes = CheckSealOwner(certB64, sealDer);
    if (lRes == 0 && expectedDataHash != dataHash) lRes = QX_ERR_DATA_DIFFERS;
    if (lRes == 0) lRes = VerifySESeal(sealDer, signTime);
    QX_LOG(1, "lRes:%d", lRes);
    return lRes;
}

}  // namespace ESL

// ---------------------------------------------------------------------------------------
// Placeholders of the seal interface
// ---------------------------------------------------------------------------------------

extern "C" {

// The four exported functions read no argument and write nothing through the pointers, so output
// buffers keep their former contents. The log line is their only effect.
QX_EXPORT int ESL_GetSignProvider(void*, void*, void*, void*, void*, void*) {
    QX_LOG(1, "lRes:%d", (int)QX_NOT_SUPPORT_FUNC);
    return QX_NOT_SUPPORT_FUNC;
}

QX_EXPORT int ESL_GetSealList(void*, void*, void*) {
    QX_LOG(1, "lRes:%d", (int)QX_NOT_SUPPORT_FUNC);
    return QX_NOT_SUPPORT_FUNC;
}

// This does not reach VerifySESeal. The nonzero result keeps a caller that tests for 0 from taking
// the seal as verified.
QX_EXPORT int ESL_VerifySeal(void*) {
    QX_LOG(1, "lRes:%d", (int)QX_NOT_SUPPORT_FUNC);
    return QX_NOT_SUPPORT_FUNC;
}

QX_EXPORT int ESL_GetSealInfo(void*, void*, void*, void*) {
    QX_LOG(1, "lRes:%d", (int)QX_NOT_SUPPORT_FUNC);
    return QX_NOT_SUPPORT_FUNC;
}

}  // extern "C"
