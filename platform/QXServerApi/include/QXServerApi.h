// The server library: the client of the maker's services (certificate service, signing
// records, token events, seal lists, certificate renewal, cloud certificate check).
// The wire protocol is described in QXServerProtocol.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "QXSealInfo.h"
#include "QXServerProtocol.h"

#define QXSERVER_API __attribute__((visibility("default")))

// Initialisation record of the server library's clients.
struct QXSERVER_API _init_Info_s {
    int32_t serverType = 0;
    std::string appId;
    std::string appSecret;   // never logged
    std::string ip;          // server address
    int32_t port = 0;
    std::string text1;
    std::string text2;
    std::string text3;
    std::string text4;
    int32_t value1 = 0;
    std::string text5;
    std::string text6;
    int32_t value2 = 0;
    int32_t value3 = 0;
    int32_t value4 = 0;
    int32_t value5 = 0;
    int32_t value6 = 0;
};

// Reports a token event (insertion 1, removal 2 ...).
QXSERVER_API int QX_UKeyEventUpload(const std::string& ukeySN, const std::string& certSN, const std::string& certName,
                                    long event);
// 0: *reply holds the service's JSON answer.
QXSERVER_API int QXSER_CertServiceQuery(const char* certSN, const char* ukeySN, std::string* reply);
QXSERVER_API int QXSER_UploadRecord(int recordType, const std::string& json);
QXSERVER_API int QX_GetSealListByCert_JMD(const std::string& signCertB64, const std::string& ukeySN, int sealType,
                                          std::vector<_seal_Info_s>& seals);
QXSERVER_API int QX_GetSealListByRDL(const std::string& signCertB64, const std::string& ukeySN,
                                     const std::string& signAlgOid, const std::string& timeB64,
                                     const std::string& timeSignB64, int kmwFlag, std::vector<_seal_Info_s>& seals,
                                     bool withSignature);
// 0: the record was filled from one XML seal description (<Seal> element).
QXSERVER_API int QX_PraseXMLSeal(const std::string& xml, _seal_Info_s& seal);
QXSERVER_API int QX_GetServerTypeByStr(const std::string& name, int& type, int flag);

// Base of the clients: Init takes the address from ip and port (QXServerProtocol.h); without
// an address the client stays uninitialised and its operations answer QXSER_ERR_NOT_INIT.
class QXSERVER_API QXServerBase {
public:
    QXServerBase();
    virtual ~QXServerBase();
    virtual int Init(const _init_Info_s& info);
    bool IsInit() const;

protected:
    std::string BaseUrl() const;
    _init_Info_s m_info;
    bool m_init = false;
};

// Owner check of a certificate. 0 when it passes; 32010 when only the validity period fails.
class QXSERVER_API CCloudCheckCert : public QXServerBase {
public:
    CCloudCheckCert();
    ~CCloudCheckCert() override;
    int CheckCert(const std::string& certB64);
};

// Certificate renewal.
class QXSERVER_API CECertExpand : public QXServerBase {
public:
    CECertExpand();
    ~CECertExpand() override;
    int CheckServiceRequest(const std::string& ukeySN, bool& available);
    int SendExpandRequest(const std::string& ukeySN, const std::string& request, long& taskNo, long& requestNo);
    // text1 encryption certificate, text2 signing certificate, text3 unused, text4 the escrowed
    // encryption key pair; status 0 pending, 1 ready.
    int GetDoubleCertRequest(long requestNo, std::string& text1, std::string& text2, std::string& text3,
                             std::string& text4, int& status);
    int UploadFinish(long taskNo, long requestNo, const std::string& encCertB64, const std::string& signCertB64,
                     const std::string& ukeySN);
};
