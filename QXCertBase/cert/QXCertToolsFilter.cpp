// Certificate filters (validity window, issuer, owner check), time parsing and the server
// clock of QXCertTools.
#include "QXCertTools.h"

#include <cctype>
#include <cstring>
#include <ctime>
#include <memory>

#include <openssl/objects.h>
#include <openssl/x509.h>

#include "QXErrorCodes.h"
#include "QXOwned.h"
#include "QXServerApi.h"
#include "QXUtils.h"

namespace {

// The service failed without a message of its own.
const long kErrServiceNoMessage = QX_ERR_SERVICE_FAILED;
// Owner check: only the certificate's validity period failed.
const int kErrCertOutsideValidity = QX_ERR_SERVICE_CERT_TIME;

// One "%d" (maxDigits bounds the digits so the value cannot overflow) or "%02d" conversion
// as scanf reads it: leading blanks skipped, an optional sign, at least one digit.
bool scanInt(const char*& p, int width, int& out) {
    while (*p && isspace((unsigned char)*p)) ++p;
    // The sign counts towards the width: with width 2, "-512" reads as -5 and leaves "12" for the
    // next conversion.
    int used = 0;
    bool neg = false;
    if (*p == '+' || *p == '-') {
        neg = *p == '-';
        ++p;
        ++used;
    }
    int digits = 0;
    // The widest field used is 9 digits, at most 999999999, so both the sum and the later cast to
    // int stay in range.
    long v = 0;
    while (used < width && isdigit((unsigned char)*p)) {
        v = v * 10 + (*p - '0');
        ++p;
        ++used;
        ++digits;
    }
    // p may already have moved past blanks or a sign here; that is harmless because the caller
    // gives up on the whole text.
    if (digits == 0) return false;
    // A "%d" field that goes on beyond what we read is not a plausible year.
    if (width > 2 && isdigit((unsigned char)*p)) return false;
    out = (int)(neg ? -v : v);
    return true;
}

// Takes any character except the terminator, so "2024-03-05" and "2024/03/05" both get past the
// date separators.
bool scanChar(const char*& p, char& c) {
    if (!*p) return false;
    c = *p++;
    return true;
}

// On a mismatch p stays put. At the end of the text *p is the terminator, which differs from ':',
// so the scan cannot run past it.
bool scanLiteral(const char*& p, char c) {
    if (*p != c) return false;
    ++p;
    return true;
}

// "%d%c%02d%c%02d%c%02d:%02d:%02d", local time.
int64_t localTextToTime(const std::string& text) {
    // The scanners stop at the first zero byte, so text behind an embedded one would be silently
    // ignored.
    if (text.find('\0') != std::string::npos) return -1;
    const char* p = text.c_str();
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    char c1 = 0, c2 = 0, c3 = 0;
    // Each scanner starts where the one before stopped. "2024-03-05 09:07:30" gives y=2024, mo=3,
    // d=5, h=9, mi=7, s=30, with c1 and c2 '-' and c3 a blank. As with scanf, text after the
    // seconds is not looked at.
    if (!scanInt(p, 9, y) || !scanChar(p, c1) || !scanInt(p, 2, mo) || !scanChar(p, c2) || !scanInt(p, 2, d) ||
        !scanChar(p, c3) || !scanInt(p, 2, h) || !scanLiteral(p, ':') || !scanInt(p, 2, mi) ||
        !scanLiteral(p, ':') || !scanInt(p, 2, s))
        return -1;
    // Second 60 admits a leap second. The day is held to 31 whatever the month; mktime normalises
    // the rest, so 31 April becomes 1 May.
    if (y < 1 || y > 9999 || mo < 1 || mo > 12 || d < 1 || d > 31 || h < 0 || h > 23 || mi < 0 || mi > 59 ||
        s < 0 || s > 60)
        return -1;
    struct tm tmv;
    memset(&tmv, 0, sizeof tmv);
    // struct tm counts years from 1900 and months from 0: March 2024 is stored as 124 and 2.
    tmv.tm_year = y - 1900;
    tmv.tm_mon = mo - 1;
    tmv.tm_mday = d;
    tmv.tm_hour = h;
    tmv.tm_min = mi;
    tmv.tm_sec = s;
    // Let the C library decide whether daylight saving applies, so that what
    // Asn1TimeToText wrote (local time, daylight saving included) reads back unchanged.
    tmv.tm_isdst = -1;
    // mktime also answers -1 when it cannot represent the time, which matches this function's own
    // failure value.
    return (int64_t)mktime(&tmv);
}

// Answers -1 for empty text, an embedded zero byte, a failed allocation or text that is not of the
// chosen ASN.1 time type.
int64_t asn1TextToTime(const std::string& text, bool generalized) {
    if (text.empty() || text.find('\0') != std::string::npos) return -1;
    ASN1_TIME* t = ASN1_TIME_new();
    if (!t) return -1;
    // The two types differ in the year: "240305090730Z" is a UTCTime, "20240305090730Z" a
    // GeneralizedTime, and each setter refuses the other's form.
    int ok = generalized ? ASN1_GENERALIZEDTIME_set_string(t, text.c_str())
                         : ASN1_UTCTIME_set_string(t, text.c_str());
    int64_t out = -1;
    if (ok == 1) {
        // Only the success of this conversion matters; it keeps a time that cannot be broken down
        // from reaching WRX_GetTimeFromASN1.
        struct tm probe;
        if (ASN1_TIME_to_tm(t, &probe) == 1) out = WRX_GetTimeFromASN1(t);
    }
    ASN1_TIME_free(t);
    return out;
}

}  // namespace

// Both ends of the window count as valid, unlike IsTimeInRange, which excludes them.
bool QXCertTools::ValidTimeFilter(const ASN1_TIME* notBefore, const ASN1_TIME* notAfter) {
    int64_t nb = WRX_GetTimeFromASN1(notBefore);
    int64_t na = WRX_GetTimeFromASN1(notAfter);
    int useServerTime = 0;
    WRX_GetConfigByKey("QXPrintCtrl", "useServerTime", useServerTime, 0);
    int64_t now = 0;
    if (useServerTime == 1) {
        if (!GetServerTime(&now)) {
            QX_LOG(1, "GetServerTime return false, please check server url");
            // Without a server time the local clock is not used instead. Zero is the start of
            // 1970, so a certificate that begins later is refused.
            now = 0;
        }
    } else {
        now = WRX_GetCurTime();
    }
    return nb <= now && now <= na;
}

// One matching filter is enough, and a match anywhere inside the issuer name counts. A null issuer
// passes only when there are no filters.
bool QXCertTools::IssuerFilter(const std::vector<std::string>& filters, const char* issuerDN) {
    if (filters.empty()) return true;
    if (!issuerDN) return false;
    const std::string issuer(issuerDN);
    const std::string issuerUp = WRX_Upper(issuer);
    for (const std::string& filter : filters) {
        // Upper-casing both sides ignores case: "test ca" matches "CN=Test CA 1". An empty filter
        // string matches every issuer.
        if (issuerUp.find(WRX_Upper(filter)) != std::string::npos) return true;
        if (!WRX_IsUtf8(filter)) {
            // A filter in the local code page: compare its UTF-8 form with the issuer as given.
            std::string utf8 = WRX_MultiByteToUtf8(filter);
            // The emptiness test is needed because find succeeds for an empty string, so a failed
            // conversion would match every issuer.
            if (!utf8.empty() && issuer.find(utf8) != std::string::npos) return true;
        }
    }
    return false;
}

bool QXCertTools::CertB64Filter(const std::string& certB64, const std::string& issuerFilter, bool checkTime,
                                std::string jsonCheckOwner) {
    QXPtr<X509> x509(CertB64ToX509(certB64));
    if (!x509) return false;

    if (checkTime && !ValidTimeFilter(X509_get0_notBefore(x509.get()), X509_get0_notAfter(x509.get())))
        return false;

    std::string filter = issuerFilter;
    if (filter.empty()) WRX_GetConfigByKey("QXCertBase", "CertIssueFilter", filter, "");
    if (!filter.empty()) {
        std::vector<std::string> filters = WRX_Split(filter, ";", true);
        std::string issuer = GetCertInfoEx(x509.get(), QX_CERT_ISSUER_DN);
        if (!IssuerFilter(filters, issuer.c_str())) return false;
    }

    Json::Value owner;
    // No document (the usual case) is no JSON either, without building a parser for it.
    if (jsonCheckOwner.empty() || !WRX_ParseJson(jsonCheckOwner, owner)) {
        QX_LOG(1, "Parse JSON failed strJsonCheckOwner:%s", jsonCheckOwner.c_str());
        return true;
    }
    std::string serverTypeName, ip;
    int port = 0;
    WRX_GetJsonValue(owner, "serverType", serverTypeName, "");
    WRX_GetJsonValue(owner, "ip", ip, "");
    WRX_GetJsonValue(owner, "port", port, 0);

    int serverType = 0;
    int res = QX_GetServerTypeByStr(serverTypeName, serverType, 2);
    if (res == 0) {
        CCloudCheckCert checker;
        _init_Info_s info;
        info.serverType = serverType;
        info.ip = ip;
        info.port = port;
        res = checker.Init(info);
        if (res == 0) res = checker.CheckCert(certB64);
        if (!checkTime && res == kErrCertOutsideValidity) res = 0;
    }
    WRX_SetLastError(res);
    QX_LOG(1, "CheckCert result:%d,certbase64:%s", res, certB64.c_str());
    return res == 0;
}

bool QXCertTools::CheckSignCertValid(std::string certB64) {
    int allow = 0;
    WRX_GetConfigByKey("QXCertBase", "AllowExpiredCertSign", allow, 0);
    if (allow != 0) return true;
    return CertB64Filter(certB64, "", true, "");
}

bool QXCertTools::CheckEncCertValid(std::string certB64) {
    int allow = 0;
    WRX_GetConfigByKey("QXCertBase", "AllowExpiredCertEnc", allow, 0);
    if (allow != 0) return true;
    return CertB64Filter(certB64, "", true, "");
}

bool QXCertTools::IsSM2Cert(const std::string& certB64) {
    // The signature algorithm's identifier compared as it stands, without making its text.
    static const ASN1_OBJECT* const sm2sm3 = OBJ_txt2obj(QX_OID_SM2_SM3, 1);
    WRX_SetLastError(0);
    QXPtr<X509> x509(CertB64ToX509(certB64));
    if (!x509) {
        WRX_SetLastError(QX_ERR_NOT_CERT);
        return false;
    }
    const ASN1_BIT_STRING* sig = nullptr;
    const X509_ALGOR* alg = nullptr;
    X509_get0_signature(&sig, &alg, x509.get());
    if (!alg) return false;
    const ASN1_OBJECT* obj = nullptr;
    X509_ALGOR_get0(&obj, nullptr, nullptr, alg);
    return obj && sm2sm3 && OBJ_cmp(obj, sm2sm3) == 0;
}

// Zero stands for the current time. Both bounds are exclusive: for 100 to 200, t=100 and t=200
// fail while 101 passes.
bool QXCertTools::IsTimeInRange(int64_t notBefore, int64_t notAfter, int64_t t) {
    if (t == 0) t = WRX_GetCurTime();
    return notBefore < t && t < notAfter;
}

// Format 0 is local date text, 1 UTCTime, 2 GeneralizedTime; unknown formats give -1, the same as
// unreadable text.
int64_t QXCertTools::FormatTime(const std::string& text, int format) {
    switch (format) {
    case 0: return localTextToTime(text);
    case 1: return asn1TextToTime(text, false);
    case 2: return asn1TextToTime(text, true);
    default: return -1;
    }
}

// Asks the configured server on each call. *out is written only on success, so the caller must
// rely on the return value.
bool QXCertTools::GetServerTime(int64_t* out) {
    if (!out) return false;
    std::string info, host;
    int port = 0;
    WRX_GetConfigByKey("QXPrintCtrl", "GetServerInfo", info, "");
    WRX_GetConfigByKey("QXPrintCtrl", "Host", host, "");
    WRX_GetConfigByKey("QXPrintCtrl", "Port", port, 0);
    std::string url = CWRXHttp::GetCompleteUrl(info, host, std::to_string(port), false);

    CWRXHttp http;
    QXReqResult result;
    int lRes = http.Post(url, "", "", &result, 8, 1, nullptr);
    QX_LOG(1, "lRes:%d", lRes);
    if (lRes != 0) return false;
    Json::Value data;
    if (ParseServerResult(result, data) != 0) return false;

    std::string utc;
    WRX_GetJsonValue(data, "currentDERUTCTime", utc, "");
    int64_t cur = FormatTime(utc, 1);
    QX_LOG(1, "currentDERUTCTime->curTime:%lld", (long long)cur);
    // A reply without a readable time is no server time.
    if (cur == -1) return false;
    *out = cur;
    return true;
}

// result is both input and output: text1 arrives as the reply body and, on a service or JSON
// error, leaves as the message.
int QXCertTools::ParseServerResult(QXReqResult& result, Json::Value& data) {
    // A transport failure is returned before any parsing, because text1 then holds its message
    // instead of a reply.
    if (result.code != 0) {
        WRX_SetLastError(result.code, result.text1);
        return result.code;
    }
    Json::Value root;
    if (!WRX_ParseJson(result.text1, root)) {
        result.code = QX_ERR_JSON;
        result.text1 = WRX_GetErrorMsg(QX_ERR_JSON);
        return QX_ERR_JSON;
    }
    int errCode = 0;
    WRX_GetJsonValue(root, "errCode", errCode, 0);
    result.code = errCode;
    if (errCode == 0) {
        const Json::Value* d = root.isObject() ? root.find("data", "data" + 4) : nullptr;
        // A reply without "data" still succeeds; data is then a null value, never what the caller
        // had in it before.
        data = d ? *d : Json::Value();
        return 0;
    }
    std::string msg;
    WRX_GetJsonValue(root, "msg", msg, "");
    // With no message from the service, result gets a general text and the last error stays
    // untouched. The service's own errCode is returned either way.
    if (msg.empty()) {
        result.text1 = WRX_GetErrorMsg(kErrServiceNoMessage);
    } else {
        result.text1 = msg;
        WRX_SetLastError(errCode, msg);
    }
    return errCode;
}
