// The seal-session object behind the exports of QXSealSession.h: one session (a certificate
// serial), the seal list the seal service gave last, and the service's address and
// credentials from the settings. One process-wide object; no lock (one caller at a time).
#pragma once

#include <cstdint>
#include <string>

#include <json/json.h>

#include "QXUtils.h"

class QXCertBase;

class CQXCorvelSignInfoImpl {
public:
    // Reads the settings (ReadSettings).
    CQXCorvelSignInfoImpl();
    ~CQXCorvelSignInfoImpl();
    CQXCorvelSignInfoImpl(const CQXCorvelSignInfoImpl&) = delete;
    CQXCorvelSignInfoImpl& operator=(const CQXCorvelSignInfoImpl&) = delete;

    // [MobileShield] appId, appSecret (decrypted when stored encrypted), publicServer.
    void ReadSettings();

    bool InitialSession(void** hse);
    int GetSealCount(void* hse);
    bool GetSealInfo(void* hse, int index, int type, unsigned char* buf, unsigned long* len);
    int GetSealStatus(void* hse, int index);
    bool VerifyUserPin(void* hse, const char* pin);
    bool GetSerial(void* hse, unsigned char* buf, unsigned long* len);
    bool GetSignCert(void* hse, unsigned char* buf, unsigned long* len);
    bool RawSignData(void* hse, const char* data, unsigned long dataLen, unsigned char* sig, unsigned long* sigLen);
    void CloseSession();

    // The "sealId" of the cached list's element at index; empty when there is none.
    std::string GetSealIdByIndex(int index);

    // For tests.
    const std::string& Server() const { return m_server; }
    const std::string& AppId() const { return m_appId; }
    bool HasAppSecret() const { return !m_appSecret.empty(); }
    const std::string& CachedSealList() const { return m_sealList; }

private:
    // The session-open part of the handle check (logs "Error Please InitialSession First!").
    bool CheckOpen() const;
    // The rest: a session serial and hse its text's address (logs "<op> hse:%d: session:%s").
    bool CheckHandle(void* hse, const char* op) const;
    // One seal-service GET: address from the template, the server and the identifier. 0 with
    // data filled, or the failure's code (also the last error).
    int Request(const char* addressTemplate, const std::string& id, Json::Value& data);

    std::string m_certSN;     // session serial; the handle is the address of its text
    bool m_isOpen = false;
    std::string m_sealList;   // compact JSON of the last seal list's "data"
    std::string m_appId;
    std::string m_appSecret;  // never logged; wiped at the end
    std::string m_server;
};

// The process-wide session object (made when the library is loaded).
CQXCorvelSignInfoImpl& QXCorvelSignInfo();

// The certificate object of a serial, borrowed from the manager (after a fresh enumeration).
int InitCertByCertSN(const std::string& certSN, QXCertBase** certBase);
// The reply's code and text checked, then its envelope {code, message, data}: 0 with data =
// "data", or the failure's code (reply.code and reply.text1 updated, last error recorded).
int ParseSealServiceResult(QXReqResult& reply, Json::Value& data);
// Integer, or the leading decimal number of a text; 0 for null and anything else.
int64_t JsonValueToInt64(const Json::Value& value);
