/*
 * Builds the signed inputs for the verification tests and the surroundings they are checked in.
 * The PKCS#7 and seal builders ask the CQXPKCS7 and ESL encoders for the bytes to sign, sign them
 * with a test key through signWith, and pass the signature back for the final encoding; other
 * messages come from the openssl command line and OpenSSL's time stamp functions. A token from
 * makeTimeStampToken can be put into a message with attachTimeStamp, and the region functions
 * locate parts of the result by offset. ModuleDir changes QX_MODULE_DIR for the whole process
 * while it lives. Builders throw std::runtime_error when a step they check fails.
 */
#include "VerifySignedFixture.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include <ftw.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/ts.h>
#include <openssl/x509.h>

#include "CQXPKCS7.h"
#include "CertManageVerify.h"
#include "ESL.h"
#include "QXUtils.h"
#include "WinCrypt.h"

namespace vstest {

namespace {

std::string makeTempDir(const char* tag) {
    // An unset or empty TMPDIR falls back to /tmp.
    const char* base = getenv("TMPDIR");
    std::string buf = std::string(base && *base ? base : "/tmp") + "/" + tag + "XXXXXX";
    // mkdtemp overwrites the six X characters in place, so it needs the string's own writable
    // buffer.
    if (!mkdtemp(&buf[0])) throw std::runtime_error("mkdtemp failed");
    return buf + "/";
}

void removeTree(const std::string& path) {
    if (path.empty()) return;
    // FTW_DEPTH visits the contents before their directory, which could not be removed otherwise.
    // FTW_PHYS does not follow links, so the linked library in the build directory stays and just
    // the link is deleted.
    nftw(
        path.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS);
}

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << bytes;
}

std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    // A file that cannot be opened gives an empty string, not an error.
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::string digestWith(const std::string& data, const EVP_MD* md) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_Digest(data.data(), data.size(), out, &n, md, nullptr) != 1) throw std::runtime_error("digest");
    return std::string(reinterpret_cast<char*>(out), n);
}

std::string rsaSign(EVP_PKEY* key, const std::string& data, const EVP_MD* md = EVP_sha256()) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    size_t len = 0;
    // The first EVP_DigestSign call has no output buffer and just reports the largest possible
    // signature length.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, key) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1)
        throw std::runtime_error("rsa sign");
    std::string sig(len, '\0');
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(&sig[0]), &len,
                       reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1)
        throw std::runtime_error("rsa sign");
    // The second call sets len to the bytes really written, which may be fewer than the first call
    // reported.
    sig.resize(len);
    return sig;
}

std::string i2dPkcs7(PKCS7* p7) {
    unsigned char* out = nullptr;
    // With a null output pointer i2d_PKCS7 allocates the buffer itself, so it is released with
    // OPENSSL_free once copied.
    int n = i2d_PKCS7(p7, &out);
    if (n <= 0) throw std::runtime_error("i2d_PKCS7");
    std::string der(reinterpret_cast<char*>(out), (size_t)n);
    OPENSSL_free(out);
    return der;
}

PKCS7* d2iPkcs7(const std::string& der) {
    // d2i_PKCS7 moves this pointer forward, so a local one is used. The caller owns the returned
    // structure and must free it.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    PKCS7* p7 = d2i_PKCS7(nullptr, &p, (long)der.size());
    if (!p7) throw std::runtime_error("d2i_PKCS7");
    return p7;
}

void setString(ASN1_STRING* s, const std::string& v) {
    if (!s || !ASN1_STRING_set(s, v.data(), (int)v.size())) throw std::runtime_error("ASN1_STRING_set");
}

// The signed bytes CQXPKCS7 hands out, signed here as a token would sign them.
std::string buildWithAttributes(int mode, const TestCert& signer, const std::string& digest, int64_t t,
                                bool base64DigestForm, const std::string& data) {
    CQXPKCS7 p7(mode);
    p7.m_SignCertB64 = signer.b64();
    std::string attrs;
    // The digest and time given here must be the same ones given to GetEncodedPKCS7 below. The
    // signature covers these attribute bytes, and another time would encode attributes it does not
    // match.
    if (p7.GetAuthenticatedAttributeBytes(digest, t, attrs) != 0) throw std::runtime_error("attributes");
    // In the Base64 form the attributes are not what gets signed. The data is Base64 encoded and
    // hashed, and rsaSign hashes that 32-byte digest once more, so the signature covers SHA-256 of
    // SHA-256 of the text. This branch needs an RSA signer.
    std::string sig = base64DigestForm ? rsaSign(signer.key.get(), sha256(WRX_Base64Encode(data))) : signWith(signer, attrs);
    if (p7.SetCertAndAlg(sig, certSignAlg(signer)) != 0) throw std::runtime_error("SetCertAndAlg");
    std::string der;
    if (p7.GetEncodedPKCS7(digest, t, der) != 0) throw std::runtime_error("GetEncodedPKCS7");
    return der;
}

}  // namespace

int64_t now() { return (int64_t)time(nullptr); }

std::string sha256(const std::string& data) { return digestWith(data, EVP_sha256()); }
std::string sm3(const std::string& data) { return digestWith(data, EVP_sm3()); }

bool isSm2(const TestCert& c) { return EVP_PKEY_is_a(c.key.get(), "SM2"); }

// Lets a test choose the digest, where signWith uses SHA-256 for RSA keys.
std::string rsaSignWith(const TestCert& signer, const std::string& data, const EVP_MD* md) {
    return rsaSign(signer.key.get(), data, md);
}

std::string signWith(const TestCert& signer, const std::string& data) {
    return isSm2(signer) ? qxtest::sm2Sign(signer.key.get(), data) : rsaSign(signer.key.get(), data);
}

std::string certSignAlg(const TestCert& c) {
    // This is the algorithm the issuer signed the certificate with, not a property of the
    // certificate's own key. It fits the signer's signatures as long as issuer and signer use the
    // same kind of key.
    const X509_ALGOR* alg = X509_get0_tbs_sigalg(c.cert.get());
    char buf[80];
    // The last argument asks for the dotted number and not a name.
    OBJ_obj2txt(buf, sizeof buf, alg->algorithm, 1);
    return buf;
}

std::string b64(const std::string& bytes) { return qxtest::b64(bytes); }
std::string unb64(const std::string& text) { return qxtest::unb64(text); }
size_t find(const std::string& hay, const std::string& needle) { return hay.find(needle); }

// ---- scratch and module directory -------------------------------------------------------

Scratch::Scratch() : m_dir(makeTempDir("qxvs.")) {}
Scratch::~Scratch() { removeTree(m_dir); }
std::string Scratch::put(const std::string& name, const std::string& bytes) const {
    writeFile(m_dir + name, bytes);
    // Returns the full path, ready to go into a command line.
    return m_dir + name;
}
std::string Scratch::read(const std::string& name) const { return readFile(m_dir + name); }

ModuleDir::ModuleDir() : m_dir(makeTempDir("qxvsmod.")) {
    // The old value is copied into a string before setenv below replaces it, as the pointer from
    // getenv may not outlive that call.
    if (const char* m = getenv("QX_MODULE_DIR")) {
        m_hadOld = true;
        m_old = m;
    }
    std::string lib = qxtest::moduleDir() + "QX_SM2Api.so";
    // A failed link is printed but does not stop the set-up; checks that need the library then
    // fail in the test itself.
    if (symlink(lib.c_str(), (m_dir + "QX_SM2Api.so").c_str()) != 0) perror("symlink");
    setenv("QX_MODULE_DIR", m_dir.c_str(), 1);
}

ModuleDir::~ModuleDir() {
    // A variable that was not set before is removed again and not left as an empty string.
    if (m_hadOld) setenv("QX_MODULE_DIR", m_old.c_str(), 1);
    else unsetenv("QX_MODULE_DIR");
    removeTree(m_dir);
}

// The certificates are written in the order given, replacing any earlier bundle. An empty list
// leaves an empty file, which is not the same as having no file.
void ModuleDir::setBundle(const std::vector<const TestCert*>& certs) const {
    std::string pem;
    for (const TestCert* c : certs) pem += c->pem();
    writeFile(m_dir + "qx-tls-ca-bundle.pem", pem);
}

bool addToSystemStore(const wchar_t* store, const TestCert& cert) {
    HCERTSTORE h = CertOpenSystemStoreW(0, store);
    if (!h) return false;
    std::string der = cert.der();
    // The result is kept in a variable so that the store is closed on success and on failure
    // alike.
    BOOL ok = CertAddEncodedCertificateToStore(h, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                               (DWORD)der.size(), CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
    CertCloseStore(h, 0);
    return ok != 0;
}

// ---- certificates ---------------------------------------------------------------------

TestCert makeRoot(KeyType type, const std::string& cn) {
    CertSpec s;
    s.keyType = type;
    s.subject = {{"C", "CN"}, {"O", "QX Verify CA"}, {"CN", cn}};
    s.isCA = true;
    s.keyUsage = "critical,keyCertSign,cRLSign";
    // The ten-year span lets checks at past times fall inside the root's validity, and it encloses
    // the four years either way that makeTsa gives its certificate.
    s.notBeforeOffset = -5 * kYear;
    s.notAfterOffset = 5 * kYear;
    return qxtest::makeCert(s, nullptr);
}

TestCert makeLeaf(KeyType type, const std::string& cn, const TestCert& issuer, int64_t notBeforeOffset,
                  int64_t notAfterOffset, const std::string& keyUsage) {
    CertSpec s;
    s.keyType = type;
    s.subject = {{"C", "CN"}, {"O", "QX Verify"}, {"CN", cn}};
    s.notBeforeOffset = notBeforeOffset;
    s.notAfterOffset = notAfterOffset;
    // The usage is taken over unchanged, so a test can mint a leaf whose key usage does not allow
    // signing.
    s.keyUsage = keyUsage;
    return qxtest::makeCert(s, &issuer);
}

TestCert makeTsa(const TestCert& issuer, const std::string& extKeyUsage) {
    CertSpec s;
    // The key is RSA whatever the issuer's key type, so a time stamp can be made under an SM2 root
    // too.
    s.keyType = KeyType::RSA2048;
    s.subject = {{"C", "CN"}, {"O", "QX Verify"}, {"CN", "Time Stamping Authority"}};
    s.notBeforeOffset = -4 * kYear;
    s.notAfterOffset = 4 * kYear;
    s.keyUsage = "critical,digitalSignature";
    // OpenSSL accepts a time stamp signer just when its extended key usage is critical and names
    // time stamping alone. A certificate with another value makes makeTimeStampToken throw, while
    // replaceTokenCert puts it into a finished token without that check.
    s.extKeyUsage = extKeyUsage;
    return qxtest::makeCert(s, &issuer);
}

// ---- PKCS#7 -----------------------------------------------------------------------------

std::string ownGM(const TestCert& signer, const std::string& content, const std::string* signedOver) {
    CQXPKCS7 p7(QX_PKCS7_MODE_SM2);
    p7.m_SignCertB64 = signer.b64();
    // If signedOver is given, the signature covers those bytes while the message carries content,
    // so a test can make a well-formed message whose signature does not match.
    std::string sig = signWith(signer, signedOver ? *signedOver : content);
    if (p7.SetCertAndAlg(sig, certSignAlg(signer)) != 0) throw std::runtime_error("SetCertAndAlg");
    std::string der;
    // This mode hands over the content itself and has no attribute step; the signature is made
    // directly over the bytes.
    if (p7.GetEncodedPKCS7(content, now(), der) != 0) throw std::runtime_error("GetEncodedPKCS7");
    return der;
}

std::string ownCades(const TestCert& signer, const std::string& data, int64_t t) {
    // The digest follows the signer's key: SM3 for SM2 and SHA-256 otherwise.
    std::string digest = isSm2(signer) ? sm3(data) : sha256(data);
    return buildWithAttributes(QX_PKCS7_MODE_CADES, signer, digest, t, false, data);
}

std::string ownPdf(const TestCert& signer, const std::string& docDigest, int64_t t) {
    // The document digest is ready made and the data stays empty, since data is read in the Base64
    // form alone.
    return buildWithAttributes(QX_PKCS7_MODE_PDF, signer, docDigest, t, false, std::string());
}

std::string ownBase64DigestForm(const TestCert& signer, const std::string& data, int64_t t) {
    // The message carries the digest of the raw data, while its signature is made over the digest
    // of the data's Base64 text.
    return buildWithAttributes(QX_PKCS7_MODE_PDF, signer, sha256(data), t, true, data);
}

std::string opensslCms(const TestCert& signer, const std::string& data, const std::string& options) {
    Scratch s;
    std::string cert = s.put("signer.pem", signer.pem());
    std::string key = s.put("signer.key", signer.keyPem());
    std::string in = s.put("data.bin", data);
    // The -binary switch keeps openssl from converting line ends, which would change the signed
    // bytes. The options text is pasted in as it is, so it may hold several switches, such as one
    // that embeds the content.
    std::string cmd = "openssl cms -sign -binary -md sha256 " + options + " -signer " + cert + " -inkey " + key +
                      " -in " + in + " -outform DER -out " + s.path("sig.der") + " >/dev/null 2>&1";
    if (qxtest::run(cmd) != 0) throw std::runtime_error("openssl cms -sign failed: " + cmd);
    return s.read("sig.der");
}

// ---- seals ------------------------------------------------------------------------------

std::string sealInfoDer(const std::string& esID, const std::vector<const TestCert*>& certList, int64_t validStart,
                        int64_t validEnd) {
    std::unique_ptr<SES_SealInfo, decltype(&SES_SealInfo_free)> info(SES_SealInfo_new(), SES_SealInfo_free);
    if (!info) throw std::runtime_error("SES_SealInfo_new");
    setString(info->header->ID, "ES");
    ASN1_INTEGER_set(info->header->version, 2);
    setString(info->header->vid, "QX Test");
    setString(info->esID, esID);
    ASN1_INTEGER_set(info->property->type, 1);
    setString(info->property->name, "Test seal");
    for (const TestCert* c : certList) {
        // OPENSSL_sk_push stores the pointer and makes no copy, so the string now belongs to the
        // list and is not freed here.
        ASN1_OCTET_STRING* os = ASN1_OCTET_STRING_new();
        setString(os, c->der());
        OPENSSL_sk_push(reinterpret_cast<OPENSSL_STACK*>(info->property->certList), os);
    }
    // The creation date is set to the start of validity. UTCTime has a two-digit year and covers
    // 1950 to 2049, so all three times must lie in that range.
    ASN1_UTCTIME_set(info->property->createDate, (time_t)validStart);
    ASN1_UTCTIME_set(info->property->validStart, (time_t)validStart);
    ASN1_UTCTIME_set(info->property->validEnd, (time_t)validEnd);
    setString(info->picture->type, "png");
    // The length is given because the bytes contain zeros, at which a plain C string would end.
    // The ten bytes are the 8-byte PNG signature and two zeros, so this is a marker and not a
    // picture that can be drawn.
    setString(info->picture->data, std::string("\x89PNG\r\n\x1a\n\0\0", 10));
    ASN1_INTEGER_set(info->picture->width, 40);
    ASN1_INTEGER_set(info->picture->height, 40);
    std::string der = ESL::SealInfoToDer(info.get());
    if (der.empty()) throw std::runtime_error("SealInfoToDer");
    return der;
}

std::string ownSignInfo(const TestCert& signer, const std::string& data, const std::string& algOid) {
    // An empty OID means the algorithm named in the certificate. Any other value is written into
    // the structure and the signed source, while the signature is still made the way signWith does
    // for the key.
    std::string alg = algOid.empty() ? certSignAlg(signer) : algOid;
    // The signed source is built from the Base64 text of the data, not from the raw bytes.
    std::string src = ESL::EncodeSignSrc(WRX_Base64Encode(data), signer.b64(), alg);
    if (src.empty()) throw std::runtime_error("EncodeSignSrc");
    std::unique_ptr<SES_SignInfo, decltype(&SES_SignInfo_free)> info(
        ESL::NewSignInfo(signer.b64(), alg, signWith(signer, src)), SES_SignInfo_free);
    if (!info) throw std::runtime_error("NewSignInfo");
    return ESL::SignInfoToDer(info.get(), false);
}

std::string ownSeal(const TestCert& maker, const std::string& sealInfo, const std::string& algOid) {
    std::string alg = algOid.empty() ? certSignAlg(maker) : algOid;
    std::string src = ESL::EncodeSealSignSrc(sealInfo, maker.b64(), alg);
    if (src.empty()) throw std::runtime_error("EncodeSealSignSrc");
    std::unique_ptr<SESeal, decltype(&SESeal_free)> seal(SESeal_new(), SESeal_free);
    // SESeal_new has already filled in empty parts, so they are freed before the pointers are
    // replaced. The seal then owns the new parts and frees them with itself.
    SES_SealInfo_free(seal->sealInfo);
    seal->sealInfo = ESL::DecodeSealInfo(sealInfo);
    SES_SignInfo_free(seal->signInfo);
    seal->signInfo = ESL::NewSignInfo(maker.b64(), alg, signWith(maker, src));
    // Both pointers are checked after they are stored, so the seal's own cleanup releases
    // whichever part was made.
    if (!seal->sealInfo || !seal->signInfo) throw std::runtime_error("seal parts");
    return ESL::SESealToDer(seal.get(), false);
}

std::string ownSealSignature(const TestCert& signer, const TestCert& maker, const std::string& dataHash,
                             int64_t signTime) {
    // The seal lists the signer's certificate and is valid from 600 seconds before now for a
    // little over a year. A sign time outside that span gives a signature made while the seal was
    // not valid.
    std::string info = sealInfoDer("ES-7", {&signer}, now() - 600, now() + kYear);
    std::string seal = ownSeal(maker, info);
    std::string alg = certSignAlg(signer);
    // The structure is built twice. The first pass has an empty signature and serves to get the
    // bytes to be signed; the second takes the same arguments plus the signature over those bytes.
    // If any other argument differed, the signature would not match.
    std::unique_ptr<SES_Signature, decltype(&SES_Signature_free)> unsignedSig(
        ESL::EncodeSignature(seal, signTime, dataHash, "doc-property", signer.der(), alg, std::string()),
        SES_Signature_free);
    if (!unsignedSig) throw std::runtime_error("EncodeSignature");
    std::string tbs = ESL::TBSSignToDer(unsignedSig->toSign);
    std::unique_ptr<SES_Signature, decltype(&SES_Signature_free)> sig(
        ESL::EncodeSignature(seal, signTime, dataHash, "doc-property", signer.der(), alg, signWith(signer, tbs)),
        SES_Signature_free);
    if (!sig) throw std::runtime_error("EncodeSignature");
    return ESL::SignatureToDer(sig.get());
}

// ---- time stamps ------------------------------------------------------------------------

namespace {
// OpenSSL calls this for the time of the token. It returns the chosen value and not the clock, and
// 1 reports success.
int fixedTime(TS_RESP_CTX*, void* data, long* sec, long* usec) {
    *sec = (long)*static_cast<int64_t*>(data);
    *usec = 0;
    return 1;
}
}  // namespace

std::string makeTimeStampToken(const TestCert& tsa, const std::string& stamped, int64_t genTime) {
    std::unique_ptr<TS_REQ, decltype(&TS_REQ_free)> req(TS_REQ_new(), TS_REQ_free);
    std::unique_ptr<TS_MSG_IMPRINT, decltype(&TS_MSG_IMPRINT_free)> mi(TS_MSG_IMPRINT_new(), TS_MSG_IMPRINT_free);
    std::unique_ptr<X509_ALGOR, decltype(&X509_ALGOR_free)> algo(X509_ALGOR_new(), X509_ALGOR_free);
    X509_ALGOR_set0(algo.get(), OBJ_nid2obj(NID_sha256), V_ASN1_NULL, nullptr);
    std::string imprint = sha256(stamped);
    TS_REQ_set_version(req.get(), 1);
    // The algorithm is copied into the imprint, and the imprint into the request below, so each
    // unique_ptr still frees its own object.
    TS_MSG_IMPRINT_set_algo(mi.get(), algo.get());
    TS_MSG_IMPRINT_set_msg(mi.get(), reinterpret_cast<unsigned char*>(&imprint[0]), (int)imprint.size());
    TS_REQ_set_msg_imprint(req.get(), mi.get());
    // Asks for the signer's certificate to be included in the token, where a verifier can find it.
    TS_REQ_set_cert_req(req.get(), 1);
    // TS_RESP_create_response reads an encoded request, so the one built above is written to a
    // memory BIO first.
    std::unique_ptr<BIO, decltype(&BIO_free)> reqBio(BIO_new(BIO_s_mem()), BIO_free);
    if (i2d_TS_REQ_bio(reqBio.get(), req.get()) != 1) throw std::runtime_error("i2d_TS_REQ_bio");

    std::unique_ptr<TS_RESP_CTX, decltype(&TS_RESP_CTX_free)> ctx(TS_RESP_CTX_new(), TS_RESP_CTX_free);
    // The request names no policy, so the token gets this default one.
    std::unique_ptr<ASN1_OBJECT, decltype(&ASN1_OBJECT_free)> policy(OBJ_txt2obj("1.2.3.4.1", 1), ASN1_OBJECT_free);
    int64_t t = genTime;
    if (!ctx || TS_RESP_CTX_set_signer_cert(ctx.get(), tsa.cert.get()) != 1 ||
        TS_RESP_CTX_set_signer_key(ctx.get(), tsa.key.get()) != 1 ||
        TS_RESP_CTX_set_def_policy(ctx.get(), policy.get()) != 1 || TS_RESP_CTX_add_md(ctx.get(), EVP_sha256()) != 1)
        throw std::runtime_error("TS_RESP_CTX set-up");
    // The callback keeps the address of t, which therefore has to live until the response has been
    // created.
    TS_RESP_CTX_set_time_cb(ctx.get(), fixedTime, &t);
    std::unique_ptr<TS_RESP, decltype(&TS_RESP_free)> resp(TS_RESP_create_response(ctx.get(), reqBio.get()),
                                                           TS_RESP_free);
    // A refused request still yields a response object, so the status has to be checked as well; 0
    // means granted.
    if (!resp || ASN1_INTEGER_get(TS_STATUS_INFO_get0_status(TS_RESP_get_status_info(resp.get()))) != 0)
        throw std::runtime_error("TS_RESP_create_response");
    // The token belongs to the response and is encoded before that is freed.
    return i2dPkcs7(TS_RESP_get_token(resp.get()));
}

std::string attachTimeStamp(const std::string& pkcs7Der, const std::string& tokenDer) {
    std::unique_ptr<PKCS7, decltype(&PKCS7_free)> p7(d2iPkcs7(pkcs7Der), PKCS7_free);
    PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(p7.get()), 0);
    ASN1_STRING* seq = ASN1_STRING_new();
    // The string holds the whole token, tag and length included, and is stored as a ready-made
    // SEQUENCE.
    setString(seq, tokenDer);
    // PKCS7_add_attribute adds to the unsigned attributes, so the signer's signature stays valid.
    // On success the message takes ownership of seq.
    if (!si || PKCS7_add_attribute(si, NID_id_smime_aa_timeStampToken, V_ASN1_SEQUENCE, seq) != 1)
        throw std::runtime_error("PKCS7_add_attribute");
    return i2dPkcs7(p7.get());
}

std::string firstSignatureValue(const std::string& pkcs7Der) {
    std::unique_ptr<PKCS7, decltype(&PKCS7_free)> p7(d2iPkcs7(pkcs7Der), PKCS7_free);
    PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(p7.get()), 0);
    if (!si) throw std::runtime_error("no signer");
    // The value is binary and may contain zero bytes, so its length is passed. A signature time
    // stamp covers exactly these bytes, which makes them the input for makeTimeStampToken.
    return std::string(reinterpret_cast<const char*>(si->enc_digest->data), (size_t)si->enc_digest->length);
}

std::string replaceTokenCert(const std::string& tokenDer, const TestCert& cert) {
    std::unique_ptr<PKCS7, decltype(&PKCS7_free)> p7(d2iPkcs7(tokenDer), PKCS7_free);
    // All certificates in the token are dropped and freed before the new one goes in. The signer
    // entry and its signature stay as they were, so the token still names its first signer.
    STACK_OF(X509)* certs = p7->d.sign->cert;
    while (certs && sk_X509_num(certs) > 0) X509_free(sk_X509_pop(certs));
    // The message takes its own reference, so the caller's certificate stays usable.
    if (PKCS7_add_certificate(p7.get(), cert.cert.get()) != 1) throw std::runtime_error("PKCS7_add_certificate");
    return i2dPkcs7(p7.get());
}

Region signedAttrsRegion(const std::string& pkcs7Der) {
    std::unique_ptr<PKCS7, decltype(&PKCS7_free)> p7(d2iPkcs7(pkcs7Der), PKCS7_free);
    PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(p7.get()), 0);
    if (!si || !si->auth_attr) throw std::runtime_error("no signed attributes");
    unsigned char* out = nullptr;
    // This template sorts the attributes into DER order. The bytes are found in the message only
    // if it stores them in that order too.
    int n = ASN1_item_i2d(reinterpret_cast<ASN1_VALUE*>(si->auth_attr), &out, ASN1_ITEM_rptr(PKCS7_ATTR_SIGN));
    if (n <= 1) throw std::runtime_error("attributes DER");
    // Encoded as a SET (0x31) for signing, carried under [0] (0xA0): same length and content.
    std::string body(reinterpret_cast<char*>(out) + 1, (size_t)n - 1);
    OPENSSL_free(out);
    Region r = regionOf(pkcs7Der, body);
    // The search text left out the tag byte, so the region is widened by one to the left. A match
    // at offset 500 with 104 bytes becomes offset 499 with 105. A part that was not found keeps
    // its zero length and is not moved.
    if (r.length) {
        r.offset -= 1;
        r.length += 1;
    }
    return r;
}

Region regionOf(const std::string& hay, const std::string& needle) {
    Region r;
    // An empty needle would match at offset 0, so it is treated as not found.
    size_t at = needle.empty() ? std::string::npos : hay.find(needle);
    EXPECT_NE(at, std::string::npos) << "part not found in the DER";
    // The failure is recorded without ending the test, and the caller gets the default Region.
    // Otherwise the first match is returned.
    if (at == std::string::npos) return r;
    r.offset = at;
    r.length = needle.size();
    return r;
}

// ---- fixture ----------------------------------------------------------------------------

void VerifyTest::SetUp() { m_tz.reset(new qxtest::PinnedTz("CST-8")); }

// The pinned time zone object lasts from SetUp to this point, so each test makes its own.
void VerifyTest::TearDown() { m_tz.reset(); }

// opensslCms throws when the command cannot run, so tests that use it can ask here first.
bool VerifyTest::haveOpenssl() { return qxtest::run("openssl version >/dev/null 2>&1") == 0; }

int verify(const std::string& data, const std::string& sigB64, const std::string& certB64, int type,
           const std::string& hashOid) {
    return QX_VerifySignedDataImpl(data, sigB64, certB64, type, hashOid);
}

}  // namespace vstest
