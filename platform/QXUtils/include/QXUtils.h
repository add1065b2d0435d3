// The utility library: logging, last error and code texts, settings, text and encoding,
// Base64, digests, random, symmetric ciphers, RSA and certificate-time helpers, files,
// modules and processes, HTTP (CWRXHttp) and the firewall allow-list.
//
// Data root: $QX_HOME (default ~/.local/share/QXCertBase). Module directory: the folder of
// libQXCertBase.so, or $QX_MODULE_DIR.
#pragma once

#include <cstdint>
#include <cstdarg>
#include <string>
#include <vector>
#include <map>
#include <functional>

#include <json/json.h>

#include "WinTypes.h"
#include "QXErrorCodes.h"
#include "QXErrorText.h"

#define QXUTILS_API __attribute__((visibility("default")))

// ---------------------------------------------------------------------------------------
// Shared records
// ---------------------------------------------------------------------------------------

// Result of an HTTP call. code: 0 for a 2xx status, else the HTTP status (or a transport
// code). text1: the reply body for JSON callers (a message on failure), text2: reply
// headers, text3: the body as stored for file callers.
class QXUTILS_API QXReqResult {
public:
    QXReqResult() = default;
    virtual ~QXReqResult() = default;
    int32_t code = 0;
    std::string text1;
    std::string text2;
    std::string text3;
};

// Parameters of a symmetric operation, passed by value.
struct QXUTILS_API QXEncDecCTX {
    int32_t alg = 0;
    int32_t mode = 0;
    std::string iv;
};

// QXEncDecCTX algorithm codes.
enum : int32_t {
    QX_ALG_DES = 1,
    QX_ALG_3DES = 3,     // EDE3, 24-byte key
    QX_ALG_AES128 = 4,
    QX_ALG_SM4 = 7,
};
// QXEncDecCTX mode codes: 1 is ECB with an empty IV and CBC with one; 2 is CBC (empty IV:
// all zero bytes). PKCS#7 padding in every mode.
enum : int32_t {
    QX_MODE_ECB_OR_CBC = 1,
    QX_MODE_CBC = 2,
};

// WRX_Digest algorithm codes.
enum : int {
    QX_HASH_UNKNOWN = 0,
    QX_HASH_SHA1 = 1,
    QX_HASH_SM3 = 2,
    QX_HASH_SHA256 = 3,
    QX_HASH_SHA384 = 4,
    QX_HASH_SHA512 = 5,
    QX_HASH_MD5 = 6,
};

// ---------------------------------------------------------------------------------------
// Log
// ---------------------------------------------------------------------------------------
// Levels: 0 error, 1 warning, 2 information, 4 debug. A line is written when its level is
// at most the threshold "LogLevel" (section QXUtils, default 2), which is read again when the
// settings change in this process and at least once a second. Files: $QX_HOME/log/, owner-only.
QXUTILS_API void QX_WriteLog(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
QXUTILS_API void QX_WriteLog(int level, const wchar_t* fmt, ...);
QXUTILS_API void QX_WriteLogV(int level, const char* fmt, va_list ap);
// True when a line of this level would be written.
QXUTILS_API bool QX_LogEnabled(int level);
// Lines are written in batches, within a short interval (errors, level 0, at once). This
// writes the lines logged so far now.
QXUTILS_API void QX_FlushLog();
// While held (calls nest), the calling thread's lines, other than errors, are kept by the
// thread, in order, and queued together when the last hold ends: for a thread holding a lock
// that others wait for, so that it does not contend with their lines meanwhile.
QXUTILS_API void QX_LogHoldLines(bool hold);
// Path of today's log file, with every line logged so far in it (for tests and the demo).
QXUTILS_API std::string QX_GetLogFilePath();
// What a log line shows of a payload, signature or envelope: a short prefix and the size,
// never the whole. A text (Base64 as passed around) gives its first characters and its
// length in characters; rawBytes gives the Base64 of the first bytes and the size in bytes.
// Empty stays empty.
QXUTILS_API std::string WRX_LogExcerpt(const std::string& value, bool rawBytes = false);

// "<file [line] - function> <message>", the system's log line form. The arguments are
// evaluated only when the line is written.
#define QX_LOG(level, fmt, ...)                                                                         \
    do {                                                                                                \
        if (QX_LogEnabled(level))                                                                       \
            QX_WriteLog((level), "<%s [%d] - %s> <" fmt ">", __FILE__, __LINE__, __func__, ##__VA_ARGS__); \
    } while (0)

// ---------------------------------------------------------------------------------------
// Errors
// ---------------------------------------------------------------------------------------
// One process-wide last error (not per thread).
QXUTILS_API void WRX_SetLastError(long code);
QXUTILS_API void WRX_SetLastError(long code, const std::string& text);
QXUTILS_API long WRX_GetLastError();
QXUTILS_API long WRX_GetLastError(std::string& text);
// WRX_GetErrorMsg and WRX_IsUnknownError: QXErrorText.h (a public header).
// Every code of the table, in ascending order (for tests).
QXUTILS_API std::vector<long> WRX_GetKnownErrorCodes();

// ---------------------------------------------------------------------------------------
// Settings
// ---------------------------------------------------------------------------------------
// INI files: $QX_HOME/config.ini (machine) under $QX_HOME/user.ini (user overlay, written by
// WRX_SetUserConfig). The user overlay wins. Returns non-zero when the setting was read
// (and was of the asked-for type, for the int form); else value = default and 0.
QXUTILS_API int WRX_GetConfigByKey(const std::string& section, const std::string& key, int& value, int def);
QXUTILS_API int WRX_GetConfigByKey(const std::string& section, const std::string& key, std::string& value,
                                   const std::string& def);
// Writes the user overlay. Sections, keys or values holding a line break, or keys holding
// '=' or '[' / ']', are refused (10001). 0 on success.
QXUTILS_API int WRX_SetUserConfig(const std::string& section, const std::string& key, const std::string& value);
// Drops cached settings so that the next read sees the files again.
QXUTILS_API void WRX_ReloadConfig();
// Decrypts a setting stored encrypted ("ENC:" + Base64). Empty result: use the text as stored.
QXUTILS_API std::string WRX_DecryptEncryptedConfigInfo(const std::string& stored);
// Encrypts a text into the stored form WRX_DecryptEncryptedConfigInfo reads.
QXUTILS_API std::string WRX_EncryptConfigInfo(const std::string& plain);
// INI read from an arbitrary file. Copies at most size-1 characters and a terminator;
// returns the number of characters copied.
QXUTILS_API int WRX_ReadProfileString(const char* section, const char* key, const char* def, char* buf,
                                      int size, const char* iniPath);
QXUTILS_API std::string WRX_GetLanguageText(const std::string& key);
QXUTILS_API std::wstring WRX_GetLanguageTextW(const std::string& key);
// Reads a JSON member into out; absent or of another type gives the default (returns false).
// Never throws.
QXUTILS_API bool WRX_GetJsonValue(const Json::Value& member, int& out, int def);
QXUTILS_API bool WRX_GetJsonValue(const Json::Value& member, std::string& out, const std::string& def);
QXUTILS_API bool WRX_GetJsonValue(const Json::Value& object, const char* key, int& out, int def);
QXUTILS_API bool WRX_GetJsonValue(const Json::Value& object, const char* key, std::string& out,
                                  const std::string& def);
// Parses JSON text without throwing; false on bad text.
QXUTILS_API bool WRX_ParseJson(const std::string& text, Json::Value& out);
// Json::FastWriter output.
QXUTILS_API std::string WRX_JsonWrite(const Json::Value& value);

// Data root ($QX_HOME), module directory ($QX_MODULE_DIR or the folder of libQXCertBase.so),
// both ending in '/'.
QXUTILS_API std::string WRX_GetDataRoot();
QXUTILS_API std::string WRX_GetModuleDir();
// Expands "%Name%" from the [Paths] section of the settings (ProgramFiles, APPDATA, ...: each
// defaults to a folder under the data root), turns '\' into '/'.
QXUTILS_API std::string WRX_ExpandPath(const std::string& path);

// ---------------------------------------------------------------------------------------
// Text
// ---------------------------------------------------------------------------------------
QXUTILS_API size_t WRX_Len(const char* s);
QXUTILS_API size_t WRX_Len(const wchar_t* s);
// ASCII upper case; other bytes are left as they are.
QXUTILS_API std::string WRX_Upper(const std::string& s);
QXUTILS_API char* WRX_Upper(char* s, int len);   // in place; len -1: up to the terminator
QXUTILS_API std::string WRX_Lower(const std::string& s);
// 0 when equal.
QXUTILS_API int WRX_Compare(const std::string& a, const std::string& b, bool ignoreCase);
QXUTILS_API int WRX_Compare(const std::wstring& a, const std::wstring& b, bool ignoreCase);
QXUTILS_API bool WRX_StartsWith(const std::string& s, const std::string& prefix);
QXUTILS_API std::string WRX_StrReplace(const std::string& s, const std::string& from, const std::string& to);
QXUTILS_API std::wstring WRX_StrReplace(const std::wstring& s, const std::wstring& from, const std::wstring& to);
// sep may be a single zero byte (std::string(1, '\0')). dropEmpty true: no empty parts;
// false: empty parts between separators are kept, trailing empty parts are dropped.
QXUTILS_API std::vector<std::string> WRX_Split(const std::string& s, const std::string& sep, bool dropEmpty);
QXUTILS_API std::vector<std::wstring> WRX_Split(const std::wstring& s, const std::wstring& sep, bool dropEmpty);
// *len: buffer size in characters on entry, srcLen + 1 on return. Copies src and a
// terminator and returns true when srcLen + 1 <= *len; otherwise writes nothing.
QXUTILS_API bool WRX_StrCopy(char* dst, uint32_t* len, const char* src, uint32_t srcLen);
QXUTILS_API bool WRX_StrCopy(wchar_t* dst, uint32_t* len, const wchar_t* src, uint32_t srcLen);
QXUTILS_API bool WRX_StrCopy(char* dst, int* len, const char* src, int srcLen);
// "ANSI" is GBK (code page 936), as on the systems the library was written for.
QXUTILS_API std::wstring WRX_ToWideChar(const std::string& ansi);
QXUTILS_API std::string WRX_ToMultiByte(const std::wstring& wide);
QXUTILS_API std::string WRX_WideCharToUtf8(const std::wstring& wide);
QXUTILS_API std::wstring WRX_Utf8ToWideChar(const std::string& utf8);
QXUTILS_API std::string WRX_MultiByteToUtf8(const std::string& ansi);
QXUTILS_API std::string WRX_Utf8ToMultiByte(const std::string& utf8);
QXUTILS_API bool WRX_IsUtf8(const std::string& s);
// Lower-case hex of the bytes.
QXUTILS_API std::string WRX_CharToHex(const std::string& bytes);
// Hex text to bytes; empty on bad text.
QXUTILS_API std::string WRX_HexToChar(const std::string& hex);
// File name after the last '/' or '\'.
QXUTILS_API std::string WRX_GetBaseName(const std::string& path);
QXUTILS_API std::wstring WRX_GetBaseName(const std::wstring& path);
QXUTILS_API std::string WRX_Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// ---------------------------------------------------------------------------------------
// Data
// ---------------------------------------------------------------------------------------
// Encode: no line breaks. Decode: white space is skipped; any other bad input gives "".
QXUTILS_API std::string WRX_Base64Encode(const std::string& data);
QXUTILS_API std::string WRX_Base64Encode(const unsigned char* data, size_t len);
QXUTILS_API std::string WRX_Base64Decode(const std::string& text);
// Raw digest; empty for an unknown algorithm.
QXUTILS_API std::string WRX_Digest(const std::string& data, int alg);
QXUTILS_API std::string WRX_DigestFileW(const std::wstring& path, int alg);
QXUTILS_API std::string WRX_DigestFile(const std::string& path, int alg);
// Digest OIDs and the RSA signature OIDs (1.2.840.113549.1.1.5 / .11 ...) to QX_HASH_*;
// QX_HASH_UNKNOWN when not known.
QXUTILS_API int WRX_GetHashAlgByName(const std::string& oidOrName);
// OID text of a digest algorithm ("" when unknown).
QXUTILS_API std::string WRX_GetHashOid(int alg);
QXUTILS_API std::string WRX_GenRand(size_t n);
// Empty on any failure (unknown algorithm, wrong key or IV length, bad padding).
QXUTILS_API std::string WRX_EncryptData(const std::string& data, const std::string& key, const std::string& iv,
                                        QXEncDecCTX ctx);
QXUTILS_API std::string WRX_DecryptData(const std::string& data, const std::string& key, const std::string& iv,
                                        QXEncDecCTX ctx);
QXUTILS_API int WRX_GetKeyLength(QXEncDecCTX ctx);
QXUTILS_API int WRX_GetIvLength(QXEncDecCTX ctx);
// RSA PKCS#1 v1.5 private-key decryption. keyPem empty with useOwnKey: the key in the file
// named by setting [QXUtils] OwnKeyFile. 0 on success.
QXUTILS_API int WRX_RSAPriKeyDecrypt(const std::string& keyPem, const std::string& cipherB64, std::string& plain,
                                     bool useOwnKey);
// 0 when the PKCS#1 v1.5 signature over data is valid for the certificate's key. hashAlg:
// a digest or signature OID; empty: the digest of the certificate's own signature algorithm.
QXUTILS_API int WRX_VerifyRSASignData(const std::string& certB64, const std::string& data,
                                      const std::string& signature, const std::string& hashAlg);
// Base64 DER DigestInfo of a hash; oid may be a digest or an RSA signature OID.
QXUTILS_API std::string WRX_GenX509SIGDataB64(const std::string& hash, const std::string& oid);
// 0, or 20019 when time (0: now) lies outside the certificate's validity; 20010 not a cert.
QXUTILS_API int WRX_CheckCertVaild(const std::string& certB64, int64_t time);
// Seconds since 1970 (UTC); 0 on failure.
QXUTILS_API int64_t WRX_GetTimeFromASN1(const void* asn1Time /* const ASN1_TIME* */);
QXUTILS_API int64_t WRX_GetCurTime();

// ---------------------------------------------------------------------------------------
// Files, modules, processes
// ---------------------------------------------------------------------------------------
QXUTILS_API bool WRX_Exists(const std::string& path);
QXUTILS_API bool WRX_Exists(const std::wstring& path);
// Whole file; empty when missing.
QXUTILS_API std::string WRX_ReadAll(const std::string& path);
QXUTILS_API std::string WRX_ReadAll(const std::wstring& path);
// Appends to a file (and makes its folders), creating it owner-only whatever the umask; a
// file others could read is narrowed to the owner. true on success.
QXUTILS_API bool WRX_AppendFile(const std::string& path, const std::string& data);
// Writes atomically (temporary file, then rename). true on success.
QXUTILS_API bool WRX_WriteAll(const std::string& path, const std::string& data);
QXUTILS_API bool WRX_WriteAll(const std::wstring& path, const std::string& data);
// Empty name: creates a new empty temporary file and returns its path; else creates the file
// (and its folders). "" on failure.
QXUTILS_API std::string WRX_CreateFile(const std::string& name);
QXUTILS_API bool WRX_DeleteFile(const std::string& path);
// Deletes a file or a whole folder.
QXUTILS_API bool WRX_DeleteFileEx(const std::string& path);
QXUTILS_API bool WRX_MakeDirs(const std::string& path);
// Names in the folder (no "." or ".."), sorted.
QXUTILS_API std::vector<std::string> WRX_EnumDir(const std::string& folder);

// Change detection for caches of what files hold. WRX_FolderStamp answers a number that
// moves whenever something may have changed in the folder since it last moved (entries
// made, removed or renamed; with contents also writes to them and their attributes):
// equal answers mean nothing changed in between, in this process or any other. Where the
// folder cannot be watched (it does not exist, the system refuses a watch) every call
// answers a new number and *watched, when given, is false.
QXUTILS_API uint64_t WRX_FolderStamp(const std::string& folder, bool contents, bool* watched = nullptr);
// While one is alive on a thread, the folder stamps (and the settings) that thread sees
// are those of the scope's start: the system's queue of changes is read once, at the first
// look. Changes this process makes through the settings writer are seen at once. An
// exported call holds one for its run; a nested one looks afresh at its start.
class QXUTILS_API WRX_ChangeScope {
public:
    WRX_ChangeScope();
    ~WRX_ChangeScope();
    WRX_ChangeScope(const WRX_ChangeScope&) = delete;
    WRX_ChangeScope& operator=(const WRX_ChangeScope&) = delete;

private:
    uint64_t m_previous;
};
QXUTILS_API std::wstring WRX_GetSysTempPathW();
QXUTILS_API std::wstring QX_FormartPath(const std::string& dir, const std::wstring& name);

// Module loading: a relative name is looked up in the module directory only; "X.dll" falls
// back to "X.so". An absolute name is loaded as it is (".dll" likewise falls back). null on
// failure.
QXUTILS_API HMODULE WRX_LoadLibrary(const std::string& name);
QXUTILS_API HMODULE WRX_LoadLibrary(const std::wstring& name);
QXUTILS_API bool WRX_FreeLibrary(HMODULE module);
// Handle of a loaded module by name ("QXCertBase" is this library); null when not loaded.
QXUTILS_API HMODULE WRX_GetModuleHandle(const std::string& name);
// Folder of the module ending in '/'; null: the running program's folder.
QXUTILS_API std::string WRX_GetModulePath(HMODULE module);
QXUTILS_API std::wstring WRX_GetModulePathW(HMODULE module);
// Full file name of a loaded module.
QXUTILS_API std::string WRX_GetModuleFileName(HMODULE module);
QXUTILS_API bool WRX_SetCurrentDirectory(const std::string& path);
QXUTILS_API bool WRX_SetCurrentDirectory(const std::wstring& path);

// Process helpers over /proc. Names compare without regard to case; ".exe" is ignored.
QXUTILS_API bool WRX_GetProcessIDByName(const std::wstring& name, uint32_t& pid);  // pid 0: not running
QXUTILS_API bool WRX_KillProcess(uint32_t pid);
QXUTILS_API bool WRX_KillProcessByName(const std::wstring& name);
QXUTILS_API std::vector<HWND> WRX_GetHWndsByProcessID(uint32_t pid);
// Starts a program ("X.exe" falls back to "X"); "runas" starts it as it is (no elevation here). waitMs: 0 no wait,
// 0xFFFFFFFF until it ends. Non-zero when started (and, when waited for, ended with 0).
QXUTILS_API int WRX_LaunchFile(const std::wstring& file, const std::wstring& params, const std::wstring& verb,
                               int flag, uint32_t waitMs);
QXUTILS_API bool WRX_ReStartApp(const std::string& path);
QXUTILS_API bool WRX_ReStartAppEx(const std::string& path, const std::wstring& args);
// {"version", "projectID"} from the file "version.json" in the module directory.
QXUTILS_API std::string WRX_GetVersionInfoA();
QXUTILS_API std::string WRX_GetGUID();
QXUTILS_API std::string WRX_GetQXNginxDir();
QXUTILS_API std::string WRX_GetQXFCGIDir();
QXUTILS_API std::string WRX_GetQXOFDFCGIDir();
QXUTILS_API void SetPrivateExceptionHandler(void* handler);

// ---------------------------------------------------------------------------------------
// HTTP
// ---------------------------------------------------------------------------------------
typedef int (*WRXHttpProgress)(double total, double now, void* user);

// http and https only; TLS peers verified against the system store plus the CA file named by
// [QXUtils] HttpCAFile. Timeouts: [QXUtils] HttpConnectTimeout (s, default 10) and
// HttpTimeout (s, default 30).
class QXUTILS_API CWRXHttp {
public:
    CWRXHttp();
    virtual ~CWRXHttp();
    // reqType 1: plain request; 3: download the body into the file named by the JSON
    // {"fileName"} of text2. Returns 0 when an exchange took place.
    int Get(const std::string& url, const std::string& text2, const std::string& header, QXReqResult* result,
            int reqType, WRXHttpProgress progress);
    // contentType 8: application/json.
    int Post(const std::string& url, const std::string& body, const std::string& text2, QXReqResult* result,
             int contentType, int reqType, WRXHttpProgress progress);
    // Request-authentication header lines for the maker's services (HMAC-SHA256).
    static std::string GetSignatureHead(int funcType, const std::string& url, const std::string& server,
                                        const std::string& appId, const std::string& appSecret,
                                        const std::vector<std::string>& extra, const std::string& contentType);
    static std::string GetCompleteUrl(const std::string& uri, const std::string& host, const std::string& port,
                                      bool https);
};

// ---------------------------------------------------------------------------------------
// Firewall (allow-list file $QX_HOME/firewall.json)
// ---------------------------------------------------------------------------------------
QXUTILS_API bool QX_CheckSoftWareCrossFireAuthorized(const std::wstring& path, const std::wstring& name);
QXUTILS_API bool QX_AddSoftWareCrossFireWall(const std::wstring& path, const std::wstring& name);
