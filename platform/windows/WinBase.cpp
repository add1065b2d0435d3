// Last error, message texts, files, locks and handle registry of the store layer.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <set>
#include <unordered_map>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include "QXUtils.h"
#include "WinCryptInternal.h"

namespace {
// Each thread has its own value, so a failure in one thread does not overwrite the code another is
// about to read. It starts at 0.
thread_local DWORD t_lastError = 0;
}

extern "C" DWORD GetLastError(void) { return t_lastError; }
extern "C" void SetLastError(DWORD code) { t_lastError = code; }

namespace qxwin {

// Lets a function set the code and return in one statement, as in return
// fail(ERROR_INVALID_HANDLE). Success does not reset the code, so it means something only after a
// call has reported failure.
BOOL fail(DWORD code) {
    SetLastError(code);
    return FALSE;
}

// ---- files ----------------------------------------------------------------------------

std::string storesRoot() { return WRX_GetDataRoot() + "stores/"; }
std::string storeDir(const std::string& canonicalName) { return storesRoot() + canonicalName + "/"; }
std::string keysDir() { return storesRoot() + "keys/"; }

// Creates each missing level in turn, for the owner only. For "/a/b/" the loop tries "/a", "/a/b"
// and then "/a/b/". The search starts at pos + 1, so the leading slash does not yield an empty
// name.
bool makeDirs(const std::string& dir) {
    std::string cur;
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = dir.find('/', pos + 1);
        cur = dir.substr(0, pos);
        if (cur.empty()) continue;
        // A level that exists is no error, which also covers another process creating it at the
        // same moment. Its permissions stay as they are.
        if (mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    // EEXIST is also reported when a plain file has the name, so the end result is checked to be a
    // directory. An empty dir fails here as well.
    struct stat st;
    return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Replaces the contents of out. On false it may be empty or hold the part read before the error,
// so callers must not use it then.
bool readFile(const std::string& path, std::string& out) {
    out.clear();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[8192];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(fd);
    // read returns 0 at the end of the file and -1 on an error, so an empty file counts as
    // success.
    return n == 0;
}

// Readers see either the old contents or the new, not a mixture: the data goes to a temporary file
// that then takes over the name. On failure before the rename the old file is untouched and the
// temporary one is removed.
bool atomicWrite(const std::string& path, const std::string& data, int mode) {
    static std::atomic<unsigned> counter{0};
    char suffix[64];
    // Process id and counter keep writers in different processes and threads apart: the first
    // write of process 4711 to "x" uses "x.tmp.4711.0". The file lies beside its target because
    // rename works only within one file system.
    snprintf(suffix, sizeof suffix, ".tmp.%d.%u", static_cast<int>(getpid()), counter.fetch_add(1));
    std::string tmp = path + suffix;
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return false;
    const char* p = data.data();
    size_t left = data.size();
    bool ok = true;
    while (left > 0) {
        // write may accept only part of the data, so the loop continues from where it stopped. An
        // interruption by a signal is retried.
        ssize_t n = write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    // The data must reach the disk before the rename. Otherwise a crash could leave the final name
    // pointing at an empty or incomplete file.
    if (ok && fsync(fd) != 0) ok = false;
    if (close(fd) != 0) ok = false;
    if (ok && rename(tmp.c_str(), path.c_str()) != 0) ok = false;
    if (!ok) unlink(tmp.c_str());
    return ok;
}

// A file that is already gone counts as removed, so the call can be repeated.
bool removeFile(const std::string& path) { return unlink(path.c_str()) == 0 || errno == ENOENT; }

// Waits until the lock is granted: one holder if exclusive, otherwise shared with other readers.
// The constructor reports no error; when opening or locking fails, m_fd is negative and current()
// returns false.
FileLock::FileLock(const std::string& path, bool exclusive) : m_path(path) {
    // Read-only: flock needs no more, and closing it is no write that a folder watch reports.
    m_fd = open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
    if (m_fd < 0) return;
    while (flock(m_fd, exclusive ? LOCK_EX : LOCK_SH) != 0) {
        if (errno != EINTR) {
            close(m_fd);
            m_fd = -1;
            return;
        }
    }
}

// flock locks the opened file, not its name. While a thread waits, the holder may delete or
// replace the file, and the lock then guards something nobody else will open. Comparing device and
// inode of the descriptor with those of the path reveals this; on false the lock protects nothing
// under that name.
bool FileLock::current() const {
    struct stat locked, named;
    return m_fd >= 0 && fstat(m_fd, &locked) == 0 && stat(m_path.c_str(), &named) == 0 &&
           locked.st_dev == named.st_dev && locked.st_ino == named.st_ino;
}

FileLock::~FileLock() {
    if (m_fd >= 0) {
        flock(m_fd, LOCK_UN);
        close(m_fd);
    }
}

// Writes two digits for each byte, high half first: byte 0xAF becomes "AF" or "af", depending on
// the digits passed. The loop variable is unsigned so that bytes from 0x80 up do not give a
// negative index.
static std::string hexOf(const std::string& bytes, const char* digits) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}
std::string hexUpper(const std::string& bytes) { return hexOf(bytes, "0123456789ABCDEF"); }
std::string hexLower(const std::string& bytes) { return hexOf(bytes, "0123456789abcdef"); }

// Needs exactly len digits, in either case. The cast matters because isxdigit is undefined for
// negative char values.
bool isHex(const std::string& s, size_t len) {
    if (s.size() != len) return false;
    for (char c : s)
        if (!isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// Returns the raw digest bytes, not hexadecimal text: 20 for SHA1, 32 for SHA256 and 16 for MD5.
// An empty string means that the digest could not be computed, for instance because the library
// does not offer the algorithm.
static std::string digest(const char* name, const std::string& data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!EVP_Digest(data.data(), data.size(), md, &n, EVP_get_digestbyname(name), nullptr)) return std::string();
    return std::string(reinterpret_cast<char*>(md), n);
}
std::string sha1(const std::string& data) { return digest("SHA1", data); }
std::string sha256(const std::string& data) { return digest("SHA256", data); }
std::string md5(const std::string& data) { return digest("MD5", data); }

// A null pointer gives an empty string, so optional texts need no check before the call.
std::string toUtf8(const wchar_t* w) { return w ? toUtf8(std::wstring(w)) : std::string(); }

std::string toUtf8(const std::wstring& w) {
    std::string out;
    for (wchar_t wc : w) {
        uint32_t c = static_cast<uint32_t>(wc);
        // Surrogates and values above 0x10FFFF have no UTF-8 form, so each becomes the replacement
        // character U+FFFD. Each wchar_t is taken as a whole code point; surrogate pairs are not
        // joined.
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            // The lead byte holds the top 4 bits and two further bytes hold 6 bits each. U+20AC
            // becomes E2 82 AC.
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Does not fail: malformed input yields U+FFFD in its place, so the result may differ from the
// source when converted back.
std::wstring toWide(const std::string& s) {
    std::wstring out;
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        uint32_t cp;
        size_t n;
        // The lead byte gives the sequence length n and the first bits of the code point. A stray
        // continuation byte or a lead byte from 0xF8 up matches no form and is replaced alone.
        if (c < 0x80) { cp = c; n = 1; }
        else if ((c & 0xE0) == 0xC0) { cp = c & 0x1F; n = 2; }
        else if ((c & 0xF0) == 0xE0) { cp = c & 0x0F; n = 3; }
        else if ((c & 0xF8) == 0xF0) { cp = c & 0x07; n = 4; }
        else { out += L'\xFFFD'; ++i; continue; }
        // A sequence cut off by the end of the text gives one replacement character for the whole
        // remainder. Checking first keeps the loop below inside the string.
        if (i + n > s.size()) { out += L'\xFFFD'; break; }
        bool bad = false;
        for (size_t k = 1; k < n; ++k) {
            unsigned char cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) { bad = true; break; }
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Moves on by one byte only, so a valid character behind a broken sequence survives: C3 41
        // gives U+FFFD and then "A".
        if (bad) { out += L'\xFFFD'; ++i; continue; }
        out += static_cast<wchar_t>(cp);
        i += n;
    }
    return out;
}

// ---- handles --------------------------------------------------------------------------

namespace {
// Guards the handle map; registerHandle, unregisterHandle and isHandle each hold it for their
// whole access.
std::mutex g_handleMu;
std::unordered_map<const void*, Kind>& handles() {
    // The map is allocated once and not destroyed, so code that runs during process exit can still
    // register or look up handles.
    static auto* m = new std::unordered_map<const void*, Kind>();  // lives past exit-time users
    return *m;
}
}  // namespace

void registerHandle(const void* p, Kind k) {
    // An address that is already registered takes the new kind. That matters because the allocator
    // may hand out the address of a freed object again.
    std::lock_guard<std::mutex> g(g_handleMu);
    handles()[p] = k;
}

void unregisterHandle(const void* p) {
    std::lock_guard<std::mutex> g(g_handleMu);
    handles().erase(p);
}

// Looks the pointer up by value without dereferencing it, so a stale or invented handle is simply
// not found. A known handle of another kind is refused as well. The lock ends on return, so the
// answer does not keep the object alive.
bool isHandle(const void* p, Kind k) {
    if (!p) return false;
    std::lock_guard<std::mutex> g(g_handleMu);
    auto it = handles().find(p);
    return it != handles().end() && it->second == k;
}

}  // namespace qxwin

// ---- message texts --------------------------------------------------------------------

namespace {
struct MsgText {
    DWORD code;
    const wchar_t* text;
};
// FormatMessageW searches this table by code from start to end, so the order is free. A code
// without an entry has no text, and the caller gets 0.
const MsgText kTexts[] = {
    {ERROR_SUCCESS, L"The operation completed successfully."},
    {ERROR_FILE_NOT_FOUND, L"The system cannot find the file specified."},
    {ERROR_ACCESS_DENIED, L"Access is denied."},
    {ERROR_INVALID_HANDLE, L"The handle is invalid."},
    {ERROR_NOT_ENOUGH_MEMORY, L"Not enough memory resources are available to process this command."},
    {ERROR_INVALID_DATA, L"The data is invalid."},
    {ERROR_INVALID_PARAMETER, L"The parameter is incorrect."},
    {ERROR_CALL_NOT_IMPLEMENTED, L"This function is not supported on this system."},
    {ERROR_ALREADY_EXISTS, L"Cannot create a file when that file already exists."},
    {ERROR_MORE_DATA, L"More data is available."},
    {ERROR_NO_MORE_ITEMS, L"No more data is available."},
    {ERROR_CANCELLED, L"The operation was canceled by the user."},
    {E_ACCESSDENIED, L"Access is denied."},
    {E_INVALIDARG, L"The parameter is incorrect."},
    {NTE_BAD_UID, L"Bad UID."},
    {NTE_BAD_HASH, L"Bad Hash."},
    {NTE_BAD_KEY, L"Bad Key."},
    {NTE_BAD_LEN, L"Bad Length."},
    {NTE_BAD_DATA, L"Bad Data."},
    {NTE_BAD_SIGNATURE, L"Invalid Signature."},
    {NTE_BAD_ALGID, L"Invalid algorithm specified."},
    {NTE_BAD_FLAGS, L"Invalid flags specified."},
    {NTE_BAD_TYPE, L"Invalid type specified."},
    {NTE_BAD_HASH_STATE, L"Hash not valid for use in specified state."},
    {NTE_NO_KEY, L"Key does not exist."},
    {NTE_NO_MEMORY, L"Insufficient memory available for the operation."},
    {NTE_EXISTS, L"Object already exists."},
    {NTE_PERM, L"Access denied."},
    {NTE_NOT_FOUND, L"Object was not found."},
    {NTE_BAD_PROVIDER, L"Invalid provider specified."},
    {NTE_BAD_PROV_TYPE, L"Invalid provider type specified."},
    {NTE_BAD_KEYSET, L"Keyset does not exist"},
    {NTE_KEYSET_NOT_DEF, L"The keyset is not defined."},
    {NTE_PROVIDER_DLL_FAIL, L"Provider DLL failed to initialize correctly."},
    {NTE_BAD_KEYSET_PARAM, L"The Keyset parameter is invalid."},
    {NTE_FAIL, L"An internal error occurred."},
    {NTE_SILENT_CONTEXT, L"Provider could not perform the action since the context was acquired as silent."},
    {NTE_INVALID_HANDLE, L"The supplied handle is invalid."},
    {NTE_INVALID_PARAMETER, L"The parameter is incorrect."},
    {NTE_BUFFER_TOO_SMALL, L"The buffer supplied to a function was too small."},
    {NTE_NOT_SUPPORTED, L"The requested operation is not supported."},
    {CRYPT_E_MSG_ERROR, L"An error occurred while performing an operation on a cryptographic message."},
    {CRYPT_E_UNKNOWN_ALGO, L"Unknown cryptographic algorithm."},
    {CRYPT_E_INVALID_MSG_TYPE, L"Invalid cryptographic message type."},
    {CRYPT_E_BAD_ENCODE, L"An error occurred during encode or decode operation."},
    {CRYPT_E_NOT_FOUND, L"Cannot find object or property."},
    {CRYPT_E_EXISTS, L"The object or property already exists."},
    {CRYPT_E_NO_KEY_PROPERTY, L"Cannot find the certificate and private key for decryption."},
    {CRYPT_E_NO_DECRYPT_CERT, L"Cannot find the certificate and private key to use for decryption."},
    {CRYPT_E_ASN1_BADTAG, L"ASN1 bad tag value met."},
    {SCARD_E_NO_SMARTCARD, L"The operation requires a Smart Card, but no Smart Card is currently in the device."},
    {SCARD_W_REMOVED_CARD, L"The smart card has been removed, so that further communication is not possible."},
    {SCARD_W_SECURITY_VIOLATION, L"Access was denied because of a security violation."},
    {SCARD_W_WRONG_CHV, L"The card cannot be accessed because the wrong PIN was presented."},
    {SCARD_W_CANCELLED_BY_USER, L"The action was cancelled by the user."},
    {SCARD_W_CARD_NOT_AUTHENTICATED, L"No PIN was presented to the smart card."},
};
}  // namespace

// Only system messages are supported, and the source, language and argument parameters are
// ignored. Returns the length in characters without the terminating zero; 0 means failure, with
// the reason in GetLastError.
extern "C" DWORD FormatMessageW(DWORD dwFlags, const void*, DWORD dwMessageId, DWORD, LPWSTR lpBuffer, DWORD nSize,
                                va_list*) {
    if (!(dwFlags & FORMAT_MESSAGE_FROM_SYSTEM) || !lpBuffer) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const wchar_t* text = nullptr;
    for (const auto& t : kTexts)
        if (t.code == dwMessageId) text = t.text;
    if (!text) {
        SetLastError(317);  // ERROR_MR_MID_NOT_FOUND
        return 0;
    }
    // The line break is part of the message and of the returned length. "Bad Key." has 8
    // characters, so the result is 10 and a caller's buffer needs room for 11.
    std::wstring msg = std::wstring(text) + L"\r\n";
    // With this flag lpBuffer is really the address of a pointer, which receives a new block, and
    // nSize is not looked at. The caller releases the block with LocalFree, which is why malloc is
    // used here.
    if (dwFlags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
        auto* buf = static_cast<wchar_t*>(malloc((msg.size() + 1) * sizeof(wchar_t)));
        if (!buf) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return 0;
        }
        wmemcpy(buf, msg.c_str(), msg.size() + 1);
        *reinterpret_cast<wchar_t**>(lpBuffer) = buf;
    } else {
        // nSize counts characters, not bytes. A buffer that is too small is left untouched rather
        // than filled with a shortened text.
        if (nSize < msg.size() + 1) {
            SetLastError(122);  // ERROR_INSUFFICIENT_BUFFER
            return 0;
        }
        wmemcpy(lpBuffer, msg.c_str(), msg.size() + 1);
    }
    return static_cast<DWORD>(msg.size());
}

// Counterpart of the malloc in FormatMessageW, so it may only be given memory from malloc. Null is
// allowed, and the null result signals success.
extern "C" HANDLE LocalFree(HANDLE hMem) {
    free(hMem);
    return nullptr;
}

// Changes the buffer in place and goes by the length alone, so a zero byte does not stop it. Only
// a to z are converted, whatever the locale; bytes of multi-byte characters stay as they are.
extern "C" DWORD CharUpperBuffA(LPSTR lpsz, DWORD cchLength) {
    if (!lpsz) return 0;
    for (DWORD i = 0; i < cchLength; ++i)
        if (lpsz[i] >= 'a' && lpsz[i] <= 'z') lpsz[i] = static_cast<char>(lpsz[i] - 'a' + 'A');
    return cchLength;
}
