// Owning pointers to OpenSSL objects and to this library's own ASN.1 structures:
// QXPtr<T> frees what it holds with T's own free function when it goes (a null pointer is
// left alone). Every type that is held so has its free function here, once.
#pragma once

#include <memory>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/pkcs7.h>
#include <openssl/ts.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

template <class T>
struct QXFree;

template <class T>
using QXPtr = std::unique_ptr<T, QXFree<T>>;

#define QX_FREE_WITH(T, freeFn)                              \
    template <>                                              \
    struct QXFree<T> {                                       \
        void operator()(T* p) const { freeFn(p); }           \
    }

// ---------------------------------------------------------------------------------------
// OpenSSL
// ---------------------------------------------------------------------------------------
namespace qx_owned {
inline void FreeAttributes(STACK_OF(X509_ATTRIBUTE) * attrs) { sk_X509_ATTRIBUTE_pop_free(attrs, X509_ATTRIBUTE_free); }
}  // namespace qx_owned

QX_FREE_WITH(BIO, BIO_free);
QX_FREE_WITH(BIGNUM, BN_free);
QX_FREE_WITH(ECDSA_SIG, ECDSA_SIG_free);
QX_FREE_WITH(AUTHORITY_KEYID, AUTHORITY_KEYID_free);
QX_FREE_WITH(PKCS7, PKCS7_free);
QX_FREE_WITH(PKCS7_RECIP_INFO, PKCS7_RECIP_INFO_free);
QX_FREE_WITH(PKCS7_SIGNER_INFO, PKCS7_SIGNER_INFO_free);
QX_FREE_WITH(STACK_OF(X509_ATTRIBUTE), qx_owned::FreeAttributes);
QX_FREE_WITH(TS_TST_INFO, TS_TST_INFO_free);
QX_FREE_WITH(X509, X509_free);
QX_FREE_WITH(X509_PUBKEY, X509_PUBKEY_free);
QX_FREE_WITH(X509_STORE, X509_STORE_free);
QX_FREE_WITH(X509_STORE_CTX, X509_STORE_CTX_free);

// ---------------------------------------------------------------------------------------
// This library's ASN.1 structures (declared with their templates in ESL.h, CQXPKCS7.h,
// ECCSignautre.h, QXCertToolsECC.cpp and csrasn1.h)
// ---------------------------------------------------------------------------------------
// Structures named T_st with a typedef T.
#define QX_FREE_ASN1_TYPEDEF(T) \
    typedef struct T##_st T;    \
    void T##_free(T* a);        \
    QX_FREE_WITH(T, T##_free)
// Plain structures.
#define QX_FREE_ASN1_STRUCT(T) \
    struct T;                  \
    void T##_free(T* a);       \
    QX_FREE_WITH(T, T##_free)

// Electronic seals.
QX_FREE_ASN1_TYPEDEF(SES_SealInfo);
QX_FREE_ASN1_TYPEDEF(SES_SignInfo);
QX_FREE_ASN1_TYPEDEF(SESeal);
QX_FREE_ASN1_TYPEDEF(SES_Signature);
QX_FREE_ASN1_TYPEDEF(SESealSignSrc);
QX_FREE_ASN1_TYPEDEF(QX_SignSrc);
QX_FREE_ASN1_TYPEDEF(SESeal_GB);
QX_FREE_ASN1_TYPEDEF(SES_Signature_GB);
// PKCS#7 attributes.
QX_FREE_ASN1_TYPEDEF(QX_ATTRIBUTE_CERT_SEQ);
// SM2 values.
QX_FREE_ASN1_STRUCT(ECCSignautre);
QX_FREE_ASN1_STRUCT(ECCCipherValue);
// Token personalisation.
QX_FREE_ASN1_STRUCT(CertificationRequestInfoRSA);
QX_FREE_ASN1_STRUCT(CertificationRequestInfoSM2);
QX_FREE_ASN1_STRUCT(CertificationRequestRSA);
QX_FREE_ASN1_STRUCT(CertificationRequestSM2);
QX_FREE_ASN1_STRUCT(RSAPriKeyForZHUAN);
QX_FREE_ASN1_STRUCT(Signature);
QX_FREE_ASN1_STRUCT(SM2EnvelopedKeyForSJSM);
QX_FREE_ASN1_STRUCT(SubjectPublicKeyInfoSM2);

#undef QX_FREE_ASN1_TYPEDEF
#undef QX_FREE_ASN1_STRUCT
