// Signing with the SM2 key of an SKF token: the raw signature over the SM3 digest with the
// signer's Z value, the PKCS#7 and seal forms built around it, and the seal signature over
// a document digest (SignDataOES).
//
// The token only ever signs a 32-byte digest; everything else (digest, PKCS#7, seal
// structures) is made here. SKF tokens hold SM2 keys, so the digest is always SM3 and the
// algorithm always SM2 with SM3, whatever hash the caller names.
#include "SKFCert.h"

#include <cstring>
#include <memory>
#include <mutex>

#include "CQXPKCS7.h"
#include "ESL.h"
#include "ESLSealSign.h"
#include "LoadQXSM2ApitLib.h"
#include "PKCS7Types.h"
#include "QXCertTools.h"
#include "QXErrorCodes.h"
#include "QXOwned.h"
#include "QXUtils.h"
#include "SKFMethod.h"
#include "skf_meth.h"

namespace {

const char kSection[] = "QXCertBase";
// The one algorithm this code signs with: written into the PKCS#7 in Finish, and the only method
// SignDataOES accepts.
const char kOidSM2WithSM3[] = "1.2.156.10197.1.501";

// The token digests in pieces of this size.
const ULONG kDigestPiece = 1024;
// SM3 gives 256 bits, so 32 bytes. This is both the size of the digest buffer and the length
// handed to SKF_ECCSignData.
const ULONG kDigestLen = 32;
// Signing times further from now than this are refused.
const int64_t kMaxClockSkew = 60;


// Must run before MakeSignBuilder, whose default branch builds a RawSign: without this check an
// unknown type would come back as a raw signature and not as QX_ERR_SIGN_TYPE. A new sign type has
// to be added in both places.
bool IsOfferedType(int signType) {
    switch (signType) {
    case QX_SIGN_RAW:
    case QX_SIGN_PKCS7_GM:
    case QX_SIGN_PKCS7_PDF:
    case QX_SIGN_SEAL_INFO:
    case QX_SIGN_SEAL:
        return true;
    default:
        return false;
    }
}

// A code of this library, or a driver result, as the unsigned value the gate carries.
ULONG AsResult(int code) { return static_cast<ULONG>(static_cast<unsigned int>(code)); }

// One sign type's part of SignData, for one attempt: what the token signs, and what is made
// of its raw signature (Base64, DER for the national PKCS#7 profile).
class SignBuilder {
public:
    // Builders are held and destroyed through a pointer to this base, so the destructor has to be
    // virtual for PKCS7Sign and SealSign to release their members.
    virtual ~SignBuilder() = default;
    // Read between Prepare and Finish to choose the encoding of the raw signature, so the form
    // that Finish receives is the one its own class asked for.
    virtual bool DerSignature() const { return false; }
    // 0 with toSign set, or the failure.
    virtual ULONG Prepare(const std::string& data, std::string& toSign) = 0;
    // 0 with result set, or the failure.
    virtual ULONG Finish(const std::string& data, const std::string& rawB64, std::string& result) = 0;
};

// Type 1: the data itself, and the raw signature as it is.
class RawSign : public SignBuilder {
public:
    ULONG Prepare(const std::string& data, std::string& toSign) override {
        toSign = data;
        return 0;
    }
    ULONG Finish(const std::string&, const std::string& rawB64, std::string& result) override {
        result = rawB64;
        return 0;
    }
};

// Types 2 (national SM2 profile: the data itself signed) and 4 (PDF: the signed attributes
// over the digest the caller gives): signed data around the raw signature.
class PKCS7Sign : public SignBuilder {
public:
    // One flag picks both the mode of m_p7 and, later, what is signed and in which encoding. The
    // certificate is stored here because both Prepare and Finish work on this same m_p7.
    PKCS7Sign(int signType, const std::string& signCertB64)
        : m_national(signType == QX_SIGN_PKCS7_GM), m_p7(m_national ? QX_PKCS7_MODE_SM2 : QX_PKCS7_MODE_PDF) {
        m_p7.m_SignCertB64 = signCertB64;
    }
    bool DerSignature() const override { return m_national; }
    ULONG Prepare(const std::string& data, std::string& toSign) override {
        if (m_national) {
            // Finish takes the same lock around the encoding, so one thread cannot be in this step
            // while another is encoding. The block ends the lock before the token is used, so a
            // slow token does not hold up other threads.
            std::lock_guard<std::recursive_mutex> lock(QX_PKCS7ObjLock());
            QXCertTools::OpensslAddSM2PKCS7Obj();
        }
        // Taken once and kept for Finish. For the PDF form the attribute bytes are built with this
        // time and then signed; a second clock reading in Finish could give attributes that the
        // signature does not cover.
        m_signTime = WRX_GetCurTime();
        if (m_national) {
            toSign = data;
            return 0;
        }
        return AsResult(m_p7.GetAuthenticatedAttributeBytes(data, m_signTime, toSign));
    }
    ULONG Finish(const std::string& data, const std::string& rawB64, std::string& result) override {
        // The raw signature arrives as Base64 text and goes in as bytes. It has to be set before
        // GetEncodedPKCS7, which takes no signature argument of its own.
        int r = m_p7.SetCertAndAlg(WRX_Base64Decode(rawB64), kOidSM2WithSM3);
        std::string der;
        if (r == 0) {
            std::lock_guard<std::recursive_mutex> lock(QX_PKCS7ObjLock());
            r = m_p7.GetEncodedPKCS7(data, m_signTime, der);
        }
        if (r != 0) return AsResult(r);
        result = WRX_Base64Encode(der);
        return 0;
    }

private:
    // Must stay declared before m_p7: members are initialised in declaration order, and the
    // initialiser of m_p7 reads this flag.
    bool m_national;
    CQXPKCS7 m_p7;
    int64_t m_signTime = 0;
};

// Types 5 and 6: the seal forms.
class SealSign : public SignBuilder {
public:
    SealSign(int signType, const std::string& signCertB64) : m_signType(signType), m_signCertB64(signCertB64) {}
    // m_seal keeps what it built here, and Finish completes that same object. Prepare and Finish
    // must therefore run on one builder, in that order.
    ULONG Prepare(const std::string& data, std::string& toSign) override {
        int r = m_seal.Prepare(m_signType, data, m_signCertB64);
        if (r == 0) toSign = m_seal.Source();
        return AsResult(r);
    }
    // The data is not needed again, since m_seal took it in Prepare; only the decoded signature is
    // added.
    ULONG Finish(const std::string&, const std::string& rawB64, std::string& result) override {
        return AsResult(m_seal.Assemble(WRX_Base64Decode(rawB64), result));
    }

private:
    int m_signType;
    std::string m_signCertB64;
    ESLSealSign m_seal{4};
};

std::unique_ptr<SignBuilder> MakeSignBuilder(int signType, const std::string& signCertB64) {
    switch (signType) {
    case QX_SIGN_PKCS7_GM:
    case QX_SIGN_PKCS7_PDF:
        return std::unique_ptr<SignBuilder>(new PKCS7Sign(signType, signCertB64));
    case QX_SIGN_SEAL_INFO:
    case QX_SIGN_SEAL:
        return std::unique_ptr<SignBuilder>(new SealSign(signType, signCertB64));
    default:
        return std::unique_ptr<SignBuilder>(new RawSign);
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------
// SignData (slot 6)
// ---------------------------------------------------------------------------------------
int CSKFCert::SignData(const std::string& data, int signType, const std::string& /*hashOid*/,
                       std::string& signatureB64) {
    // Runs the cheap checks first, then a full attempt behind the PIN gate. An expired certificate
    // is reported even when the data is empty or the type unknown, because that check comes first.
    // On failure signatureB64 keeps whatever the caller had in it.
    const std::string signCertB64 = m_SignCertB64;
    if (!QXCertTools::CheckSignCertValid(signCertB64)) {
        QX_LOG(4, "CheckSignCertValid lRes:%d", (int)QX_ERR_CERT_TIME);
        return QX_ERR_CERT_TIME;
    }
    if (data.empty()) {
        QX_LOG(2, "QX_PARAM_IS_EMPTY");
        return QX_ERR_EMPTY_PARAM;
    }
    QX_LOG(2, "type:%d", signType);
    if (!IsOfferedType(signType)) {
        QX_LOG(2, "lRes:%d", (int)QX_ERR_SIGN_TYPE);
        return QX_ERR_SIGN_TYPE;
    }
    int guard = SKFCERT_STATUS_GUARD();
    if (guard != 0) return guard;

    // The caller's text is only written once a whole signature is there.
    std::string result;
    // Everything an attempt changes is made afresh: result is cleared and a new builder is
    // created. If the gate runs it again, no signing time or half-built structure from the earlier
    // run is carried over.
    auto attempt = [&]() -> ULONG {
        result.clear();
        QX_LOG(1, "originalB64:%s", WRX_LogExcerpt(data, true).c_str());
        QXCryptoSetupOnce();
        std::unique_ptr<SignBuilder> builder = MakeSignBuilder(signType, signCertB64);
        std::string toSign, rawB64;
        ULONG lRes = builder->Prepare(data, toSign);
        // Three arguments select the overload that works on the token directly; the four-argument
        // one would enter the gate again. Each step runs only if the one before returned 0, so the
        // first failure is what the gate sees.
        if (lRes == 0) lRes = SignData(toSign, builder->DerSignature(), rawB64);
        if (lRes == 0) lRes = builder->Finish(data, rawB64, result);
        return lRes;
    };

    unsigned long rv = RunPinGated(SKF_PIN_OP_SIGN, attempt);
    // The gate's value can be a driver result or one of this library's own codes passed through
    // AsResult, so it is converted before it is returned as an int.
    int lRes = skf_err_to_qx_err(rv, true);
    if (lRes == 0) signatureB64 = result;
    QX_LOG(2, "lRes:%d", lRes);
    return lRes;
}

// ---------------------------------------------------------------------------------------
// Raw signature
// ---------------------------------------------------------------------------------------
ULONG CSKFCert::SignData(const std::string& data, bool derSignature, std::string& signatureB64) {
    // Digests the data under the signing certificate's public key, has the token sign the digest,
    // then turns the signature blob into text. It does no PIN handling itself; callers reach it
    // through RunPinGated.
    ECCPUBLICKEYBLOB pubKey;
    ECCSIGNATUREBLOB signature;
    unsigned char digest[kDigestLen];
    // The blobs are filled by other code, so zeroing them keeps bytes that were never written from
    // being stack leftovers.
    std::memset(&pubKey, 0, sizeof pubKey);
    std::memset(&signature, 0, sizeof signature);
    std::memset(digest, 0, sizeof digest);
    ULONG digestLen = kDigestLen;
    std::string out;

    // The digest takes a 32-bit length: a longer payload would be signed as its start.
    ULONG lRes = data.size() > UINT32_MAX ? AsResult(QX_ERR_PARAM)
                                          : AsResult(QXCertTools::CertB64ToECCPubKey(m_SignCertB64, &pubKey));
    if (lRes == 0)
        lRes = SM3DigestData(reinterpret_cast<const unsigned char*>(data.data()), static_cast<ULONG>(data.size()),
                             pubKey, digest, &digestLen);
    if (lRes == 0) {
        if (!m_pSKFMethod)
            lRes = AsResult(QX_ERR_NO_DRIVER);
        else
            lRes = m_pSKFMethod->SKF_ECCSignData(m_hCon, digest, kDigestLen, &signature);
    }
    if (lRes == 0) lRes = AsResult(QXCertTools::ECCSignature2Str(signature, derSignature, true, out));
    if (lRes == 0) signatureB64 = out;
    QX_LOG(2, "lRes:%d, signatureB64:%s", (int)lRes, WRX_LogExcerpt(out).c_str());
    return lRes;
}

// Tries the software library first and falls back to the token. On entry digestLen holds the room
// in digest, on success the length written. The public key matters because the signer's Z value is
// computed from it and hashed ahead of the data.
ULONG CSKFCert::SM3DigestData(const unsigned char* data, ULONG dataLen, ECCPUBLICKEYBLOB pubKey,
                              unsigned char* digest, ULONG* digestLen) {
    if ((!data && dataLen != 0) || !digest || !digestLen) return AsResult(QX_ERR_PARAM);
    static const unsigned char kNothing = 0;
    if (!data) data = &kNothing;

    // The library takes a length of 0 as "data names a file": empty data goes to the token.
    if (dataLen != 0) {
        // A separate copy, so that a failed library call leaves *digestLen at the buffer size,
        // which SKF_DigestFinal still needs in the fallback.
        uint32_t len = *digestLen;
        int libRes = theQXSM2ApiLib.SM3DigestData(reinterpret_cast<const char*>(data), dataLen, pubKey, digest, &len);
        QX_LOG(2, "theQXSM2ApiLib.SM3DigestData lRes:%d", libRes);
        if (libRes == 0) {
            *digestLen = len;
            return 0;
        }
    }
    if (!m_pSKFMethod) return AsResult(QX_ERR_NO_DRIVER);

    HANDLE hHash = nullptr;
    // Passing the public key and user ID makes the token put Z in front of the data. A verifier
    // has to use the same ID, or it gets a different digest and the signature fails.
    ULONG lRes = m_pSKFMethod->SKF_DigestInit(m_hDev, SGD_SM3, &pubKey,
                                              reinterpret_cast<const BYTE*>(QX_SM2_DEFAULT_USER_ID),
                                              static_cast<ULONG>(std::strlen(QX_SM2_DEFAULT_USER_ID)), &hHash);
    if (lRes == 0) {
        if (dataLen == 0) {
            // With no data the loop below would not run at all, so one update of length 0 is sent;
            // data points at kNothing here and is not null.
            lRes = m_pSKFMethod->SKF_DigestUpdate(hHash, data, 0);
        } else {
            // A piece the token refused would leave a digest of part of the data.
            for (ULONG off = 0; off < dataLen && lRes == 0; off += kDigestPiece) {
                // The last piece takes what is left: 2500 bytes go as 1024, 1024 and 452.
                ULONG n = dataLen - off < kDigestPiece ? dataLen - off : kDigestPiece;
                lRes = m_pSKFMethod->SKF_DigestUpdate(hHash, data + off, n);
            }
        }
        if (lRes == 0) lRes = m_pSKFMethod->SKF_DigestFinal(hHash, digest, digestLen);
    }
    // Reached after a failed update or final as well, so the token's hash handle is not leaked. It
    // is still null if SKF_DigestInit never set it.
    if (hHash) m_pSKFMethod->SKF_CloseHandle(hHash);
    QX_LOG(2, "lRes:%d", (int)lRes);
    return lRes;
}

// ---------------------------------------------------------------------------------------
// Seal signature (slot 7)
// ---------------------------------------------------------------------------------------
int CSKFCert::SignDataOES(const std::string& sealId, const std::string& docProperty, const std::string& digestData,
                          const std::string& signMethod, const std::string& signDateTime, std::string& signatureB64) {
    // Cleared at once, so unlike SignData a failure here leaves the caller with an empty string.
    signatureB64.clear();
    QX_LOG(2, "strSealId:%s, strDocProperty:%s, strDigestData:%s, strSignMethod:%s, strSignDateTime:%s",
           sealId.c_str(), docProperty.c_str(), digestData.c_str(), signMethod.c_str(), signDateTime.c_str());
    QXCryptoSetupOnce();

    if (sealId.empty() || docProperty.empty() || digestData.empty()) {
        QX_LOG(2, "QX_PARAM_IS_EMPTY");
        return QX_ERR_EMPTY_PARAM;
    }
    const std::string signCertB64 = m_SignCertB64;
    // An empty signMethod means the algorithm named in the certificate. Either way the value must
    // equal kOidSM2WithSM3 below.
    std::string method = signMethod.empty() ? QXCertTools::GetCertInfo(signCertB64, QX_CERT_SIGN_ALG) : signMethod;

    const int64_t now = WRX_GetCurTime();
    int64_t signTime = now;
    if (!signDateTime.empty()) {
        // Two time formats are tried in turn, with -1 meaning no match. If both fail, signTime
        // stays -1, which is far from now, so the skew check refuses it with QX_ERR_SIGN_TIME.
        signTime = QXCertTools::FormatTime(signDateTime, 1);
        if (signTime == -1) signTime = QXCertTools::FormatTime(signDateTime, 2);
    }
    // The limit is inclusive and works both ways: with now at 1000000, the values 999940 to
    // 1000060 pass and 1000061 is refused.
    if (signTime - now > kMaxClockSkew || now - signTime > kMaxClockSkew) {
        QX_LOG(4, "signTime:%lld, now:%lld, lRes:%d", (long long)signTime, (long long)now, (int)QX_ERR_SIGN_TIME);
        return QX_ERR_SIGN_TIME;
    }
    if (method != kOidSM2WithSM3) {
        QX_LOG(4, "signMethod:%s, lRes:%d", method.c_str(), (int)QX_ERR_SIGN_METHOD);
        return QX_ERR_SIGN_METHOD;
    }

    std::string sealData;
    int lRes = GetSealBySealId(sealId, sealData);
    if (lRes != 0) return lRes;

    const std::string certDer = WRX_Base64Decode(signCertB64);
    lRes = QXCertTools::VerifyCert(signCertB64, signTime);
    // The check was made for signTime, so a validity failure gets its own code, distinct from the
    // QX_ERR_CERT_TIME that SignData returns.
    if (lRes == QX_ERR_CERT_TIME) {
        QX_LOG(4, "lRes:%d", (int)QX_ERR_CERT_TIME_AT_SIGN);
        return QX_ERR_CERT_TIME_AT_SIGN;
    }
    if (lRes != 0) QX_LOG(2, "lRes:%d", lRes);

    int isGB = 0;
    // isGB records which seal layout was found. Both GenSignatureInfo calls must use it, so that
    // the signature follows the layout of its seal.
    lRes = CheckSealData(sealData, signCertB64, signTime, &isGB);
    if (lRes != 0) return lRes;

    std::string tbs;
    // First of two passes: the structure is built with an empty signature to get the bytes to
    // sign. The second pass rebuilds it from the same arguments plus the signature. Any difference
    // between the two, such as a new signTime, would leave a signature that does not match its
    // contents.
    lRes = GenSignatureInfo(isGB != 0, true, sealData, signTime, digestData, docProperty, certDer, method,
                            std::string(), tbs);
    // GenSignatureInfo can return 0 with nothing encoded. Caught here, this gets its own code;
    // SignData would report it as an empty parameter.
    if (lRes == 0 && tbs.empty()) {
        QX_LOG(4, "TBS_Sign cannot be encoded, lRes:%d", (int)QX_ERR_SIGN_INFO_BUILD);
        lRes = QX_ERR_SIGN_INFO_BUILD;
    }
    if (lRes != 0) return lRes;

    std::string rawB64;
    // The four-argument overload, so the certificate check, status guard and PIN gate apply here
    // too. QX_SIGN_RAW gives the plain signature, not DER, as Base64.
    lRes = SignData(tbs, QX_SIGN_RAW, method, rawB64);
    if (lRes != 0) {
        QX_LOG(4, "SM2_SignData lRes:%d", lRes);
        return lRes;
    }

    std::string der;
    lRes = GenSignatureInfo(isGB != 0, false, sealData, signTime, digestData, docProperty, certDer, method,
                            WRX_Base64Decode(rawB64), der);
    if (lRes == 0 && der.empty()) lRes = QX_ERR_SIGNATURE_EMPTY;
    if (lRes == 0) signatureB64 = WRX_Base64Encode(der);
    QX_LOG(2, "lRes:%d, signatureB64:%s", lRes, WRX_LogExcerpt(signatureB64).c_str());
    return lRes;
}

int CSKFCert::GetSealBySealId(const std::string& sealId, std::string& sealData) {
    sealData.clear();
    QX_LOG(2, "sealId:%s", sealId.c_str());
    if (m_SealInfoVec.empty()) {
        QX_LOG(4, "seal list is empty, lRes:%d", (int)QX_ERR_PARAM);
        return QX_ERR_PARAM;
    }
    // Points into m_SealInfoVec, so the vector must not change before the decode below. The loop
    // does not stop at a match: if two entries share an id, the later one is used.
    const std::string* found = nullptr;
    for (const _seal_Info_s& seal : m_SealInfoVec)
        if (seal.esID == sealId) found = &seal.sealDataB64;
    if (!found) {
        QX_LOG(4, "no seal of that id, lRes:%d", (int)QX_ERR_PARAM);
        return QX_ERR_PARAM;
    }
    sealData = WRX_Base64Decode(*found);
    QX_LOG(2, "lRes:%d, sealDataB64:%s", 0, WRX_LogExcerpt(*found).c_str());
    return 0;
}

int CSKFCert::CheckSealData(const std::string& sealData, const std::string& signCertB64, int64_t signTime,
                            int* isGB) {
    int gb = 0;
    int lRes = ESL::VerifySESeal(sealData, signTime);
    if (lRes != 0) {
        QX_LOG(2, "lRes:%d", lRes);
        // The seal was checked against signTime, so a time failure is renamed to say so, as
        // SignDataOES does for the certificate.
        if (lRes == QX_ERR_SEAL_TIME) lRes = QX_ERR_SEAL_TIME_AT_SIGN;
        int nCheckSealData = 1;
        WRX_GetConfigByKey(kSection, "CheckSealData", nCheckSealData, 1);
        QX_LOG(2, "nCheckSealData:%d", nCheckSealData);
        if (nCheckSealData == 1) {
            if (isGB) *isGB = 0;
            return lRes;
        }
    }
    lRes = ESL::CheckSealOwner(signCertB64, sealData);
    // The layout is found by trial: if the seal decodes as SESeal_GB it is that form, otherwise
    // the other one is assumed. The decoded object serves only this test, and QXPtr frees it.
    QXPtr<SESeal_GB> sealGB(ESL::DecodeSESeal_GB(sealData, false));
    if (sealGB) gb = 1;
    if (isGB) *isGB = gb;
    return lRes;
}

// Builds the signature structure in the layout isGB selects and encodes either its part to be
// signed or the whole. It returns 0 once the structure exists, even if the encoding came out
// empty, so callers must also check out.
int CSKFCert::GenSignatureInfo(bool isGB, bool wantTbs, const std::string& sealData, int64_t signTime,
                               const std::string& digestData, const std::string& docProperty,
                               const std::string& certDer, const std::string& signMethod,
                               const std::string& signature, std::string& out) {
    out.clear();
    if (isGB) {
        QXPtr<SES_Signature_GB> sig(ESL::EncodeSignature_GB(
            sealData, signTime, digestData, docProperty, certDer, signMethod, signature));
        if (!sig) {
            QX_LOG(4, "ESL::EncodeSignature_GB error");
            return QX_ERR_SIGN_INFO_BUILD;
        }
        // toSign belongs to sig, so it is encoded into out while sig is still alive; QXPtr
        // releases the structure at the end of the block.
        out = wantTbs ? ESL::TBSSignToDer_GB(sig->toSign) : ESL::SignatureToDer_GB(sig.get());
    } else {
        QXPtr<SES_Signature> sig(
            ESL::EncodeSignature(sealData, signTime, digestData, docProperty, certDer, signMethod, signature));
        if (!sig) {
            QX_LOG(4, "ESL::EncodeSignature error");
            return QX_ERR_SIGN_INFO_BUILD;
        }
        out = wantTbs ? ESL::TBSSignToDer(sig->toSign) : ESL::SignatureToDer(sig.get());
    }
    return 0;
}
