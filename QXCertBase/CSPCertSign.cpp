// Signing and decryption of the store certificate object: raw PKCS#1 signatures through
// CryptoAPI (CNG when the container cannot), PKCS#7 signed data through CryptSignMessage or
// the system's own builder, envelopes through CryptDecryptMessage, and the restart of other
// software's token drivers when the token's provider fails in known ways.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include <openssl/crypto.h>

#include "CNGSignHelp.h"
#include "CQXPKCS7.h"
#include "CSPCert.h"
#include "QXCertTools.h"
#include "QXErrorCodes.h"
#include "QXUIHelper.h"
#include "QXUtils.h"

namespace {

const char kSection[] = "QXCertBase";
const char kDefaultNeedCloseDriver[] = "Epoint_ADM.exe;Epoint_CLT.exe";
const char kDefaultKeyManager[] = "%ProgramFiles%\\ZJCA\\VUZI DUD\\VIZUZarArarizu.exe";
// Used in two places: it is compared with the certificate's signature algorithm to choose a hash,
// and it names the algorithm in AttributeSignData, where it has to agree with the hash given to
// BareSignData.
const char kOidSha256RSA[] = "1.2.840.113549.1.1.11";
// Properties of a CNG hash object larger than this are not believed.
const ULONG kMaxCngBuffer = 1u << 20;

// Atomic, so the function can be exchanged while another thread signs.
std::atomic<CSPSleepFn> g_sleep{nullptr};

void Pause(unsigned int ms) {
    // Loaded once into fn, so the pointer tested is also the one called, even if it is replaced in
    // between.
    if (CSPSleepFn fn = g_sleep.load()) {
        fn(ms);
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

int Conv(const char* what, long defaultCode, DWORD lastError) {
    return static_cast<int>(ConvCSPSystemErrorCode(what, defaultCode, lastError));
}

// A handle of CryptAcquireCertificatePrivateKey, released as its kind demands.
void ReleaseKey(HCRYPTPROV_OR_NCRYPT_KEY_HANDLE key, DWORD keySpec, BOOL callerFree) {
    // With callerFree false the handle still belongs to the certificate context, and releasing it
    // here would pull it away from its owner. The kind matters too: an NCrypt handle must not go
    // to CryptReleaseContext, nor a CryptoAPI one to NCryptFreeObject.
    if (!key || !callerFree) return;
    if (keySpec == CERT_NCRYPT_KEY_SPEC)
        NCryptFreeObject(key);
    else
        CryptReleaseContext(key, 0);
}

std::string Trim(const std::string& s) {
    // For " 87 " the first other character is at 1 and the last at 2, so two characters from
    // position 1 remain: "87". Text made up of blanks alone gives an empty string.
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return std::string();
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// Opens the current user's "MY" store; 0, 25030 or the Windows error.
int OpenMyStore(HCERTSTORE& store) {
    // No provider handle is passed, since decryption reaches the private key through the
    // certificate found in the store.
    store = CertOpenStore(CERT_STORE_PROV_SYSTEM, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"MY");
    if (store) return 0;
    DWORD err = GetLastError();
    QX_LOG(2, "CertOpenStore lRes:%d", static_cast<int>(static_cast<int32_t>(err)));
    if (err == ERROR_ACCESS_DENIED) return QX_ERR_STORE_ACCESS;
    return static_cast<int>(static_cast<int32_t>(err ? err : NTE_FAIL));
}

}  // namespace

void CSP_SetSleepFunction(CSPSleepFn fn) { g_sleep.store(fn); }

// ---------------------------------------------------------------------------------------
// Signing
// ---------------------------------------------------------------------------------------
int CCSPCert::SignData(const std::string& data, int signType, const std::string& hashOid, std::string& signatureB64) {
    if (!QXCertTools::CheckSignCertValid(m_SignCertB64)) {
        QX_LOG(2, "lRes:%d", (int)QX_ERR_CERT_TIME);
        return QX_ERR_CERT_TIME;
    }
    if (data.empty()) return QX_ERR_EMPTY_PARAM;
    // CryptoAPI and CNG take 32-bit lengths: a longer payload would be signed as its start.
    if (data.size() > UINT32_MAX) return QX_ERR_PARAM;
    QX_LOG(2, "type:%d", signType);
    int lRes = CSPCERT_STATUS_GUARD();
    if (lRes != 0) return lRes;

    ALG_ID hashAlg = CALG_SHA1;
    bool sha1Fallback = false;
    if (!hashOid.empty()) {
        uint32_t alg = 0;
        lRes = HashOid2AlgID(hashOid, alg);
        if (lRes != 0) {
            QX_LOG(2, "lRes:%d", lRes);
            return lRes;
        }
        hashAlg = alg;
    } else {
        int flag = 1;
        WRX_GetConfigByKey(kSection, "RSASignHashFlag", flag, 1);
        if (flag == 0 || flag == 1) GetCSPHashAlgId(m_SignCertB64, &hashAlg);
        sha1Fallback = flag == 0;
    }

    int counter = 0;
    for (;;) {
        lRes = SignOnce(data, signType, hashAlg, sha1Fallback, signatureB64);
        uint32_t code = static_cast<uint32_t>(lRes);
        bool retry = code == ERROR_INVALID_PARAMETER || code == ERROR_ALREADY_EXISTS ||
                     code == NTE_PROVIDER_DLL_FAIL || CheckIsRetryErrorCode(lRes);
        if (!retry) break;
        if (counter == 0) {
            RestartTokenDrivers();
            QX_LOG(2, "CCSPCert::SignData retry lRes:%d", lRes);
            counter = 1;
            continue;
        }
        if (code == ERROR_ALREADY_EXISTS && counter < 3) {
            Pause(static_cast<unsigned int>(counter) * 1000u);
            ++counter;
            continue;
        }
        QX_LOG(4, "CCSPCert::SignData retry error lRes:%d", lRes);
        break;
    }
    QX_LOG(2, "lRes:%d", lRes);
    return lRes;
}

int CCSPCert::SignOnce(const std::string& data, int signType, ALG_ID hashAlg, bool sha1Fallback,
                       std::string& signatureB64) {
    switch (signType) {
    case QX_SIGN_RAW: {
        int lRes = BareSignData(data, signatureB64, hashAlg);
        // Only the general signing error leads to the SHA-1 attempt. A cancelled prompt, a wrong
        // PIN or a specific Windows error is returned at once, and so is a failure that already
        // used SHA-1.
        if (lRes == QX_ERR_SIGN_FAILED && hashAlg != CALG_SHA1 && sha1Fallback)
            lRes = BareSignData(data, signatureB64, CALG_SHA1);
        return lRes;
    }
    // The hash chosen in SignData has no effect on the three PKCS#7 types, which each fix their
    // own.
    case QX_SIGN_PKCS7_GM:
        return PKCS7SignData(data, signatureB64);
    case QX_SIGN_PKCS7_CADES:
        return CADESBESSignData(data, signatureB64);
    case QX_SIGN_PKCS7_PDF:
        return PDFPKCS7SignData(data, signatureB64);
    default:
        return QX_ERR_SIGN_TYPE;
    }
}

int CCSPCert::BareSignData(const std::string& data, std::string& signatureB64, ALG_ID hashAlg) {
    HCRYPTPROV provider = 0;
    HCERTSTORE store = nullptr;
    PCCERT_CONTEXT ctx = nullptr;
    int lRes = CSP_SelectCertBySerial(m_CertSN, provider, store, ctx);
    if (lRes != 0) {
        QX_LOG(2, "lRes:%d,signatureB64:%s", lRes, WRX_LogExcerpt(signatureB64).c_str());
        return lRes;
    }
    int useCNG = 1;
    WRX_GetConfigByKey(kSection, "isUseCNG", useCNG, 1);
    bool cngFallback = useCNG != 0;

    HCRYPTPROV_OR_NCRYPT_KEY_HANDLE key = 0;
    DWORD keySpec = 0;
    BOOL callerFree = FALSE;
    HCRYPTHASH hash = 0;
    if (!CryptAcquireCertificatePrivateKey(ctx, 0, nullptr, &key, &keySpec, &callerFree)) {
        key = 0;
        lRes = Conv("CryptAcquireCertificatePrivateKey", QX_ERR_SIGN_FAILED, GetLastError());
    } else if (!CryptCreateHash(key, hashAlg, 0, 0, &hash)) {
        DWORD err = GetLastError();
        hash = 0;
        lRes = Conv("CryptCreateHash", QX_ERR_SIGN_FAILED, err);
        // The container cannot hash this algorithm: CNG can.
        if (err == NTE_BAD_ALGID) cngFallback = true;
    } else if (!CryptHashData(hash, reinterpret_cast<const BYTE*>(data.data()), static_cast<DWORD>(data.size()), 0)) {
        lRes = Conv("CryptSignHash 3", QX_ERR_SIGN_FAILED, GetLastError());
    } else {
        DWORD len = 0;
        if (!CryptSignHashW(hash, keySpec, nullptr, 0, nullptr, &len)) {
            lRes = Conv("CryptSignHash 2", QX_ERR_SIGN_FAILED, GetLastError());
        } else {
            std::vector<BYTE> sig(static_cast<size_t>(len) + 1, 0);
            if (!CryptSignHashW(hash, keySpec, nullptr, 0, sig.data(), &len)) {
                lRes = Conv("CryptSignHash 1", QX_ERR_SIGN_FAILED, GetLastError());
            } else {
                // CryptoAPI writes the least significant byte first; PKCS#1 is big-endian.
                ReverseBytes(sig.data(), len);
                signatureB64 = WRX_Base64Encode(sig.data(), len);
                lRes = 0;
            }
        }
    }
    if (hash) CryptDestroyHash(hash);
    ReleaseKey(key, keySpec, callerFree);

    if (lRes != 0 && lRes != QX_ERR_CANCELLED && lRes != QX_ERR_WRONG_PIN && cngFallback)
        lRes = BareSignDataByCNG(data, signatureB64, ctx);

    CertFreeCertificateContext(ctx);
    CertCloseStore(store, 0);
    CryptReleaseContext(provider, 0);
    QX_LOG(2, "lRes:%d,signatureB64:%s", lRes, WRX_LogExcerpt(signatureB64).c_str());
    return lRes;
}

int BareSignDataByCNG(const std::string& data, std::string& signatureB64, PCCERT_CONTEXT certContext) {
    int lRes = g_CNGSignHelp.Init();
    if (lRes != 0) {
        QX_LOG(2, "CCNGSignHelp::Init lRes:%d", lRes);
        return QX_ERR_SIGN_FAILED;
    }
    CCNGSignHelp& cng = g_CNGSignHelp;
    HCRYPTPROV_OR_NCRYPT_KEY_HANDLE key = 0;
    DWORD keySpec = 0;
    BOOL callerFree = FALSE;
    if (!CryptAcquireCertificatePrivateKey(certContext, CRYPT_ACQUIRE_ONLY_NCRYPT_KEY_FLAG, nullptr, &key, &keySpec,
                                           &callerFree)) {
        lRes = Conv("BareSignDataByCNG CryptAcquireCertificatePrivateKey", QX_ERR_SIGN_FAILED, GetLastError());
        QX_LOG(2, "lRes:%d,signatureB64:%s", lRes, WRX_LogExcerpt(signatureB64).c_str());
        return lRes;
    }

    lRes = QX_ERR_SIGN_FAILED;
    BCRYPT_ALG_HANDLE hashAlg = nullptr, signAlg = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    std::vector<BYTE> hashObject, digest, signature;
    do {
        NTSTATUS status = cng.m_pBCryptOpenAlgorithmProvider(&hashAlg, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
        if (!BCRYPT_SUCCESS(status)) {
            hashAlg = nullptr;
            QX_LOG(2, "BCryptOpenAlgorithmProvider status:%d", (int)status);
            break;
        }
        status = cng.m_pBCryptOpenAlgorithmProvider(&signAlg, BCRYPT_RSA_SIGN_ALGORITHM, nullptr, 0);
        if (!BCRYPT_SUCCESS(status)) {
            signAlg = nullptr;
            QX_LOG(2, "BCryptOpenAlgorithmProvider status:%d", (int)status);
            break;
        }
        ULONG cbHashObject = 0, cbHash = 0, cbData = 0;
        status = cng.m_pBCryptGetProperty(hashAlg, BCRYPT_OBJECT_LENGTH, reinterpret_cast<PUCHAR>(&cbHashObject),
                                          sizeof cbHashObject, &cbData, 0);
        if (!BCRYPT_SUCCESS(status)) {
            QX_LOG(2, "BCryptGetProperty status:%d", (int)status);
            break;
        }
        if (cbHashObject == 0 || cbHashObject > kMaxCngBuffer) {
            QX_LOG(2, "HeapAlloc cbHashObject:%d", (int)cbHashObject);
            break;
        }
        hashObject.assign(cbHashObject, 0);
        status = cng.m_pBCryptGetProperty(hashAlg, BCRYPT_HASH_LENGTH, reinterpret_cast<PUCHAR>(&cbHash),
                                          sizeof cbHash, &cbData, 0);
        if (!BCRYPT_SUCCESS(status)) {
            QX_LOG(2, "BCryptGetProperty status:%d", (int)status);
            break;
        }
        if (cbHash == 0 || cbHash > kMaxCngBuffer) {
            QX_LOG(2, "HeapAlloc cbHash:%d", (int)cbHash);
            break;
        }
        digest.assign(cbHash, 0);
        status = cng.m_pBCryptCreateHash(hashAlg, &hash, hashObject.data(), cbHashObject, nullptr, 0, 0);
        if (!BCRYPT_SUCCESS(status)) {
            hash = nullptr;
            QX_LOG(2, "BCryptCreateHash status:%d", (int)status);
            break;
        }
        status = cng.m_pBCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())),
                                       static_cast<ULONG>(data.size()), 0);
        if (!BCRYPT_SUCCESS(status)) {
            QX_LOG(2, "BCryptHashData status:%d", (int)status);
            break;
        }
        status = cng.m_pBCryptFinishHash(hash, digest.data(), cbHash, 0);
        if (!BCRYPT_SUCCESS(status)) {
            QX_LOG(2, "BCryptFinishHash status:%d", (int)status);
            break;
        }
        BCRYPT_PKCS1_PADDING_INFO padding{BCRYPT_SHA256_ALGORITHM};
        ULONG cbSignature = 0;
        SECURITY_STATUS sec =
            cng.m_pNCryptSignHash(key, &padding, digest.data(), cbHash, nullptr, 0, &cbSignature, BCRYPT_PAD_PKCS1);
        if (sec != 0) {
            QX_LOG(2, "NCryptSignHash secStatus:%d", (int)sec);
            break;
        }
        if (cbSignature == 0 || cbSignature > kMaxCngBuffer) {
            QX_LOG(2, "HeapAlloc cbSignature:%d", (int)cbSignature);
            break;
        }
        signature.assign(cbSignature, 0);
        sec = cng.m_pNCryptSignHash(key, &padding, digest.data(), cbHash, signature.data(), cbSignature, &cbSignature,
                                    BCRYPT_PAD_PKCS1);
        if (sec != 0) {
            QX_LOG(2, "NCryptSignHash secStatus:%d", (int)sec);
            break;
        }
        // CNG gives the signature big-endian already.
        signatureB64 = WRX_Base64Encode(signature.data(), cbSignature);
        lRes = 0;
    } while (false);

    if (hashAlg) cng.m_pBCryptCloseAlgorithmProvider(hashAlg, 0);
    if (signAlg) cng.m_pBCryptCloseAlgorithmProvider(signAlg, 0);
    if (hash) cng.m_pBCryptDestroyHash(hash);
    ReleaseKey(key, keySpec, callerFree);
    QX_LOG(2, "lRes:%d,signatureB64:%s", lRes, WRX_LogExcerpt(signatureB64).c_str());
    return lRes;
}

int CCSPCert::PKCS7SignData(const std::string& data, std::string& signatureB64) {
    HCRYPTPROV provider = 0;
    HCERTSTORE store = nullptr;
    PCCERT_CONTEXT ctx = nullptr;
    int lRes = CSP_SelectCertBySerial(m_CertSN, provider, store, ctx);
    if (lRes == 0) {
        CRYPT_SIGN_MESSAGE_PARA para{};
        para.cbSize = sizeof para;
        para.dwMsgEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
        para.pSigningCert = ctx;
        // SHA-1 whatever the caller asked for: what the relying parties of this type expect.
        para.HashAlgorithm.pszObjId = const_cast<LPSTR>(szOID_OIWSEC_sha1);
        para.cMsgCert = 1;
        para.rgpMsgCert = &ctx;
        const BYTE* parts[1] = {reinterpret_cast<const BYTE*>(data.data())};
        DWORD sizes[1] = {static_cast<DWORD>(data.size())};
        DWORD len = 0;
        if (!CryptSignMessage(&para, FALSE, 1, parts, sizes, nullptr, &len)) {
            lRes = Conv("CryptSignMessage 2", QX_ERR_SIGN_FAILED, GetLastError());
        } else {
            std::string der(len, '\0');
            if (!CryptSignMessage(&para, FALSE, 1, parts, sizes, reinterpret_cast<BYTE*>(&der[0]), &len)) {
                lRes = Conv("CryptSignMessage 1", QX_ERR_SIGN_FAILED, GetLastError());
            } else {
                der.resize(len);
                signatureB64 = WRX_Base64Encode(der);
                lRes = 0;
            }
        }
        CertFreeCertificateContext(ctx);
        CertCloseStore(store, 0);
        CryptReleaseContext(provider, 0);
    }
    QX_LOG(2, "lRes:%d,signatureB64:%s", lRes, WRX_LogExcerpt(signatureB64).c_str());
    return lRes;
}

int CCSPCert::AttributeSignData(int mode, const std::string& digest, std::string& signatureB64) {
    CQXPKCS7 p7(mode);
    p7.m_SignCertB64 = m_SignCertB64;
    // Read once and used twice. The time takes part in the signed attributes, so building the
    // final message with a different one would leave a signature that does not match them.
    int64_t signingTime = WRX_GetCurTime();
    std::string attributes;
    int lRes = p7.GetAuthenticatedAttributeBytes(digest, signingTime, attributes);
    if (lRes == 0) {
        std::string rawB64;
        // What gets signed is the attribute block, not the digest itself; SHA-256 here has to
        // match the OID passed to SetCertAndAlg.
        lRes = BareSignData(attributes, rawB64, CALG_SHA_256);
        if (lRes == 0) lRes = p7.SetCertAndAlg(WRX_Base64Decode(rawB64), kOidSha256RSA);
        std::string der;
        if (lRes == 0) lRes = p7.GetEncodedPKCS7(digest, signingTime, der);
        // Written only when all steps succeeded, so signatureB64 keeps its earlier content after
        // an error.
        if (lRes == 0) signatureB64 = WRX_Base64Encode(der);
    }
    QX_LOG(2, "lRes:%d", lRes);
    return lRes;
}

int CCSPCert::CADESBESSignData(const std::string& data, std::string& signatureB64) {
    // This type gets the content and hashes it here, while the PDF variant below expects data that
    // is already a digest and passes it on unhashed.
    return AttributeSignData(QX_PKCS7_MODE_CADES, WRX_Digest(data, QX_HASH_SHA256), signatureB64);
}

int CCSPCert::PDFPKCS7SignData(const std::string& digest, std::string& signatureB64) {
    return AttributeSignData(QX_PKCS7_MODE_PDF, digest, signatureB64);
}

// ---------------------------------------------------------------------------------------
// Decryption
// ---------------------------------------------------------------------------------------
int CCSPCert::PriKeyDecrypt(const std::string& envelopeB64, std::string& plain) {
    if (envelopeB64.empty()) return QX_ERR_EMPTY_PARAM;
    int lRes = CSPCERT_STATUS_GUARD();
    if (lRes != 0) return lRes;
    QX_LOG(2, "encryptResB64:%s", WRX_LogExcerpt(envelopeB64).c_str());

    std::string envelope = WRX_Base64Decode(envelopeB64);
    if (envelope.size() > UINT32_MAX) return QX_ERR_PARAM;
    HCERTSTORE store = nullptr;
    lRes = OpenMyStore(store);
    bool retried = false;
    while (lRes == 0) {
        CRYPT_DECRYPT_MESSAGE_PARA para{};
        para.cbSize = sizeof para;
        para.dwMsgAndCertEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
        para.cCertStore = 1;
        para.rghCertStore = &store;
        DWORD len = 0;
        DWORD err = 0;
        std::string out;
        if (!CryptDecryptMessage(&para, reinterpret_cast<const BYTE*>(envelope.data()),
                                 static_cast<DWORD>(envelope.size()), nullptr, &len, nullptr)) {
            err = GetLastError();
            QX_LOG(2, "CryptDecryptMessage GetLastError():%d", (int)(int32_t)err);
        } else {
            out.assign(len, '\0');
            if (!CryptDecryptMessage(&para, reinterpret_cast<const BYTE*>(envelope.data()),
                                     static_cast<DWORD>(envelope.size()), reinterpret_cast<BYTE*>(&out[0]), &len,
                                     nullptr)) {
                err = GetLastError();
                QX_LOG(2, "CryptDecryptMessage2 GetLastError():%d", (int)(int32_t)err);
            } else {
                out.resize(len);
                QXWipeString(plain);
                plain.swap(out);
            }
        }
        QXWipeString(out);
        lRes = err ? Conv("CCSPCert::PriKeyDecrypt", QX_ERR_DECRYPT, err) : 0;
        if (err != ERROR_INVALID_PARAMETER) break;
        if (retried) {
            QX_LOG(4, "CCSPCert::PriKeyDecrypt retry error lRes:%d", lRes);
            break;
        }
        retried = true;
        RestartTokenDrivers();
        QX_LOG(2, "CCSPCert::PriKeyDecrypt retry lRes:%d", lRes);
        CertCloseStore(store, 0);
        store = nullptr;
        lRes = OpenMyStore(store);
    }
    if (store) CertCloseStore(store, 0);
    QX_LOG(2, "lRes:%d", lRes);
    return lRes;
}

int CCSPCert::PriKeyDecryptByP1(const std::string& symmKeyCipherB64, const std::string& encryptDataB64,
                                const std::string& symAlg, const std::string& initVecB64, std::string& plain) {
    // Asks the PKCS#11 object, then the SKF object, then the store key, and stops at the first
    // success. This preset is what remains if there is no delegate and no envelope can be built.
    int lRes = QX_ERR_NEED_TOKEN;
    if (m_pP11Cert) {
        lRes = m_pP11Cert->PriKeyDecryptByP1(symmKeyCipherB64, encryptDataB64, symAlg, initVecB64, plain);
        if (lRes == 0) {
            QX_LOG(2, "lRes:%d", lRes);
            return 0;
        }
    }
    if (m_pSKFCert) lRes = m_pSKFCert->PriKeyDecryptByP1(symmKeyCipherB64, encryptDataB64, symAlg, initVecB64, plain);
    if (lRes != 0) {
        // The store key opens the same parts once they are put together as an envelope.
        std::string envelopeB64;
        int built = QXCertTools::BuildPKCS7Enveloped(m_SignCertB64, WRX_Base64Decode(symmKeyCipherB64),
                                                     WRX_Base64Decode(encryptDataB64), symAlg,
                                                     WRX_Base64Decode(initVecB64), envelopeB64);
        QX_LOG(2, "lRes:%d", built);
        // If the envelope could not be built, lRes keeps the last delegate's error, so the caller
        // sees why the token failed and not the builder's code.
        if (built == 0) lRes = PriKeyDecrypt(envelopeB64, plain);
    }
    QX_LOG(2, "lRes:%d", lRes);
    return lRes;
}

// ---------------------------------------------------------------------------------------
// Helpers
// ---------------------------------------------------------------------------------------
bool GetCSPHashAlgId(const std::string& certB64, ALG_ID* out) {
    // Any signature algorithm other than sha256RSA selects SHA-1, also one with a stronger hash
    // such as sha384RSA.
    if (!out) return true;
    *out = QXCertTools::GetCertInfo(certB64, QX_CERT_SIGN_ALG) == kOidSha256RSA ? CALG_SHA_256 : CALG_SHA1;
    return true;
}

long ConvCSPSystemErrorCode(const char* what, long defaultCode, DWORD lastError) {
    QX_LOG(2, "%s GetLastError():%d", what ? what : "", (int)(int32_t)lastError);
    // These two cases come before the general one because BareSignData recognises them by their
    // results and then leaves CNG out. They return without recording a last error.
    if (lastError == SCARD_W_CANCELLED_BY_USER || lastError == SCARD_W_CARD_NOT_AUTHENTICATED) return QX_ERR_CANCELLED;
    if (lastError == SCARD_W_WRONG_CHV) return QX_ERR_WRONG_PIN;
    // A call that failed without an error code must not come out as 0, which callers read as
    // success.
    if (lastError == 0) return defaultCode;
    // The detour over int32_t gives the signed form of the code: NTE_BAD_ALGID, 0x80090008,
    // becomes -2146893816.
    long code = static_cast<long>(static_cast<int32_t>(lastError));
    WRX_SetLastError(code, WRX_WideCharToUtf8(GetSystemErrorText(lastError)));
    return code;
}

std::wstring GetSystemErrorText(DWORD code) {
    LPWSTR buf = nullptr;
    // With ALLOCATE_BUFFER the function expects the address of the pointer, disguised as a string,
    // and the buffer must go back through LocalFree. IGNORE_INSERTS is needed because some system
    // messages contain placeholders for which no arguments are given here.
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<LPWSTR>(&buf), 0, nullptr);
    std::wstring text;
    if (n && buf) text.assign(buf, n);
    if (buf) LocalFree(buf);
    text += L" 错误代码(";
    // If the system knows no text for the code, this suffix is the whole message. The number is
    // unsigned here, so NTE_BAD_ALGID shows as 2148073480 and not as the negative result code.
    text += std::to_wstring(code);
    text += L")";
    return text;
}

void ReverseBytes(unsigned char* buf, size_t len) {
    // Null and lengths below 2 are left alone; the bytes 01 02 03 become 03 02 01.
    if (buf && len > 1) std::reverse(buf, buf + len);
}

std::vector<std::wstring> GetNeedCloseDriverList() {
    std::string names;
    WRX_GetConfigByKey(kSection, "NeedCloseDriver", names, kDefaultNeedCloseDriver);
    return WRX_Split(WRX_ToWideChar(names), std::wstring(L";"), true);
}

void RestartTokenDrivers() {
    // The programs are ended before the key manager starts again and the pause follows last, so
    // the caller's next attempt meets the restarted drivers. No step reports a failure; the caller
    // learns the outcome from its retry.
    for (const std::wstring& name : GetNeedCloseDriverList()) WRX_KillProcessByName(name);
    std::string keyManager;
    WRX_GetConfigByKey("QXClientService", "ZJCA_CMT", keyManager, kDefaultKeyManager);
    WRX_ReStartApp(keyManager);
    // The drivers need a moment before the token answers again.
    Pause(3000);
}

bool CheckIsRetryErrorCode(long result) {
    bool bRes = false;
    // Success is never retried, even if the setting lists 0.
    if (result != 0) {
        std::string codes;
        WRX_GetConfigByKey(kSection, "SignRetryErrorCode", codes, "");
        if (!codes.empty()) {
            // The comparison is textual and uses signed decimal numbers, so NTE_BAD_ALGID has to
            // be listed as -2146893816; a hexadecimal entry would not match. Blanks around an
            // entry do no harm.
            std::string text = std::to_string(result);
            bool listed = false;
            for (const std::string& entry : WRX_Split(codes, std::string(";"), true))
                if (Trim(entry) == text) listed = true;
            if (listed) {
                // A listed code alone is not enough. At least one of the programs that
                // RestartTokenDrivers ends has to be running, and the first one found settles it.
                for (const std::wstring& name : GetNeedCloseDriverList()) {
                    uint32_t pid = 0;
                    if (WRX_GetProcessIDByName(name, pid) && pid != 0) {
                        bRes = true;
                        break;
                    }
                }
            }
        }
    }
    QX_LOG(2, "bRes:%d, lRes:%d", (int)bRes, (int)result);
    return bRes;
}
