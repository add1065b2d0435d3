// Key pairs and PKCS#10 requests made in the token: the token generates (or keeps) the key
// pair, hashes the request information and signs it; the request is assembled here.
#include <openssl/crypto.h>

#include <cstring>
#include <memory>

#include "CertManage.h"
#include "FeiTianStdUkeyMgr.h"
#include "QXCertBase.h"
#include "QXCertTools.h"
#include "QXOwned.h"
#include "QXUkeyBase.h"
#include "QXUtils.h"
#include "csrasn1.h"

using namespace ftstd;

namespace {


// One hash of the token, closed when done with.
struct TokenHash {
    // Null until SKF_DigestInit fills it in, so a return before or at a failed init closes
    // nothing.
    HANDLE h = nullptr;
    ~TokenHash() {
        if (h && SKF_CloseHandle) SKF_CloseHandle(h);
    }
};

// Takes an explicit length because the data is binary: a zero byte inside a key, digest or
// signature must not end the string.
std::string Bytes(const BYTE* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

}  // namespace

// ---------------------------------------------------------------------------------------
// Requests
// ---------------------------------------------------------------------------------------
int GenSM2CSR(bool newKeyPair, std::string& csrB64, std::string subject) {
    if (!g_hSKFModule) return QX_ERR_TOKEN_LIB_LOAD;
    if (!g_hCon || !g_hDev) {
        QX_LOG(1, "\"g_hCon == NULL\"");
        return QX_ERR_NO_TOKEN_OBJ;
    }
    ECCPUBLICKEYBLOB pub;
    std::memset(&pub, 0, sizeof pub);
    ULONG rv;
    if (newKeyPair) {
        rv = SKF_GenECCKeyPair(g_hCon, SGD_SM2_1, &pub);
        if (rv) return FTSTDSkfFail("GenSM2CSR SKF_GenECCKeyPair", rv, __LINE__);
    } else {
        ULONG len = sizeof pub;
        rv = SKF_ExportPublicKey(g_hCon, TRUE, reinterpret_cast<BYTE*>(&pub), &len);
        if (rv) return FTSTDSkfFail("GenSM2CSR SKF_ExportPublicKey", rv, __LINE__);
    }
    std::string point(1, '\x04');
    point += Bytes(pub.XCoordinate + 32, 32);
    point += Bytes(pub.YCoordinate + 32, 32);

    TokenHash hash;
    rv = SKF_DigestInit(g_hDev, SGD_SM3, &pub, reinterpret_cast<const BYTE*>(SKF_DEFAULT_USER_ID),
                        SKF_DEFAULT_USER_ID_LEN, &hash.h);
    if (rv) return FTSTDSkfFail("GenSM2CSR SKF_DigestInit", rv, __LINE__);

    QXPtr<CertificationRequestInfoSM2> info(BuildReqInfoSM2(subject, point));
    std::string der = ReqInfoSM2ToDer(info.get());
    if (der.empty()) {
        QX_LOG(1, "\"request information not encodable\"");
        return QX_ERR_PARAM;
    }
    BYTE digest[32] = {0};
    ULONG digestLen = sizeof digest;
    rv = SKF_Digest(hash.h, reinterpret_cast<const BYTE*>(der.data()), static_cast<ULONG>(der.size()), digest, &digestLen);
    if (rv) return FTSTDSkfFail("GenSM2CSR SKF_Digest", rv, __LINE__);

    ECCSIGNATUREBLOB sig;
    std::memset(&sig, 0, sizeof sig);
    rv = SKF_ECCSignData(g_hCon, digest, digestLen, &sig);
    if (rv) return FTSTDSkfFail("GenSM2CSR SKF_ECCSignData", rv, __LINE__);

    QXPtr<CertificationRequestSM2> csr(
        BuildCsrSM2(info.release(), Bytes(sig.r + 32, 32), Bytes(sig.s + 32, 32)));
    std::string b64 = CsrSM2ToB64(csr.get());
    if (b64.empty()) {
        QX_LOG(1, "\"request not encodable\"");
        return QX_ERR_PARAM;
    }
    csrB64 = b64;
    return 0;
}

int GenRSACSR(int bits, bool newKeyPair, std::string& csrB64, std::string subject, std::string caName) {
    if (!g_hSKFModule) return QX_ERR_TOKEN_LIB_LOAD;
    if (!g_hCon || !g_hDev) {
        QX_LOG(1, "\"g_hCon == NULL\"");
        return QX_ERR_NO_TOKEN_OBJ;
    }
    RSAPUBLICKEYBLOB pub;
    std::memset(&pub, 0, sizeof pub);
    ULONG rv;
    if (newKeyPair) {
        rv = SKF_GenRSAKeyPair(g_hCon, static_cast<ULONG>(bits), &pub);
        if (rv) return FTSTDSkfFail("GenRSACSR SKF_GenRSAKeyPair", rv, __LINE__);
    } else {
        ULONG len = sizeof pub;
        rv = SKF_ExportPublicKey(g_hCon, TRUE, reinterpret_cast<BYTE*>(&pub), &len);
        if (rv) return FTSTDSkfFail("GenRSACSR SKF_ExportPublicKey", rv, __LINE__);
    }
    // The modulus takes BitLen/8 bytes from the start of its field; the whole field would
    // be another number for a 1024-bit key.
    size_t modLen = pub.BitLen / 8;
    if (modLen == 0 || modLen > sizeof pub.Modulus) {
        QX_LOG(1, "\"RsaPubKey.BitLen:%u\"", (unsigned)pub.BitLen);
        return QX_ERR_PARAM;
    }
    std::string modulus = Bytes(pub.Modulus, modLen);

    TokenHash hash;
    rv = SKF_DigestInit(g_hDev, SGD_SHA256, nullptr, nullptr, 0, &hash.h);
    if (rv) return FTSTDSkfFail("GenRSACSR SKF_DigestInit", rv, __LINE__);

    QXPtr<CertificationRequestInfoRSA> info(BuildReqInfoRSA(subject, modulus));
    std::string der = ReqInfoRSAToDer(info.get());
    if (der.empty()) {
        QX_LOG(1, "\"request information not encodable\"");
        return QX_ERR_PARAM;
    }
    BYTE digest[64] = {0};
    ULONG digestLen = sizeof digest;
    rv = SKF_Digest(hash.h, reinterpret_cast<const BYTE*>(der.data()), static_cast<ULONG>(der.size()), digest, &digestLen);
    if (rv) return FTSTDSkfFail("GenRSACSR SKF_Digest", rv, __LINE__);

    // sha256WithRSAEncryption covers the DER DigestInfo of the digest, whatever the CA: the
    // driver pads what it is given, and a bare digest would not verify.
    std::string toSign = WRX_Base64Decode(
        WRX_GenX509SIGDataB64(Bytes(digest, std::min<size_t>(digestLen, sizeof digest)), QX_OID_SHA256_WITH_RSA));
    if (toSign.empty()) {
        QX_LOG(1, "\"DigestInfo not built, caName:%s\"", caName.c_str());
        return QX_ERR_PARAM;
    }
    BYTE sig[MAX_RSA_MODULUS_LEN] = {0};
    ULONG sigLen = sizeof sig;
    rv = SKF_RSASignData(g_hCon, reinterpret_cast<const BYTE*>(toSign.data()), static_cast<ULONG>(toSign.size()), sig,
                         &sigLen);
    if (rv) return FTSTDSkfFail("GenRSACSR SKF_RSASignData", rv, __LINE__);

    QXPtr<CertificationRequestRSA> csr(
        BuildCsrRSA(info.release(), Bytes(sig, std::min<size_t>(sigLen, sizeof sig))));
    std::string b64 = CsrRSAToB64(csr.get());
    if (b64.empty()) {
        QX_LOG(1, "\"request not encodable\"");
        return QX_ERR_PARAM;
    }
    csrB64 = b64;
    return 0;
}

// Prepares token, application and container, then lets the key type's function make the request.
// Each step relies on the globals left by the one before, and the first non-zero code ends the
// call. The PINs come by value, so wiping them leaves the caller's strings alone.
int FTSTD_GenCSR(int keyType, int bits, bool newKeyPair, std::string& csrB64, std::string sn, std::string subject,
                 std::string userPin, std::string adminPin, std::string ctrlJson, std::string caName) {
    QX_LOG(2, "\"keyType:%d, bits:%d, newKeyPair:%d, sn:%s, subject:%s, caName:%s\"", keyType, bits, (int)newKeyPair,
           sn.c_str(), subject.c_str(), caName.c_str());
    // Holds references, so the destructor wipes whatever the two PINs contain at each return,
    // including a default PIN filled in later.
    struct Wipe {
        std::string& a;
        std::string& b;
        ~Wipe() {
            FTSTDWipe(a);
            FTSTDWipe(b);
        }
    } wipe{userPin, adminPin};

    // Runs before the token is opened; a later failure does not bring the removed store entries
    // back.
    RemoveUkeyCertsFromStore(sn);

    int rv = InitGlobalDevHandle(sn);
    if (rv) {
        QX_LOG(1, "\"rv:%d\"", rv);
        return rv;
    }
    // Both flags start from newKeyPair and are passed by address, so the control text can override
    // them.
    bool create = newKeyPair, del = newKeyPair;
    std::string pubKeyHex, containerName, delEncCertSN, delSignCertSN;
    rv = PraseCtrlInfo(ctrlJson, newKeyPair, &create, &del, &pubKeyHex, &containerName, &delEncCertSN, &delSignCertSN);
    if (rv) {
        QX_LOG(1, "\"PraseCtrlInfo rv:%d\"", rv);
        return rv;
    }
    // Must come before AppManage and OpenAppAndConByPubKey, as both receive this PIN.
    if (userPin.empty()) userPin = FTSTD_GetDefaultData(1);
    rv = AppManage(create, del, userPin, adminPin);
    if (rv) {
        QX_LOG(1, "\"AppManage rv:%d\"", rv);
        return rv;
    }
    // Closed and cleared before the next step opens application and container, so that no stale
    // handle stays in the global.
    if (g_hApp) {
        SKF_CloseApplication(g_hApp);
        g_hApp = nullptr;
    }
    rv = OpenAppAndConByPubKey(pubKeyHex, keyType, 1, userPin, newKeyPair, containerName, delEncCertSN, delSignCertSN);
    if (rv) {
        QX_LOG(1, "\"OpenAppAndConByPubKey rv:%d\"", rv);
        return rv;
    }
    // Recorded once the container step has succeeded, and kept even if the request itself fails.
    g_strConName = containerName;
    // Key type 1 means RSA and any other value SM2; bits and caName matter for RSA alone.
    rv = keyType == 1 ? GenRSACSR(bits, newKeyPair, csrB64, subject, caName) : GenSM2CSR(newKeyPair, csrB64, subject);
    QX_LOG(2, "\"rv:%d, container:%s\"", rv, containerName.c_str());
    return rv;
}

// Answers 0 even for text that does not decode: the JSON then carries the given csrB64 and an
// empty pkB64, so callers must test pkB64 and not the result.
int DecodeCsrToJson(int keyType, std::string& out, std::string csrB64) {
    std::string der = WRX_Base64Decode(csrB64);
    // d2i moves the pointer it is given, so it gets this copy; der owns the bytes and must outlive
    // the parse.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    long len = static_cast<long>(der.size());
    std::string bits;
    if (!der.empty() && keyType == 1) {
        CertificationRequestRSA* csr = d2i_CertificationRequestRSA(nullptr, &p, len);
        if (csr && csr->certificationRequestInfo && csr->certificationRequestInfo->subjectPKInfo) {
            const ASN1_BIT_STRING* pk = csr->certificationRequestInfo->subjectPKInfo->subjectPublicKey;
            // Copies the key bits out before the request is freed. For RSA they are the DER of
            // modulus and exponent, for SM2 the bare point, 65 bytes when uncompressed.
            if (pk) bits.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(pk)), ASN1_STRING_length(pk));
        }
        CertificationRequestRSA_free(csr);
    } else if (!der.empty()) {
        CertificationRequestSM2* csr = d2i_CertificationRequestSM2(nullptr, &p, len);
        if (csr && csr->certificationRequestInfo && csr->certificationRequestInfo->subjectPKInfo) {
            const ASN1_BIT_STRING* pk = csr->certificationRequestInfo->subjectPKInfo->subjectPublicKey;
            if (pk) bits.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(pk)), ASN1_STRING_length(pk));
        }
        CertificationRequestSM2_free(csr);
    }
    Json::Value doc(Json::objectValue);
    doc["csrB64"] = csrB64;
    doc["pkB64"] = bits.empty() ? std::string() : WRX_Base64Encode(bits);
    out = Json::FastWriter().write(doc);
    QX_LOG(2, "\"keyType:%d, pkB64 length:%d\"", keyType, (int)doc["pkB64"].asString().size());
    return 0;
}

// ---------------------------------------------------------------------------------------
// The token's old certificates in the Windows store
// ---------------------------------------------------------------------------------------
void RemoveUkeyCertsFromStore(const std::string& sn) {
    // The entity-CA providers have no part in a token's certificates.
    QX_SetDisabledEntityCert(1);
    std::vector<std::string> serials;
    int lRes = QX_GetAllCert(serials);
    if (lRes == 0) {
        CCertManage& mgr = CCertManage::GetInstance();
        for (const std::string& serial : serials) {
            QXCertBase* cert = nullptr;
            if (mgr.InitCert(serial, &cert, 0, false) != 0 || !cert) continue;
            std::string ukeySN;
            // Certificates without a token serial are left alone. An empty sn therefore matches
            // nothing and deletes nothing.
            if (cert->GetUkeySerialNum(ukeySN) != 0 || ukeySN.empty() || ukeySN != sn) continue;
            std::string certSN;
            if (cert->GetCertSN(certSN) == 0 && !certSN.empty()) {
                // The result is logged and the loop goes on, so one entry that cannot be deleted
                // does not keep the others.
                int rv = QX_DeleteCertFromStore(certSN);
                QX_LOG(2, "\"QX_DeleteCertFromStore certSN:%s, rv:%d\"", certSN.c_str(), rv);
            }
            std::string encCert, encSN;
            // The encryption certificate paired with this one is removed by its own serial number,
            // whether or not the signing certificate could be deleted.
            if (cert->GetEncryptCert(encCert) == 0 && !encCert.empty() && QX_GetCertInfo(encCert, 2, encSN) == 0 &&
                !encSN.empty()) {
                int rv = QX_DeleteCertFromStore(encSN);
                QX_LOG(2, "\"QX_DeleteCertFromStore encCertSN:%s, rv:%d\"", encSN.c_str(), rv);
            }
        }
    } else {
        QX_LOG(1, "\"QX_GetAllCert rv:%d\"", lRes);
    }
    // Reached also when the listing failed. Keep early returns out of the code above: they would
    // skip this and leave the entity-CA providers disabled.
    QX_CleanCertCache();
    QX_SetDisabledEntityCert(0);
}
