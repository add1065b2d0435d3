/*
 * Keeps one session per process around a selected certificate and serves the C exports at the end
 * from it: seal data is fetched over HTTPS from the configured server, while PIN check, serial,
 * certificate and signature come from the certificate object. InitialSession has to run first,
 * because it picks the certificate and hands out the handle that later calls are compared with.
 * GetSealCount then stores the seal list as text, and GetSealInfo and GetSealStatus turn an index
 * into a seal id through it. Service replies pass through Request and ParseSealServiceResult, and
 * results of variable size leave through Deliver.
 */
#include "QXCorvelSignInfoImpl.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <openssl/crypto.h>

#include "CertManage.h"
#include "QXCertBase.h"
#include "QXErrorCodes.h"
#include "QXSealSession.h"

namespace {

const char kSection[] = "MobileShield";
// These templates are used as format strings with exactly two arguments, the server and the
// encoded segment, so each must keep its two %s in that order. The list takes the certificate
// serial, the other three a seal id.
const char kListTemplate[] = "https://%s/v1/kvalon/seals/%s";
const char kStatusTemplate[] = "https://%s/v1/kvalon/seals/%s/status";
const char kDetailTemplate[] = "https://%s/v1/kvalon/seals/%s/detail";
const char kSealDataTemplate[] = "https://%s/v1/kvalon/seals/%s/seSeal";
const size_t kAddressSize = 1024;

// Layout of the seal-detail record.
const size_t kNameField = 64;
const size_t kTimeField = 24;
// Byte offsets into the fixed part. Each field starts where the one before ends, for example 88 +
// 64 = 152 for the owner, except that bytes 76 to 79 after the seal type are not written and stay
// zero.
const size_t kOffVersion = 0, kOffLength = 4, kOffHolder = 8, kOffSealType = 72, kOffWidth = 80, kOffHeight = 84,
             kOffSealName = 88, kOffOwner = 152, kOffStart = 216, kOffEnd = 240;

// One path segment: everything but the unreserved characters percent-encoded, so that an
// identifier cannot reach another path or add a query.
bool EncodeSegment(const std::string& id, std::string& out) {
    // Both names consist of unreserved characters and would pass the loop unchanged, yet in a path
    // they mean the current and the parent level.
    if (id == "." || id == "..") return false;
    static const char hex[] = "0123456789ABCDEF";
    out.clear();
    // The unsigned type matters: a byte above 0x7F would be negative as a signed char and index
    // outside hex. A slash, 0x2F, becomes %2F, so "a/b" turns into "a%2Fb" and remains one
    // segment.
    for (unsigned char c : id) {
        bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out += (char)c;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        }
    }
    return true;
}

// A member that the service sends as an integer or as a decimal text, within 32 bits.
int32_t Int32Member(const Json::Value& object, const char* key) {
    // Out-of-range values are clamped, not wrapped: "3000000000" gives INT32_MAX. A missing member
    // gives 0.
    int64_t v = JsonValueToInt64(object.get(key, Json::Value()));
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return (int32_t)v;
}

std::string TextMember(const Json::Value& object, const char* key) {
    std::string out;
    WRX_GetJsonValue(object, key, out, "");
    return out;
}

void PutInt32(std::string& rec, size_t off, int32_t value) {
    // Writes the lowest byte first whatever the byte order of the machine, so 300 is stored as 2C
    // 01 00 00. Going through uint32_t keeps the shifts well defined for negative values.
    uint32_t u = (uint32_t)value;
    for (int i = 0; i < 4; ++i) rec[off + i] = (char)((u >> (8 * i)) & 0xFF);
}

// A text and its terminator within its field; a longer text is cut.
void PutText(std::string& rec, size_t off, size_t width, const std::string& text) {
    // At most width - 1 bytes are copied: a text of 64 bytes in a 64-byte field keeps 63. The
    // terminator is not written here but comes from the zero-filled record, so rec must be zeroed
    // before.
    size_t n = text.size() < width ? text.size() : width - 1;
    if (n) memcpy(&rec[off], text.data(), n);
}

// The buffer rule of the exports. what: "<operation> <buffer>" of the line logged with the
// size given when the buffer is too small.
bool Deliver(const std::string& value, unsigned char* buf, unsigned long* len, const char* what) {
    unsigned long given = *len;
    // The size is tested before the pointer, which makes size queries work: with *len 0 and a
    // value of 300 bytes, the call returns false and sets *len to 300. A value exactly as long as
    // the buffer fits, since no terminator is added.
    if (value.size() > given) {
        *len = value.size();
        if (what) QX_LOG(1, "%s buff is to small:%d", what, (int)given);
        return false;
    }
    // A null buffer with a sufficient length is also answered with the size and false. An empty
    // value needs no buffer and succeeds with length 0.
    if (!buf && !value.empty()) {
        *len = value.size();
        QX_LOG(1, "buf is null, len:%d", (int)given);
        return false;
    }
    if (!value.empty()) memcpy(buf, value.data(), value.size());
    *len = value.size();
    return true;
}

// The session object, made when the library is loaded.
CQXCorvelSignInfoImpl g_CorvelSignInfo;

}  // namespace

CQXCorvelSignInfoImpl& QXCorvelSignInfo() { return g_CorvelSignInfo; }

// ---------------------------------------------------------------------------------------
// Free helpers
// ---------------------------------------------------------------------------------------
int64_t JsonValueToInt64(const Json::Value& value) {
    // Text is read as decimal up to the first character that is no digit, so "12x" gives 12. Null,
    // objects, arrays and other forms give 0, which lets callers pass a missing member without a
    // test.
    if (value.isInt64()) return value.asInt64();
    if (value.isUInt64()) return (int64_t)value.asUInt64();
    if (value.isString()) return strtoll(value.asString().c_str(), nullptr, 10);
    return 0;
}

int ParseSealServiceResult(QXReqResult& reply, Json::Value& data) {
    // A non-zero code at this point comes from the transfer itself, and text1 then holds its error
    // text instead of a JSON body, so it must not be parsed.
    if (reply.code != 0) {
        WRX_SetLastError(reply.code, reply.text1);
        QX_LOG(1, "lRes:%d", (int)reply.code);
        return reply.code;
    }
    Json::Value envelope;
    bool usable = WRX_ParseJson(reply.text1, envelope) && envelope.isObject();
    if (usable) {
        // A code the envelope gives in no number form makes the reply unusable.
        const Json::Value& c = envelope["code"];
        usable = c.isNull() || c.isString() || c.isInt64() || c.isUInt64();
    }
    if (!usable) {
        reply.code = QX_ERR_JSON;
        reply.text1 = WRX_GetErrorMsg(QX_ERR_JSON);
        WRX_SetLastError(reply.code, reply.text1);
        QX_LOG(1, "lRes:%d", (int)reply.code);
        return reply.code;
    }
    // Only the low 32 bits are kept, so a service that sends -1 as the unsigned 4294967295 still
    // yields -1.
    int32_t code = (int32_t)(uint32_t)((uint64_t)JsonValueToInt64(envelope["code"]) & 0xFFFFFFFFu);
    reply.code = code;
    if (code == 0) {
        // data is written only on success. It may be null or of an unexpected form, so each caller
        // has to test the form it needs.
        data = envelope["data"];
        return 0;
    }
    // The service's own message goes to the last error, and a general text takes its place when
    // there is none. A number or a boolean is accepted and turned into text.
    const Json::Value& m = envelope["message"];
    std::string message = (m.isString() || m.isNumeric() || m.isBool()) ? m.asString() : std::string();
    reply.text1 = message.empty() ? WRX_GetErrorMsg(QX_ERR_SERVICE_FAILED) : message;
    WRX_SetLastError(code, reply.text1);
    QX_LOG(1, "code:%d, message:%s", (int)code, reply.text1.c_str());
    return code;
}

int InitCertByCertSN(const std::string& certSN, QXCertBase** certBase) {
    // Cleared first, so the caller never keeps an old pointer when the lookup fails.
    if (certBase) *certBase = nullptr;
    if (certSN.empty()) {
        QX_LOG(1, "0 == WRX_Len(certSN)");
        return QX_ERR_EMPTY_PARAM;
    }
    std::vector<std::string> scratch;
    QX_GetAllCert(scratch);
    // The certificate list just fetched is not read here; the lookup by serial alone decides.
    QXCertBase* obj = nullptr;
    int lRes = QX_InitCert(certSN, &obj, false);
    QX_LOG(1, "lRes:%d, certSN:%s", lRes, certSN.c_str());
    // Success without an object becomes an error. The callers rely on this: after a 0 they use the
    // pointer without a null test. They do not release it either.
    if (lRes == 0 && !obj) lRes = QX_ERR_NOT_FOUND;
    if (certBase && lRes == 0) *certBase = obj;
    return lRes;
}

// ---------------------------------------------------------------------------------------
// CQXCorvelSignInfoImpl
// ---------------------------------------------------------------------------------------
CQXCorvelSignInfoImpl::CQXCorvelSignInfoImpl() { ReadSettings(); }

CQXCorvelSignInfoImpl::~CQXCorvelSignInfoImpl() {
    // Overwrites the secret before the string frees its memory; a plain assignment could be
    // optimised away, OPENSSL_cleanse is not.
    if (!m_appSecret.empty()) OPENSSL_cleanse(&m_appSecret[0], m_appSecret.size());
}

void CQXCorvelSignInfoImpl::ReadSettings() {
    WRX_GetConfigByKey(kSection, "appId", m_appId, "");
    // The old secret is wiped before the assignment below, which may move to a new buffer and free
    // the old one with its contents.
    if (!m_appSecret.empty()) OPENSSL_cleanse(&m_appSecret[0], m_appSecret.size());
    std::string stored;
    WRX_GetConfigByKey(kSection, "appSecret", stored, "");
    std::string secret = WRX_DecryptEncryptedConfigInfo(stored);
    // A setting that does not decrypt to anything is used as it stands, so a secret stored in
    // plain form works too. The member gets its own copy, which is why both temporaries can be
    // wiped afterwards.
    m_appSecret = secret.empty() ? stored : secret;
    if (!secret.empty()) OPENSSL_cleanse(&secret[0], secret.size());
    if (!stored.empty()) OPENSSL_cleanse(&stored[0], stored.size());
    WRX_GetConfigByKey(kSection, "publicServer", m_server, "");
}

bool CQXCorvelSignInfoImpl::CheckOpen() const {
    if (!m_isOpen) {
        QX_LOG(1, "Error Please InitialSession First!");
        return false;
    }
    return true;
}

bool CQXCorvelSignInfoImpl::CheckHandle(void* hse, const char* op) const {
    // The handle is the address of m_certSN's characters and is only compared, never read through,
    // so a wild pointer does no harm here. The empty test is needed because an empty string also
    // has an address that could match.
    if (m_certSN.empty() || hse != static_cast<const void*>(m_certSN.c_str())) {
        QX_LOG(1, "%s hse:%d: session:%s", op, (int)(intptr_t)hse, m_certSN.c_str());
        return false;
    }
    return true;
}

int CQXCorvelSignInfoImpl::Request(const char* addressTemplate, const std::string& id, Json::Value& data) {
    std::string segment;
    char address[kAddressSize];
    int n = -1;
    // snprintf returns the length it wanted to write, so 1023 fits with the terminator and 1024 or
    // more means a cut address. n stays -1 when the identifier was refused, and one test covers
    // both cases.
    if (EncodeSegment(id, segment)) n = snprintf(address, sizeof address, addressTemplate, m_server.c_str(), segment.c_str());
    if (n < 0 || (size_t)n >= sizeof address) {
        // Never a cut address: it would name another resource.
        QX_LOG(1, "address not composed, id:%s", id.c_str());
        WRX_SetLastError(QX_ERR_PARAM, WRX_GetErrorMsg(QX_ERR_PARAM));
        return QX_ERR_PARAM;
    }
    // The header is computed from the same address that is requested below; changing the address
    // after this point would make the two disagree.
    std::string header = CWRXHttp::GetSignatureHead(0, address, m_server, m_appId, m_appSecret,
                                                    std::vector<std::string>(), "application/json");
    CWRXHttp http;
    QXReqResult reply;
    // The reply's code decides, not the call's result.
    http.Get(address, "", header, &reply, 1, nullptr);
    return ParseSealServiceResult(reply, data);
}

std::string CQXCorvelSignInfoImpl::GetSealIdByIndex(int index) {
    // Works only on the list stored by the last GetSealCount, which clears it before each new
    // attempt. Every failure, including an index past the end, gives an empty text.
    if (m_sealList.empty() || index < 0) return std::string();
    Json::Value list;
    if (!WRX_ParseJson(m_sealList, list) || !list.isArray() || (Json::ArrayIndex)index >= list.size())
        return std::string();
    const Json::Value& entry = list[(Json::ArrayIndex)index];
    if (!entry.isObject()) return std::string();
    const Json::Value& id = entry["sealId"];
    // Identifiers may come as text or as a whole number: 42 becomes "42". Other forms count as no
    // identifier.
    return (id.isString() || id.isIntegral()) ? id.asString() : std::string();
}

bool CQXCorvelSignInfoImpl::InitialSession(void** hse) {
    if (!hse) {
        QX_LOG(1, "InitialSession hse is null");
        return false;
    }
    std::string certSN;
    int ret = CCertManage::GetInstance().SelectCert(certSN, nullptr, "", false, 2, "");
    // The serial decides, not ret, which is only logged. Returning here leaves an already open
    // session and its handle as they were.
    if (certSN.empty()) {
        QX_LOG(1, "InitialSession SelectCert sCertSN:%s,ret:%d", certSN.c_str(), ret);
        return false;
    }
    // Has to come before the handle is taken: the handle must point into the member, as the local
    // certSN is gone after the return. A later assignment to m_certSN may move the characters and
    // so end the validity of the handle.
    m_certSN = certSN;
    *hse = const_cast<char*>(m_certSN.c_str());
    m_isOpen = true;
    return true;
}

int CQXCorvelSignInfoImpl::GetSealCount(void* hse) {
    // Cleared before any test, so after a failed call no index can still lead to a seal of an
    // earlier list.
    m_sealList.clear();
    if (!CheckOpen() || !CheckHandle(hse, "GetSealCount")) return 0;
    Json::Value data;
    if (Request(kListTemplate, m_certSN, data) != 0) return 0;
    // Stored even when data is no array. The count is then 0, and GetSealIdByIndex refuses such a
    // list itself.
    m_sealList = WRX_JsonWrite(data);
    return data.isArray() ? (int)data.size() : 0;
}

bool CQXCorvelSignInfoImpl::GetSealInfo(void* hse, int index, int type, unsigned char* buf, unsigned long* len) {
    if (!CheckOpen() || !CheckHandle(hse, "GetSealInfo")) return false;
    if (!len) {
        QX_LOG(1, "GetSealInfo len is null");
        return false;
    }
    std::string sealId = GetSealIdByIndex(index);
    if (sealId.empty()) {
        QX_LOG(1, "GetSealInfo sSealID is empty,Index:%d", index);
        return false;
    }
    // Type 0 asks for the details and builds a binary record, type 1 passes on the service's text
    // as received. Other types are refused before any request is sent.
    const char* addressTemplate = type == 0 ? kDetailTemplate : type == 1 ? kSealDataTemplate : nullptr;
    if (!addressTemplate) {
        QX_LOG(1, "GetSealInfo Type is out of range,Type:%d", type);
        return false;
    }
    Json::Value data;
    int lRes = Request(addressTemplate, sealId, data);
    // The payload must have the form of its request.
    if (lRes == 0 && !(type == 0 ? data.isObject() : data.isString())) {
        lRes = QX_ERR_JSON;
        WRX_SetLastError(lRes, WRX_GetErrorMsg(lRes));
    }
    if (lRes != 0) {
        QX_LOG(1, "GetSealInfo Index:%d: Type:%d, sealId:%s", index, type, sealId.c_str());
        return false;
    }
    std::string value;
    if (type == 0) {
        std::string image = WRX_Base64Decode(TextMember(data, "sealImageBase64"));
        // The total size is stored in a signed 32-bit field of the record. Subtracting on the
        // right side keeps the comparison free of overflow.
        if (image.size() > (size_t)INT32_MAX - QX_SEAL_DETAIL_FIXED_SIZE) {
            QX_LOG(1, "GetSealInfo Index:%d: Type:%d, sealId:%s", index, type, sealId.c_str());
            return false;
        }
        // The zero fill is part of the format: it supplies the terminators for PutText and the
        // value of the bytes that no field covers.
        value.assign(QX_SEAL_DETAIL_FIXED_SIZE + image.size(), '\0');
        PutInt32(value, kOffVersion, Int32Member(data, "version"));
        // The length counts the whole record, fixed part and image together.
        PutInt32(value, kOffLength, (int32_t)value.size());
        PutText(value, kOffHolder, kNameField, TextMember(data, "holderName"));
        PutInt32(value, kOffSealType, Int32Member(data, "sealType"));
        PutInt32(value, kOffWidth, Int32Member(data, "width"));
        PutInt32(value, kOffHeight, Int32Member(data, "height"));
        PutText(value, kOffSealName, kNameField, TextMember(data, "sealName"));
        PutText(value, kOffOwner, kNameField, TextMember(data, "ownerName"));
        PutText(value, kOffStart, kTimeField, TextMember(data, "startTime"));
        PutText(value, kOffEnd, kTimeField, TextMember(data, "endTime"));
        if (!image.empty()) memcpy(&value[QX_SEAL_DETAIL_IMAGE_OFFSET], image.data(), image.size());
    } else {
        value = data.asString();
    }
    // The request has been sent by now even if the caller only asks for the size, so asking first
    // and fetching afterwards contacts the service twice.
    return Deliver(value, buf, len, nullptr);
}

int CQXCorvelSignInfoImpl::GetSealStatus(void* hse, int index) {
    if (!CheckOpen() || !CheckHandle(hse, "GetSealStatus")) return 0;
    std::string sealId = GetSealIdByIndex(index);
    if (sealId.empty()) {
        QX_LOG(1, "GetSealStatus sSealID is empty,Index:%d", index);
        return 0;
    }
    Json::Value data;
    // Every failure returns 0, which a caller cannot tell from a seal whose status is 0. The
    // status has to be a JSON integer here; a text such as "1" also gives 0.
    if (Request(kStatusTemplate, sealId, data) != 0 || !data.isObject()) return 0;
    const Json::Value& status = data["sealStatus"];
    return status.isInt() ? status.asInt() : 0;
}

bool CQXCorvelSignInfoImpl::VerifyUserPin(void* hse, const char* pin) {
    if (!CheckOpen()) return false;
    if (!pin || !*pin) {
        QX_LOG(1, "VerifyUserPin szUserPin is null");
        return false;
    }
    if (!CheckHandle(hse, "VerifyUserPin")) return false;
    QXCertBase* cert = nullptr;
    int lRes = InitCertByCertSN(m_certSN, &cert);
    if (lRes != 0) {
        QX_LOG(1, "VerifyUserPin VerifyPin res:%d", lRes);
        return false;
    }
    ULONG retryNum = 0;
    // The remaining tries are only logged, not handed to the caller. Unlike the getters below,
    // this method does not set the last error itself.
    lRes = cert->VerifyPin(pin, &retryNum);
    QX_LOG(1, "lRes:%d, retryNum:%d", lRes, (int)retryNum);
    if (lRes != 0) {
        QX_LOG(1, "VerifyUserPin VerifyPin res:%d", lRes);
        return false;
    }
    return true;
}

// A value that could not be had is a failure, never an empty success.
bool CQXCorvelSignInfoImpl::GetSerial(void* hse, unsigned char* buf, unsigned long* len) {
    if (!CheckOpen()) return false;
    if (!len) {
        QX_LOG(1, "GetSerial DataLen is null");
        return false;
    }
    if (!CheckHandle(hse, "GetSerial")) return false;
    QXCertBase* cert = nullptr;
    std::string value;
    int lRes = InitCertByCertSN(m_certSN, &cert);
    // Each step runs only if the one before returned 0, so cert is never used after a failed
    // lookup and lRes keeps the first error.
    if (lRes == 0) lRes = cert->GetUkeySerialNum(value);
    if (lRes == 0 && value.empty()) lRes = QX_ERR_NOT_FOUND;
    if (lRes != 0) {
        QX_LOG(1, "GetSerial lRes:%d", lRes);
        WRX_SetLastError(lRes, WRX_GetErrorMsg(lRes));
        return false;
    }
    return Deliver(value, buf, len, "GetSerial bSerial");
}

bool CQXCorvelSignInfoImpl::GetSignCert(void* hse, unsigned char* buf, unsigned long* len) {
    if (!CheckOpen() || !CheckHandle(hse, "GetSignCert")) return false;
    if (!len) {
        QX_LOG(1, "GetSignCert len is null");
        return false;
    }
    QXCertBase* cert = nullptr;
    std::string value;
    int lRes = InitCertByCertSN(m_certSN, &cert);
    if (lRes == 0) lRes = cert->GetSignCert(value);
    // An empty certificate is turned into an error, because Deliver would report an empty value as
    // success.
    if (lRes == 0 && value.empty()) lRes = QX_ERR_NOT_FOUND;
    if (lRes != 0) {
        QX_LOG(1, "GetSignCert lRes:%d", lRes);
        WRX_SetLastError(lRes, WRX_GetErrorMsg(lRes));
        return false;
    }
    return Deliver(value, buf, len, "GetSignCert bCert");
}

bool CQXCorvelSignInfoImpl::RawSignData(void* hse, const char* data, unsigned long dataLen, unsigned char* sig,
                                        unsigned long* sigLen) {
    if (!CheckOpen() || !CheckHandle(hse, "RawSignData")) return false;
    // Null data is accepted together with length 0, which stands for an empty message.
    if (!sigLen || (!data && dataLen > 0)) {
        QX_LOG(1, "RawSignData sigLen or data is null");
        return false;
    }
    QXCertBase* cert = nullptr;
    std::string value;
    int lRes = InitCertByCertSN(m_certSN, &cert);
    // Every one of the dataLen bytes is signed, zero bytes included.
    if (lRes == 0) lRes = cert->SignData(std::string(data ? data : "", dataLen), QX_SIGN_RAW, "", value);
    if (lRes == 0 && value.empty()) lRes = QX_ERR_SIGNATURE_EMPTY;
    if (lRes != 0) {
        QX_LOG(1, "RawSignData lRes:%d", lRes);
        WRX_SetLastError(lRes, WRX_GetErrorMsg(lRes));
        return false;
    }
    // The signature already exists when the buffer is measured. A call that only asks for the size
    // therefore signs as well, and the following call signs again.
    return Deliver(value, sig, sigLen, "RawSignData bCert");
}

void CQXCorvelSignInfoImpl::CloseSession() {
    // With the serial empty, CheckHandle refuses every handle, including the one given out for
    // this session. The settings read at load time stay for the next InitialSession.
    m_certSN = std::string();
    m_isOpen = false;
}

// ---------------------------------------------------------------------------------------
// Exports: each forwards to the session object; nothing thrown leaves them.
// ---------------------------------------------------------------------------------------
#define QX_SESSION_CALL(failure, call)      \
    try {                                   \
        return QXCorvelSignInfo().call;     \
    } catch (...) {                         \
        QX_LOG(0, "exception");             \
        return failure;                     \
    }

extern "C" {

// The macro calls the method of the same name on the session object, so the export does not call
// itself. The first argument is what the caller gets after an exception, the same value as for an
// ordinary failure.
QX_EXPORT bool InitialSession(void** hse) { QX_SESSION_CALL(false, InitialSession(hse)) }

QX_EXPORT int GetSealCount(void* hse) { QX_SESSION_CALL(0, GetSealCount(hse)) }

QX_EXPORT bool GetSealInfo(void* hse, int index, int type, unsigned char* buf, unsigned long* len) {
    QX_SESSION_CALL(false, GetSealInfo(hse, index, type, buf, len))
}

QX_EXPORT int GetSealStatus(void* hse, int index) { QX_SESSION_CALL(0, GetSealStatus(hse, index)) }

QX_EXPORT bool VerifyUserPin(void* hse, const char* pin) { QX_SESSION_CALL(false, VerifyUserPin(hse, pin)) }

QX_EXPORT bool GetSerial(void* hse, unsigned char* buf, unsigned long* len) {
    QX_SESSION_CALL(false, GetSerial(hse, buf, len))
}

QX_EXPORT bool GetSignCert(void* hse, unsigned char* buf, unsigned long* len) {
    QX_SESSION_CALL(false, GetSignCert(hse, buf, len))
}

QX_EXPORT bool RawSignData(void* hse, const char* data, unsigned long dataLen, unsigned char* sig,
                           unsigned long* sigLen) {
    QX_SESSION_CALL(false, RawSignData(hse, data, dataLen, sig, sigLen))
}

// Written out because the macro returns a value and this export has none.
QX_EXPORT void CloseSession(void) {
    try {
        QXCorvelSignInfo().CloseSession();
    } catch (...) {
        QX_LOG(0, "exception");
    }
}

}  // extern "C"
