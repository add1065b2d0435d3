// Certificate fields, names, extensions, times and the DER helpers of QXCertTools.
#include "QXCertTools.h"

#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

#include <openssl/x509v3.h>

#include "CertDecodeCache.h"
#include "QXErrorCodes.h"
#include "QXUtils.h"

// Used as the snprintf format in Asn1TimeToText, so any replacement must take exactly six ints in
// the order year, month, day, hour, minute, second. Only the first 19 characters of the result are
// kept. TimeToStr has its own fixed format and ignores this one.
std::string g_strTimeFormat = "%d-%02d-%02d %02d:%02d:%02d";

// Encodes a stack of attributes as a plain SET OF, with the universal SET tag and the elements in
// DER's sorted order. This is the form over which PKCS#7 signs authenticated attributes, as
// opposed to the context-tagged form they have inside the signer info.
ASN1_ITEM_TEMPLATE(QX_ATTRIBUTES) =
    ASN1_EX_TEMPLATE_TYPE(ASN1_TFLG_SET_OF, 0, QX_ATTRIBUTES, X509_ATTRIBUTE)
ASN1_ITEM_TEMPLATE_END(QX_ATTRIBUTES)

namespace {

// The order is the priority: userIdExtension takes the first of these that the certificate
// carries.
const char* const kUserIdOids[] = {"1.2.156.10260.4.1.3", "1.2.156.10260.4.1.4", "1.2.156.112573.5"};
const char* const kOid10260Ext1 = "1.2.156.10260.4.1.1";
const char* const kOidSubAttribute = "2.5.4.1";

// Results are handed out as C texts by most callers: stop at the first zero byte.
std::string cutAtZero(std::string s) {
    size_t z = s.find('\0');
    if (z != std::string::npos) s.resize(z);
    return s;
}

// Runs an i2d-style encoder into a buffer OpenSSL allocates and takes the bytes.
template <class Encode>
std::string encodeDer(Encode encode) {
    // Starting from a null pointer is what makes the i2d functions allocate the buffer themselves;
    // it is released here on success and failure alike. A zero or negative length means the
    // encoding failed and gives an empty string.
    unsigned char* buf = nullptr;
    int len = encode(&buf);
    std::string out;
    if (len > 0 && buf) out.assign(reinterpret_cast<const char*>(buf), (size_t)len);
    OPENSSL_free(buf);
    return out;
}

std::string maybeB64(const std::string& der, bool b64) {
    if (!b64 || der.empty()) return der;
    return WRX_Base64Encode(der);
}

// Cuts the text to size - 1 bytes and terminates it: with size 256 at most 255 bytes are kept. The
// zero-size test must come first, since size - 1 would otherwise wrap to a huge limit.
void boundedCopy(char* buf, size_t size, const std::string& text) {
    if (!buf || size == 0) return;
    size_t n = text.size() < size - 1 ? text.size() : size - 1;
    memcpy(buf, text.data(), n);
    buf[n] = '\0';
}

// The name belongs to the certificate: callers must not free it, nor use it after their reference
// to the certificate is gone.
X509_NAME* nameOf(X509* x509, bool issuer) {
    if (!x509) return nullptr;
    return issuer ? X509_get_issuer_name(x509) : X509_get_subject_name(x509);
}

// Value of the first entry of that NID.
bool nameEntryByNid(X509_NAME* name, int nid, std::string& out) {
    if (!name) return false;
    // The -1 starts the search before entry 0. A negative answer means that there is no such
    // entry, so a present but empty value still counts as found.
    int idx = X509_NAME_get_index_by_NID(name, nid, -1);
    if (idx < 0) return false;
    X509_NAME_ENTRY* e = X509_NAME_get_entry(name, idx);
    if (!e) return false;
    out = QXCertTools::ASN1StringToStr(X509_NAME_ENTRY_get_data(e), false);
    return true;
}

// First subject entry whose OID text is "2.5.4.1".
bool subAttribute(X509* x509, std::string& out) {
    X509_NAME* name = nameOf(x509, false);
    if (!name) return false;
    int n = X509_NAME_entry_count(name);
    for (int i = 0; i < n; ++i) {
        X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
        // Compares the dotted text, so the match does not depend on OpenSSL's own table of object
        // names.
        if (e && ObjToOidString(X509_NAME_ENTRY_get_object(e)) == kOidSubAttribute) {
            out = QXCertTools::ASN1StringToStr(X509_NAME_ENTRY_get_data(e), false);
            return true;
        }
    }
    return false;
}

// Content of the last extension with that OID (the OCTET STRING content as it stands).
bool extensionValue(X509* x509, const char* oidText, std::string& out) {
    if (!x509 || !oidText) return false;
    bool found = false;
    int n = X509_get_ext_count(x509);
    for (int i = 0; i < n; ++i) {
        X509_EXTENSION* ext = X509_get_ext(x509, i);
        if (!ext || ObjToOidString(X509_EXTENSION_get_object(ext)) != oidText) continue;
        const ASN1_OCTET_STRING* v = X509_EXTENSION_get_data(ext);
        // Each match overwrites the previous one, which is how the last extension wins. The length
        // is passed explicitly because the value is binary and may contain zero bytes.
        out.assign(v && v->data ? reinterpret_cast<const char*>(v->data) : "", v && v->data ? (size_t)v->length : 0);
        found = true;
    }
    return found;
}

// An extension that is present ends the search even when its value is empty; later identifiers are
// tried only when the earlier ones are absent.
std::string userIdExtension(X509* x509) {
    for (const char* oid : kUserIdOids) {
        std::string v;
        if (extensionValue(x509, oid, v)) return cutAtZero(v);
    }
    return std::string();
}

// UTF-16 code units to UTF-8; unpaired surrogates become U+FFFD.
std::string utf16UnitsToUtf8(const std::wstring& units) {
    std::wstring wide;
    wide.reserve(units.size());
    for (size_t i = 0; i < units.size(); ++i) {
        // Only the low 16 bits of each element count, as it holds one UTF-16 unit whatever the
        // width of wchar_t.
        uint32_t u = (uint32_t)units[i] & 0xFFFF;
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size()) {
            uint32_t lo = (uint32_t)units[i + 1] & 0xFFFF;
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
                // Joins a high and a low surrogate into one code point: D83D DE00 gives 0x10000 +
                // (0x3D << 10) + 0x200 = 0x1F600. The extra increment after it skips the low half,
                // which would otherwise be read again as unpaired.
                wide.push_back((wchar_t)(0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00)));
                ++i;
                continue;
            }
        }
        if (u >= 0xD800 && u <= 0xDFFF) u = 0xFFFD;
        wide.push_back((wchar_t)u);
    }
    return WRX_WideCharToUtf8(wide);
}

long keyUsageOf(X509* x509) {
    // Fills OpenSSL's cached extension values (key usage included).
    X509_check_ca(x509);
    // Without this test a certificate that has no key usage extension would seem to allow
    // everything, because OpenSSL's getter then answers with all bits set. Here it gives 0.
    if (!(X509_get_extension_flags(x509) & EXFLAG_KUSAGE)) return 0;
    // The bits are OpenSSL's KU_ values: digitalSignature (0x80) with nonRepudiation (0x40) gives
    // 192.
    return (long)(X509_get_key_usage(x509) & 0xFFFF);
}

// The issuer's common name decides where the identifier is looked for first. Kind 1 tries the
// subject attribute and then the extensions, kind 2 the extensions and then the subject attribute,
// and any other issuer only the extensions. An empty value counts as not found and moves on to the
// next source.
std::string userId(X509* x509) {
    int kind = 0;
    std::string cn;
    if (nameEntryByNid(nameOf(x509, true), NID_commonName, cn)) {
        std::string up = WRX_Upper(cutAtZero(cn));
        // The longer patterns must be tested first: the shorter one below is contained in them and
        // would turn each kind 2 issuer into kind 1.
        if (up.find("ZJCA OCA2") != std::string::npos || up.find("ZJCA OCA1") != std::string::npos)
            kind = 2;
        else if (up.find("ZJCA") != std::string::npos)
            kind = 1;
    }
    std::string id;
    if (kind == 1) id = QXCertTools::GetCertSubAttributeStr(x509);
    if (id.empty()) id = userIdExtension(x509);
    if (id.empty() && kind == 2) id = QXCertTools::GetCertSubAttributeStr(x509);
    return id;
}

// Maps a name query to its NID and to the side of the certificate it reads. NID_undef means that
// infoType is no single name attribute; issuer is then left as it was and GetCertInfoEx goes on to
// its own switch.
int nameCode(int infoType, bool& issuer) {
    switch (infoType) {
    case QX_CERT_ISSUER_C: issuer = true; return NID_countryName;
    case QX_CERT_ISSUER_O: issuer = true; return NID_organizationName;
    case QX_CERT_ISSUER_OU: issuer = true; return NID_organizationalUnitName;
    case QX_CERT_ISSUER_ST: issuer = true; return NID_stateOrProvinceName;
    case QX_CERT_ISSUER_CN: issuer = true; return NID_commonName;
    case QX_CERT_ISSUER_L: issuer = true; return NID_localityName;
    case QX_CERT_ISSUER_EMAIL: issuer = true; return NID_pkcs9_emailAddress;
    case QX_CERT_ISSUER_GIVENNAME: issuer = true; return NID_givenName;
    case QX_CERT_SUBJECT_C: issuer = false; return NID_countryName;
    case QX_CERT_SUBJECT_O: issuer = false; return NID_organizationName;
    case QX_CERT_SUBJECT_OU: issuer = false; return NID_organizationalUnitName;
    case QX_CERT_SUBJECT_ST: issuer = false; return NID_stateOrProvinceName;
    case QX_CERT_SUBJECT_CN: issuer = false; return NID_commonName;
    case QX_CERT_SUBJECT_L: issuer = false; return NID_localityName;
    case QX_CERT_SUBJECT_EMAIL: issuer = false; return NID_pkcs9_emailAddress;
    case QX_CERT_SUBJECT_PHONE: issuer = false; return NID_telephoneNumber;
    case QX_CERT_SUBJECT_GIVENNAME: issuer = false; return NID_givenName;
    default: return NID_undef;
    }
}

}  // namespace

std::string ObjToOidString(const ASN1_OBJECT* obj) {
    if (!obj) return std::string();
    int len = OBJ_length(obj);
    if (len < 0) return std::string();
    std::string buf((size_t)len + 128, '\0');
    // The last argument asks for dotted digits even when OpenSSL knows a name for the object, so
    // the result can be compared with OID constants.
    int n = OBJ_obj2txt(&buf[0], (int)buf.size(), obj, 1);
    if (n <= 0) return std::string();
    return cutAtZero(buf);
}

// Gives the value in upper-case hex. OpenSSL stores a magnitude plus a sign flag, so positive
// numbers are printed as stored while negative ones are first turned back into two's complement.
std::string Asn1Integer2Hex(const ASN1_INTEGER* value) {
    if (!value || !value->data) {
        QX_LOG(4, "!asn1Int");
        return std::string();
    }
    std::string bytes(reinterpret_cast<const char*>(value->data), (size_t)(value->length > 0 ? value->length : 0));
    if (!(value->type & V_ASN1_NEG)) return WRX_Upper(WRX_CharToHex(bytes));

    // Two's complement of the magnitude: subtract one with borrow, then invert.
    for (size_t i = bytes.size(); i-- > 0;) {
        unsigned char b = (unsigned char)bytes[i];
        bytes[i] = (char)(unsigned char)(b - 1);
        // The borrow goes on to the next higher byte only when this one was zero: for -256 the
        // magnitude 01 00 becomes 00 FF, which inverts to FF00.
        if (b != 0) break;
    }
    std::string out;
    // A magnitude above 0x80.. would read back as a positive number in the same length.
    if (!bytes.empty() && !((unsigned char)~(unsigned char)bytes[0] & 0x80)) out = "FF";
    char hex[3];
    for (char c : bytes) {
        snprintf(hex, sizeof hex, "%02X", (unsigned char)~(unsigned char)c);
        out += hex;
    }
    return out;
}

X509* QXCertTools::CertB64ToX509(const std::string& certB64) { return QXCachedCertFromB64(certB64); }

std::string QXCertTools::GetCertInfo(const std::string& certB64, int infoType) {
    // Cleared first because several queries in GetCertInfoEx, such as version and serial, do not
    // touch the last error; a value from an earlier call would look like a failure of this one.
    WRX_SetLastError(0);
    X509* x509 = CertB64ToX509(certB64);
    if (!x509) {
        WRX_SetLastError(QX_ERR_NOT_CERT);
        return std::string();
    }
    std::string out = GetCertInfoEx(x509, infoType);
    // Gives back only this caller's reference; the cached object can live on.
    X509_free(x509);
    return out;
}

// Name attributes are handled first, through nameCode; everything else goes through the switch. An
// empty result is not always an error, so callers need the last error as well, and those who call
// this directly should clear it beforehand, since some branches leave it unchanged.
std::string QXCertTools::GetCertInfoEx(X509* x509, int infoType) {
    if (!x509) {
        WRX_SetLastError(QX_ERR_NOT_CERT);
        return std::string();
    }
    bool issuer = false;
    int nid = nameCode(infoType, issuer);
    if (nid != NID_undef) {
        std::string v;
        if (!nameEntryByNid(nameOf(x509, issuer), nid, v)) {
            QX_LOG(1, "lRes:%d", (int)QX_ERR_BAD_FORM);
            WRX_SetLastError(QX_ERR_BAD_FORM);
            return std::string();
        }
        WRX_SetLastError(0);
        return cutAtZero(v);
    }

    switch (infoType) {
    case QX_CERT_VERSION:
        // The encoded version counts from zero, so an X.509 v3 certificate stores 2 and is
        // reported as "3".
        return std::to_string(X509_get_version(x509) + 1);
    case QX_CERT_SERIAL:
        return Asn1Integer2Hex(X509_get0_serialNumber(x509));
    case QX_CERT_SIGN_ALG: {
        const ASN1_BIT_STRING* sig = nullptr;
        const X509_ALGOR* alg = nullptr;
        X509_get0_signature(&sig, &alg, x509);
        if (!alg) return std::string();
        const ASN1_OBJECT* obj = nullptr;
        // Only the algorithm's identifier is reported; its parameters are not read. The object
        // belongs to the certificate.
        X509_ALGOR_get0(&obj, nullptr, nullptr, alg);
        return ObjToOidString(obj);
    }
    case QX_CERT_NOT_BEFORE:
    case QX_CERT_NOT_AFTER: {
        const ASN1_TIME* t = infoType == QX_CERT_NOT_BEFORE ? X509_get0_notBefore(x509) : X509_get0_notAfter(x509);
        if (!t) return std::string();
        return Asn1TimeToStr(t);
    }
    case QX_CERT_PUBKEY_BITS: {
        ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(x509);
        if (!bits || !bits->data || bits->length <= 0) return std::string();
        // Covers the content of the BIT STRING alone, without algorithm or DER header. For an
        // uncompressed SM2 key that is 65 bytes: 04, x and y. QX_CERT_SPKI gives the whole
        // structure instead.
        return WRX_Base64Encode(bits->data, (size_t)bits->length);
    }
    case QX_CERT_KEY_USAGE:
        return std::to_string(keyUsageOf(x509));
    case QX_CERT_EXT_10260_1: {
        std::string v;
        bool found = extensionValue(x509, kOid10260Ext1, v);
        if (!found) QX_LOG(1, "lRes:%d", (int)QX_ERR_BAD_FORM);
        WRX_SetLastError(found ? 0L : (long)QX_ERR_BAD_FORM);
        return cutAtZero(v);
    }
    case QX_CERT_USER_ID: {
        std::string id = userId(x509);
        // Set from the final outcome, because the lookup itself may leave an error behind: when
        // the subject attribute is missing but an extension supplies the identifier,
        // GetCertSubAttributeStr has already recorded a failure.
        WRX_SetLastError(id.empty() ? (long)QX_ERR_BAD_FORM : 0L);
        return id;
    }
    case QX_CERT_ISSUER_DN:
    case QX_CERT_SUBJECT_DN: {
        X509_NAME* name = nameOf(x509, infoType == QX_CERT_ISSUER_DN);
        if (!name) {
            QX_LOG(1, "lRes:%d", (int)QX_ERR_BAD_FORM);
            WRX_SetLastError(QX_ERR_BAD_FORM);
            return std::string();
        }
        return cutAtZero(X509NameToStr(name));
    }
    case QX_CERT_SPKI: {
        X509_PUBKEY* pk = X509_get_X509_PUBKEY(x509);
        std::string der = pk ? encodeDer([&](unsigned char** b) { return i2d_X509_PUBKEY(pk, b); }) : std::string();
        return maybeB64(der, true);
    }
    case QX_CERT_PUBKEY_ALG: {
        X509_PUBKEY* pk = X509_get_X509_PUBKEY(x509);
        ASN1_OBJECT* obj = nullptr;
        // The object returned is internal to the certificate's key and must not be freed.
        if (!pk || !X509_PUBKEY_get0_param(&obj, nullptr, nullptr, nullptr, pk)) return std::string();
        return ObjToOidString(obj);
    }
    default:
        QX_LOG(1, "lRes:%d", (int)QX_ERR_BAD_FORM);
        WRX_SetLastError(QX_ERR_BAD_FORM);
        return std::string();
    }
}

// The buffer is emptied before anything can fail, so after an error the caller holds an empty
// text. A long name is cut without notice. The last error is not touched here, unlike in
// GetNameAttribute.
int QXCertTools::GetCertSubject(X509* x509, bool issuer, char* buf, size_t size) {
    if (!buf || size == 0) return QX_ERR_PARAM;
    buf[0] = '\0';
    X509_NAME* name = nameOf(x509, issuer);
    if (!name) {
        QX_LOG(1, "lRes:%d", (int)QX_ERR_BAD_FORM);
        return QX_ERR_BAD_FORM;
    }
    boundedCopy(buf, size, X509NameToStr(name));
    return 0;
}

// Takes the first entry of that NID and records the outcome in the last error too, except when the
// buffer arguments are refused.
int QXCertTools::GetNameAttribute(X509* x509, bool issuer, int nid, char* buf, size_t size) {
    if (!buf || size == 0) return QX_ERR_PARAM;
    buf[0] = '\0';
    std::string v;
    if (!nameEntryByNid(nameOf(x509, issuer), nid, v)) {
        QX_LOG(1, "lRes:%d", (int)QX_ERR_BAD_FORM);
        WRX_SetLastError(QX_ERR_BAD_FORM);
        return QX_ERR_BAD_FORM;
    }
    boundedCopy(buf, size, v);
    WRX_SetLastError(0);
    return 0;
}

// The caller's buffer must have room for 256 bytes, since no size is passed: up to 255 bytes of
// text and the terminating zero.
int QXCertTools::GetCertSubAttribute(X509* x509, char* buf) {
    if (!buf) return QX_ERR_PARAM;
    buf[0] = '\0';
    std::string v;
    int res = subAttribute(x509, v) ? 0 : (int)QX_ERR_BAD_FORM;
    if (res == 0) boundedCopy(buf, 256, v);
    else QX_LOG(1, "lRes:%d", res);
    WRX_SetLastError(res);
    return res;
}

std::string QXCertTools::GetCertSubAttributeStr(X509* x509) {
    // Taken whole: values of 256 bytes or more are not cut here.
    std::string v;
    int res = subAttribute(x509, v) ? 0 : (int)QX_ERR_BAD_FORM;
    if (res != 0) QX_LOG(1, "lRes:%d", res);
    WRX_SetLastError(res);
    return res == 0 ? cutAtZero(v) : std::string();
}

// Can be called twice: a null buf stores the needed size in len and answers QX_ERR_BUFFER_SMALL,
// and a second call with that much room gets the bytes. A value that fits exactly is accepted. The
// result is raw and has no terminating zero.
int QXCertTools::GetIntendAttribute(X509* x509, const char* oidText, unsigned char* buf, size_t* len) {
    if (!x509 || !oidText || !len) return QX_ERR_PARAM;
    std::string v;
    if (!extensionValue(x509, oidText, v)) {
        QX_LOG(1, "lRes:%d", (int)QX_ERR_BAD_FORM);
        return QX_ERR_BAD_FORM;
    }
    if (!buf || v.size() > *len) {
        *len = v.size();
        QX_LOG(1, "lRes:%d", (int)QX_ERR_BUFFER_SMALL);
        return QX_ERR_BUFFER_SMALL;
    }
    memcpy(buf, v.data(), v.size());
    *len = v.size();
    return 0;
}

std::string QXCertTools::GetUserIdExtension(X509* x509) { return userIdExtension(x509); }

// Integers become decimal text, BMPString becomes UTF-8, and other types are handed over byte for
// byte without conversion. With b64 the converted result is encoded, not the original content.
std::string QXCertTools::ASN1StringToStr(const ASN1_STRING* str, bool b64) {
    if (!str) return std::string();
    std::string out;
    int type = ASN1_STRING_type(str);
    const unsigned char* data = ASN1_STRING_get0_data(str);
    int len = ASN1_STRING_length(str);
    if (type == V_ASN1_INTEGER) {
        out = std::to_string(ASN1_INTEGER_get(reinterpret_cast<const ASN1_INTEGER*>(str)));
    } else if (type == V_ASN1_BMPSTRING) {
        // Big-endian UTF-16 read unit by unit in memory order, then put in host order.
        std::wstring units;
        // Takes two bytes at a time, so an odd last byte is dropped. The first byte goes into the
        // low half: 4E 2D is read as 0x2D4E, and the swap below makes it 0x4E2D.
        for (int i = 0; data && i + 1 < len; i += 2)
            units.push_back((wchar_t)(data[i] | (data[i + 1] << 8)));
        out = utf16UnitsToUtf8(SwapUtf16Bytes(units));
    } else if (data && len > 0) {
        out.assign(reinterpret_cast<const char*>(data), (size_t)len);
    }
    return b64 ? WRX_Base64Encode(out) : out;
}

std::wstring QXCertTools::SwapUtf16Bytes(const std::wstring& text) {
    std::wstring out;
    out.reserve(text.size());
    for (wchar_t c : text) {
        uint32_t u = (uint32_t)c & 0xFFFF;
        // A zero unit ends the text, so whatever follows it is dropped.
        if (u == 0) break;
        out.push_back((wchar_t)(((u & 0xFF) << 8) | (u >> 8)));
    }
    return out;
}

// The caller must supply at least 20 bytes: 19 characters such as "2024-01-02 03:04:05" and the
// terminating zero. Each path returns 0, so an empty text is the only sign that no time could be
// written. The text is in the local time zone of the machine.
int QXCertTools::Asn1TimeToText(const ASN1_TIME* time, char* out) {
    if (!out) return 0;
    out[0] = '\0';
    if (!time) return 0;
    time_t t = (time_t)WRX_GetTimeFromASN1(time);
    struct tm lt;
    memset(&lt, 0, sizeof lt);
    if (!localtime_r(&t, &lt)) return 0;
    snprintf(out, 20, g_strTimeFormat.c_str(), lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday, lt.tm_hour,
             lt.tm_min, lt.tm_sec);
    return 0;
}

std::string QXCertTools::Asn1TimeToStr(const ASN1_TIME* time) {
    char buf[20] = {0};
    Asn1TimeToText(time, buf);
    return buf;
}

std::string QXCertTools::TimeToStr(int64_t t) {
    // Zero stands for the current time, so the epoch itself cannot be formatted.
    time_t tt = t == 0 ? (time_t)WRX_GetCurTime() : (time_t)t;
    struct tm lt;
    memset(&lt, 0, sizeof lt);
    if (!localtime_r(&tt, &lt)) return std::string();
    char buf[20] = {0};
    // A text that does not fit in 19 characters, such as one with a five-digit year, makes
    // strftime return 0 and gives an empty result.
    if (strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &lt) == 0) return std::string();
    return buf;
}

std::string QXCertTools::X509ToDer(X509* x509, bool b64) {
    if (!x509) return std::string();
    return maybeB64(encodeDer([&](unsigned char** b) { return i2d_X509(x509, b); }), b64);
}

std::string QXCertTools::X509CinfToDer(X509* x509) {
    // The to-be-signed bytes exactly as they were signed: the first element of the
    // certificate's own encoding (re-encoding could change a non-DER original).
    std::string der = X509ToDer(x509, false);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    long len = 0;
    int tag = 0, cls = 0;
    // ASN1_get_object signals an error with bit 0x80, so an empty encoding is given the same value
    // and fails the test below. On success p has moved past the outer header and stands at the
    // first inner element.
    int r = der.empty() ? 0x80 : ASN1_get_object(&p, &len, &tag, &cls, (long)der.size());
    // Exact equality also turns away indefinite lengths, for which OpenSSL sets an additional low
    // bit; those go to the re-encoding at the end.
    if (r == V_ASN1_CONSTRUCTED && tag == V_ASN1_SEQUENCE) {
        const unsigned char* start = p;
        long remain = (long)der.size() - (long)(p - reinterpret_cast<const unsigned char*>(der.data()));
        long innerLen = 0;
        r = ASN1_get_object(&p, &innerLen, &tag, &cls, remain);
        if (r == V_ASN1_CONSTRUCTED && tag == V_ASN1_SEQUENCE) {
            // The inner header belongs to the signed bytes, so its size is added: a 4-byte header
            // with length 0x02B5 (693) gives 697 bytes, copied from start and not from p.
            size_t total = (size_t)(p - start) + (size_t)innerLen;
            if (total <= (size_t)remain) return std::string(reinterpret_cast<const char*>(start), total);
        }
    }
    // A null certificate gives an empty encoding above and ends here, before the encoder would use
    // the pointer.
    if (!x509) return std::string();
    return encodeDer([&](unsigned char** b) { return i2d_re_X509_tbs(x509, b); });
}

std::string QXCertTools::PKCS7ToDer(PKCS7* p7, bool b64) {
    if (!p7) return std::string();
    return maybeB64(encodeDer([&](unsigned char** b) { return i2d_PKCS7(p7, b); }), b64);
}

// An empty stack still encodes, as a SET with no elements; only a null one gives an empty string.
std::string QXCertTools::AttributesToDer(STACK_OF(X509_ATTRIBUTE)* attrs, bool b64) {
    if (!attrs) return std::string();
    return maybeB64(encodeDer([&](unsigned char** b) {
                        return ASN1_item_i2d(reinterpret_cast<const ASN1_VALUE*>(attrs), b,
                                             ASN1_ITEM_rptr(QX_ATTRIBUTES));
                    }),
                    b64);
}

std::string QXCertTools::PubKeyToB64(EVP_PKEY* key) {
    if (!key) return std::string();
    // Writes the SubjectPublicKeyInfo structure, algorithm included, and not the bare key bytes.
    return maybeB64(encodeDer([&](unsigned char** b) { return i2d_PUBKEY(key, b); }), true);
}

// Lists the entries in the order in which they are encoded, for instance "C=CN, O=Example,
// CN=Test". Values go in without escaping, so a comma inside a value looks like a separator and
// the text should not be split back into attributes.
std::string QXCertTools::X509NameToStr(const X509_NAME* name) {
    if (!name) return std::string();
    std::string out;
    int n = X509_NAME_entry_count(name);
    for (int i = 0; i < n; ++i) {
        const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
        if (!e) continue;
        const ASN1_OBJECT* obj = X509_NAME_ENTRY_get_object(e);
        int nid = OBJ_obj2nid(obj);
        // Attributes unknown to OpenSSL have no short name and are labelled with their dotted OID,
        // so they still appear in the text.
        const char* sn = nid != NID_undef ? OBJ_nid2sn(nid) : nullptr;
        if (!out.empty()) out += ", ";
        out += sn ? std::string(sn) : ObjToOidString(obj);
        out += "=";
        out += ASN1StringToStr(X509_NAME_ENTRY_get_data(e), false);
    }
    return out;
}

void QXCryptoSetupOnce() {
    static std::once_flag once;
    // Threads that arrive during the first call wait until it has finished, so none returns before
    // the ciphers and digests are registered.
    std::call_once(once, [] { OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr); });
}
