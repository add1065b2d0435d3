// Certificates issued for the token's key pairs, and the encryption key pairs a CA escrows:
// into the token's containers, and into the Windows store and key containers of the
// token's CSP.
#include <openssl/crypto.h>

#include <cstring>
#include <memory>
#include <new>

#include "FeiTianStdUkeyMgr.h"
#include "QXCertBase.h"
#include "QXCertTools.h"
#include "QXOwned.h"
#include "QXUkeyBase.h"
#include "QXUtils.h"
#include "WinCrypt.h"
#include "csrasn1.h"

using namespace ftstd;

namespace {

// Compared with the symAlg argument of ImportSM2KeyPairForSJSM; any other value there selects SM4.
const char* kOidSm1Ecb = "1.2.156.10197.1.102";
// 20 bytes of headers, 256 for the modulus, five fields of 128 and 256 for the private exponent:
// 20 + 256 + 640 + 256 = 1172.
const size_t kPrivateKeyBlobLen = 1172;
const DWORD kRsaBlobBits = 2048;
const DWORD kKeyProvFlags = 5;

std::string StringBytes(const ASN1_STRING* s) {
    if (!s) return std::string();
    // Copied by length, because key material may contain zero bytes that would end a C string
    // early.
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), static_cast<size_t>(ASN1_STRING_length(s)));
}

// The signing certificate of g_hCon, Base64.
int SignCertOfCon(std::string& certB64) {
    certB64.clear();
    if (!g_hCon) {
        QX_LOG(4, "\"g_hCon == NULL\"");
        return QX_ERR_NO_TOKEN_OBJ;
    }
    ULONG len = 0;
    ULONG rv = SKF_ExportCertificate(g_hCon, TRUE, nullptr, &len);
    if (rv) return FTSTDSkfFail("P11PriKeyDecryptByP1 SKF_ExportCertificate", rv, __LINE__);
    std::string der(len, '\0');
    rv = SKF_ExportCertificate(g_hCon, TRUE, reinterpret_cast<BYTE*>(&der[0]), &len);
    if (rv) return FTSTDSkfFail("P11PriKeyDecryptByP1 SKF_ExportCertificate", rv, __LINE__);
    der.resize(std::min<size_t>(len, der.size()));
    certB64 = WRX_Base64Encode(der);
    return 0;
}

// The public key of a certificate as the containers compare it (hex of its key bits).
int CertPubKeyHex(const std::string& certB64, std::string& hex) {
    hex.clear();
    std::string pk;
    int rv = QX_GetCertInfo(certB64, 34, pk);
    if (rv) return rv;
    hex = WRX_CharToHex(WRX_Base64Decode(pk));
    // An empty key must be an error here, because OpenAppAndConByPubKey takes the first container
    // without comparing when it gets an empty text.
    return hex.empty() ? (int)QX_ERR_NOT_CERT : 0;
}

// Whether the key pair of that kind in g_hCon is the certificate's.
bool OpenConHoldsKey(bool isSign, const std::string& hex, int keyType) {
    int match = 0;
    // An unreadable key counts as another key, so a driver failure never lets a certificate in.
    // The empty text is ruled out before the token is asked.
    return !hex.empty() && ConPubKeyCheck(isSign ? TRUE : FALSE, hex, keyType, &match) == 0 && match == 1;
}

// Makes no check of its own: the caller must first have established that g_hCon holds the
// certificate's key pair.
int ImportIntoOpenCon(bool isSign, const std::string& der) {
    ULONG rv = SKF_ImportCertificate(g_hCon, isSign ? TRUE : FALSE, reinterpret_cast<const BYTE*>(der.data()),
                                     static_cast<ULONG>(der.size()));
    if (rv) return FTSTDSkfFail("FTSTD_ImportCert SKF_ImportCertificate", rv, __LINE__);
    return 0;
}

// A value least-significant byte first into a zero-filled field. False when it does not fit
// or is negative.
bool PutLittleEndian(std::string& blob, size_t offset, size_t width, const ASN1_INTEGER* value) {
    // V_ASN1_INTEGER excludes negative values, which OpenSSL marks with a type of their own.
    if (!value || ASN1_STRING_type(value) != V_ASN1_INTEGER || offset + width > blob.size()) return false;
    const unsigned char* p = ASN1_STRING_get0_data(value);
    size_t n = static_cast<size_t>(ASN1_STRING_length(value));
    // Leading zero bytes add nothing to the value but would count against the width: 00 followed
    // by 256 significant bytes still fits a field of 256.
    while (n > 0 && *p == 0) {
        ++p;
        --n;
    }
    if (n > width) return false;
    // The bytes 12 34 in a field of width 4 become 34 12 00 00. The last two are not written,
    // which is why the field must be zero beforehand.
    for (size_t i = 0; i < n; ++i) blob[offset + i] = static_cast<char>(p[n - 1 - i]);
    return true;
}

// The key's own public exponent, when it fits the blob's 32-bit field.
bool SmallExponent(const ASN1_INTEGER* e, DWORD& out) {
    long v = 0;
    // Four bytes at most, to match the blob's field. The usual exponent 65537 is 01 00 01 and
    // takes three.
    if (!e || ASN1_STRING_type(e) != V_ASN1_INTEGER || ASN1_STRING_length(e) > 4) return false;
    v = ASN1_INTEGER_get(e);
    // Where long has 32 bits, as on Windows, ASN1_INTEGER_get answers -1 for values above
    // 0x7FFFFFFF, so those are refused here as well.
    if (v <= 0 || static_cast<unsigned long>(v) > 0xFFFFFFFFul) return false;
    out = static_cast<DWORD>(v);
    return true;
}

void CleanseInteger(ASN1_INTEGER* v) {
    if (v && ASN1_STRING_length(v) > 0) OPENSSL_cleanse(const_cast<unsigned char*>(ASN1_STRING_get0_data(v)), static_cast<size_t>(ASN1_STRING_length(v)));
}

// Owns a parsed private key and overwrites its secret numbers before the memory is released, since
// they could not be reached afterwards. The modulus and the public exponent are public and are
// left alone.
struct PriKeyFree {
    void operator()(RSAPriKeyForSJSM* k) const {
        if (!k) return;
        for (ASN1_INTEGER* v : {k->PrivateExponent, k->Prime1, k->Prime2, k->Prime1Exponent, k->Prime2Exponent,
                                k->Coefficient})
            CleanseInteger(v);
        RSAPriKeyForSJSM_free(k);
    }
};

}  // namespace

// ---------------------------------------------------------------------------------------
// Certificates
// ---------------------------------------------------------------------------------------
int FTSTD_ImportCert(const std::string& sn, int keyType, bool isSign, const std::string& pin,
                     const std::string& certB64, const std::string& cspName, int toSystem,
                     std::string& containerName) {
    QX_LOG(2, "\"sn:%s, keyType:%d, isSign:%d, toSystem:%d\"", sn.c_str(), keyType, (int)isSign, toSystem);
    if (!g_hSKFModule) return QX_ERR_TOKEN_LIB_LOAD;
    std::string der = WRX_Base64Decode(certB64);
    int rv = 0;
    int match = 0;
    std::string hex;
    // Three ways lead to the import. Without a serial number only the open container is
    // considered; with one, the open container is used if it holds the certificate's key, and
    // otherwise the token is opened and searched. This first step only finds out whether the open
    // container qualifies.
    if (g_hCon) {
        rv = CertPubKeyHex(certB64, hex);
        if (rv == 0) {
            rv = ConCertPubKeyCheck(g_hCon, isSign ? TRUE : FALSE, hex, &match);
            // A certificate already in the container speaks for it only when the container's
            // key pair is the new certificate's too (the check may be switched off).
            if (rv == 0 && match) match = OpenConHoldsKey(isSign, hex, keyType) ? 1 : 0;
            // An encryption key pair whose certificate can't be read, for instance because it has
            // none yet, is judged by its key alone, and rv becomes the result of that comparison.
            // A signing certificate in the same position keeps its error and takes the search
            // below when sn is given.
            if (rv != 0 && !isSign) rv = ConPubKeyCheck(FALSE, hex, keyType, &match);
        }
    }

    if (sn.empty()) {
        // No token to search: only the open container, and only for its own key.
        if (!g_hCon) {
            QX_LOG(1, "\"g_hCon == NULL\"");
            return QX_ERR_NO_TOKEN_OBJ;
        }
        if (hex.empty()) {
            QX_LOG(1, "\"rv:%d\"", rv);
            return rv ? rv : (int)QX_ERR_NOT_CERT;
        }
        // Decided by the key pair alone: a container without a certificate qualifies, and the
        // CertPubKeyCheck setting has no say.
        if (!OpenConHoldsKey(isSign, hex, keyType)) {
            QX_LOG(1, "\"the open container holds another key\"");
            return QX_ERR_PARAM;
        }
        rv = ImportIntoOpenCon(isSign, der);
        if (rv) return rv;
    } else if (rv == 0 && match) {
        rv = ImportIntoOpenCon(isSign, der);
        if (rv) return rv;
    } else {
        rv = InitGlobalDevHandle(sn);
        if (rv) {
            QX_LOG(1, "\"InitGlobalDevHandle rv:%d\"", rv);
            return rv;
        }
        // With both flags false this opens the first application, so a token without any ends the
        // import here.
        rv = AppManage(false, false, pin, std::string());
        if (rv) {
            QX_LOG(1, "\"AppManage rv:%d\"", rv);
            return rv;
        }
        // OpenAppAndConByPubKey opens the applications itself. The handle is also set to null, or
        // Choose would close it a second time.
        if (g_hApp) {
            SKF_CloseApplication(g_hApp);
            g_hApp = nullptr;
        }
        // Derived again because the text is still empty when no container was open at the start.
        rv = CertPubKeyHex(certB64, hex);
        if (rv) {
            QX_LOG(1, "\"QX_GetCertInfo rv:%d\"", rv);
            return rv;
        }
        std::string name;
        // The false and the two empty serials ask for an existing key pair only: no container is
        // created and none is deleted as replaced.
        rv = OpenAppAndConByPubKey(hex, keyType, isSign ? 1 : 0, pin, false, name, std::string(), std::string());
        if (rv) {
            QX_LOG(1, "\"OpenAppAndConByPubKey rv:%d\"", rv);
            return rv;
        }
        g_strConName = name;
        rv = ImportIntoOpenCon(isSign, der);
        if (rv) return rv;
    }
    // Only the search sets g_strConName; the two ways that use the open container report the name
    // recorded earlier.
    containerName = g_strConName;
    if (toSystem != 0) {
        // The token holds the certificate; a store that refuses it changes nothing there.
        ImportCertToSystem(certB64, WRX_ToWideChar(g_strConName), WRX_ToWideChar(cspName),
                           isSign ? AT_SIGNATURE : AT_KEYEXCHANGE);
    }
    QX_LOG(2, "\"rv: %d, container:%s\"", 0, containerName.c_str());
    return 0;
}

// Registers the certificate in the current user's personal store, linked to the key in the CSP's
// container. The container must already hold a key of the kind keySpec names. Returns 0 or the
// Windows error code of the step that failed.
int ImportCertToSystem(const std::string& certB64, const std::wstring& container, const std::wstring& provider,
                       DWORD keySpec) {
    QX_WriteLog(1, L"ImportCertToSystem container:%ls, provider:%ls, dwKeySpec:%d", container.c_str(),
                provider.c_str(), (int)keySpec);
    HCRYPTPROV hProv = 0;
    HCRYPTKEY hKey = 0;
    PCCERT_CONTEXT ctx = nullptr;
    HCERTSTORE store = nullptr;
    const char* failed = "";
    DWORD code = 0;
    // Must run directly after the failing call, before another one changes GetLastError. A code of
    // 0 is replaced, or the failure would be returned as success.
    auto failAt = [&](const char* call) {
        failed = call;
        code = GetLastError();
        if (code == 0) code = QX_ERR_PARAM;
    };
    // A loop that runs once: each break leads to the common clean-up, which releases just the
    // handles that are not null. That is why a failed call also sets its handle back to 0.
    do {
        if (!CryptAcquireContextW(&hProv, container.c_str(), provider.c_str(), PROV_RSA_FULL, 0)) {
            hProv = 0;
            failAt("CryptAcquireContextW");
            break;
        }
        if (!CryptGetUserKey(hProv, keySpec, &hKey)) {
            hKey = 0;
            failAt("CryptGetUserKey");
            break;
        }
        // The CSP's own certificate of the key, when it has one, is the one registered.
        std::string der;
        DWORD len = 0;
        // The first call asks for the length. A CSP that doesn't answer this parameter leaves der
        // empty, and the caller's certificate is used.
        if (CryptGetKeyParam(hKey, KP_CERTIFICATE, nullptr, &len, 0) && len > 0) {
            std::string buf(static_cast<size_t>(len) + 32, '\0');
            DWORD got = static_cast<DWORD>(buf.size());
            if (CryptGetKeyParam(hKey, KP_CERTIFICATE, reinterpret_cast<BYTE*>(&buf[0]), &got, 0))
                der = buf.substr(0, std::min<size_t>(got, buf.size()));
        }
        if (der.empty()) der = WRX_Base64Decode(certB64);
        ctx = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                           reinterpret_cast<const BYTE*>(der.data()), static_cast<DWORD>(der.size()));
        if (!ctx) {
            failAt("CertCreateCertificateContext");
            break;
        }
        store = CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, hProv, CERT_SYSTEM_STORE_CURRENT_USER, L"MY");
        if (!store) {
            failAt("CertOpenStore");
            break;
        }
        // The structure takes pointers to writable text, hence the copies, which have to live
        // until the property has been set.
        std::wstring con = container, prov = provider;
        CRYPT_KEY_PROV_INFO info;
        std::memset(&info, 0, sizeof info);
        info.pwszContainerName = &con[0];
        info.pwszProvName = &prov[0];
        info.dwProvType = PROV_RSA_FULL;
        info.dwFlags = kKeyProvFlags;
        info.cProvParam = 0;
        info.rgProvParam = nullptr;
        info.dwKeySpec = keySpec;
        // This property ties the certificate to its private key; without it Windows would show a
        // certificate with no key. It is set before the context is added, so that the copy in the
        // store carries it.
        if (!CertSetCertificateContextProperty(ctx, CERT_KEY_PROV_INFO_PROP_ID, 0, &info)) {
            failAt("CertSetCertificateContextProperty");
            break;
        }
        // Importing the same certificate again replaces the stored entry instead of failing.
        if (!CertAddCertificateContextToStore(store, ctx, CERT_STORE_ADD_REPLACE_EXISTING, nullptr)) {
            failAt("CertAddCertificateContextToStore");
            break;
        }
    } while (false);
    if (ctx) CertFreeCertificateContext(ctx);
    if (store) CertCloseStore(store, 0);
    // The key handle belongs to the provider context and has to go before it.
    if (hKey) CryptDestroyKey(hKey);
    if (hProv) CryptReleaseContext(hProv, 0);
    QX_LOG(1, "\"lRes:%d, msg:%s\"", (int)code, failed);
    return static_cast<int>(code);
}

// ---------------------------------------------------------------------------------------
// Key pairs
// ---------------------------------------------------------------------------------------
int P11PriKeyDecryptByP1(const std::string& pin, const std::string& symKeyCipherB64, const std::string& encDataB64,
                         const std::string& symAlg, const std::string& ivB64, std::string& plain) {
    // The open container's signing certificate leads to the private key: its serial is looked up
    // among the listed certificates, an object is made for it, and that object verifies the PIN
    // and decrypts. g_hCon must therefore be open and hold a signing certificate.
    std::string certB64;
    int rv = SignCertOfCon(certB64);
    if (rv) {
        QX_LOG(1, "\"rv:%d\"", rv);
        return rv;
    }
    std::string sn;
    rv = QX_GetCertInfo(certB64, 2, sn);
    if (rv) {
        QX_LOG(1, "\"QX_GetCertInfo rv:%d\"", rv);
        return rv;
    }
    QX_CleanCertCache();
    std::vector<std::string> serials;
    rv = QX_GetAllCert(serials);
    if (rv) {
        QX_LOG(1, "\"QX_GetAllCert rv:%d\"", rv);
        return rv;
    }
    bool listed = false;
    for (const std::string& s : serials) listed = listed || WRX_Compare(s, sn, true) == 0;
    // An empty serial is refused separately, since it could otherwise equal an empty entry of the
    // list.
    if (sn.empty() || !listed) {
        QX_LOG(1, "\"certSN:%s not listed\"", sn.c_str());
        return QX_ERR_TOKEN_CERT_READ;
    }
    QXCertBase* cert = nullptr;
    rv = QX_InitCert(sn, &cert, false);
    if (rv || !cert) {
        QX_LOG(1, "\"QX_InitCert rv:%d\"", rv);
        // A call that reports success but delivers no object still has to end in an error.
        return rv ? rv : (int)QX_ERR_TOKEN_CERT_READ;
    }
    // The setting is kept and put back after the decryption. No return stands between the two, so
    // a wrong PIN restores it as well.
    int previous = cert->GetIsUseCachePin();
    cert->SetIsUseCachePin(1, true);
    ULONG retry = 0;
    rv = cert->VerifyPin(pin, &retry);
    // The decryption runs only after the PIN was accepted, and rv keeps the code of whichever step
    // failed first.
    if (rv == 0) rv = cert->PriKeyDecryptByP1(symKeyCipherB64, encDataB64, symAlg, ivB64, plain);
    cert->SetIsUseCachePin(previous, true);
    if (rv) {
        QX_LOG(1, "\"rv:%d, retry:%d\"", rv, (int)retry);
        return rv;
    }
    return 0;
}

// The blob must be an unencrypted private key blob as CryptImportKey reads it, because no key to
// decipher it is passed. The container must exist: the flags of 0 open it and do not create one.
int CSPImportRSAKeyPair(const std::string& keyBlob, const std::string& cspName, const std::string& containerName) {
    QX_LOG(2, "\"cspName:%s, container:%s\"", cspName.c_str(), containerName.c_str());
    HCRYPTPROV hProv = 0;
    HCRYPTKEY hKey = 0;
    int code = 0;
    auto windowsCode = []() {
        DWORD e = GetLastError();
        // A failure with no code set must not come back as 0, which means success to the callers.
        return e ? static_cast<int>(e) : (int)QX_ERR_PARAM;
    };
    if (!CryptAcquireContextA(&hProv, containerName.c_str(), cspName.c_str(), PROV_RSA_FULL, 0)) {
        hProv = 0;
        code = windowsCode();
        SetUkeyDetailErrorMsg(L"%s, ErrorCode:0x%x, Line:%d", "CSPImportRSAKeyPair CryptAcquireContextA",
                              (unsigned)code, __LINE__);
        QX_LOG(4, "\"CryptAcquireContextA ret:%d\"", code);
    } else if (!CryptImportKey(hProv, reinterpret_cast<const BYTE*>(keyBlob.data()), static_cast<DWORD>(keyBlob.size()),
                               0, 0, &hKey)) {
        hKey = 0;
        code = windowsCode();
        SetUkeyDetailErrorMsg(L"%s, ErrorCode:0x%x, Line:%d", "CSPImportRSAKeyPair CryptImportKey", (unsigned)code,
                              __LINE__);
        QX_LOG(4, "\"CryptImportKey ret:%d\"", code);
    }
    // Frees only the handle; the imported key pair stays in the container.
    if (hKey) CryptDestroyKey(hKey);
    if (hProv) CryptReleaseContext(hProv, 0);
    return code;
}

// Turns a DER-coded RSA private key into the blob that CSPImportRSAKeyPair takes. The text comes
// by value so that this copy can be wiped once parsed. blob is replaced only on success and keeps
// its content on every error.
int RSADerToRefForSJSM(std::string& blob, std::string der) {
    std::unique_ptr<RSAPriKeyForSJSM, PriKeyFree> key(
        ParseRSAPriKeyForSJSM(reinterpret_cast<const unsigned char*>(der.data()), static_cast<long>(der.size())));
    FTSTDWipe(der);
    if (!key) {
        QX_LOG(4, "\"NULL == pRSAPriKeyForSJSM\"");
        return QX_ERR_PARAM;
    }
    DWORD exponent = 0;
    if (!SmallExponent(key->PublicExponent, exponent)) {
        QX_LOG(4, "\"public exponent does not fit the blob\"");
        return QX_ERR_PARAM;
    }
    // The zero filling matters twice: PutLittleEndian does not write the unused end of a field,
    // and a shorter number needs zeros there as its high bytes.
    std::string out(kPrivateKeyBlobLen, '\0');
    BLOBHEADER hdr;
    hdr.bType = PRIVATEKEYBLOB;
    hdr.bVersion = CUR_BLOB_VERSION;
    hdr.reserved = 0;
    // Marks the key as the exchange pair, the one that AT_KEYEXCHANGE selects in
    // ImportCertToSystem.
    hdr.aiKeyAlg = CALG_RSA_KEYX;
    // The layout is that of a 2048-bit key; smaller keys sit in it zero-extended.
    RSAPUBKEY rsa;
    rsa.magic = 0x32415352u;   // "RSA2"
    rsa.bitlen = kRsaBlobBits;
    rsa.pubexp = exponent;
    // The two headers take 8 and 12 bytes, so the modulus starts at offset 20 and each field
    // follows at the end of the one before: 276, 404, 532, 660, 788 and 916.
    std::memcpy(&out[0], &hdr, sizeof hdr);
    std::memcpy(&out[sizeof hdr], &rsa, sizeof rsa);
    // Components beyond their fields (a larger key, or malformed data) are refused.
    bool ok = PutLittleEndian(out, 20, 256, key->Modulus) && PutLittleEndian(out, 276, 128, key->Prime1) &&
              PutLittleEndian(out, 404, 128, key->Prime2) && PutLittleEndian(out, 532, 128, key->Prime1Exponent) &&
              PutLittleEndian(out, 660, 128, key->Prime2Exponent) && PutLittleEndian(out, 788, 128, key->Coefficient) &&
              PutLittleEndian(out, 916, 256, key->PrivateExponent);
    if (!ok) {
        // The components before the one that failed have already been written and may include
        // primes.
        FTSTDWipe(out);
        QX_LOG(4, "\"RSA key does not fit a 2048-bit blob\"");
        return QX_ERR_PARAM;
    }
    // The old content is wiped first, because the swap moves it into out, which is then simply
    // released.
    FTSTDWipe(blob);
    blob.swap(out);
    return 0;
}

// The delivery already has the driver's layout and is copied as it stands. A longer one would
// overrun the structure and is refused; a shorter one leaves the rest zero.
int ImportSM2KeyPairForZJCA(std::string envelopedKeyBlob) {
    if (envelopedKeyBlob.size() > sizeof(ENVELOPEDKEYBLOB)) {
        QX_LOG(4, "\"envelopedKeyBlob length:%d\"", (int)envelopedKeyBlob.size());
        return QX_ERR_PARAM;
    }
    ENVELOPEDKEYBLOB blob;
    std::memset(&blob, 0, sizeof blob);
    std::memcpy(&blob, envelopedKeyBlob.data(), envelopedKeyBlob.size());
    if (!g_hCon) {
        QX_LOG(4, "\"g_hCon == NULL\"");
        return QX_ERR_NO_APP_OR_CON;
    }
    ULONG rv = SKF_ImportECCKeyPair(g_hCon, &blob);
    // Cleansed before rv is tested, so both outcomes leave the stack copy empty.
    OPENSSL_cleanse(&blob, sizeof blob);
    if (rv) return FTSTDSkfFail("ImportSM2KeyPairForZJCA SKF_ImportECCKeyPair", rv, __LINE__);
    return 0;
}

int ImportSM2KeyPairForSJSM(const std::string& der, const std::string& symAlg) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    QXPtr<SM2EnvelopedKeyForSJSM> env(
        der.empty() ? nullptr : d2i_SM2EnvelopedKeyForSJSM(nullptr, &p, static_cast<long>(der.size())));
    if (!env || !env->symEncryptedKey) {
        QX_LOG(4, "\"NULL == pSM2EnvelopedKey\"");
        return QX_ERR_PARAM;
    }
    std::unique_ptr<ENVELOPEDKEYBLOB> blob(new (std::nothrow) ENVELOPEDKEYBLOB);
    if (!blob) {
        QX_LOG(4, "\"NULL == pEnvelopedKeyBlob\"");
        return QX_ERR_NO_MEMORY;
    }
    std::memset(blob.get(), 0, sizeof *blob);
    struct Cleanse {
        ENVELOPEDKEYBLOB* b;
        ~Cleanse() { OPENSSL_cleanse(b, sizeof *b); }
    } cleanse{blob.get()};

    blob->Version = 1;
    blob->ulSymmAlgID = symAlg == kOidSm1Ecb ? SGD_SM1_ECB : SGD_SM4_ECB;
    blob->ulBits = 256;

    // Every length comes from the CA's delivery: what does not fit its field is refused.
    std::string encPriKey = StringBytes(env->sm2EncryptedPrivateKey);
    if (encPriKey.size() < 32) {
        QX_LOG(4, "\"sm2EncryptedPrivateKey length:%d\"", (int)encPriKey.size());
        return QX_ERR_PARAM;
    }
    std::memcpy(blob->cbEncryptedPriKey + 32, encPriKey.data() + encPriKey.size() - 32, 32);

    std::string xy;
    std::string point = StringBytes(env->sm2PublicKey);
    if (point.size() == 65) {
        xy = point.substr(1);
    } else {
        const unsigned char* q = reinterpret_cast<const unsigned char*>(point.data());
        QXPtr<SubjectPublicKeyInfoSM2> spki(
            point.empty() ? nullptr : d2i_SubjectPublicKeyInfoSM2(nullptr, &q, static_cast<long>(point.size())));
        std::string bits = spki ? StringBytes(spki->subjectPublicKey) : std::string();
        if (bits.size() >= 64) xy = bits.substr(bits.size() - 64);
    }
    if (xy.size() != 64) {
        QX_LOG(4, "\"sm2PublicKey length:%d\"", (int)point.size());
        return QX_ERR_PARAM;
    }
    blob->PubKey.BitLen = 256;
    std::memcpy(blob->PubKey.XCoordinate + 32, xy.data(), 32);
    std::memcpy(blob->PubKey.YCoordinate + 32, xy.data() + 32, 32);

    const SM2Cipher* c = env->symEncryptedKey;
    std::string hash = StringBytes(c->hash);
    std::string cipher = StringBytes(c->cipher);
    // The blob has room for exactly one enciphered session key; a driver reads CipherLen
    // bytes from it.
    if (!Asn1IntToFixedBytes(blob->ECCCipherBlob.XCoordinate + 32, c->x, 32) ||
        !Asn1IntToFixedBytes(blob->ECCCipherBlob.YCoordinate + 32, c->y, 32) || hash.size() < 32 ||
        cipher.size() != SKF_ENVELOPED_SYMKEY_LEN) {
        QX_LOG(4, "\"symEncryptedKey hash length:%d, cipher length:%d\"", (int)hash.size(), (int)cipher.size());
        return QX_ERR_PARAM;
    }
    std::memcpy(blob->ECCCipherBlob.HASH, hash.data() + hash.size() - 32, 32);
    blob->ECCCipherBlob.CipherLen = static_cast<ULONG>(cipher.size());
    std::memcpy(blob->ECCCipherBlob.Cipher, cipher.data(), cipher.size());

    if (!g_hCon) {
        QX_LOG(4, "\"g_hCon == NULL\"");
        return QX_ERR_NO_TOKEN_OBJ;
    }
    ULONG rv = SKF_ImportECCKeyPair(g_hCon, blob.get());
    if (rv) return FTSTDSkfFail("ImportSM2KeyPairForSJSM SKF_ImportECCKeyPair", rv, __LINE__);
    return 0;
}

// The key type decides the target. SM2 pairs go still enciphered into g_hCon, which must be open,
// and need neither PIN nor names. RSA pairs are decrypted through P11PriKeyDecryptByP1 and then
// imported into the CSP container named by containerName.
int FTSTD_ImportKeyPair(int keyType, const std::string& pin, const std::string& symKeyCipherB64,
                        const std::string& encDataB64, const std::string& symAlg, const std::string& ivB64,
                        const std::string& caName, const std::string& cspName, const std::string& containerName) {
    QX_LOG(2, "\"keyType:%d, symAlg:%s, caName:%s, cspName:%s, container:%s\"", keyType, symAlg.c_str(),
           caName.c_str(), cspName.c_str(), containerName.c_str());
    if (!g_hSKFModule) return QX_ERR_TOKEN_LIB_LOAD;
    std::wstring ca = WRX_ToWideChar(caName);
    bool zjca = WRX_Compare(ca, std::wstring(L"ZJCA"), true) == 0;
    bool zhuanca = WRX_Compare(ca, std::wstring(L"ZHUANCA"), true) == 0;
    int rv = 0;

    if (keyType != 1) {
        std::string der = WRX_Base64Decode(encDataB64);
        // For the two named CAs the data is the driver's blob itself and symAlg is not used;
        // otherwise it is the DER structure.
        rv = (zjca || zhuanca) ? ImportSM2KeyPairForZJCA(der) : ImportSM2KeyPairForSJSM(der, symAlg);
        QX_LOG(2, "\"rv:%d\"", rv);
        return rv;
    }

    // Without a container name the CSP would take its default container.
    if (containerName.empty()) {
        QX_LOG(1, "\"no key container for the key pair\"");
        return QX_ERR_EMPTY_PARAM;
    }
    // Set back to 0 after the decryption. A return added between the two calls would leave it
    // switched on for the whole process.
    QX_SetDisabledEntityCert(1);
    std::string plain;
    // Without a separate session key, encDataB64 is a PKCS#7 envelope that brings its own key,
    // algorithm and IV, which take the place of the arguments.
    if (zhuanca && symKeyCipherB64.empty()) {
        PKCS7EnvelopedInfo info;
        rv = QX_DecodePKCS7SignEnveloped(encDataB64, info);
        if (rv == 0 && !info.recipMap.empty()) {
            // The recipient is the token's signing certificate; another party's key would
            // not open.
            auto recip = info.recipMap.begin();
            std::string certB64, certSN;
            // If the signing certificate can't be read or no recipient has its serial, the first
            // recipient stays chosen and the decryption decides.
            if (SignCertOfCon(certB64) == 0 && QX_GetCertInfo(certB64, 2, certSN) == 0) {
                for (auto it = info.recipMap.begin(); it != info.recipMap.end(); ++it) {
                    if (WRX_Compare(it->first, certSN, true) == 0) {
                        recip = it;
                        break;
                    }
                }
            }
            QX_LOG(2, "\"recipient:%s\"", recip->first.c_str());
            // The envelope's parts are raw bytes, whereas P11PriKeyDecryptByP1 expects Base64
            // text. An absent IV is passed on as empty.
            rv = P11PriKeyDecryptByP1(pin, WRX_Base64Encode(recip->second), WRX_Base64Encode(info.cipherText),
                                      info.symOid, info.iv.empty() ? std::string() : WRX_Base64Encode(info.iv), plain);
        }
    } else {
        rv = P11PriKeyDecryptByP1(pin, symKeyCipherB64, encDataB64, symAlg, ivB64, plain);
    }
    QX_SetDisabledEntityCert(0);
    if (rv) {
        // A failed decryption may have left part of the key in the buffer.
        FTSTDWipe(plain);
        QX_LOG(1, "\"rv:%d\"", rv);
        return rv;
    }
    // This CA delivers a finished key blob, so the plain text goes to the CSP unchanged; from the
    // others it is DER and has to be converted first.
    if (zjca) {
        rv = CSPImportRSAKeyPair(plain, cspName, containerName);
    } else {
        std::string blob;
        rv = RSADerToRefForSJSM(blob, plain);
        if (rv == 0) rv = CSPImportRSAKeyPair(blob, cspName, containerName);
        // Wiped whether or not the conversion and the import succeeded, as it holds the private
        // key in the clear.
        FTSTDWipe(blob);
    }
    FTSTDWipe(plain);
    QX_LOG(2, "\"rv:%d\"", rv);
    return rv;
}
