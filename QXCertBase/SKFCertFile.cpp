// Token files of the SKF object's application, decryption with the container's private
// keys and symmetric encryption under a session key wrapped for the token.
//
// Token files may hold protected data: the log carries their titles and sizes, never their
// contents. Decrypted data and session keys never reach the log either.
#include "SKFCert.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <map>
#include <new>

#include <openssl/crypto.h>

#include "PKCS7Types.h"
#include "QXCertTools.h"
#include "QXErrorCodes.h"
#include "QXUIHelper.h"
#include "QXUtils.h"
#include "SKFMethod.h"
#include "skf_meth.h"

namespace {

// Stores, reads, lists and deletes files in the token's application, and decrypts or encrypts with
// keys the token unwraps. Except in PriKeyDecryptByP1, the token work is a lambda handed to
// RunPinGated, which may run it again, so each lambda resets its state or resumes where it
// stopped. A title spans up to three token files named by MakeUkeyFileName, and writer, reader and
// deleter walk them in the same order. m_UkeyFileMap caches whole contents by title, so writes and
// deletes drop the entry. A checked write and a delete end by reopening the handles and presenting
// the held PIN again.
const char kSection[] = "QXCertBase";

// Bytes of one token file while contents are split, and the pieces a title may have.
const ULONG kPieceSize = 32764;
const int kMaxPieces = 3;
// Size of the mark a write leaves while the pieces of a title are being written.
const ULONG kPendingSize = 1;
// Output room of the private-key unwrapping.
const ULONG kUnwrapBufSize = 256;
const size_t kSm4Block = 16;

const char kOidSM2SM3[] = "1.2.156.10197.1.501";
// This OID names SM4 without a mode, and its two uses differ: an envelope with it and a 16-byte IV
// is taken as CBC, while PriKeyDecryptByP1 drops the IV for it.
const char kOidSm4[] = "1.2.156.10197.1.104";
const char kOidSm4Cbc[] = "1.2.156.10197.1.104.2";

// Besides driver results this also receives codes of this library that a method put in its rv,
// such as QX_ERR_FILE_DIFFERS.
int MapSkf(unsigned long rv) { return skf_err_to_qx_err(rv, true); }

// Token-side SM4: the session keys are ECB keys; padding as asked.
BLOCKCIPHERPARAM TokenCipherParam(ULONG padding) {
    BLOCKCIPHERPARAM p;
    std::memset(&p, 0, sizeof p);
    p.IVLen = 0;
    p.PaddingType = padding;
    p.FeedBitLen = 0;
    return p;
}

// What the log says about a file content.
std::string SizeNote(size_t n) { return WRX_Format("<%zu bytes>", n); }

const BYTE* Bytes(const std::string& s) { return reinterpret_cast<const BYTE*>(s.data()); }

// A byte buffer that is wiped when it goes.
struct SecretBuf {
    std::vector<unsigned char> b;
    explicit SecretBuf(size_t n) : b(n, 0) {}
    ~SecretBuf() {
        // The destructor covers every way out of a scope, early returns included. OPENSSL_cleanse
        // is used because a plain memset on memory about to be freed may be optimised away.
        if (!b.empty()) OPENSSL_cleanse(b.data(), b.size());
    }
    unsigned char* data() { return b.data(); }
    size_t size() const { return b.size(); }
};

// Empties a file cache, wiping what it held.
void ClearFileCache(std::map<std::string, std::string>& cache) {
    // clear() alone would give the memory back with the contents still in it.
    for (auto& entry : cache) QXWipeString(entry.second);
    cache.clear();
}

// The envelope's content algorithm is SM4 in CBC mode with this IV.
bool IsSm4Cbc(const PKCS7EnvelopedInfo& info) {
    // FinishCbc indexes the IV up to byte 15 without a check of its own; this length test keeps it
    // in range.
    if (info.iv.size() != kSm4Block) return false;
    return info.symOid == kOidSm4 || info.symOid == kOidSm4Cbc;
}

// CBC on top of the token's ECB decryption: block i of the plain text is the token's
// D(C[i]) xor C[i-1] (C[-1] = IV); then the PKCS#7 padding goes. False on bad padding.
bool FinishCbc(unsigned char* ecbOut, size_t len, const std::string& cipher, const std::string& iv,
               std::string& plain) {
    // If the token returned fewer bytes than the cipher text has, the blocks could not all be
    // chained and the padding would be looked for in the wrong place.
    if (len == 0 || len % kSm4Block != 0 || len != cipher.size()) return false;
    for (size_t i = 0; i < len; ++i) {
        // The chaining value comes from the cipher text, not from the buffer being changed, so the
        // XOR can be done in place. Byte 5 takes iv[5]; byte 20 takes cipher[4].
        unsigned char prev = i < kSm4Block ? static_cast<unsigned char>(iv[i])
                                           : static_cast<unsigned char>(cipher[i - kSm4Block]);
        ecbOut[i] ^= prev;
    }
    // For a plain text of 20 bytes len is 32 and the last byte is 12, so bytes 20 to 31 must each
    // be 12 and 20 bytes remain. A plain text of 16 bytes carries a whole block of padding, hence
    // 16 is allowed and 0 is not.
    size_t pad = ecbOut[len - 1];
    if (pad == 0 || pad > kSm4Block) return false;
    for (size_t i = len - pad; i < len; ++i)
        if (ecbOut[i] != pad) return false;
    plain.assign(reinterpret_cast<const char*>(ecbOut), len - pad);
    return true;
}

// The mark of a title whose pieces are being written or deleted: the title with "_w", or
// for a long title its start and a hash of the whole, within the 31 bytes of a file name.
std::string PendingFileName(const std::string& title) {
    const size_t maxName = 31;
    if (title.size() + 2 <= maxName) return title + "_w";
    uint32_t h = 2166136261u;
    for (unsigned char c : title) h = (h ^ c) * 16777619u;
    return title.substr(0, maxName - 9) + "_w" + WRX_Format("%07x", h & 0xFFFFFFFu);
}

// Whether the application holds a file of that name.
ULONG FileExists(CSKFMethod* m, HAPPLICATION app, const std::string& name, bool& exists) {
    FILEATTRIBUTE info;
    std::memset(&info, 0, sizeof info);
    ULONG r = m->SKF_GetFileInfo(app, name.c_str(), &info);
    exists = r == SAR_OK;
    return r == SAR_FILE_NOT_EXIST ? SAR_OK : r;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Token files
// ---------------------------------------------------------------------------------------
int CSKFCert::EnumUkeyFile(std::vector<std::string>& titles) {
    int lRes = SKFCERT_STATUS_GUARD();
    if (lRes != 0) return lRes;
    if (!m_pSKFMethod) return QX_ERR_NO_DRIVER;
    std::vector<std::string> names;
    // The driver is asked twice: first without a buffer for the size, then for the list itself.
    // The names are collected in a local vector, so titles keeps its old value when the call
    // fails.
    unsigned long rv = RunPinGated(SKF_PIN_OP_ENUM_FILE, [&]() -> ULONG {
        names.clear();
        ULONG size = 0;
        ULONG r = m_pSKFMethod->SKF_EnumFiles(m_hApp, nullptr, &size);
        // An application without files may report size 0; that is success with an empty list.
        if (r != SAR_OK || size == 0) return r;
        std::vector<char> buf;
        try {
            buf.assign(static_cast<size_t>(size) + 1, '\0');
        } catch (const std::bad_alloc&) {
            return SAR_MEMORYERR;
        }
        ULONG len = size;
        r = m_pSKFMethod->SKF_EnumFiles(m_hApp, buf.data(), &len);
        if (r != SAR_OK) return r;
        size_t n = std::min<size_t>(len, size);
        // The driver separates the names by zero bytes. The separator is built as one character,
        // since a literal "\0" would convert to an empty string.
        names = WRX_Split(std::string(buf.data(), n), std::string(1, '\0'), false);
        return SAR_OK;
    });
    QX_LOG(2, "lRes:%d", (int)rv);
    if (rv == SAR_OK) titles = names;
    return MapSkf(rv);
}

int CSKFCert::SetUkeyFile(const std::string& title, const std::string& content, int rights) {
    if (title.empty() || content.empty()) {
        QX_LOG(2, "QX_PARAM_IS_EMPTY");
        return QX_ERR_EMPTY_PARAM;
    }
    int lRes = SKFCERT_STATUS_GUARD();
    if (lRes != 0) return lRes;
    if (!m_pSKFMethod) return QX_ERR_NO_DRIVER;
    QX_LOG(2, "title:%s, contentb64:%s, rights:%d", title.c_str(), SizeNote(content.size()).c_str(), rights);

    int split = 1;
    WRX_GetConfigByKey(kSection, "nFileSplit", split, 1);
    // Three pieces are all a title has: a longer content would lose its tail. Refused before
    // anything is written.
    if ((split != 0 && content.size() > static_cast<size_t>(kPieceSize) * kMaxPieces) ||
        content.size() > 0xFFFFFFFFu) {
        QX_LOG(4, "content does not fit, length:%zu, nFileSplit:%d", content.size(), split);
        return QX_ERR_FILE_DIFFERS;
    }
    const ULONG access = rights == 1 ? SECURE_USER_ACCOUNT : SECURE_ANYONE_ACCOUNT;
    const std::string pending = PendingFileName(title);

    // Files this call created and could not remove yet (without the PIN a user file cannot
    // be deleted): the next attempt removes them first.
    std::vector<std::string> leftovers;
    std::vector<std::string> written;
    auto removeFiles = [this](std::vector<std::string>& names) {
        std::vector<std::string> kept;
        for (const std::string& name : names) {
            ULONG r = m_pSKFMethod->SKF_DeleteFile(m_hApp, name.c_str());
            if (r != SAR_OK && r != SAR_FILE_NOT_EXIST) kept.push_back(name);
        }
        names.swap(kept);
    };

    unsigned long rv = RunPinGated(SKF_PIN_OP_SET_FILE, [&]() -> ULONG {
        removeFiles(leftovers);
        // The pending mark says an earlier write or deletion of the title did not finish:
        // whatever pieces it left are no content and go. Without it a first piece is a
        // complete content, which a write never replaces; later pieces without a first one
        // are what a cut deletion left.
        bool marked = false;
        ULONG r = FileExists(m_pSKFMethod, m_hApp, pending, marked);
        if (r != SAR_OK) return r;
        if (!marked) {
            bool taken = false;
            r = FileExists(m_pSKFMethod, m_hApp, MakeUkeyFileName(title, 0), taken);
            if (r != SAR_OK) return r;
            if (taken) return SAR_FILE_ALREADY_EXIST;
        }
        for (int i = marked ? 0 : 1; i < kMaxPieces; ++i) {
            r = m_pSKFMethod->SKF_DeleteFile(m_hApp, MakeUkeyFileName(title, i).c_str());
            if (r != SAR_OK && r != SAR_FILE_NOT_EXIST) return r;
        }
        if (!marked) {
            r = m_pSKFMethod->SKF_CreateFile(m_hApp, pending.c_str(), kPendingSize, access, access);
            if (r != SAR_OK) return r;
        }

        std::vector<std::string> created;
        size_t offset = 0;
        size_t left = content.size();
        int index = 0;
        do {
            std::string name = MakeUkeyFileName(title, index);
            ++index;
            size_t piece = split != 0 ? std::min<size_t>(left, kPieceSize) : left;
            r = m_pSKFMethod->SKF_CreateFile(m_hApp, name.c_str(), static_cast<ULONG>(piece), access, access);
            if (r == SAR_OK) {
                created.push_back(name);
                r = m_pSKFMethod->SKF_WriteFile(m_hApp, name.c_str(), 0, Bytes(content) + offset,
                                                static_cast<ULONG>(piece));
                offset += piece;
            }
            left -= piece;
        } while (r == SAR_OK && left > 0 && index < kMaxPieces && split != 0);

        // The mark goes last: until then a reader sees the title as unfinished.
        if (r == SAR_OK) r = m_pSKFMethod->SKF_DeleteFile(m_hApp, pending.c_str());
        if (r != SAR_OK) {
            // Only what this attempt created goes: a name that already existed is not ours,
            // and a piece of ours left behind would be joined to the next content written
            // under the title. The mark stays while any piece does.
            removeFiles(created);
            if (created.empty()) m_pSKFMethod->SKF_DeleteFile(m_hApp, pending.c_str());
            leftovers.insert(leftovers.end(), created.begin(), created.end());
        } else {
            written = created;
        }
        return r;
    });

    if (rv == SAR_OK) {
        auto cached = m_UkeyFileMap.find(title);
        if (cached != m_UkeyFileMap.end()) {
            QXWipeString(cached->second);
            m_UkeyFileMap.erase(cached);
        }
        int check = 1;
        WRX_GetConfigByKey(kSection, "CheckWriteFile", check, 1);
        if (check == 1) {
            // Read back on a fresh session, so that what is compared comes from the token.
            std::string pin = GetPin();
            DEVHANDLE lent = m_ownsDev ? nullptr : m_hDev;
            CloseHandles();
            if (lent)
                InitByDevHandle(lent);
            else
                Init();
            if (!pin.empty()) {
                ULONG retry = 0;
                VerifyPin(pin, &retry);
            }
            QXWipeString(pin);

            ClearFileCache(m_UkeyFileMap);
            std::string back;
            int readRes = GetUkeyFile(title, back);
            if (readRes == 0 && back == content) {
                QX_LOG(2, "0 == lRes && 0 == strContentTmp.compare(content)");
            } else {
                QX_LOG(4, "lRes:%d, strContentTmpB64:%s", readRes, SizeNote(back.size()).c_str());
                rv = QX_ERR_FILE_DIFFERS;
                // What does not read back as written is of no use to anyone.
                if (m_hApp) removeFiles(written);
            }
            QXWipeString(back);
            ClearFileCache(m_UkeyFileMap);
        }
    }
    QX_LOG(2, "lRes:%d", (int)rv);
    return MapSkf(rv);
}

int CSKFCert::GetUkeyFile(const std::string& title, std::string& content) {
    if (title.empty()) {
        QX_LOG(2, "QX_PARAM_IS_EMPTY");
        return QX_ERR_EMPTY_PARAM;
    }
    int lRes = SKFCERT_STATUS_GUARD();
    if (lRes != 0) return lRes;
    if (!m_pSKFMethod) return QX_ERR_NO_DRIVER;
    QX_LOG(2, "title:%s", title.c_str());

    std::string result;
    bool fromCache = false;
    unsigned long rv = RunPinGated(SKF_PIN_OP_GET_FILE, [&]() -> ULONG {
        QXWipeString(result);
        auto it = m_UkeyFileMap.find(title);
        if (it != m_UkeyFileMap.end()) {
            result = it->second;
            fromCache = true;
            return SAR_OK;
        }
        ULONG r = SAR_OK;
        for (int i = 0; i < kMaxPieces; ++i) {
            std::string name = MakeUkeyFileName(title, i);
            FILEATTRIBUTE info;
            std::memset(&info, 0, sizeof info);
            r = m_pSKFMethod->SKF_GetFileInfo(m_hApp, name.c_str(), &info);
            // Pieces are written whole, the last one shorter: a missing piece after a whole
            // one ends a content of whole pieces.
            if (r == SAR_FILE_NOT_EXIST && i > 0) {
                r = SAR_OK;
                break;
            }
            if (r != SAR_OK) break;
            std::vector<BYTE> buf;
            try {
                buf.assign(static_cast<size_t>(info.FileSize) + 1, 0);
            } catch (const std::bad_alloc&) {
                r = SAR_MEMORYERR;
                break;
            }
            ULONG outLen = static_cast<ULONG>(buf.size());
            r = m_pSKFMethod->SKF_ReadFile(m_hApp, name.c_str(), 0, info.FileSize, buf.data(), &outLen);
            // A piece that gives less than it holds would cut the content.
            if (r == SAR_OK && outLen != info.FileSize) r = SAR_READFILEERR;
            if (r == SAR_OK) result.append(reinterpret_cast<const char*>(buf.data()), info.FileSize);
            OPENSSL_cleanse(buf.data(), buf.size());
            if (r != SAR_OK || info.FileSize != kPieceSize) break;
        }
        // Looked at after the pieces, so that a write that began meanwhile is seen too.
        if (r == SAR_OK) {
            bool marked = false;
            r = FileExists(m_pSKFMethod, m_hApp, PendingFileName(title), marked);
            if (r == SAR_OK && marked) {
                QX_LOG(4, "title:%s is unfinished", title.c_str());
                r = QX_ERR_FILE_INCOMPLETE;
            }
        }
        if (r != SAR_OK) QXWipeString(result);
        return r;
    });

    if (rv == SAR_OK) {
        if (fromCache) {
            QX_LOG(2, "content:%s", SizeNote(result.size()).c_str());
        } else {
            m_UkeyFileMap[title] = result;
            QX_LOG(2, "contentb64:%s", SizeNote(result.size()).c_str());
        }
        content = result;
    }
    QXWipeString(result);
    QX_LOG(2, "lRes:%d", (int)rv);
    return MapSkf(rv);
}

int CSKFCert::DeleteUkeyFile(const std::string& title) {
    if (title.empty()) {
        QX_LOG(2, "QX_PARAM_IS_EMPTY");
        return QX_ERR_EMPTY_PARAM;
    }
    int lRes = SKFCERT_STATUS_GUARD();
    if (lRes != 0) return lRes;
    if (!m_pSKFMethod) return QX_ERR_NO_DRIVER;
    QX_LOG(2, "title:%s", title.c_str());

    // Files of the title in the order they go: the first piece first, so that a cut
    // deletion leaves no readable remainder; the pending mark last.
    std::vector<std::string> names;
    for (int i = 0; i < kMaxPieces; ++i) names.push_back(MakeUkeyFileName(title, i));
    names.push_back(PendingFileName(title));
    // File to delete next, and whether anything went; a repeated attempt goes on where the
    // earlier one stopped.
    size_t next = 0;
    bool deleted = false;
    ULONG firstInfo = SAR_OK;
    unsigned long rv = RunPinGated(SKF_PIN_OP_DELETE_FILE, [&]() -> ULONG {
        auto cached = m_UkeyFileMap.find(title);
        if (cached != m_UkeyFileMap.end()) {
            QXWipeString(cached->second);
            m_UkeyFileMap.erase(cached);
        }
        if (next == 0) {
            FILEATTRIBUTE info;
            std::memset(&info, 0, sizeof info);
            firstInfo = m_pSKFMethod->SKF_GetFileInfo(m_hApp, title.c_str(), &info);
            if (firstInfo != SAR_OK && firstInfo != SAR_FILE_NOT_EXIST) return firstInfo;
        }
        // Every piece is looked for, also when the first one is gone: what a cut deletion
        // or write left behind goes as well.
        for (; next < names.size(); ++next) {
            ULONG r = m_pSKFMethod->SKF_DeleteFile(m_hApp, names[next].c_str());
            if (r == SAR_OK)
                deleted = true;
            else if (r != SAR_FILE_NOT_EXIST)
                return r;
        }
        return deleted ? SAR_OK : firstInfo;
    });

    if (rv == SAR_OK) {
        std::string pin = GetPin();
        DEVHANDLE lent = m_ownsDev ? nullptr : m_hDev;
        CloseHandles();
        if (lent)
            InitByDevHandle(lent);
        else
            Init();
        if (!pin.empty()) {
            ULONG retry = 0;
            VerifyPin(pin, &retry);
        }
        QXWipeString(pin);
    }
    QX_LOG(2, "lRes:%d", (int)rv);
    return MapSkf(rv);
}

// ---------------------------------------------------------------------------------------
// Decryption
// ---------------------------------------------------------------------------------------
int CSKFCert::PriKeyDecrypt(const std::string& envelopeB64, std::string& plain) {
    if (envelopeB64.empty()) {
        QX_LOG(2, "QX_PARAM_IS_EMPTY");
        return QX_ERR_EMPTY_PARAM;
    }
    int lRes = SKFCERT_STATUS_GUARD();
    if (lRes != 0) return lRes;
    if (!m_pSKFMethod) return QX_ERR_NO_DRIVER;
    QX_LOG(2, "encryptResB64:%s", WRX_LogExcerpt(envelopeB64).c_str());

    plain.clear();
    PKCS7EnvelopedInfo info;
    lRes = QXCertTools::DecodePKCS7Enveloped(envelopeB64, info);
    if (lRes != 0) {
        QX_LOG(4, "lRes:%d", lRes);
        return lRes;
    }
    std::string encSN = QXCertTools::GetCertInfo(m_EncCertB64, QX_CERT_SERIAL);
    auto recip = encSN.empty() ? info.recipMap.end() : info.recipMap.find(encSN);
    if (recip == info.recipMap.end()) {
        lRes = QX_ERR_DECRYPT;
        QX_LOG(4, "lRes:%d", lRes);
        return lRes;
    }
    const std::string& wrapped = recip->second;
    const std::string& cipher = info.cipherText;
    // The driver takes 32-bit lengths (and the output has a block more).
    if (wrapped.size() > 0xFFFFFFFFu || cipher.size() > 0xFFFFFFFFu - kSm4Block) {
        QX_LOG(4, "lRes:%d", (int)QX_ERR_PARAM);
        return QX_ERR_PARAM;
    }
    // The token's session keys are ECB keys. An SM4-CBC envelope (the form this library
    // builds) is opened by chaining the token's ECB blocks here; the key stays in the token.
    const bool cbc = IsSm4Cbc(info);

    std::string result;
    unsigned long rv = RunPinGated(SKF_PIN_OP_PRIKEY_DECRYPT, [&]() -> ULONG {
        QXWipeString(result);
        HANDLE hKey = nullptr;
        ULONG r = m_pSKFMethod->SKF_ImportSessionKey(m_hCon, SGD_SM4_ECB, Bytes(wrapped),
                                                     static_cast<ULONG>(wrapped.size()), &hKey);
        if (r == SAR_OK) r = m_pSKFMethod->SKF_DecryptInit(hKey, TokenCipherParam(cbc ? SKF_NO_PADDING : SKF_PKCS5_PADDING));
        if (r == SAR_OK) {
            SecretBuf out(cipher.size() + kSm4Block);
            ULONG outLen = static_cast<ULONG>(cipher.size());
            r = m_pSKFMethod->SKF_Decrypt(hKey, Bytes(cipher), static_cast<ULONG>(cipher.size()), out.data(), &outLen);
            if (r == SAR_OK) {
                size_t n = std::min<size_t>(outLen, cipher.size());
                if (!cbc)
                    result.assign(reinterpret_cast<const char*>(out.data()), n);
                else if (!FinishCbc(out.data(), n, cipher, info.iv, result))
                    r = SAR_DECRYPTPADERR;
            }
        }
        if (hKey) m_pSKFMethod->SKF_CloseHandle(hKey);
        return r;
    });
    if (rv == SAR_OK) plain.swap(result);
    QXWipeString(result);
    QX_LOG(2, "lRes:%d", (int)rv);
    return MapSkf(rv);
}

int CSKFCert::PriKeyDecryptByP1(const std::string& symmKeyCipherB64, const std::string& encryptDataB64,
                                const std::string& symAlg, const std::string& initVecB64, std::string& plain) {
    if (symmKeyCipherB64.empty() || encryptDataB64.empty()) {
        QX_LOG(2, "QX_PARAM_IS_EMPTY");
        return QX_ERR_EMPTY_PARAM;
    }
    int lRes = SKFCERT_STATUS_GUARD();
    if (lRes != 0) return lRes;
    if (!m_pSKFMethod) return QX_ERR_NO_DRIVER;
    QX_LOG(2, "symmKeyCipherB64:%s, encryptDataB64:%s, symAlg:%s, initVecB64:%s",
           WRX_LogExcerpt(symmKeyCipherB64).c_str(), WRX_LogExcerpt(encryptDataB64).c_str(), symAlg.c_str(),
           initVecB64.c_str());
    plain.clear();

    int gate = PassPinGate(SKF_PIN_OP_PRIKEY_DECRYPT_P1);
    if (gate != 0) {
        QX_LOG(2, "lRes:%d", gate);
        return gate;
    }

    std::string wrapped = WRX_Base64Decode(symmKeyCipherB64);
    SecretBuf out(kUnwrapBufSize);
    ULONG outLen = kUnwrapBufSize;
    unsigned long rv;
    if (QXCertTools::GetCertInfo(m_SignCertB64, QX_CERT_SIGN_ALG) == kOidSM2SM3) {
        // The driver reads the blob by its own CipherLen: it has to lie inside what was given.
        const size_t head = SKF_ECCCIPHERBLOB_SIZE(0);
        ULONG cipherLen = 0;
        if (wrapped.size() >= head) std::memcpy(&cipherLen, wrapped.data() + offsetof(ECCCIPHERBLOB, CipherLen), sizeof cipherLen);
        if (wrapped.size() < head || cipherLen == 0 || head + static_cast<size_t>(cipherLen) > wrapped.size()) {
            QX_LOG(4, "ECCCIPHERBLOB length:%d, CipherLen:%u", (int)wrapped.size(), (unsigned)cipherLen);
            rv = SAR_INDATALENERR;
        } else {
            rv = m_pSKFMethod->SKF_PrvKeyDecrypt(m_hCon, 2, reinterpret_cast<const ECCCIPHERBLOB*>(wrapped.data()),
                                                 out.data(), &outLen);
        }
        QX_LOG(2, "lRes:%d", (int)rv);
    } else {
        std::string dlls;
        WRX_GetConfigByKey(kSection, "SupportPriKeyDecDlls", dlls, "SKFAPI30079.DLL");
        std::string baseName = WRX_Upper(WRX_GetBaseName(m_pSKFMethod->GetDllPath()));
        if (!dlls.empty() && dlls.find(baseName) == std::string::npos) {
            lRes = QX_ERR_FUNC_MISSING;
            QX_LOG(4, "lRes:%d, SupportPriKeyDecDlls:%s, baseName:%s", lRes, dlls.c_str(), baseName.c_str());
            return lRes;
        }
        rv = m_pSKFMethod->SKF_RSADecrypt(m_hCon, 2, Bytes(wrapped), static_cast<ULONG>(wrapped.size()), out.data(),
                                          &outLen);
        QX_LOG(2, "lRes:%d", (int)rv);
    }

    if (rv == SAR_OK) {
        std::string sessionKey(reinterpret_cast<const char*>(out.data()), std::min<size_t>(outLen, out.size()));
        QXEncDecCTX ctx;
        ctx.alg = QX_ALG_3DES;
        ctx.mode = QX_MODE_CBC;
        std::string iv(8, '\0');
        if (!initVecB64.empty()) iv = WRX_Base64Decode(initVecB64);
        bool known = true;
        if (symAlg == "2.16.840.1.101.3.4.1.2") {
            ctx.alg = QX_ALG_AES128;
            ctx.mode = QX_MODE_CBC;
        } else if (symAlg == kOidSm4) {
            ctx.alg = QX_ALG_SM4;
            ctx.mode = QX_MODE_ECB_OR_CBC;
            iv.clear();
        } else if (symAlg == "1.3.14.3.2.6") {
            ctx.alg = QX_ALG_DES;
            ctx.mode = QX_MODE_ECB_OR_CBC;
            iv.clear();
        } else if (symAlg == "1.2.840.113549.3.7") {
            ctx.alg = QX_ALG_3DES;
            ctx.mode = QX_MODE_CBC;
        } else {
            known = false;
        }
        if (!known) {
            rv = QX_ERR_PARAM;
        } else {
            ctx.iv = iv;
            plain = WRX_DecryptData(WRX_Base64Decode(encryptDataB64), sessionKey, iv, ctx);
            if (plain.empty()) rv = QX_ERR_DECRYPT_EMPTY;
        }
        QXWipeString(sessionKey);
    }
    QX_LOG(2, "lRes:%d", (int)rv);
    return MapSkf(rv);
}

// ---------------------------------------------------------------------------------------
// Symmetric encryption
// ---------------------------------------------------------------------------------------
int CSKFCert::SymmEncrypt(const std::string& wrappedKey, const std::string& data, const std::string&,
                          const std::string&, const std::string&, std::string& cipherB64) {
    if (wrappedKey.empty() || data.empty()) {
        QX_LOG(2, "QX_PARAM_IS_EMPTY");
        return QX_ERR_EMPTY_PARAM;
    }
    int lRes = SKFCERT_STATUS_GUARD();
    if (lRes != 0) return lRes;
    if (!m_pSKFMethod) return QX_ERR_NO_DRIVER;
    if (data.size() > 0xFFFFFFF0u || wrappedKey.size() > 0xFFFFFFFFu) return QX_ERR_PARAM;

    std::string cipher;
    unsigned long rv = RunPinGated(SKF_PIN_OP_SYMM_ENCRYPT, [&]() -> ULONG {
        cipherB64.clear();
        cipher.clear();
        HANDLE hKey = nullptr;
        ULONG r = m_pSKFMethod->SKF_ImportSessionKey(m_hCon, SGD_SM4_ECB, Bytes(wrappedKey),
                                                     static_cast<ULONG>(wrappedKey.size()), &hKey);
        if (r == SAR_OK) r = m_pSKFMethod->SKF_EncryptInit(hKey, TokenCipherParam(SKF_PKCS5_PADDING));
        ULONG outLen = 0;
        if (r == SAR_OK)
            r = m_pSKFMethod->SKF_Encrypt(hKey, Bytes(data), static_cast<ULONG>(data.size()), nullptr, &outLen);
        if (r == SAR_OK) {
            std::vector<BYTE> out;
            try {
                out.assign(static_cast<size_t>(outLen) + 1, 0);
            } catch (const std::bad_alloc&) {
                r = SAR_MEMORYERR;
            }
            if (r == SAR_OK) {
                ULONG len = outLen;
                r = m_pSKFMethod->SKF_Encrypt(hKey, Bytes(data), static_cast<ULONG>(data.size()), out.data(), &len);
                if (r == SAR_OK) cipher.assign(reinterpret_cast<const char*>(out.data()), std::min<size_t>(len, outLen));
            }
        }
        if (hKey) m_pSKFMethod->SKF_CloseHandle(hKey);
        return r;
    });
    if (rv == SAR_OK) cipherB64 = WRX_Base64Encode(cipher);
    QX_LOG(2, "lRes:%d, symmCipherTextB64:%s", (int)rv, WRX_LogExcerpt(cipherB64).c_str());
    return MapSkf(rv);
}
