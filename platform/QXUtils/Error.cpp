/*
 * Turns error codes into texts and keeps the last error. Texts come from a table built once from
 * QXErrorCodes.def, then from OpenSSL for its certificate verification codes. The last code and
 * its text are shared by the whole process, not kept per thread, and change together under one
 * mutex.
 */
#include "QXUtils.h"

#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

namespace {
struct ErrRow { long code; const char* text; };
const ErrRow kRows[] = {
#define QX_ERRDEF(name, value, text) {value, text},
#include "QXErrorCodes.def"
#undef QX_ERRDEF
};

const std::map<long, const char*>& table() {
    static const std::map<long, const char*> t = [] {
        std::map<long, const char*> m;
        // emplace keeps the first text if a code appears twice.
        for (const auto& r : kRows) m.emplace(r.code, r.text);
        return m;
    }();
    return t;
}

// Chain verification hands OpenSSL's own verify error numbers (small values that no code of
// the table uses) through unchanged: their texts come from OpenSSL.
const char* verifyErrorText(long code) {
    if (code <= 0 || code >= 1000) return nullptr;
    const char* t = X509_verify_cert_error_string(code);
    // The literal has 38 characters, so comparing 39 takes in the ending NUL and demands an exact
    // match.
    if (!t || std::strncmp(t, "unknown certificate verification error", 39) == 0) return nullptr;
    return t;
}

std::mutex g_errLock;
long g_lastCode = 0;
std::string g_lastText;
}  // namespace

void WRX_SetLastError(long code) {
    std::lock_guard<std::mutex> g(g_errLock);
    g_lastCode = code;
    // WRX_GetErrorMsg runs under g_errLock here, so it must never take that lock itself.
    g_lastText = code == 0 ? std::string() : WRX_GetErrorMsg(code);
}

void WRX_SetLastError(long code, const std::string& text) {
    std::lock_guard<std::mutex> g(g_errLock);
    g_lastCode = code;
    g_lastText = code == 0 ? std::string() : text;
}

long WRX_GetLastError() {
    std::lock_guard<std::mutex> g(g_errLock);
    return g_lastCode;
}

long WRX_GetLastError(std::string& text) {
    std::lock_guard<std::mutex> g(g_errLock);
    text = g_lastText;
    return g_lastCode;
}

std::string WRX_GetErrorMsg(long code, bool /*utf8*/) {
    auto it = table().find(code);
    if (it != table().end()) return it->second;
    if (const char* v = verifyErrorText(code)) return std::string("certificate verification: ") + v;
    return "unknown error (" + std::to_string(code) + ")";
}

bool WRX_IsUnknownError(long code) { return table().find(code) == table().end() && !verifyErrorText(code); }

std::vector<long> WRX_GetKnownErrorCodes() {
    std::vector<long> v;
    // Codes come out in ascending order, without OpenSSL's.
    for (const auto& kv : table()) v.push_back(kv.first);
    return v;
}
