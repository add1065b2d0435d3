// Helpers shared by the PKCS#7 builders and decoders of this folder.
#pragma once

#include <memory>
#include <string>

#include <openssl/crypto.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include "QXOwned.h"

namespace qxpkcs7 {

// Session keys and other secrets: wiped when they go.
class WipedString {
public:
    WipedString() = default;
    explicit WipedString(std::string s) : m_s(std::move(s)) {}
    ~WipedString() { wipe(); }
    WipedString(const WipedString&) = delete;
    WipedString& operator=(const WipedString&) = delete;
    const std::string& str() const { return m_s; }
    void wipe() {
        if (!m_s.empty()) OPENSSL_cleanse(&m_s[0], m_s.size());
        m_s.clear();
    }

private:
    std::string m_s;
};

// The bytes of an ASN.1 string ("" for null).
inline std::string StringBytes(const ASN1_STRING* s) {
    if (!s || !ASN1_STRING_get0_data(s) || ASN1_STRING_length(s) <= 0) return std::string();
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), (size_t)ASN1_STRING_length(s));
}

// Copies the certificate's issuer and serial number into an issuerAndSerialNumber.
inline bool SetIssuerAndSerial(PKCS7_ISSUER_AND_SERIAL* ias, X509* cert) {
    if (!ias || !cert) return false;
    if (!X509_NAME_set(&ias->issuer, X509_get_issuer_name(cert))) return false;
    ASN1_INTEGER* serial = ASN1_INTEGER_dup(X509_get0_serialNumber(cert));
    if (!serial) return false;
    ASN1_INTEGER_free(ias->serial);
    ias->serial = serial;
    return true;
}

// Sets an algorithm identifier to obj (taken over, also on failure) with a NULL parameter.
inline bool SetAlgorithmNull(X509_ALGOR* alg, ASN1_OBJECT* obj) {
    if (!alg || !obj) {
        ASN1_OBJECT_free(obj);
        return false;
    }
    if (!X509_ALGOR_set0(alg, obj, V_ASN1_NULL, nullptr)) {
        ASN1_OBJECT_free(obj);
        return false;
    }
    return true;
}

}  // namespace qxpkcs7
