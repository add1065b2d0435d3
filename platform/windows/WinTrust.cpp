// WinVerifyTrust: the detached CMS signature at the end of a program file, checked against
// the configured publisher root (WinTrust.h).
#include "WinTrust.h"

#include <cstring>
#include <memory>
#include <string>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "QXUtils.h"
#include "WinShm.h"

// Verifies a program file against a CMS signature appended to it and reports the outcome as a
// Windows trust code. WinVerifyTrust checks the request and passes the path to verifyFile, which
// maps the file, reads the trailer at its end, splits the bytes before it into content and
// signature, and has OpenSSL check one against the other. The publisher roots are read anew for
// each file whose signature parses, so no state is kept between calls.
const GUID WINTRUST_ACTION_GENERIC_VERIFY_V2 = {0x00AAC56B, 0xCD44, 0x11D0,
                                                 {0x8C, 0xC2, 0x00, 0xC0, 0x4F, 0xC2, 0x95, 0xEE}};

namespace {

const char kTrailerMagic[8] = {'Q', 'X', 'C', 'M', 'S', 'S', 'I', 'G'};
// Four bytes of little-endian signature length, then the eight magic bytes, which end the file.
const size_t kTrailerSize = 12;

struct StoreFree {
    void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct CmsFree {
    void operator()(CMS_ContentInfo* c) const { CMS_ContentInfo_free(c); }
};
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};

// The whole file, mapped read-only.
class MappedFile {
public:
    // An empty regular file is ok() with null data(), because mmap rejects a zero length; callers
    // must test size() before reading.
    explicit MappedFile(const std::string& path) {
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        struct stat st;
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
            m_size = static_cast<size_t>(st.st_size);
            m_ok = true;
            if (m_size > 0) {
                void* p = mmap(nullptr, m_size, PROT_READ, MAP_PRIVATE, fd, 0);
                if (p == MAP_FAILED) {
                    m_ok = false;
                    m_size = 0;
                } else {
                    m_data = static_cast<const unsigned char*>(p);
                }
            }
        }
        // The mapping stays valid after its descriptor is closed.
        close(fd);
    }
    ~MappedFile() {
        if (m_data) munmap(const_cast<unsigned char*>(m_data), m_size);
    }
    // A copy would unmap the same range twice.
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    bool ok() const { return m_ok; }
    const unsigned char* data() const { return m_data; }
    size_t size() const { return m_size; }

private:
    const unsigned char* m_data = nullptr;
    size_t m_size = 0;
    bool m_ok = false;
};

// The configured publisher roots; null when none is usable.
std::unique_ptr<X509_STORE, StoreFree> publisherRoots() {
    std::string file;
    WRX_GetConfigByKey("Windows", "CodeSigningRoot", file, "");
    if (file.empty()) {
        QX_LOG(1, "%s", "no publisher root configured ([Windows] CodeSigningRoot): no signature verifies");
        return nullptr;
    }
    std::string text = WRX_ReadAll(WRX_ExpandPath(file));
    std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
    if (!store || text.empty()) return nullptr;
    int count = 0;
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    if (!bio) return nullptr;
    // A PEM file may hold several roots; without the marker the file is read as one DER
    // certificate.
    if (text.find("-----BEGIN") != std::string::npos) {
        while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
            std::unique_ptr<X509, X509Free> cert(x);
            // The store takes its own reference, so cert still releases the one from the reader.
            if (X509_STORE_add_cert(store.get(), cert.get()) == 1) ++count;
        }
    } else {
        std::unique_ptr<X509, X509Free> cert(d2i_X509_bio(bio.get(), nullptr));
        if (cert && X509_STORE_add_cert(store.get(), cert.get()) == 1) ++count;
    }
    // The PEM loop ends on a failed read, which leaves an error queued even after success.
    ERR_clear_error();
    if (count == 0) {
        QX_LOG(1, "no certificate in the publisher root file:%s", file.c_str());
        return nullptr;
    }
    // The publisher's code-signing certificate need not be an e-mail signer's.
    X509_STORE_set_purpose(store.get(), X509_PURPOSE_ANY);
    return store;
}

LONG verifyFile(const std::string& path) {
    // Declared first so that it is destroyed last: the memory BIOs below read the mapping in
    // place.
    MappedFile f(path);
    if (!f.ok()) return TRUST_E_SUBJECT_FORM_UNKNOWN;
    // The size test comes first, as it keeps the subtraction from wrapping and null data from
    // being read.
    if (f.size() < kTrailerSize || memcmp(f.data() + f.size() - 8, kTrailerMagic, 8) != 0) return TRUST_E_NOSIGNATURE;
    const unsigned char* t = f.data() + f.size() - kTrailerSize;
    // The top byte is widened before its shift, since a value of 0x80 or more would reach the sign
    // bit of an int. Bytes 00 08 00 00 give 2048; in a 10000-byte file the content is then 10000 -
    // 12 - 2048 = 7940 bytes.
    size_t sigLen = t[0] | (t[1] << 8) | (t[2] << 16) | (static_cast<size_t>(t[3]) << 24);
    // Bounding sigLen by the bytes before the trailer keeps contentLen from wrapping. The
    // 0x7FFFFFFF limit is for the int length of BIO_new_mem_buf, where a negative value means a
    // zero-terminated string.
    if (sigLen == 0 || sigLen > f.size() - kTrailerSize || sigLen > 0x7FFFFFFF) return TRUST_E_NOSIGNATURE;
    size_t contentLen = f.size() - kTrailerSize - sigLen;
    if (contentLen > 0x7FFFFFFF) return TRUST_E_NOSIGNATURE;

    std::unique_ptr<BIO, BioFree> sigBio(BIO_new_mem_buf(f.data() + contentLen, static_cast<int>(sigLen)));
    std::unique_ptr<CMS_ContentInfo, CmsFree> cms(sigBio ? d2i_CMS_bio(sigBio.get(), nullptr) : nullptr);
    if (!cms || OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed || CMS_is_detached(cms.get()) != 1) {
        ERR_clear_error();
        return TRUST_E_NOSIGNATURE;
    }
    // Loaded only now, so an unsigned file yields TRUST_E_NOSIGNATURE even when no root is
    // configured.
    auto roots = publisherRoots();
    if (!roots) return CERT_E_UNTRUSTEDROOT;
    // BIO_new_mem_buf refuses a null buffer, so empty content needs some valid address.
    static const unsigned char kEmpty = 0;
    std::unique_ptr<BIO, BioFree> content(
        BIO_new_mem_buf(contentLen ? f.data() : &kEmpty, static_cast<int>(contentLen)));
    if (!content) return TRUST_E_NOSIGNATURE;
    // Leaves only errors from CMS_verify for the loop below to classify.
    ERR_clear_error();
    // CMS_BINARY keeps line endings from being translated, so the digest covers the exact bytes.
    if (CMS_verify(cms.get(), nullptr, roots.get(), content.get(), nullptr, CMS_BINARY) == 1) return ERROR_SUCCESS;
    LONG result = TRUST_E_BAD_DIGEST;
    // Reads the queue to its end, leaving it empty; a certificate error anywhere in it decides the
    // result, and other failures stay TRUST_E_BAD_DIGEST.
    while (unsigned long e = ERR_get_error()) {
        if (ERR_GET_LIB(e) == ERR_LIB_CMS && ERR_GET_REASON(e) == CMS_R_CERTIFICATE_VERIFY_ERROR)
            result = CERT_E_UNTRUSTEDROOT;
    }
    return result;
}

}  // namespace

extern "C" LONG WinVerifyTrust(HWND, GUID* action, LPVOID data) {
    if (!action || *action != WINTRUST_ACTION_GENERIC_VERIFY_V2) return TRUST_E_PROVIDER_UNKNOWN;
    auto* wd = static_cast<WINTRUST_DATA*>(data);
    // cbStruct is tested before the other fields are read, as a smaller structure may not contain
    // them.
    if (!wd || wd->cbStruct < sizeof(WINTRUST_DATA)) return ERROR_INVALID_PARAMETER;
    // Verification holds nothing open, so closing has nothing to release and needs no file.
    if (wd->dwStateAction == WTD_STATEACTION_CLOSE) return ERROR_SUCCESS;
    if (wd->dwUnionChoice != WTD_CHOICE_FILE || !wd->pFile || !wd->pFile->pcwszFilePath)
        return TRUST_E_SUBJECT_FORM_UNKNOWN;
    std::string path = WRX_WideCharToUtf8(wd->pFile->pcwszFilePath);
    LONG r = verifyFile(path);
    QX_LOG(r == 0 ? 2 : 1, "file:%s, result:0x%08X", path.c_str(), (unsigned)r);
    return r;
}
