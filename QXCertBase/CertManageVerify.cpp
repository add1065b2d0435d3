// Signed-data verification. The signature is first turned into signer records (a raw
// signature, a PKCS#7 signedData, a seal's sign information or a seal); each signer then
// goes through one common check (signature value, content digest, certificate chain at the
// signing time, time stamps), and at the end the content the signers cover is compared
// with the caller's data. A seal signature (type 7) is left to the seal verifier whole.
#include "CertManageVerify.h"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pkcs7.h>
#include <openssl/ts.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "CertBackEnds.h"
#include "ESL.h"
#include "PKCS7Types.h"
#include "QXCertTools.h"
#include "QXErrorCodes.h"
#include "QXUtils.h"

namespace {

enum : int {
    kTypeAny = 0,
    kTypeRaw = 1,
    kTypeGM = 2,
    kTypeCades = 3,
    kTypePdf = 4,
    kTypeSealInfo = 5,
    kTypeSeal = 6,
    kTypeSealSignature = 7,
};

const char* const kSection = "QXCertBase";
const char* const kOidTimeStampToken = "1.2.840.113549.1.9.16.2.14";
// Key usage bits as the certificate fields give them: digitalSignature, nonRepudiation.
const long kSigningUsage = 0x80 | 0x40;

struct PKCS7Free { void operator()(PKCS7* p) const { PKCS7_free(p); } };
struct TstInfoFree { void operator()(TS_TST_INFO* p) const { TS_TST_INFO_free(p); } };
struct X509Free { void operator()(X509* x) const { X509_free(x); } };
struct SignInfoFree { void operator()(SES_SignInfo* p) const { SES_SignInfo_free(p); } };
struct SealFree { void operator()(SESeal* p) const { SESeal_free(p); } };

std::once_flag g_opensslOnce;

std::string bytesOf(const ASN1_STRING* s) {
    if (!s || !s->data || s->length <= 0) return std::string();
    return std::string(reinterpret_cast<const char*>(s->data), (size_t)s->length);
}

// A signature must fill whole bytes: the decoder masks unused bits away, so a value with
// unused bits would verify as other bytes than were received.
bool wholeBytes(const ASN1_BIT_STRING* b) {
    return b && !((b->flags & ASN1_STRING_FLAG_BITS_LEFT) && (b->flags & 0x07));
}

// The structure must be the DER that was received (its own encoding), so that no byte of
// it can change without changing what is checked. Bytes after it are not read.
bool isOwnDer(const std::string& input, const std::string& der) {
    return !der.empty() && input.compare(0, der.size(), der) == 0;
}

bool isAcceptedRawHashOid(const std::string& oid) {
    return oid == "1.2.840.113549.1.1.5" || oid == "1.3.14.3.2.26" || oid == "1.2.840.113549.1.1.11";
}

int configInt(const char* section, const char* key, int def) {
    int value = def;
    WRX_GetConfigByKey(section, key, value, def);
    return value;
}

struct Settings {
    int verifyFlag = 1;           // nVerfiyFlag: retry a failed signature in the older forms
    // CertChainVerifyType: 2 demands a chain to a trusted root; 0 and 1 accept a chain that
    // cannot be completed. Absent means 2: a signer nobody vouches for is no valid signer.
    int chainVerifyType = 2;
    int verifyTimeStamp = 0;      // VerifyTimeStamp: 1 checks every time-stamp token
};

Settings readSettings() {
    Settings s;
    s.verifyFlag = configInt(kSection, "nVerfiyFlag", 1);
    s.chainVerifyType = configInt(kSection, "CertChainVerifyType", 2);
    s.verifyTimeStamp = configInt(kSection, "VerifyTimeStamp", 0);
    return s;
}

// Checks made once per call: the CAdES retry of a signer list and the time stamps meet the
// same signatures and certificates again.
class CallChecks {
public:
    int Signature(const std::string& cert, const std::string& data, const std::string& sig, const std::string& hash) {
        for (const SigCheck& c : m_sigs)
            if (c.cert == cert && c.sig == sig && c.hash == hash && c.data == data) return c.result;
        int r = QXCertTools::VerifySignData(cert, data, sig, hash);
        m_sigs.push_back({cert, data, sig, hash, r});
        return r;
    }
    int Chain(const std::string& cert, int64_t atTime) {
        for (const ChainCheck& c : m_chains)
            if (c.atTime == atTime && c.cert == cert) return c.result;
        int r = QXCertTools::VerifyCert(cert, atTime);
        m_chains.push_back({cert, atTime, r});
        return r;
    }

private:
    struct SigCheck {
        std::string cert, data, sig, hash;
        int result;
    };
    struct ChainCheck {
        std::string cert;
        int64_t atTime;
        int result;
    };
    std::vector<SigCheck> m_sigs;
    std::vector<ChainCheck> m_chains;
};

// ---------------------------------------------------------------------------------------
// Certificate at a time
// ---------------------------------------------------------------------------------------

// What the chain check tests besides the chain: the validity at the time and a key usage
// that allows signing. Needed where a missing chain is accepted, because the chain check
// stops at the missing issuer before it looks at either.
int checkCertAlone(const std::string& certB64, int64_t atTime) {
    int r = WRX_CheckCertVaild(certB64, atTime);
    if (r != 0) return r;
    long usage = strtol(QXCertTools::GetCertInfo(certB64, QX_CERT_KEY_USAGE).c_str(), nullptr, 10);
    return (usage & kSigningUsage) ? 0 : (int)QX_ERR_KEY_USAGE;
}

// The chain at a time under the chain setting: a chain that cannot be completed is accepted
// unless the setting is 2, the certificate itself still has to be valid and allowed to sign.
int checkChainAt(const std::string& certB64, int64_t atTime, const Settings& s, CallChecks& checks) {
    int r = checks.Chain(certB64, atTime);
    if (r == QX_ERR_NO_ISSUER_CHAIN && s.chainVerifyType != 2) r = checkCertAlone(certB64, atTime);
    return r;
}

// ---------------------------------------------------------------------------------------
// Time-stamp tokens
// ---------------------------------------------------------------------------------------

// A time-stamp token among a signer's unsigned attributes.
struct StampToken {
    std::string stampedSignature;  // the signature value of the signer that carries it
    std::string der;               // the token (a signedData over a TSTInfo)
    bool checked = false;
    int result = QX_ERR_TIMESTAMP;
    int64_t genTime = 0;           // the time the authority vouches for, once checked
};

// Every token of a signedData, with the signature it belongs to.
std::vector<StampToken> collectStampTokens(const std::string& pkcs7B64) {
    std::vector<StampToken> tokens;
    std::lock_guard<std::recursive_mutex> lock(QX_PKCS7ObjLock());
    std::unique_ptr<PKCS7, PKCS7Free> p7(QX_D2iPKCS7(WRX_Base64Decode(pkcs7B64)));
    if (!p7 || OBJ_obj2nid(p7->type) != NID_pkcs7_signed || !p7->d.sign || !p7->d.sign->signer_info)
        return tokens;
    STACK_OF(PKCS7_SIGNER_INFO)* infos = p7->d.sign->signer_info;
    for (int i = 0; i < sk_PKCS7_SIGNER_INFO_num(infos); ++i) {
        PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(infos, i);
        if (!si || !si->enc_digest || !si->unauth_attr) continue;
        std::string token = QXCertTools::GetAttributeValue(si->unauth_attr, kOidTimeStampToken);
        if (token.empty()) continue;
        StampToken t;
        t.stampedSignature = bytesOf(si->enc_digest);
        t.der = token;
        tokens.push_back(t);
    }
    return tokens;
}

// The tokens of a call's signedData, read when first asked for: most calls need none, and
// reading them means decoding the whole signedData again.
class StampTokens {
public:
    explicit StampTokens(const std::string* pkcs7B64) : m_pkcs7B64(pkcs7B64) {}
    std::vector<StampToken>& Get() {
        if (!m_read && m_pkcs7B64) m_tokens = collectStampTokens(*m_pkcs7B64);
        m_read = true;
        return m_tokens;
    }

private:
    const std::string* m_pkcs7B64;  // null: not a signedData, no tokens
    bool m_read = false;
    std::vector<StampToken> m_tokens;
};

bool isTimeStampAuthority(const std::string& certB64) {
    std::unique_ptr<X509, X509Free> x(QXCertTools::CertB64ToX509(certB64));
    if (!x) return false;
    uint32_t flags = X509_get_extension_flags(x.get());
    return (flags & EXFLAG_XKUSAGE) && (X509_get_extended_key_usage(x.get()) & XKU_TIMESTAMP);
}

// A token counts only when it is what it claims: its message imprint is the digest of the
// stamped signature value, its authority signed it over the TSTInfo, and the authority's
// certificate is a time-stamping certificate that passes the chain check at the token's time.
int verifyStampToken(StampToken& token, const Settings& s, CallChecks& checks) {
    std::string tstInfoDer;
    std::string imprint, imprintOid;
    int64_t genTime = 0;
    {
        const unsigned char* p = reinterpret_cast<const unsigned char*>(token.der.data());
        std::unique_ptr<PKCS7, PKCS7Free> p7(d2i_PKCS7(nullptr, &p, (long)token.der.size()));
        if (!p7) {
            ERR_clear_error();
            QX_LOG(4, "time-stamp token does not decode");
            return QX_ERR_TIMESTAMP;
        }
        std::unique_ptr<TS_TST_INFO, TstInfoFree> info(PKCS7_to_TS_TST_INFO(p7.get()));
        if (!info) {
            ERR_clear_error();
            QX_LOG(4, "time-stamp token holds no TSTInfo");
            return QX_ERR_TIMESTAMP;
        }
        PKCS7* inner = p7->d.sign->contents;
        if (inner && inner->d.other && inner->d.other->type == V_ASN1_OCTET_STRING)
            tstInfoDer = bytesOf(inner->d.other->value.octet_string);
        TS_MSG_IMPRINT* mi = TS_TST_INFO_get_msg_imprint(info.get());
        X509_ALGOR* algo = mi ? TS_MSG_IMPRINT_get_algo(mi) : nullptr;
        if (algo) imprintOid = ObjToOidString(algo->algorithm);
        if (mi) imprint = bytesOf(TS_MSG_IMPRINT_get_msg(mi));
        genTime = WRX_GetTimeFromASN1(TS_TST_INFO_get_time(info.get()));
    }
    int imprintAlg = WRX_GetHashAlgByName(imprintOid);
    if (tstInfoDer.empty() || genTime == 0 || imprintAlg == QX_HASH_UNKNOWN || imprint.empty() ||
        WRX_Digest(token.stampedSignature, imprintAlg) != imprint) {
        QX_LOG(4, "time stamp does not cover the signature, imprintOid:%s", imprintOid.c_str());
        return QX_ERR_TIMESTAMP;
    }

    VerifyInfoList tokenList;
    int r = QXCertTools::DecodePKCS7SignedData(std::string(), WRX_Base64Encode(token.der), &tokenList);
    if (r != 0 || tokenList.signers.empty()) {
        QX_LOG(4, "time-stamp signers not readable, lRes:%d", r);
        return QX_ERR_TIMESTAMP;
    }
    for (const VerifyInfoRecord& tsa : tokenList.signers) {
        // The signature reaches the TSTInfo only through the message digest of signed attributes.
        if (tsa.signedAttrs.empty()) {
            QX_LOG(4, "time-stamp signer without signed attributes");
            return QX_ERR_TIMESTAMP;
        }
        r = checks.Signature(tsa.signCert, tsa.signedAttrs, tsa.signature, tsa.digestAlgOid);
        if (r != 0) {
            QX_LOG(4, "time-stamp signature, lRes:%d", r);
            return QX_ERR_TIMESTAMP;
        }
        int alg = WRX_GetHashAlgByName(tsa.digestAlgOid);
        if (alg == QX_HASH_UNKNOWN || tsa.messageDigest.empty() || WRX_Digest(tstInfoDer, alg) != tsa.messageDigest) {
            QX_LOG(4, "time-stamp content digest differs, digestOid:%s", tsa.digestAlgOid.c_str());
            return QX_ERR_TIMESTAMP;
        }
        if (!isTimeStampAuthority(tsa.signCert)) {
            QX_LOG(4, "time-stamp signer is no time-stamping certificate");
            return QX_ERR_TIMESTAMP;
        }
        r = checkChainAt(tsa.signCert, genTime, s, checks);
        if (r != 0) {
            QX_LOG(4, "time-stamp signer certificate, lRes:%d", r);
            return QX_ERR_TIMESTAMP;
        }
    }
    token.genTime = genTime;
    return 0;
}

int checkStampToken(StampToken& token, const Settings& s, CallChecks& checks) {
    if (!token.checked) {
        token.result = verifyStampToken(token, s, checks);
        token.checked = true;
    }
    return token.result;
}

// ---------------------------------------------------------------------------------------
// Signers
// ---------------------------------------------------------------------------------------

// The older forms of a signature that failed over the signed bytes.
bool verifyFallback(VerifyInfoRecord& rec, const std::string& data, int type, CallChecks& checks) {
    // Without signed attributes there is no message digest to bind the data to.
    if (rec.signedAttrs.empty()) return false;
    if (checks.Signature(rec.signCert, rec.signedAttrs, rec.signature, rec.digestAlgOid) == 0) {
        // Signed attributes bind the data by their message digest: the data is that digest
        // (the caller hands in the digest of a detached document), or, in the CAdES profile,
        // its digest, which the profile's own digest check that follows compares.
        return type == kTypeCades || data == rec.messageDigest;
    }
    int alg = WRX_GetHashAlgByName(rec.digestAlgOid);
    if (alg == QX_HASH_UNKNOWN) {
        QX_LOG(1, "digestOid:%s", rec.digestAlgOid.c_str());
        return false;
    }
    rec.signedData = WRX_Digest(WRX_Base64Encode(rec.signedData), alg);
    return checks.Signature(rec.signCert, rec.signedData, rec.signature, rec.digestAlgOid) == 0;
}

// reachedChain: set when the signature and the content held and the signer's certificate
// was checked.
int checkSigner(VerifyInfoRecord& rec, VerifyInfoList& list, const std::string& data, int type, const Settings& s,
                StampTokens& tokens, CallChecks& checks, bool& reachedChain) {
    if (type == kTypePdf) rec.signedData = rec.signedAttrs;
    int r = checks.Signature(rec.signCert, rec.signedData, rec.signature, rec.digestAlgOid);
    if (r != 0) {
        if (type == kTypePdf) return r;
        QX_LOG(2, "lRes:%d", r);
        if (s.verifyFlag != 1) return r;
        if (list.content.empty()) list.content = data;
        if (!verifyFallback(rec, data, type, checks)) return r;
    } else if (type != kTypeCades && type != kTypePdf && rec.signedAttrs.empty() && !rec.messageDigest.empty() &&
               data != rec.messageDigest) {
        // The signed bytes were the signed attributes themselves (a digestedData content):
        // the data is bound to the signature by their message digest alone, which the
        // profiles without a digest rule of their own compare as the fallback does.
        QX_LOG(1, "messageDigest differs from the data, lRes:%d", (int)QX_ERR_DATA_DIFFERS);
        return QX_ERR_DATA_DIFFERS;
    }
    if (type == kTypePdf && data != rec.messageDigest) return QX_ERR_DATA_DIFFERS;
    if (type == kTypeCades) {
        int alg = WRX_GetHashAlgByName(rec.digestAlgOid);
        std::string digest = alg == QX_HASH_UNKNOWN ? std::string() : WRX_Digest(data, alg);
        if (digest.empty() || digest != rec.messageDigest) return QX_ERR_DATA_DIFFERS;
    }

    reachedChain = true;
    r = checkChainAt(rec.signCert, rec.signTime, s, checks);
    if (r == QX_ERR_CERT_TIME) {
        // A certificate expired by the signing time still counts when a time stamp of this
        // very signature, itself verified, puts the signature inside its validity.
        for (StampToken& token : tokens.Get()) {
            if (token.stampedSignature != rec.signature) continue;
            int t = checkStampToken(token, s, checks);
            if (t != 0) {
                QX_LOG(4, "time stamp not usable, lRes:%d", t);
                continue;
            }
            r = checkChainAt(rec.signCert, token.genTime, s, checks);
            if (r == 0) break;
            QX_LOG(4, "lRes:%d, timeStamp:%lld", r, (long long)token.genTime);
        }
    }
    QX_LOG(1, "lRes:%d, certChainVerifyType:%d", r, s.chainVerifyType);
    if (r != 0) return r;

    if (s.verifyTimeStamp == 1 && (!list.tsSigners.empty() || !tokens.Get().empty())) {
        if (tokens.Get().empty()) {
            QX_LOG(4, "time-stamp token not readable, lRes:%d", (int)QX_ERR_TIMESTAMP);
            return QX_ERR_TIMESTAMP;
        }
        for (StampToken& token : tokens.Get()) {
            int t = checkStampToken(token, s, checks);
            if (t != 0) {
                QX_LOG(4, "time-stamp check, lRes:%d", t);
                return QX_ERR_TIMESTAMP;
            }
        }
    }
    return 0;
}

// reachedChain: every signer before a failure held, and the failing one failed at its
// certificate or later.
int checkSigners(VerifyInfoList& list, const std::string& data, int type, const Settings& s,
                 StampTokens& tokens, CallChecks& checks, bool& reachedChain) {
    for (VerifyInfoRecord& rec : list.signers) {
        reachedChain = false;
        int r = checkSigner(rec, list, data, type, s, tokens, checks, reachedChain);
        if (r != 0) return r;
    }
    reachedChain = true;
    if (type != kTypeCades && type != kTypePdf && list.content != data) return QX_ERR_DATA_DIFFERS;
    return 0;
}

bool anyMessageDigest(const VerifyInfoList& list) {
    for (const VerifyInfoRecord& rec : list.signers)
        if (!rec.messageDigest.empty()) return true;
    return false;
}

// ---------------------------------------------------------------------------------------
// Building the signer list
// ---------------------------------------------------------------------------------------

int buildRawRecord(const std::string& data, const std::string& signatureB64, const std::string& certB64,
                   const std::string& hashOid, VerifyInfoList& list) {
    if (certB64.empty()) return QX_ERR_EMPTY_PARAM;
    if (!hashOid.empty() && !isAcceptedRawHashOid(hashOid)) return QX_ERR_PARAM;
    VerifyInfoRecord rec;
    rec.signCert = certB64;
    rec.signedData = data;
    rec.signature = WRX_Base64Decode(signatureB64);
    rec.digestAlgOid = hashOid;
    rec.signAlgOid = hashOid;
    int lRes = 0;
    if (configInt("QXPrintCtrl", "useServerTime", 0) == 1) {
        int64_t serverTime = 0;
        if (QXCertTools::GetServerTime(&serverTime)) {
            rec.signTime = serverTime;
        } else {
            QX_LOG(1, "GetServerTime return false, please check server url");
            lRes = QX_ERR_NO_SERVER_TIME;
        }
    }
    list.signers.push_back(rec);
    list.content = data;
    return lRes;
}

int verifySignedData(const std::string& data, const std::string& signatureB64, const std::string& certB64,
                     int signType, const std::string& hashOid) {
    QX_LOG(1, "data:%s, signatureB64:%s, certB64:%s, signType:%d, hashOid:%s", WRX_LogExcerpt(data, true).c_str(),
           WRX_LogExcerpt(signatureB64).c_str(), certB64.c_str(), signType, hashOid.c_str());
    if (data.empty() || signatureB64.empty()) {
        QX_WriteLog(1, "File:%s,Line:%d,Function:%s", __FILE__, __LINE__, __func__);
        return QX_ERR_EMPTY_PARAM;
    }

    VerifyInfoList list;
    int lRes = QX_ERR_PARAM;
    bool fromPkcs7 = false;
    if (signType == kTypeRaw || signType == kTypeAny) lRes = buildRawRecord(data, signatureB64, certB64, hashOid, list);
    if (signType == kTypeGM || signType == kTypeCades || signType == kTypePdf || (signType == kTypeAny && lRes != 0)) {
        // A failed raw attempt leaves nothing behind for the other forms.
        list = VerifyInfoList();
        lRes = QXCertTools::DecodePKCS7SignedData(data, signatureB64, &list);
        fromPkcs7 = lRes == 0;
    }
    if (signType == kTypeSealInfo || (signType == kTypeAny && lRes != 0)) {
        list = VerifyInfoList();
        lRes = VerifySealSignature(data, signatureB64, kTypeSealInfo, list);
    }
    if (signType == kTypeSeal || (signType == kTypeAny && lRes != 0)) {
        list = VerifyInfoList();
        lRes = VerifySealSignature(data, signatureB64, kTypeSeal, list);
    }
    if (signType == kTypeSealSignature || (signType == kTypeAny && lRes != 0)) {
        lRes = ESL::VerifySESSignature(data, signatureB64);
        QX_LOG(1, "lRes:%d", lRes);
        return lRes;
    }
    if (signType < kTypeAny || signType > kTypeSealSignature) lRes = QX_ERR_PARAM;
    if (lRes != 0) {
        QX_LOG(1, "lRes:%d", lRes);
        return lRes;
    }

    Settings settings = readSettings();
    StampTokens tokens(fromPkcs7 ? &signatureB64 : nullptr);

    // Trying every form includes the CAdES profile, whose content is a digest of the data
    // rather than the data: when the plain check refuses a signer list with message digests,
    // it is checked once more as CAdES, with any attached content still bound to the data.
    VerifyInfoList asCades;
    bool cadesRetry = signType == kTypeAny && fromPkcs7 && anyMessageDigest(list) &&
                      (list.content.empty() || list.content == data);
    if (cadesRetry) asCades = list;

    CallChecks checks;
    bool reachedChain = false;
    lRes = checkSigners(list, data, signType, settings, tokens, checks, reachedChain);
    if (lRes != 0 && cadesRetry) {
        QX_LOG(2, "lRes:%d, retry as CAdES-BES", lRes);
        bool cadesReachedChain = false;
        int cades = checkSigners(asCades, data, kTypeCades, settings, tokens, checks, cadesReachedChain);
        // A signature that holds as CAdES answers with what its signer's certificate got.
        if (cades == 0 || (cadesReachedChain && !reachedChain)) lRes = cades;
    }
    QX_LOG(1, "lRes:%d", lRes);
    return lRes;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Seal forms
// ---------------------------------------------------------------------------------------

int VerifySealSignature(const std::string& data, const std::string& signatureB64, int type, VerifyInfoList& list) {
    // OpenSSL 3 sets itself up and takes no memory functions after its first allocation;
    // what is left of the one-time set-up is registering the algorithm tables.
    std::call_once(g_opensslOnce, [] {
        OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
    });

    std::string certB64, algOid, signature, signedBytes;
    const std::string input = WRX_Base64Decode(signatureB64);
    if (type == kTypeSealInfo) {
        std::unique_ptr<SES_SignInfo, SignInfoFree> info(ESL::DecodeSignInfo(signatureB64));
        if (!info || !info->cert || !info->signatureAlgorithm || !wholeBytes(info->signData) ||
            !isOwnDer(input, ESL::SignInfoToDer(info.get()))) {
            QX_LOG(1, "SES_SignInfo does not decode, lRes:%d", (int)QX_ERR_BAD_SEAL_STRUCT);
            return QX_ERR_BAD_SEAL_STRUCT;
        }
        certB64 = WRX_Base64Encode(bytesOf(info->cert));
        algOid = ESL::ObjectToText(info->signatureAlgorithm);
        signature = bytesOf(info->signData);
        signedBytes = ESL::EncodeSignSrc(WRX_Base64Encode(data), certB64, algOid);
    } else if (type == kTypeSeal) {
        std::unique_ptr<SESeal, SealFree> seal(ESL::DecodeSESeal(signatureB64, true));
        if (!seal || !seal->sealInfo || !seal->signInfo || !seal->signInfo->cert ||
            !seal->signInfo->signatureAlgorithm || !wholeBytes(seal->signInfo->signData) ||
            !isOwnDer(input, ESL::SESealToDer(seal.get()))) {
            QX_LOG(1, "SESeal does not decode, lRes:%d", (int)QX_ERR_BAD_SEAL_STRUCT);
            return QX_ERR_BAD_SEAL_STRUCT;
        }
        if (ESL::SealInfoToDer(seal->sealInfo) != data) {
            QX_LOG(1, "SES_SealInfo differs from the data, lRes:%d", (int)QX_ERR_SEAL_INFO_DIFFERS);
            return QX_ERR_SEAL_INFO_DIFFERS;
        }
        certB64 = WRX_Base64Encode(bytesOf(seal->signInfo->cert));
        algOid = ESL::ObjectToText(seal->signInfo->signatureAlgorithm);
        signature = bytesOf(seal->signInfo->signData);
        signedBytes = ESL::EncodeSealSignSrc(data, certB64, algOid);
    } else {
        return QX_ERR_PARAM;
    }
    if (signedBytes.empty()) {
        QX_LOG(1, "signed source cannot be built, lRes:%d", (int)QX_ERR_BAD_SEAL_STRUCT);
        return QX_ERR_BAD_SEAL_STRUCT;
    }
    std::string certAlg = QXCertTools::GetCertInfo(certB64, QX_CERT_SIGN_ALG);
    if (algOid != certAlg) {
        QX_LOG(1, "signAlg:%s, certSignAlg:%s, lRes:%d", algOid.c_str(), certAlg.c_str(),
               (int)QX_ERR_SIGN_ALG_MISMATCH);
        return QX_ERR_SIGN_ALG_MISMATCH;
    }
    VerifyInfoRecord rec;
    rec.signCert = certB64;
    rec.signedData = signedBytes;
    rec.signature = signature;
    list.signers.push_back(rec);
    list.content = data;
    return 0;
}

// ---------------------------------------------------------------------------------------
// Entry
// ---------------------------------------------------------------------------------------

int QX_VerifySignedDataImpl(const std::string& data, const std::string& signatureB64, const std::string& certB64,
                            int signType, const std::string& hashOid) {
    try {
        return verifySignedData(data, signatureB64, certB64, signType, hashOid);
    } catch (const std::bad_alloc&) {
        QX_LOG(0, "out of memory");
        return QX_ERR_NO_MEMORY;
    } catch (...) {
        QX_LOG(0, "unexpected exception");
        return QX_ERR_PARAM;
    }
}

namespace {
// The manager reaches the verifier through its back-end entry, filled once at load.
struct VerifierRegistration {
    VerifierRegistration() {
        try {
            QXUpdateBackEnds([](QXCertBackEnds& b) { b.verifySignedData = &QX_VerifySignedDataImpl; });
        } catch (...) {
        }
    }
} g_verifierRegistration;
}  // namespace
