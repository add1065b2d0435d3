// PKCS#7 signed and enveloped messages with the keys of store certificates.
#include <cstring>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include "WinCryptInternal.h"

using namespace qxwin;

namespace {

// Deleters for the smart pointers below, so that each early return releases the message or the key
// without a cleanup of its own.
struct Pkcs7Free { void operator()(PKCS7* p) const { PKCS7_free(p); } };
using Pkcs7Ptr = std::unique_ptr<PKCS7, Pkcs7Free>;
struct KeyFree { void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); } };
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

// The certificate's key as CryptoAPI finds it: through its key-provider property. A key that
// stays in a token comes as its public half, with the token container in *tokenOut.
EVP_PKEY* certKey(PCCERT_CONTEXT cert, ContainerId* idOut, std::shared_ptr<TokenContainer>* tokenOut, DWORD* specOut) {
    // The caller owns the key returned. On null the last error is set; *idOut and *tokenOut are
    // written just on success, and *tokenOut stays untouched for a key outside a token, which is
    // how callers tell the two cases apart.
    KeyProvInfo kp;
    if (!getKeyProv(cert, kp)) return failNull<EVP_PKEY>(CRYPT_E_NO_KEY_PROPERTY);
    ContainerId cid{kp.container, kp.provider};
    if (specOut) *specOut = kp.keySpec;
    if (isTokenProvider(cid.provider)) {
        CtxImpl* c = ctxOf(cert);
        std::shared_ptr<TokenContainer> t;
        EVP_PKEY* pub = nullptr;
        // The certificate's own public key goes along so that a container holding the matching key
        // wins over one that merely has the name. X509_get0_pubkey lends its result, so it is not
        // freed here.
        DWORD r = c ? TokenContainer::open(cid, X509_get0_pubkey(c->data->x509), kp.keySpec, t) : ERROR_INVALID_HANDLE;
        if (!r) r = t->publicKey(kp.keySpec, &pub);
        // A container without a key of this keySpec is reported like a missing container, matching
        // the error the non-token path gives when containerLoadKey finds nothing.
        if (r) return failNull<EVP_PKEY>(r == NTE_NO_KEY ? NTE_BAD_KEYSET : r);
        if (idOut) *idOut = cid;
        if (tokenOut) *tokenOut = t;
        return pub;
    }
    if (!containerExists(cid)) return failNull<EVP_PKEY>(NTE_BAD_KEYSET);
    // Taking a fault removes it from the queue, so one call here uses up at most one "acquire"
    // fault. Token keys return above and never reach the queue.
    if (DWORD f = containerTakeFault(cid, "acquire")) return failNull<EVP_PKEY>(f);
    EVP_PKEY* k = containerLoadKey(cid, kp.keySpec);
    if (!k) return failNull<EVP_PKEY>(NTE_BAD_KEYSET);
    if (idOut) *idOut = cid;
    return k;
}

// One attribute from CryptoAPI's form: the identifier and its values, each DER.
X509_ATTRIBUTE* makeAttribute(const CRYPT_ATTRIBUTE& a) {
    // Writes the attribute's DER by hand, SEQUENCE { identifier, SET { values } }, and lets
    // OpenSSL parse it. With an 11-byte encoded identifier and a single 2-byte value, the SET
    // takes 4 bytes and the SEQUENCE body 15, so the result starts 30 0F.
    if (!a.pszObjId) return nullptr;
    // The 1 accepts dotted numbers alone; a name such as "signingTime" is refused.
    ASN1_OBJECT* obj = OBJ_txt2obj(a.pszObjId, 1);
    if (!obj) return nullptr;
    unsigned char* op = nullptr;
    int olen = i2d_ASN1_OBJECT(obj, &op);
    ASN1_OBJECT_free(obj);
    if (olen <= 0) return nullptr;
    std::string values;
    for (DWORD i = 0; i < a.cValue; ++i) {
        // A null pointer is allowed for a value of length zero, which then adds nothing to the
        // SET.
        if (!a.rgValue || (a.rgValue[i].cbData && !a.rgValue[i].pbData)) {
            OPENSSL_free(op);
            return nullptr;
        }
        values.append(reinterpret_cast<const char*>(a.rgValue[i].pbData), a.rgValue[i].cbData);
    }
    // Tag, length, body. Lengths under 0x80 take one byte; longer ones take a count byte and then
    // the length, high byte first. For 300 (0x012C) the loop puts 2C, then 01 in front of it,
    // giving 82 01 2C.
    auto tlv = [](unsigned char tag, const std::string& body) {
        std::string out(1, static_cast<char>(tag));
        size_t n = body.size();
        if (n < 0x80) {
            out += static_cast<char>(n);
        } else {
            std::string len;
            for (size_t v = n; v; v >>= 8) len.insert(len.begin(), static_cast<char>(v & 0xFF));
            out += static_cast<char>(0x80 | len.size());
            out += len;
        }
        return out + body;
    };
    std::string der = tlv(0x30, std::string(reinterpret_cast<char*>(op), static_cast<size_t>(olen)) + tlv(0x31, values));
    OPENSSL_free(op);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    // The value bytes were not looked at before this point; ones that are not well-formed DER make
    // the parse return null, which setAttributes treats as failure.
    return d2i_X509_ATTRIBUTE(nullptr, &p, static_cast<long>(der.size()));
}

// With n zero the signer is left without an attribute list, and that absence later decides that
// the signature covers the content digest directly.
bool setAttributes(PKCS7_SIGNER_INFO* si, DWORD n, const CRYPT_ATTRIBUTE* attrs, bool authenticated) {
    if (n == 0) return true;
    if (!attrs) return false;
    STACK_OF(X509_ATTRIBUTE)* sk = sk_X509_ATTRIBUTE_new_null();
    bool ok = sk != nullptr;
    for (DWORD i = 0; ok && i < n; ++i) {
        X509_ATTRIBUTE* a = makeAttribute(attrs[i]);
        ok = a && sk_X509_ATTRIBUTE_push(sk, a);
        // An attribute that was not pushed does not belong to the stack and must be freed here;
        // the call also accepts the null of a failed makeAttribute.
        if (!ok) X509_ATTRIBUTE_free(a);
    }
    // OpenSSL stores copies of the attributes, so the stack and its elements are freed below on
    // success as well as on failure.
    if (ok) ok = (authenticated ? PKCS7_set_signed_attributes(si, sk) : PKCS7_set_attributes(si, sk)) == 1;
    sk_X509_ATTRIBUTE_pop_free(sk, X509_ATTRIBUTE_free);
    return ok;
}

// An empty string means failure; callers test for it, as a real digest has at least one byte.
std::string digestOf(const EVP_MD* md, const unsigned char* p, size_t n) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(p, n, d, &len, md, nullptr) != 1) return std::string();
    return std::string(reinterpret_cast<char*>(d), len);
}

// What PKCS7_dataFinal does for a key in hand, with the signature made in the token: over the
// content digest, or with signed attributes (signing time and message digest added) over them.
DWORD tokenSignerInfo(PKCS7_SIGNER_INFO* si, const EVP_MD* md, const std::string& content, const TokenContainer& t,
                      DWORD spec) {
    std::string digest = digestOf(md, reinterpret_cast<const unsigned char*>(content.data()), content.size());
    if (digest.empty()) return NTE_FAIL;
    // A missing list counts as -1, so it skips this block. When there are attributes, the
    // signature covers them instead of the content, and the message digest attribute is what ties
    // the content in. Both additions therefore have to come before the encoding.
    if (sk_X509_ATTRIBUTE_num(si->auth_attr) > 0) {
        if (!PKCS7_get_signed_attribute(si, NID_pkcs9_signingTime) && !PKCS7_add0_attrib_signing_time(si, nullptr))
            return CRYPT_E_BAD_ENCODE;
        if (!PKCS7_add1_attrib_digest(si, reinterpret_cast<const unsigned char*>(digest.data()),
                                      static_cast<int>(digest.size())))
            return CRYPT_E_BAD_ENCODE;
        unsigned char* attrs = nullptr;
        // The signature is over the attributes encoded as a plain SET OF, not with the context tag
        // they carry inside the message. Encoding them the other way would give a signature that
        // verifiers reject.
        int n = ASN1_item_i2d(reinterpret_cast<ASN1_VALUE*>(si->auth_attr), &attrs, ASN1_ITEM_rptr(PKCS7_ATTR_SIGN));
        if (n <= 0) return CRYPT_E_BAD_ENCODE;
        digest = digestOf(md, attrs, static_cast<size_t>(n));
        OPENSSL_free(attrs);
        if (digest.empty()) return NTE_FAIL;
    }
    std::string info, sig;
    if (!digestInfo(md, digest, info)) return NTE_BAD_HASH;
    // The token signs its input as given, so the DigestInfo wrapping has to be done beforehand.
    if (DWORD r = t.sign(spec, info, sig)) return r;
    return ASN1_STRING_set(si->enc_digest, sig.data(), static_cast<int>(sig.size())) == 1 ? 0 : NTE_NO_MEMORY;
}

// The content of an envelope for a recipient whose key stays in the token: the content key
// deciphered there, the content here.
DWORD tokenOpenEnvelope(PKCS7* p7, PKCS7_RECIP_INFO* ri, const TokenContainer& t, DWORD spec, std::string& plain) {
    PKCS7_ENC_CONTENT* ec = p7->d.enveloped->enc_data;
    if (!ec || !ec->algorithm || !ec->enc_data || !ri->enc_key) return NTE_BAD_DATA;
    std::string wrapped(reinterpret_cast<const char*>(ASN1_STRING_get0_data(ri->enc_key)),
                        static_cast<size_t>(ASN1_STRING_length(ri->enc_key)));
    std::string key;
    if (DWORD r = t.decrypt(spec, wrapped, key)) return r;
    // An algorithm OpenSSL cannot supply leaves cipher null, which becomes CRYPT_E_UNKNOWN_ALGO
    // further down; later failures become NTE_BAD_DATA.
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, OBJ_nid2sn(OBJ_obj2nid(ec->algorithm->algorithm)), nullptr);
    EVP_CIPHER_CTX* cc = cipher ? EVP_CIPHER_CTX_new() : nullptr;
    // The order matters: the cipher is set first, then the IV and other parameters are read from
    // the message, then the key length is adjusted if the unwrapped key differs from the default,
    // and the key goes in last. A fixed-length cipher refuses a key of another size.
    bool ok = cc && EVP_DecryptInit_ex(cc, cipher, nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_asn1_to_param(cc, ec->algorithm->parameter) > 0 &&
              (static_cast<size_t>(EVP_CIPHER_CTX_get_key_length(cc)) == key.size() ||
               EVP_CIPHER_CTX_set_key_length(cc, static_cast<int>(key.size())) == 1) &&
              EVP_DecryptInit_ex(cc, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()), nullptr) == 1;
    OPENSSL_cleanse(&key[0], key.size());
    std::string out;
    if (ok) {
        int in = ASN1_STRING_length(ec->enc_data), n1 = 0, n2 = 0;
        // One extra block of room for the decryption calls. For 32 bytes of input, a 16-byte block
        // and 5 bytes of padding, n1 is 16 and n2 is 11, so the result is cut to 27.
        out.assign(static_cast<size_t>(in) + EVP_MAX_BLOCK_LENGTH, '\0');
        auto* o = reinterpret_cast<unsigned char*>(&out[0]);
        ok = EVP_DecryptUpdate(cc, o, &n1, ASN1_STRING_get0_data(ec->enc_data), in) == 1 &&
             EVP_DecryptFinal_ex(cc, o + n1, &n2) == 1;
        if (ok) out.resize(static_cast<size_t>(n1 + n2));
    }
    EVP_CIPHER_CTX_free(cc);
    DWORD r = cipher ? (ok ? 0 : NTE_BAD_DATA) : CRYPT_E_UNKNOWN_ALGO;
    EVP_CIPHER_free(cipher);
    if (r == 0) plain.swap(out);
    // After the swap this holds the former contents of plain; after a failure it may hold partly
    // decrypted content. It is wiped in both cases, and a failure leaves plain unchanged.
    if (!out.empty()) OPENSSL_cleanse(&out[0], out.size());
    return r;
}

// Whether the key of a store entry's key-provider information is there to decrypt with.
bool hasKey(const KeyProvInfo& kp, X509* cert) {
    // Used while searching for a recipient, where a missing key means trying the next entry. For a
    // token both the container and a readable public key of keySpec are required; no private-key
    // operation is tried.
    ContainerId cid{kp.container, kp.provider};
    if (!isTokenProvider(cid.provider)) return containerHasKey(cid, kp.keySpec);
    std::shared_ptr<TokenContainer> t;
    EVP_PKEY* pub = nullptr;
    bool ok = TokenContainer::open(cid, X509_get0_pubkey(cert), kp.keySpec, t) == 0 && t->publicKey(kp.keySpec, &pub) == 0;
    EVP_PKEY_free(pub);
    return ok;
}

// On entry *pcb is the buffer size, on return the size of the value. For 1200 bytes, a null pb
// gives TRUE and 1200; a buffer of 1000 gives FALSE with ERROR_MORE_DATA and 1200, and nothing is
// copied.
BOOL copyOut(const std::string& v, BYTE* pb, DWORD* pcb) {
    DWORD len = static_cast<DWORD>(v.size());
    if (!pb) {
        *pcb = len;
        return TRUE;
    }
    if (*pcb < len) {
        *pcb = len;
        return fail(ERROR_MORE_DATA);
    }
    if (len) memcpy(pb, v.data(), len);
    *pcb = len;
    return TRUE;
}

}  // namespace

// Signs the joined pieces and returns the encoded message. A call with pbOut null also goes
// through the whole signing before the size is known, so it uses the key and takes queued faults
// just as the call that fetches the bytes does.
extern "C" BOOL CryptSignMessage(PCRYPT_SIGN_MESSAGE_PARA para, BOOL detached, DWORD cToBeSigned,
                                 const BYTE* rgpb[], DWORD rgcb[], BYTE* pbOut, DWORD* pcbOut) {
    if (!para || !pcbOut) return fail(E_INVALIDARG);
    if (para->cbSize != sizeof(CRYPT_SIGN_MESSAGE_PARA) && para->cbSize != 68) return fail(E_INVALIDARG);
    if (!(para->dwMsgEncodingType & PKCS_7_ASN_ENCODING)) return fail(E_INVALIDARG);
    CtxImpl* signer = ctxOf(para->pSigningCert);
    // ctxOf has already set the last error, so it is not set again; the same goes for certKey
    // below.
    if (!signer) return FALSE;
    if (para->cMsgCert && !para->rgpMsgCert) return fail(E_INVALIDARG);
    if (cToBeSigned && (!rgpb || !rgcb)) return fail(E_INVALIDARG);
    if (para->cMsgCrl) return fail(E_INVALIDARG);  // no CRLs here

    const EVP_MD* md = nullptr;
    if (para->HashAlgorithm.pszObjId) {
        ASN1_OBJECT* o = OBJ_txt2obj(para->HashAlgorithm.pszObjId, 1);
        if (o) md = EVP_get_digestbyobj(o);
        ASN1_OBJECT_free(o);
    }
    if (!md) return fail(CRYPT_E_UNKNOWN_ALGO);

    std::string content;
    // Boundaries between pieces leave no trace: "ab" and "c" sign the same as "abc".
    for (DWORD i = 0; i < cToBeSigned; ++i) {
        if (rgcb[i] && !rgpb[i]) return fail(E_INVALIDARG);
        content.append(reinterpret_cast<const char*>(rgpb[i]), rgcb[i]);
    }

    ContainerId cid;
    std::shared_ptr<TokenContainer> token;
    DWORD spec = 0;
    KeyPtr key(certKey(para->pSigningCert, &cid, &token, &spec));
    if (!key) return FALSE;
    if (!token) {
        if (DWORD f = containerTakeFault(cid, "sign")) return fail(f);
    }

    Pkcs7Ptr p7(PKCS7_new());
    if (!p7 || !PKCS7_set_type(p7.get(), NID_pkcs7_signed)) return fail(NTE_NO_MEMORY);
    // The signer info belongs to p7 and is not freed separately. It holds its own reference to the
    // key, apart from the one in key.
    PKCS7_SIGNER_INFO* si = PKCS7_add_signature(p7.get(), signer->data->x509, key.get(), md);
    if (!si) return fail(NTE_BAD_KEY);
    if (token) {
        // The public half set up the algorithms; PKCS7_dataFinal passes over a signer without
        // a key, which the token signs below.
        EVP_PKEY_free(si->pkey);
        si->pkey = nullptr;
    }
    // Setting attributes replaces the signer's whole list, so the content type can be added only
    // afterwards, and all of it must be in place before the signature is made.
    if (!setAttributes(si, para->cAuthAttr, para->rgAuthAttr, true) ||
        !setAttributes(si, para->cUnauthAttr, para->rgUnauthAttr, false))
        return fail(CRYPT_E_BAD_ENCODE);
    // Signed attributes carry the content type, as CryptoAPI adds it.
    if (para->cAuthAttr && !PKCS7_get_signed_attribute(si, NID_pkcs9_contentType) &&
        !PKCS7_add_attrib_content_type(si, nullptr))
        return fail(CRYPT_E_BAD_ENCODE);
    for (DWORD i = 0; i < para->cMsgCert; ++i) {
        // Only the certificates listed by the caller are embedded; the signer's own is not added
        // on its account.
        CtxImpl* c = ctxOf(para->rgpMsgCert[i]);
        if (!c) return FALSE;
        if (!PKCS7_add_certificate(p7.get(), c->data->x509)) return fail(NTE_NO_MEMORY);
    }
    if (!PKCS7_content_new(p7.get(), NID_pkcs7_data)) return fail(NTE_NO_MEMORY);
    // Detached content is still written through the digest BIO below, so it is signed but not
    // stored in the message.
    if (detached) PKCS7_set_detached(p7.get(), 1);

    if (content.size() > static_cast<size_t>(INT_MAX)) return fail(NTE_BAD_LEN);
    BIO* bio = PKCS7_dataInit(p7.get(), nullptr);
    // Empty content skips the write and is signed as the digest of zero bytes.
    bool ok = bio && (content.empty() || BIO_write(bio, content.data(), static_cast<int>(content.size())) ==
                                             static_cast<int>(content.size()));
    ok = ok && BIO_flush(bio) > 0 && PKCS7_dataFinal(p7.get(), bio);
    BIO_free_all(bio);
    if (!ok) return fail(NTE_BAD_DATA);
    // Comes after PKCS7_dataFinal and before the encoding, since it fills in the signature that
    // i2d_PKCS7 writes out.
    if (token) {
        if (DWORD r = tokenSignerInfo(si, md, content, *token, spec)) return fail(r);
    }

    unsigned char* der = nullptr;
    int n = i2d_PKCS7(p7.get(), &der);
    if (n <= 0) return fail(CRYPT_E_BAD_ENCODE);
    std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
    return copyOut(out, pbOut, pcbOut);
}

extern "C" BOOL CryptDecryptMessage(PCRYPT_DECRYPT_MESSAGE_PARA para, const BYTE* pbIn, DWORD cbIn, BYTE* pbOut,
                                    DWORD* pcbOut, PCCERT_CONTEXT* ppXchgCert) {
    // Cleared before any check, so the caller sees null after every failure.
    if (ppXchgCert) *ppXchgCert = nullptr;
    if (!para || !pcbOut || !pbIn || !cbIn) return fail(E_INVALIDARG);
    if (para->cbSize != sizeof(CRYPT_DECRYPT_MESSAGE_PARA) && para->cbSize != 16) return fail(E_INVALIDARG);
    if (para->cCertStore && !para->rghCertStore) return fail(E_INVALIDARG);
    for (DWORD i = 0; i < para->cCertStore; ++i)
        if (!isHandle(para->rghCertStore[i], Kind::Store)) return fail(ERROR_INVALID_HANDLE);

    const unsigned char* p = pbIn;
    Pkcs7Ptr p7(d2i_PKCS7(nullptr, &p, static_cast<long>(cbIn)));
    if (!p7) return fail(CRYPT_E_ASN1_BADTAG);
    if (!PKCS7_type_is_enveloped(p7.get()) || !p7->d.enveloped) return fail(CRYPT_E_INVALID_MSG_TYPE);
    STACK_OF(PKCS7_RECIP_INFO)* ris = p7->d.enveloped->recipientinfo;

    // The first recipient with a certificate and a key in the stores.
    std::shared_ptr<CertData> found;
    PKCS7_RECIP_INFO* foundRi = nullptr;
    std::shared_ptr<Props> foundProps;
    std::shared_ptr<StoreState> foundStore;
    size_t foundIndex = 0;
    HCERTSTORE foundHandle = nullptr;
    // The order of recipients in the message outranks the order of stores. With recipients A and
    // B, B in the first store and A in the second, A is chosen.
    for (int r = 0; !found && r < sk_PKCS7_RECIP_INFO_num(ris); ++r) {
        PKCS7_RECIP_INFO* ri = sk_PKCS7_RECIP_INFO_value(ris, r);
        if (!ri || !ri->issuer_and_serial) continue;
        for (DWORD s = 0; !found && s < para->cCertStore; ++s) {
            auto* h = static_cast<StoreHandle*>(para->rghCertStore[s]);
            // Held while this store's entries are scanned. What is kept from a match are shared
            // pointers and an index, so the certificate and properties outlive the lock.
            std::lock_guard<std::mutex> g(h->st->mu);
            for (size_t i = 0; i < h->st->entries.size(); ++i) {
                const Entry& e = h->st->entries[i];
                if (e.deleted) continue;
                X509* x = e.data->x509;
                // Both must match, as a serial number is unique only within one issuer.
                if (X509_NAME_cmp(X509_get_issuer_name(x), ri->issuer_and_serial->issuer) != 0 ||
                    ASN1_INTEGER_cmp(X509_get0_serialNumber(x), ri->issuer_and_serial->serial) != 0)
                    continue;
                // Copied out so that the properties lock is released before hasKey, which may have
                // to open a token container.
                KeyProvInfo kp;
                {
                    std::lock_guard<std::mutex> pg(e.props->mu);
                    if (!e.props->hasKeyProv) continue;
                    kp = e.props->keyProv;
                }
                if (!hasKey(kp, x)) continue;
                found = e.data;
                foundRi = ri;
                foundProps = e.props;
                foundStore = h->st;
                foundIndex = i;
                foundHandle = para->rghCertStore[s];
                break;
            }
        }
    }
    if (!found) return fail(CRYPT_E_NO_DECRYPT_CERT);

    // From here on the context must be freed on every failure path or handed to the caller at the
    // end.
    PCCERT_CONTEXT ctx = makeContext(found, foundProps, foundStore, foundIndex, foundHandle);
    ContainerId cid;
    std::shared_ptr<TokenContainer> token;
    DWORD spec = 0;
    KeyPtr key(certKey(ctx, &cid, &token, &spec));
    if (!key) {
        // Read before the context is freed, so that the release cannot replace the error certKey
        // reported.
        DWORD e = GetLastError();
        CertFreeCertificateContext(ctx);
        return fail(e);
    }
    DWORD f = token ? 0 : containerTakeFault(cid, "decrypt");
    if (f) {
        CertFreeCertificateContext(ctx);
        return fail(f);
    }
    std::string plain;
    if (token) {
        // The chosen recipient is passed explicitly because its wrapped key is what the token
        // deciphers; PKCS7_decrypt finds the recipient itself from the certificate.
        f = tokenOpenEnvelope(p7.get(), foundRi, *token, spec, plain);
    } else {
        BIO* out = BIO_new(BIO_s_mem());
        bool ok = out && PKCS7_decrypt(p7.get(), key.get(), found->x509, out, 0) == 1;
        if (ok) {
            // The pointer leads into the BIO's own buffer, so the bytes are copied before
            // BIO_free.
            char* d = nullptr;
            long n = BIO_get_mem_data(out, &d);
            if (n > 0) plain.assign(d, static_cast<size_t>(n));
        }
        BIO_free(out);
        if (!ok) f = NTE_BAD_DATA;
    }
    if (f) {
        CertFreeCertificateContext(ctx);
        return fail(f);
    }
    BOOL rc = copyOut(plain, pbOut, pcbOut);
    OPENSSL_cleanse(&plain[0], plain.size());
    // The certificate is handed over only with the content itself. A size query succeeds too, but
    // its context is freed and *ppXchgCert stays null.
    if (rc && pbOut && ppXchgCert) *ppXchgCert = ctx;
    else CertFreeCertificateContext(ctx);
    return rc;
}
