// The wire protocol of the server library, in one place: where requests go, what they carry,
// what the services answer, and the library's own result codes.
//
// Transport
//   Every request is an HTTP POST of a JSON object (Content-Type: application/json) through
//   the utility library's CWRXHttp (http or https; TLS peers are verified).
//
// Base addresses
//   The free functions take their base address from the settings, section "QXServerApi"
//   (WRX_GetConfigByKey):
//     CertServiceQuery   the maker's web service: certificate-service query, signing records,
//                        token events. Example: https://service.example.com
//     SealService        the seal service: seal lists. Example: https://seal.example.com
//   An address that is missing or empty gives QXSER_ERR_NOT_CONFIGURED and no request.
//   The client classes (CCloudCheckCert, CECertExpand) take theirs from _init_Info_s: "ip"
//   is a host name ("host", "host:port") or an address with a scheme and maybe a path prefix
//   ("http://127.0.0.1/api"); "port" > 0 is added when "ip" names no port of its own. A
//   bare host means https. An empty "ip" leaves the client uninitialised.
//
// Authentication
//   CECertExpand requests carry the header lines of CWRXHttp::GetSignatureHead (function type
//   1, the request address, the base address, appId, appSecret) when appId is set. appSecret
//   itself is never sent nor logged.
//
// Reply envelope (every request)
//   {"errCode": integer (absent: 0), "msg": text, "data": any}
//   errCode 0 is success and "data" holds the answer. A non-zero errCode is the operation's
//   result and, with "msg", the utility library's last error. A reply that is not a JSON
//   object, or whose errCode is not an integer, gives 10003. A non-2xx HTTP status without a
//   non-zero errCode in its body gives QXSER_ERR_HTTP_STATUS (the status is in the last
//   error's text). No exchange at all: CWRXHttp's code (its message is the last error's text).
//
// Requests, "data" of the answer, and mapping
//   QXSER_CertServiceQuery   POST {CertServiceQuery}/v3/cert-service/query
//       {"certSN": text, "ukeySN": text}   (a null serial is sent as "")
//       data: an object, handed to the caller as compact JSON text: "transactSource" (text),
//       "serviceEndTime" (integer, milliseconds since 1970), "transactUrl", "ukeyManageUrl",
//       "ukeyNum", "certSN" (texts), "serviceValid" (bool). A data that is not an object: 10003.
//   QXSER_UploadRecord       POST {CertServiceQuery}/v3/sign-record/upload
//       {"recordType": integer, "record": the caller's JSON document}; no data. A record text
//       that is not JSON: 10001, nothing sent.
//   QX_UKeyEventUpload       POST {CertServiceQuery}/v3/ukey-event/upload
//       {"ukeySN", "certSN", "certName": texts, "event": integer, "time": seconds since 1970}
//   QX_GetSealListByCert_JMD POST {SealService}/v3/seals/by-cert
//       {"signCert": Base64, "ukeySN": text, "sealType": integer}
//   QX_GetSealListByRDL      POST {SealService}/v3/seals/by-rdl
//       {"signCert", "ukeySN", "signAlgOid", "time" (Base64 of the decimal time text): texts,
//        "kmw": 0 or 1, "withSignature": bool, "timeSign": Base64 (only with withSignature
//        and a non-empty signature)}
//       data of both seal lists: {"seals": [seal, ...]} (absent or null: no seals). A seal:
//         "sealDataB64", "esID", "name", "imageData", "imageType", "sealVersion": texts;
//         "width", "height", "type", "sealDataType": integers;
//         "ownerName" -> serverText1, "startTime" -> serverText2, "endTime" -> serverText3,
//         "status" (integer) -> serverValue1.
//       Members of another type keep the record's defaults. An element that is not an object,
//       or "seals" that is not an array: 10003 and nothing is appended. On success the seals
//       are appended to the caller's list in the service's order.
//   CCloudCheckCert::CheckCert POST {base}/v3/cloud-cert/check
//       {"serverType": integer, "certB64": text}; the result is errCode (32010: only the
//       validity period failed).
//   CECertExpand::CheckServiceRequest POST {base}/v3/cert-expand/check
//       {"ukeySN"}; data {"available": bool}
//   CECertExpand::SendExpandRequest POST {base}/v3/cert-expand/request
//       {"ukeySN", "request": the request document as JSON (or as text when it is not JSON)};
//       data {"taskNo": integer, "requestNo": integer}
//   CECertExpand::GetDoubleCertRequest POST {base}/v3/cert-expand/result
//       {"requestNo": integer}; data {"status": 0 pending / 1 ready, "encCert", "signCert",
//       "encKeyPair": Base64 texts} -> text1 encCert, text2 signCert, text3 "", text4
//       encKeyPair. A ready answer whose signCert is missing, or whose certificates are not
//       X.509 certificates in Base64 DER, gives 20010.
//   CECertExpand::UploadFinish POST {base}/v3/cert-expand/finish
//       {"taskNo", "requestNo": integers, "encCert", "signCert", "ukeySN": texts}
//
// Server-type names (QX_GetServerTypeByStr, compared without regard to case)
//   "CertService" 1, "CloudCheck" 2, "SealService" 3, "SignRecord" 4, "UKeyEvent" 5,
//   "TimeService" 6, "CertExpand" 7. The third argument selects a family: 0 any, 1 renewal
//   (7), 2 certificate owner check (1, 2). An unknown name, or one outside the family: 10019.
//
// XML seal description (QX_PraseXMLSeal): one <Seal> element, as SKF_ReadSeal writes it:
//   <Seal><Name/><OwnerName/><Type/><Width/><Heigth/><Data/></Seal>
//   Name -> name, OwnerName -> serverText1, Type -> type, Width -> width, Heigth (or Height)
//   -> height, Data -> imageData; optional EsID -> esID, ImageType -> imageType, SealData ->
//   sealDataB64. Name and Data are required; numbers must be decimal integers. Anything else
//   (not XML, another root element, a missing or bad field): 10001, record untouched.
#pragma once

#include <cstdint>

namespace qxserver {

// Settings.
inline constexpr const char* kSection = "QXServerApi";
inline constexpr const char* kKeyWebService = "CertServiceQuery";
inline constexpr const char* kKeySealService = "SealService";

// Paths under the base addresses.
inline constexpr const char* kPathCertServiceQuery = "/v3/cert-service/query";
inline constexpr const char* kPathSignRecord = "/v3/sign-record/upload";
inline constexpr const char* kPathUKeyEvent = "/v3/ukey-event/upload";
inline constexpr const char* kPathSealsByCert = "/v3/seals/by-cert";
inline constexpr const char* kPathSealsByRdl = "/v3/seals/by-rdl";
inline constexpr const char* kPathCloudCheck = "/v3/cloud-cert/check";
inline constexpr const char* kPathExpandCheck = "/v3/cert-expand/check";
inline constexpr const char* kPathExpandRequest = "/v3/cert-expand/request";
inline constexpr const char* kPathExpandResult = "/v3/cert-expand/result";
inline constexpr const char* kPathExpandFinish = "/v3/cert-expand/finish";

// Server types.
enum ServerType : int {
    kTypeCertService = 1,
    kTypeCloudCheck = 2,
    kTypeSealService = 3,
    kTypeSignRecord = 4,
    kTypeUKeyEvent = 5,
    kTypeTimeService = 6,
    kTypeCertExpand = 7,
};
// Families of QX_GetServerTypeByStr's third argument.
enum ServerFamily : int {
    kFamilyAny = 0,
    kFamilyRenewal = 1,
    kFamilyOwnerCheck = 2,
};

}  // namespace qxserver

// The library's own result codes.
enum : int32_t {
    QXSER_ERR_NOT_CONFIGURED = 32001,   // no base address for the service
    QXSER_ERR_NOT_INIT = 32002,         // client used before a successful Init
    QXSER_ERR_HTTP_STATUS = 32003,      // the service answered with a non-2xx status
};
