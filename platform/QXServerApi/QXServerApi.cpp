// The server library: HTTP+JSON client of the maker's services (protocol in QXServerProtocol.h).
#include "QXServerApi.h"
#include "QXServerProtocol.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/x509.h>
#include <tinyxml2.h>

#include "QXUtils.h"

using namespace qxserver;

namespace {

std::string configuredBase(const char* key) {
    std::string base;
    WRX_GetConfigByKey(kSection, key, base, "");
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

// errCode of the envelope: absent is 0; present and not a 32-bit integer is a bad reply.
bool envelopeCode(const Json::Value& env, int32_t& code) {
    // find takes the start and end of the key, so the 7 must stay equal to the length of
    // "errCode". A string such as "0" is not a number and makes the reply bad.
    const Json::Value* v = env.find("errCode", "errCode" + 7);
    if (!v || v->isNull()) {
        code = 0;
        return true;
    }
    if (v->isInt()) {
        code = v->asInt();
        return true;
    }
    // For example, 4294967296 cut down to 32 bits would be 0, which callers take as success.
    if (v->isIntegral()) {
        // Out of 32-bit range: keep it non-zero so it cannot read as success.
        code = QX_ERR_JSON;
        return true;
    }
    return false;
}

// One request of the protocol: POST the JSON body, unwrap the envelope into data.
int exchange(const std::string& url, const Json::Value& body, const std::string& headerLines, Json::Value& data) {
    // Cleared first, so after any failure the caller sees null and not the answer of an earlier
    // request. The return value may be a transport code from Post, the service's own errCode or a
    // local error; only 0 means success.
    data = Json::Value();
    Json::Value opts(Json::objectValue);
    if (!headerLines.empty()) opts["header"] = headerLines;
    CWRXHttp http;
    QXReqResult res;
    int rc = http.Post(url, WRX_JsonWrite(body), headerLines.empty() ? std::string() : WRX_JsonWrite(opts), &res, 8,
                       1, nullptr);
    // Transport failure: there is no reply to interpret, so the text Post left in the result
    // becomes the error message.
    if (rc != 0) {
        WRX_SetLastError(rc, res.text1);
        QX_LOG(1, "lRes:%d, url:%s", rc, url.c_str());
        return rc;
    }
    Json::Value env;
    bool isEnvelope = WRX_ParseJson(res.text1, env) && env.isObject();
    int32_t code = 0;
    // A non-zero code here is a failed HTTP status. A service error inside the body says more than
    // the status, so it is preferred: status 500 with errCode 12 returns 12. With errCode 0, or a
    // body that is no envelope, the result is QXSER_ERR_HTTP_STATUS, so a failed status never
    // reads as success.
    if (res.code != 0) {
        if (isEnvelope && envelopeCode(env, code) && code != 0) {
            std::string msg;
            WRX_GetJsonValue(env, "msg", msg, "");
            WRX_SetLastError(code, msg.empty() ? WRX_GetErrorMsg(code) : msg);
            QX_LOG(1, "httpCode:%d, errCode:%d, url:%s", res.code, code, url.c_str());
            return code;
        }
        WRX_SetLastError(QXSER_ERR_HTTP_STATUS, "HTTP status " + std::to_string(res.code));
        QX_LOG(1, "httpCode:%d, url:%s", res.code, url.c_str());
        return QXSER_ERR_HTTP_STATUS;
    }
    // With a good HTTP status the body must be a JSON object with a usable errCode; anything else
    // is a protocol error.
    if (!isEnvelope || !envelopeCode(env, code)) {
        WRX_SetLastError(QX_ERR_JSON);
        QX_LOG(1, "reply is not an envelope, url:%s", url.c_str());
        return QX_ERR_JSON;
    }
    if (code != 0) {
        std::string msg;
        WRX_GetJsonValue(env, "msg", msg, "");
        WRX_SetLastError(code, msg.empty() ? WRX_GetErrorMsg(code) : msg);
        QX_LOG(1, "errCode:%d, msg:%s, url:%s", code, msg.c_str(), url.c_str());
        return code;
    }
    // A reply without "data" is still a success and leaves data null. Callers that need content
    // must check its type themselves.
    const Json::Value* d = env.find("data", "data" + 4);
    if (d) data = *d;
    return 0;
}

int exchangeConfigured(const char* key, const char* path, const Json::Value& body, Json::Value& data) {
    // The address is read from the settings on every call, so no client object or Init is needed.
    // Requests made this way carry no extra header lines and are therefore unsigned.
    std::string base = configuredBase(key);
    if (base.empty()) {
        WRX_SetLastError(QXSER_ERR_NOT_CONFIGURED, std::string("no address in [") + kSection + "] " + key);
        QX_LOG(0, "no address in [%s] %s", kSection, key);
        return QXSER_ERR_NOT_CONFIGURED;
    }
    return exchange(base + path, body, "", data);
}

bool getInt64(const Json::Value& obj, const char* key, int64_t& out) {
    const Json::Value* v = obj.isObject() ? obj.find(key, key + strlen(key)) : nullptr;
    // Refuses whole numbers above the signed 64-bit range, such as 9223372036854775808, which
    // asInt64 could not return. The object test comes first because find may only be used on an
    // object or null. On false, out keeps its value.
    if (!v || !v->isIntegral() || (v->isUInt64() && !v->isInt64())) return false;
    out = v->asInt64();
    return true;
}

bool getBool(const Json::Value& obj, const char* key, bool& out) {
    const Json::Value* v = obj.isObject() ? obj.find(key, key + strlen(key)) : nullptr;
    // Strict on purpose of the protocol: 1 or "true" is not accepted as a boolean, and out is left
    // alone.
    if (!v || !v->isBool()) return false;
    out = v->asBool();
    return true;
}

void readSeal(const Json::Value& s, _seal_Info_s& r) {
    // Each read passes the field's present value as the default, so a key missing from the answer
    // does not need a separate check.
    WRX_GetJsonValue(s, "sealDataB64", r.sealDataB64, r.sealDataB64);
    WRX_GetJsonValue(s, "esID", r.esID, r.esID);
    WRX_GetJsonValue(s, "name", r.name, r.name);
    WRX_GetJsonValue(s, "imageData", r.imageData, r.imageData);
    WRX_GetJsonValue(s, "imageType", r.imageType, r.imageType);
    WRX_GetJsonValue(s, "sealVersion", r.sealVersion, r.sealVersion);
    int v = 0;
    WRX_GetJsonValue(s, "width", v, r.width);
    r.width = v;
    WRX_GetJsonValue(s, "height", v, r.height);
    r.height = v;
    WRX_GetJsonValue(s, "type", v, r.type);
    r.type = v;
    WRX_GetJsonValue(s, "sealDataType", v, r.sealDataType);
    r.sealDataType = v;
    // The owner, the validity times and the status have no named fields in the record; they travel
    // in serverText1 to serverText3 and serverValue1. QX_PraseXMLSeal puts the owner in
    // serverText1 too, so keep the two in step.
    WRX_GetJsonValue(s, "ownerName", r.serverText1, r.serverText1);
    WRX_GetJsonValue(s, "startTime", r.serverText2, r.serverText2);
    WRX_GetJsonValue(s, "endTime", r.serverText3, r.serverText3);
    WRX_GetJsonValue(s, "status", v, r.serverValue1);
    r.serverValue1 = v;
}

// Appends the seals of a seal-list answer; nothing is appended when any element is malformed.
int appendSeals(const Json::Value& data, std::vector<_seal_Info_s>& seals) {
    // No data and no "seals" key both mean an empty list and return 0. A value of the wrong type
    // is an error.
    if (data.isNull()) return 0;
    if (!data.isObject()) return QX_ERR_JSON;
    const Json::Value* list = data.find("seals", "seals" + 5);
    if (!list || list->isNull()) return 0;
    if (!list->isArray()) return QX_ERR_JSON;
    // Seals are gathered here first and moved into the caller's vector only after the whole list
    // has been read. That keeps the caller's vector free of partial results, and seals already in
    // it stay.
    std::vector<_seal_Info_s> got;
    got.reserve(list->size());
    for (const auto& s : *list) {
        if (!s.isObject()) return QX_ERR_JSON;
        _seal_Info_s r;
        readSeal(s, r);
        got.push_back(std::move(r));
    }
    seals.insert(seals.end(), std::make_move_iterator(got.begin()), std::make_move_iterator(got.end()));
    return 0;
}

bool isCertB64(const std::string& b64) {
    std::string der = WRX_Base64Decode(b64);
    if (der.empty()) return false;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* x = d2i_X509(nullptr, &p, (long)der.size());
    // d2i_X509 moves p past what it parsed, so p must end exactly at the end of the data. A
    // certificate followed by one extra byte is refused. This proves the structure only, not the
    // signature or the dates.
    bool ok = x != nullptr && p == reinterpret_cast<const unsigned char*>(der.data()) + der.size();
    X509_free(x);
    return ok;
}

struct ServerName {
    const char* name;
    int type;
};
// A name absent from this table cannot be resolved by QX_GetServerTypeByStr. A new service needs a
// row here and, if it belongs to a restricted family, a case in inFamily.
const ServerName kServerNames[] = {
    {"CertService", kTypeCertService}, {"CloudCheck", kTypeCloudCheck}, {"SealService", kTypeSealService},
    {"SignRecord", kTypeSignRecord},   {"UKeyEvent", kTypeUKeyEvent},   {"TimeService", kTypeTimeService},
    {"CertExpand", kTypeCertExpand},
};

bool inFamily(int type, int family) {
    switch (family) {
        case kFamilyAny: return true;
        case kFamilyRenewal: return type == kTypeCertExpand;
        case kFamilyOwnerCheck: return type == kTypeCertService || type == kTypeCloudCheck;
        // An unknown family matches nothing, so the lookup ends as not found instead of falling
        // back to any type.
        default: return false;
    }
}

// Decimal integer, nothing else (blanks around it allowed).
bool parseDecimal(const char* text, int32_t& out) {
    if (!text) return false;
    std::string t(text);
    size_t b = t.find_first_not_of(" \t\r\n");
    size_t e = t.find_last_not_of(" \t\r\n");
    if (b == std::string::npos) return false;
    t = t.substr(b, e - b + 1);
    // strtol reports overflow only through errno and never resets it, so a value left by an
    // earlier call would look like a failure.
    errno = 0;
    char* end = nullptr;
    long v = strtol(t.c_str(), &end, 10);
    // The whole trimmed text must be used up: " 42\r\n" gives 42, while "4 2", "42px" and "0x10"
    // stop early and fail. The range test matters where long is wider than 32 bits.
    if (errno != 0 || end == t.c_str() || *end != '\0' || v < INT32_MIN || v > INT32_MAX) return false;
    out = (int32_t)v;
    return true;
}

// Separates a missing element from an empty one: missing gives null and present false, empty gives
// "" and present true. GetText returns null for an empty element, hence the substitution.
const char* childText(const tinyxml2::XMLElement* parent, const char* name, bool& present) {
    const tinyxml2::XMLElement* e = parent->FirstChildElement(name);
    present = e != nullptr;
    if (!e) return nullptr;
    const char* t = e->GetText();
    return t ? t : "";
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Free functions
// ---------------------------------------------------------------------------------------

int QX_UKeyEventUpload(const std::string& ukeySN, const std::string& certSN, const std::string& certName, long event) {
    try {
        Json::Value body(Json::objectValue);
        body["ukeySN"] = ukeySN;
        body["certSN"] = certSN;
        body["certName"] = certName;
        body["event"] = (Json::Int64)event;
        body["time"] = (Json::Int64)WRX_GetCurTime();
        Json::Value data;
        int rc = exchangeConfigured(kKeyWebService, kPathUKeyEvent, body, data);
        QX_LOG(1, "lRes:%d, ukeySN:%s, event:%ld", rc, ukeySN.c_str(), event);
        return rc;
    } catch (...) {
        QX_LOG(0, "exception");
        return QX_ERR_PARAM;
    }
}

int QXSER_CertServiceQuery(const char* certSN, const char* ukeySN, std::string* reply) {
    try {
        if (!reply) {
            QX_LOG(0, "reply is null");
            return QX_ERR_PARAM;
        }
        Json::Value body(Json::objectValue);
        // Null serials are sent as empty strings, because building a std::string or JSON string
        // from a null pointer is not allowed.
        body["certSN"] = certSN ? certSN : "";
        body["ukeySN"] = ukeySN ? ukeySN : "";
        Json::Value data;
        int rc = exchangeConfigured(kKeyWebService, kPathCertServiceQuery, body, data);
        // exchange accepts an envelope without data, but a query with no object to return has no
        // answer, so that becomes an error. *reply is written only on success.
        if (rc == 0 && !data.isObject()) {
            WRX_SetLastError(QX_ERR_JSON);
            rc = QX_ERR_JSON;
        }
        if (rc == 0) *reply = WRX_JsonWrite(data);
        QX_LOG(1, "lRes:%d, certSN:%s, ukeySN:%s", rc, certSN ? certSN : "", ukeySN ? ukeySN : "");
        return rc;
    } catch (...) {
        QX_LOG(0, "exception");
        return QX_ERR_PARAM;
    }
}

int QXSER_UploadRecord(int recordType, const std::string& json) {
    try {
        Json::Value record;
        // Parsed before sending, so text that is not JSON fails here without a request. The parsed
        // value also nests in the body as JSON, where the raw text would arrive as one quoted
        // string.
        if (!WRX_ParseJson(json, record)) {
            QX_LOG(0, "record is not JSON");
            WRX_SetLastError(QX_ERR_PARAM);
            return QX_ERR_PARAM;
        }
        Json::Value body(Json::objectValue);
        body["recordType"] = recordType;
        body["record"] = record;
        Json::Value data;
        int rc = exchangeConfigured(kKeyWebService, kPathSignRecord, body, data);
        QX_LOG(1, "lRes:%d, recordType:%d", rc, recordType);
        return rc;
    } catch (...) {
        QX_LOG(0, "exception");
        return QX_ERR_PARAM;
    }
}

int QX_GetSealListByCert_JMD(const std::string& signCertB64, const std::string& ukeySN, int sealType,
                             std::vector<_seal_Info_s>& seals) {
    try {
        if (signCertB64.empty()) {
            QX_LOG(0, "signCert empty");
            return QX_ERR_EMPTY_PARAM;
        }
        Json::Value body(Json::objectValue);
        body["signCert"] = signCertB64;
        body["ukeySN"] = ukeySN;
        body["sealType"] = sealType;
        Json::Value data;
        int rc = exchangeConfigured(kKeySealService, kPathSealsByCert, body, data);
        // New seals are added after those already in the vector, so a caller can collect from
        // several queries. The count logged below is the total, not just this answer's share.
        if (rc == 0) rc = appendSeals(data, seals);
        QX_LOG(1, "lRes:%d, ukeySN:%s, sealType:%d, seals:%d", rc, ukeySN.c_str(), sealType, (int)seals.size());
        return rc;
    } catch (...) {
        QX_LOG(0, "exception");
        return QX_ERR_PARAM;
    }
}

int QX_GetSealListByRDL(const std::string& signCertB64, const std::string& ukeySN, const std::string& signAlgOid,
                        const std::string& timeB64, const std::string& timeSignB64, int kmwFlag,
                        std::vector<_seal_Info_s>& seals, bool withSignature) {
    try {
        if (signCertB64.empty()) {
            QX_LOG(0, "signCert empty");
            return QX_ERR_EMPTY_PARAM;
        }
        Json::Value body(Json::objectValue);
        body["signCert"] = signCertB64;
        body["ukeySN"] = ukeySN;
        body["signAlgOid"] = signAlgOid;
        body["time"] = timeB64;
        // Any non-zero flag is sent as 1, so 5 and 1 look the same to the service.
        body["kmw"] = kmwFlag ? 1 : 0;
        body["withSignature"] = withSignature;
        // The signature is left out when it is not wanted or is empty, while withSignature is sent
        // either way. The service can then see a signature announced but not supplied.
        if (withSignature && !timeSignB64.empty()) body["timeSign"] = timeSignB64;
        Json::Value data;
        int rc = exchangeConfigured(kKeySealService, kPathSealsByRdl, body, data);
        if (rc == 0) rc = appendSeals(data, seals);
        QX_LOG(1, "lRes:%d, ukeySN:%s, kmw:%d, seals:%d", rc, ukeySN.c_str(), kmwFlag, (int)seals.size());
        return rc;
    } catch (...) {
        QX_LOG(0, "exception");
        return QX_ERR_PARAM;
    }
}

int QX_PraseXMLSeal(const std::string& xml, _seal_Info_s& seal) {
    try {
        tinyxml2::XMLDocument doc;
        if (xml.empty() || doc.Parse(xml.data(), xml.size()) != tinyxml2::XML_SUCCESS) {
            QX_LOG(2, "not XML");
            return QX_ERR_PARAM;
        }
        const tinyxml2::XMLElement* root = doc.RootElement();
        if (!root || strcmp(root->Name(), "Seal") != 0) {
            QX_LOG(2, "no Seal element");
            return QX_ERR_PARAM;
        }
        // All changes go to a copy of the caller's seal. An error on any later element leaves the
        // original as it was, and optional elements that are absent keep the caller's values.
        _seal_Info_s r = seal;
        bool present = false;
        const char* t = childText(root, "Name", present);
        // Name and Data are required: a missing element gives null and an empty one gives "", and
        // both are refused.
        if (!t || !*t) {
            QX_LOG(2, "seal without Name");
            return QX_ERR_PARAM;
        }
        r.name = t;
        t = childText(root, "Data", present);
        if (!t || !*t) {
            QX_LOG(2, "seal without Data");
            return QX_ERR_PARAM;
        }
        r.imageData = t;
        // For optional text only a missing element is skipped. An empty one gives "" and so clears
        // the field.
        if ((t = childText(root, "OwnerName", present))) r.serverText1 = t;
        if ((t = childText(root, "EsID", present))) r.esID = t;
        if ((t = childText(root, "ImageType", present))) r.imageType = t;
        if ((t = childText(root, "SealData", present))) r.sealDataB64 = t;
        struct NumField {
            const char* name;
            // Both spellings fill height and the table is read in order, so with Heigth 30 and
            // Height 40 the result is 40.
            int32_t* out;
        } nums[] = {{"Type", &r.type}, {"Width", &r.width}, {"Heigth", &r.height}, {"Height", &r.height}};
        for (const auto& n : nums) {
            t = childText(root, n.name, present);
            // An absent number is fine, but an element that is present and empty or not decimal
            // rejects the whole seal.
            if (present && !parseDecimal(t, *n.out)) {
                QX_LOG(2, "bad number in %s", n.name);
                return QX_ERR_PARAM;
            }
        }
        r.sealDataType = 0;
        seal = std::move(r);
        return 0;
    } catch (...) {
        QX_LOG(0, "exception");
        return QX_ERR_PARAM;
    }
}

int QX_GetServerTypeByStr(const std::string& name, int& type, int flag) {
    for (const auto& n : kServerNames) {
        // Name and family must both match. "TimeService" asked for in kFamilyRenewal is not found,
        // and type keeps its old value.
        if (WRX_Compare(name, n.name, true) == 0 && inFamily(n.type, flag)) {
            type = n.type;
            return 0;
        }
    }
    QX_LOG(1, "serverType:%s, flag:%d not known", name.c_str(), flag);
    return QX_ERR_NOT_FOUND;
}

// ---------------------------------------------------------------------------------------
// Clients
// ---------------------------------------------------------------------------------------

QXServerBase::QXServerBase() = default;

QXServerBase::~QXServerBase() {
    // Overwrites the secret before the string's memory is released. OPENSSL_cleanse is used
    // because a plain memset on dying memory may be optimised away.
    if (!m_info.appSecret.empty()) OPENSSL_cleanse(&m_info.appSecret[0], m_info.appSecret.size());
}

int QXServerBase::Init(const _init_Info_s& info) {
    try {
        // The old secret is wiped before the assignment, which could free or only partly overwrite
        // its buffer.
        if (!m_info.appSecret.empty()) OPENSSL_cleanse(&m_info.appSecret[0], m_info.appSecret.size());
        m_info = info;
        // Stays false until the new address has proved usable, so a client whose second Init fails
        // refuses requests and does not go on with the earlier state.
        m_init = false;
        if (BaseUrl().empty()) {
            QX_LOG(0, "serverType:%d without address", info.serverType);
            return QXSER_ERR_NOT_CONFIGURED;
        }
        m_init = true;
        QX_LOG(1, "serverType:%d, ip:%s, port:%d", info.serverType, info.ip.c_str(), info.port);
        return 0;
    } catch (...) {
        m_init = false;
        return QX_ERR_PARAM;
    }
}

bool QXServerBase::IsInit() const { return m_init; }

std::string QXServerBase::BaseUrl() const {
    // A port of 0 or below means none was given and is passed on as an empty string, not as "0".
    std::string port = m_info.port > 0 ? std::to_string(m_info.port) : std::string();
    std::string base = CWRXHttp::GetCompleteUrl("", m_info.ip, port, true);
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

namespace {

// Header lines of a renewal request: signed with appSecret when an appId is set.
std::string authHeader(const _init_Info_s& info, const std::string& url, const std::string& base) {
    // An empty result makes exchange send no header option at all. The signature takes in the URL,
    // so url must be exactly the one that is then posted.
    if (info.appId.empty()) return std::string();
    return CWRXHttp::GetSignatureHead(1, url, base, info.appId, info.appSecret, {}, "application/json");
}

}  // namespace

CCloudCheckCert::CCloudCheckCert() = default;
CCloudCheckCert::~CCloudCheckCert() = default;

int CCloudCheckCert::CheckCert(const std::string& certB64) {
    try {
        if (!m_init) {
            QX_LOG(0, "not initialised");
            return QXSER_ERR_NOT_INIT;
        }
        if (certB64.empty()) {
            QX_LOG(0, "certB64 empty");
            return QX_ERR_EMPTY_PARAM;
        }
        Json::Value body(Json::objectValue);
        body["serverType"] = m_info.serverType;
        body["certB64"] = certB64;
        Json::Value data;
        std::string base = BaseUrl();
        // The verdict is the return code alone; data is received but not used. No signature is
        // added here, even when an appId is set.
        int rc = exchange(base + kPathCloudCheck, body, "", data);
        QX_LOG(1, "lRes:%d", rc);
        return rc;
    } catch (...) {
        QX_LOG(0, "exception");
        return QX_ERR_PARAM;
    }
}

CECertExpand::CECertExpand() = default;
CECertExpand::~CECertExpand() = default;

int CECertExpand::CheckServiceRequest(const std::string& ukeySN, bool& available) {
    try {
        if (!m_init) return QXSER_ERR_NOT_INIT;
        Json::Value body(Json::objectValue);
        body["ukeySN"] = ukeySN;
        std::string base = BaseUrl(), url = base + kPathExpandCheck;
        Json::Value data;
        int rc = exchange(url, body, authHeader(m_info, url, base), data);
        if (rc == 0) {
            bool a = false;
            // A success reply without a real boolean is treated as malformed and not as
            // "unavailable". available changes only when 0 is returned, so check the code before
            // reading it.
            if (!getBool(data, "available", a)) {
                WRX_SetLastError(QX_ERR_JSON);
                rc = QX_ERR_JSON;
            } else {
                available = a;
            }
        }
        QX_LOG(1, "lRes:%d, ukeySN:%s, available:%d", rc, ukeySN.c_str(), rc == 0 && available ? 1 : 0);
        return rc;
    } catch (...) {
        QX_LOG(0, "exception");
        return QX_ERR_PARAM;
    }
}

int CECertExpand::SendExpandRequest(const std::string& ukeySN, const std::string& request, long& taskNo,
                                    long& requestNo) {
    try {
        if (!m_init) return QXSER_ERR_NOT_INIT;
        if (request.empty()) {
            QX_LOG(0, "request empty");
            return QX_ERR_EMPTY_PARAM;
        }
        Json::Value body(Json::objectValue);
        body["ukeySN"] = ukeySN;
        Json::Value req;
        // A JSON object is nested in the body as an object. Anything else, including a JSON array
        // or plain text, is sent unchanged as one string.
        if (WRX_ParseJson(request, req) && req.isObject())
            body["request"] = req;
        else
            body["request"] = request;
        std::string base = BaseUrl(), url = base + kPathExpandRequest;
        Json::Value data;
        int rc = exchange(url, body, authHeader(m_info, url, base), data);
        if (rc == 0) {
            int64_t t = 0, r = 0;
            // Both numbers are needed to continue the renewal, so they are read into locals and
            // assigned together. If either is missing, neither output changes.
            if (!getInt64(data, "taskNo", t) || !getInt64(data, "requestNo", r)) {
                WRX_SetLastError(QX_ERR_JSON);
                rc = QX_ERR_JSON;
            } else {
                taskNo = (long)t;
                requestNo = (long)r;
            }
        }
        QX_LOG(1, "lRes:%d, ukeySN:%s, taskNo:%ld, requestNo:%ld", rc, ukeySN.c_str(), rc == 0 ? taskNo : 0L,
               rc == 0 ? requestNo : 0L);
        return rc;
    } catch (...) {
        QX_LOG(0, "exception");
        return QX_ERR_PARAM;
    }
}

int CECertExpand::GetDoubleCertRequest(long requestNo, std::string& text1, std::string& text2, std::string& text3,
                                       std::string& text4, int& status) {
    try {
        if (!m_init) return QXSER_ERR_NOT_INIT;
        Json::Value body(Json::objectValue);
        body["requestNo"] = (Json::Int64)requestNo;
        std::string base = BaseUrl(), url = base + kPathExpandResult;
        Json::Value data;
        int rc = exchange(url, body, authHeader(m_info, url, base), data);
        int st = 0;
        std::string enc, sign, keyPair;
        if (rc == 0) {
            // Only status 0 and 1 are known; a missing or different value is a malformed reply.
            if (!data.isObject() || !WRX_GetJsonValue(data, "status", st, 0) || (st != 0 && st != 1)) {
                WRX_SetLastError(QX_ERR_JSON);
                rc = QX_ERR_JSON;
            } else {
                WRX_GetJsonValue(data, "encCert", enc, "");
                WRX_GetJsonValue(data, "signCert", sign, "");
                WRX_GetJsonValue(data, "encKeyPair", keyPair, "");
                // With status 1 the signing certificate is required, while the encryption
                // certificate may be absent but must parse if given. With status 0 the texts are
                // passed on without this check.
                if (st == 1 && (sign.empty() || !isCertB64(sign) || (!enc.empty() && !isCertB64(enc)))) {
                    WRX_SetLastError(QX_ERR_NOT_CERT, "the service's certificates are not certificates");
                    rc = QX_ERR_NOT_CERT;
                }
            }
        }
        // The outputs are written together and only on success: text1 is the encryption
        // certificate, text2 the signing certificate and text4 the key pair. text3 has no
        // counterpart in the reply and is emptied so that no old value stays.
        if (rc == 0) {
            text1 = enc;
            text2 = sign;
            text3.clear();
            text4 = keyPair;
            status = st;
        }
        // Wipes this local copy on success and failure alike. On success text4 holds its own copy,
        // which from then on belongs to the caller.
        if (!keyPair.empty()) OPENSSL_cleanse(&keyPair[0], keyPair.size());
        QX_LOG(1, "lRes:%d, requestNo:%ld, status:%d", rc, requestNo, rc == 0 ? st : -1);
        return rc;
    } catch (...) {
        QX_LOG(0, "exception");
        return QX_ERR_PARAM;
    }
}

int CECertExpand::UploadFinish(long taskNo, long requestNo, const std::string& encCertB64,
                               const std::string& signCertB64, const std::string& ukeySN) {
    try {
        if (!m_init) return QXSER_ERR_NOT_INIT;
        Json::Value body(Json::objectValue);
        // Sent under the same keys that SendExpandRequest reads from its answer, which lets the
        // service tie this report to the request. The certificates go out as given, without the
        // check used on receipt.
        body["taskNo"] = (Json::Int64)taskNo;
        body["requestNo"] = (Json::Int64)requestNo;
        body["encCert"] = encCertB64;
        body["signCert"] = signCertB64;
        body["ukeySN"] = ukeySN;
        std::string base = BaseUrl(), url = base + kPathExpandFinish;
        Json::Value data;
        int rc = exchange(url, body, authHeader(m_info, url, base), data);
        QX_LOG(1, "lRes:%d, taskNo:%ld, requestNo:%ld", rc, taskNo, requestNo);
        return rc;
    } catch (...) {
        QX_LOG(0, "exception");
        return QX_ERR_PARAM;
    }
}
