/*
 * Converts, compares, splits and formats text held in byte and wide strings. Narrow and wide
 * overloads share one template body per operation, so a change to compareT, replaceT, splitT or
 * strCopyT reaches every overload built on it. UTF-8 is the hub of the encoding functions: GBK
 * goes through iconv to UTF-8 and from there to wide characters, and the way back runs in reverse.
 * Language texts are looked up by key in a table filled at compile time and decoded as UTF-8 when
 * a wide string is wanted. Case changes touch ASCII letters only.
 */
#include "QXUtils.h"

#include <algorithm>
#include <cstring>
#include <iconv.h>
#include <map>

size_t WRX_Len(const char* s) { return s ? strlen(s) : 0; }
size_t WRX_Len(const wchar_t* s) { return s ? wcslen(s) : 0; }

std::string WRX_Upper(const std::string& s) {
    std::string r = s;
    for (char& c : r)
        if (c >= 'a' && c <= 'z') c = (char)(c - 'a' + 'A');
    return r;
}

// Changes the buffer in place and returns the same pointer, null included. A negative len means
// the text ends at its terminator; otherwise exactly len characters are visited, even past a zero
// byte.
char* WRX_Upper(char* s, int len) {
    if (!s) return s;
    size_t n = len < 0 ? strlen(s) : (size_t)len;
    for (size_t i = 0; i < n; ++i)
        if (s[i] >= 'a' && s[i] <= 'z') s[i] = (char)(s[i] - 'a' + 'A');
    return s;
}

std::string WRX_Lower(const std::string& s) {
    std::string r = s;
    for (char& c : r)
        if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
    return r;
}

// Only the sign of the result has meaning, because the case-sensitive branch passes on whatever
// compare() returns. The other branch folds a-z to upper case while it walks the common length:
// "abc" against "ABD" differs at C and D and gives -1. With an equal common part the shorter
// string sorts first.
template <class S>
static int compareT(const S& a, const S& b, bool ignoreCase) {
    if (!ignoreCase) return a.compare(b);
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        auto x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z') x = x - 'a' + 'A';
        if (y >= 'a' && y <= 'z') y = y - 'a' + 'A';
        if (x != y) return x < y ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}
int WRX_Compare(const std::string& a, const std::string& b, bool ic) { return compareT(a, b, ic); }
int WRX_Compare(const std::wstring& a, const std::wstring& b, bool ic) { return compareT(a, b, ic); }

// compare() clamps the length to what s holds, so a prefix longer than s is simply unequal. An
// empty prefix matches any string.
bool WRX_StartsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

template <class S>
static S replaceT(const S& s, const S& from, const S& to) {
    // An empty search text would be found at every position without moving pos, and the loop would
    // not end.
    if (from.empty()) return s;
    S out;
    size_t pos = 0;
    for (;;) {
        size_t f = s.find(from, pos);
        if (f == S::npos) break;
        out.append(s, pos, f - pos);
        out += to;
        // The search resumes behind the match in the source, so inserted text is not scanned
        // again: replacing "a" by "aa" in "aa" gives "aaaa" and stops.
        pos = f + from.size();
    }
    out.append(s, pos, S::npos);
    return out;
}
std::string WRX_StrReplace(const std::string& s, const std::string& f, const std::string& t) { return replaceT(s, f, t); }
std::wstring WRX_StrReplace(const std::wstring& s, const std::wstring& f, const std::wstring& t) {
    return replaceT(s, f, t);
}

// With "," as separator, "a,,b,," first yields "a", "", "b", "", "" and ends as "a", "", "b"; with
// dropEmpty it gives "a", "b". A leading empty piece survives unless dropEmpty is set.
template <class S>
static std::vector<S> splitT(const S& s, const S& sep, bool dropEmpty) {
    std::vector<S> parts;
    // Without a separator the whole text is one piece, and empty text gives an empty list.
    if (sep.empty()) {
        if (!s.empty()) parts.push_back(s);
        return parts;
    }
    size_t pos = 0;
    for (;;) {
        size_t f = s.find(sep, pos);
        // After a separator at the very end pos equals s.size(), which substr still accepts and
        // answers with an empty piece.
        S piece = s.substr(pos, f == S::npos ? S::npos : f - pos);
        if (!(dropEmpty && piece.empty())) parts.push_back(piece);
        if (f == S::npos) break;
        pos = f + sep.size();
    }
    // Trailing empty pieces are dropped in both modes, so a zero-terminated list of names does
    // not end in an empty name.
    while (!parts.empty() && parts.back().empty()) parts.pop_back();
    return parts;
}
std::vector<std::string> WRX_Split(const std::string& s, const std::string& sep, bool d) { return splitT(s, sep, d); }
std::vector<std::wstring> WRX_Split(const std::wstring& s, const std::wstring& sep, bool d) {
    return splitT(s, sep, d);
}

// len is capacity on entry and required size on return, both counted in characters with the
// terminator. Copying "abc" needs 4: with capacity 3, or a null dst, nothing is written, *len
// becomes 4 and the result is false, so a caller can ask for the size first and call again. On
// success *len is also 4, not 3.
template <class C, class L>
static bool strCopyT(C* dst, L* len, const C* src, L srcLen) {
    if (!len) return false;
    if (srcLen < 0) srcLen = 0;
    L need = srcLen + 1;
    // A null source is accepted only for zero length, where the result is just the terminator.
    bool fits = dst != nullptr && need <= *len && (srcLen == 0 || src != nullptr);
    if (fits) {
        if (srcLen) memcpy(dst, src, (size_t)srcLen * sizeof(C));
        dst[srcLen] = 0;
    }
    *len = need;
    return fits;
}
bool WRX_StrCopy(char* d, uint32_t* l, const char* s, uint32_t n) { return strCopyT(d, l, s, n); }
bool WRX_StrCopy(wchar_t* d, uint32_t* l, const wchar_t* s, uint32_t n) { return strCopyT(d, l, s, n); }
bool WRX_StrCopy(char* d, int* l, const char* s, int n) { return strCopyT(d, l, s, n); }

// ---- encodings ---------------------------------------------------------------------------

static std::string iconvConvert(const char* to, const char* from, const char* data, size_t len) {
    iconv_t cd = iconv_open(to, from);
    // An encoding pair that iconv does not offer gives an empty string, the same result as empty
    // input.
    if (cd == (iconv_t)-1) return std::string();
    std::string out;
    // A first guess that the E2BIG branch enlarges when needed; the extra 16 also keep &out[0]
    // valid for empty input.
    out.resize(len * 4 + 16);
    char* in = const_cast<char*>(data);
    size_t inLeft = len;
    char* o = &out[0];
    size_t oLeft = out.size();
    while (inLeft > 0) {
        size_t r = iconv(cd, &in, &inLeft, &o, &oLeft);
        if (r == (size_t)-1) {
            if (errno == E2BIG) {
                // The resize may move the storage, so the write position is kept as an offset and
                // the pointer is rebuilt from it. iconv has already advanced in and inLeft past
                // what it converted, so the loop simply goes on.
                size_t used = (size_t)(o - &out[0]);
                out.resize(out.size() * 2);
                o = &out[0] + used;
                oLeft = out.size() - used;
                continue;
            }
            // Skip a byte that does not convert instead of losing the rest.
            ++in;
            --inLeft;
        }
    }
    // Cuts the buffer back to the bytes iconv actually wrote.
    out.resize((size_t)(o - &out[0]));
    iconv_close(cd);
    return out;
}

// Takes each wchar_t as one whole code point, so surrogate values are not paired but replaced by
// U+FFFD, as are values above 0x10FFFF. For example 0x20AC takes the three-byte branch and becomes
// E2 82 AC.
std::string WRX_WideCharToUtf8(const std::wstring& w) {
    std::string out;
    out.reserve(w.size());
    for (wchar_t wc : w) {
        uint32_t c = (uint32_t)wc;
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
        if (c < 0x80) {
            out += (char)c;
        } else if (c < 0x800) {
            out += (char)(0xC0 | (c >> 6));
            out += (char)(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += (char)(0xE0 | (c >> 12));
            out += (char)(0x80 | ((c >> 6) & 0x3F));
            out += (char)(0x80 | (c & 0x3F));
        } else {
            out += (char)(0xF0 | (c >> 18));
            out += (char)(0x80 | ((c >> 12) & 0x3F));
            out += (char)(0x80 | ((c >> 6) & 0x3F));
            out += (char)(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Decodes one UTF-8 sequence at s[i]; returns its length, 0 when invalid.
static size_t utf8Seq(const std::string& s, size_t i, uint32_t& cp) {
    unsigned char c = (unsigned char)s[i];
    size_t n;
    if (c < 0x80) { cp = c; return 1; }
    if ((c & 0xE0) == 0xC0) { n = 2; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { n = 3; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { n = 4; cp = c & 0x07; }
    else return 0;
    // A sequence cut off by the end of the string is invalid; this test also keeps the loop below
    // from reading past the end.
    if (i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        unsigned char cc = (unsigned char)s[i + k];
        if ((cc & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (cc & 0x3F);
    }
    // The smallest code point that needs n bytes, indexed by n. It refuses overlong forms: C0 80
    // decodes to 0, which is below 0x80.
    static const uint32_t minFor[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < minFor[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

std::wstring WRX_Utf8ToWideChar(const std::string& s) {
    std::wstring out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        uint32_t cp;
        size_t n = utf8Seq(s, i, cp);
        // An invalid sequence costs one byte and yields one U+FFFD, after which decoding starts
        // afresh at the next byte. A text ending in the cut-off pair E2 82 therefore gives two
        // replacement characters.
        if (n == 0) { out += (wchar_t)0xFFFD; ++i; continue; }
        out += (wchar_t)cp;
        i += n;
    }
    return out;
}

bool WRX_IsUtf8(const std::string& s) {
    for (size_t i = 0; i < s.size();) {
        uint32_t cp;
        size_t n = utf8Seq(s, i, cp);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

// Multibyte text here means GBK, whatever the process locale is. Bytes without a counterpart are
// dropped by iconvConvert, so a round trip can lose characters.
std::string WRX_MultiByteToUtf8(const std::string& a) { return iconvConvert("UTF-8", "GBK", a.data(), a.size()); }
std::string WRX_Utf8ToMultiByte(const std::string& u) { return iconvConvert("GBK", "UTF-8", u.data(), u.size()); }
std::wstring WRX_ToWideChar(const std::string& a) { return WRX_Utf8ToWideChar(WRX_MultiByteToUtf8(a)); }
std::string WRX_ToMultiByte(const std::wstring& w) { return WRX_Utf8ToMultiByte(WRX_WideCharToUtf8(w)); }

std::string WRX_CharToHex(const std::string& bytes) {
    static const char* d = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // The unsigned loop variable matters: with a signed char, bytes from 0x80 up would give a
    // negative table index.
    for (unsigned char c : bytes) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

// Accepts both letter cases, so "4a" and "4A" both give 4 * 16 + 10 = 74. An odd length or one bad
// digit discards everything, and the empty result cannot be told from that of empty input.
std::string WRX_HexToChar(const std::string& hex) {
    auto val = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    if (hex.size() % 2) return std::string();
    std::string out;
    out.reserve(hex.size() / 2);
    for (size_t i = 0; i < hex.size(); i += 2) {
        int h = val(hex[i]), l = val(hex[i + 1]);
        if (h < 0 || l < 0) return std::string();
        out += (char)(h * 16 + l);
    }
    return out;
}

// Both slash kinds count as separators on every platform. A path that ends in a separator gives an
// empty name.
std::string WRX_GetBaseName(const std::string& p) {
    size_t s = p.find_last_of("/\\");
    return s == std::string::npos ? p : p.substr(s + 1);
}
std::wstring WRX_GetBaseName(const std::wstring& p) {
    size_t s = p.find_last_of(L"/\\");
    return s == std::wstring::npos ? p : p.substr(s + 1);
}

std::string WRX_Format(const char* fmt, ...) {
    if (!fmt) return std::string();
    va_list ap;
    va_start(ap, fmt);
    va_list cp;
    // The measuring pass uses up its argument list, so it works on a copy and ap stays fresh for
    // the writing pass.
    va_copy(cp, ap);
    int n = vsnprintf(nullptr, 0, fmt, cp);
    va_end(cp);
    std::string out;
    if (n > 0) {
        // vsnprintf needs room for its terminator; the second resize removes that extra character.
        // A formatting error or an empty result skips the block and returns "".
        out.resize((size_t)n + 1);
        vsnprintf(&out[0], out.size(), fmt, ap);
        out.resize((size_t)n);
    }
    va_end(ap);
    return out;
}

// ---- language texts ----------------------------------------------------------------------

namespace {
struct LangRow { const char* key; const char* text; };
// The last row keeps the array from being empty when no definition file is present. The lookup
// skips it by its empty key.
const LangRow kLang[] = {
#if __has_include("LanguageTexts.def")
#define QX_LANGDEF(key, text) {key, text},
#include "LanguageTexts.def"
#undef QX_LANGDEF
#endif
    {"", ""},
};
}  // namespace

// The first row with the key wins. An unknown key is returned itself, so a missing text shows up
// as its key and not as a blank.
std::string WRX_GetLanguageText(const std::string& key) {
    for (const auto& r : kLang)
        if (key == r.key && *r.key) return r.text;
    return key;
}

std::wstring WRX_GetLanguageTextW(const std::string& key) { return WRX_Utf8ToWideChar(WRX_GetLanguageText(key)); }
