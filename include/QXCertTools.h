// Certificate tools of libQXCertBase.so for calling applications: certificate description
// records, certificate fields, filters, comparison and time parsing, error-code
// translation, deletion from the user's certificate store and the certificate-service query.
#pragma once

#include <cstdint>
#include <string>

#include "QXCertBase.h"   // QXCertDriveType
#include "QXExport.h"

// ---------------------------------------------------------------------------------------
// Certificate description records
// ---------------------------------------------------------------------------------------
// One node of a singly linked list describing a certificate. Packed: the UI library reads
// it with this exact layout (51 bytes with 32-bit pointers). Every text is a NUL-terminated
// copy owned by the node; nodes after the head are owned by the node before them. A node is
// in use when subjectCN is set; the free node of a list is its last node while not in use.
#pragma pack(push, 1)
struct QX_EXPORT cert_info_s {
    char* certB64;          // the certificate, Base64
    char* subjectCN;        // subject common name
    uint32_t reserved8;
    char* reservedText12;
    char* serialNumber;     // upper-case hexadecimal
    char* issuerCN;         // issuer common name
    char* reservedText24;
    uint32_t reserved28;
    uint16_t reserved32;
    char* validFrom;        // notBefore, local time "YYYY-MM-DD hh:mm:ss"
    char* validTo;          // notAfter, same form
    uint8_t isSignCert;     // 1 when the key usage allows digitalSignature or nonRepudiation
    char* reservedText43;
    cert_info_s* next;      // null at the end

    // All zero except isSignCert = 1.
    cert_info_s();
    // Releases the node's texts and the rest of the list behind it.
    ~cert_info_s();
    cert_info_s(const cert_info_s&) = delete;
    cert_info_s& operator=(const cert_info_s&) = delete;
};
#pragma pack(pop)

static_assert(sizeof(void*) != 4 || sizeof(cert_info_s) == 51, "cert_info_s layout");
static_assert(sizeof(void*) != 8 || sizeof(cert_info_s) == 91, "cert_info_s layout");

// The free node at the end of the list that starts at head: the last node when it is not in
// use, else a fresh node appended to the list. Null when head is null.
QX_EXPORT cert_info_s* QX_GetLastCertInfo(cert_info_s* head);
// Fills a fresh or free node from a Base64 certificate (pointers the node held are not
// released). 10005 for an empty text or a null node. An unreadable certificate still gives
// 0 with empty texts; the utility library's last error then holds 20010.
QX_EXPORT int QX_CertB64ToCertInfo(const std::string& certB64, cert_info_s* node);

// ---------------------------------------------------------------------------------------
// Certificate utility exports
// ---------------------------------------------------------------------------------------
// Info codes of QX_GetCertInfo.
enum QXCertInfoType : int {
    QX_CERT_VERSION = 1,
    QX_CERT_SERIAL = 2,
    QX_CERT_SIGN_ALG = 3,
    QX_CERT_ISSUER_C = 4,
    QX_CERT_ISSUER_O = 5,
    QX_CERT_ISSUER_OU = 6,
    QX_CERT_ISSUER_ST = 7,
    QX_CERT_ISSUER_CN = 8,
    QX_CERT_ISSUER_L = 9,
    QX_CERT_ISSUER_EMAIL = 16,
    QX_CERT_NOT_BEFORE = 17,
    QX_CERT_NOT_AFTER = 18,
    QX_CERT_SUBJECT_C = 19,
    QX_CERT_SUBJECT_O = 20,
    QX_CERT_SUBJECT_OU = 21,
    QX_CERT_SUBJECT_ST = 22,
    QX_CERT_SUBJECT_CN = 23,
    QX_CERT_SUBJECT_L = 24,
    QX_CERT_SUBJECT_EMAIL = 25,
    QX_CERT_SUBJECT_PHONE = 26,
    QX_CERT_ISSUER_GIVENNAME = 32,
    QX_CERT_SUBJECT_GIVENNAME = 33,
    QX_CERT_PUBKEY_BITS = 34,
    QX_CERT_KEY_USAGE = 38,
    QX_CERT_EXT_10260_1 = 54,
    QX_CERT_USER_ID = 57,
    QX_CERT_ISSUER_DN = 0x1001,
    QX_CERT_SUBJECT_DN = 0x1002,
    QX_CERT_SPKI = 0x1003,
    QX_CERT_PUBKEY_ALG = 0x1004,
};

// One field of a certificate by info code; the result is the utility library's last error
// after the call: 0, 20010 (not a certificate), 25012 (no such field or unknown code).
QX_EXPORT int QX_GetCertInfo(const std::string& certB64, long type, std::string& info);
// Seconds since 1970 of a time text: nFlag 0 local "YYYY-MM-DD hh:mm:ss" (any one-character
// date separators), 1 ASN.1 UTCTime, 2 ASN.1 GeneralizedTime; -1 when not accepted.
QX_EXPORT int64_t QX_FormatTime(const std::string& strTime, int nFlag);
// Non-zero when the certificate passes: readable, inside its validity window when
// checkTime, issued by one of the ";"-separated issuer filters (default: setting
// [QXCertBase] CertIssueFilter), and accepted by the owner check that jsonCheckOwner
// {"serverType", "ip", "port"} names (no check when the text is not JSON).
QX_EXPORT int QX_CertB64Filter(const std::string& certB64, const std::string& filter, bool checkTime,
                               std::string jsonCheckOwner);
// 0 when both texts are the same certificate, else 10001.
QX_EXPORT int QX_CertCompare(const std::string& certB641, const std::string& certB642);
// The former name of the phone-certificate provider, UTF-8. Always true.
QX_EXPORT bool QX_GetMobileSheldOldName(std::string& name);
// A token driver's code in the system's codes: SKF codes for drive type 1, PKCS#11 codes
// for drive type 2; any other drive type returns the code unchanged.
QX_EXPORT int QX_GetQXErrBySKFAndP11Err(unsigned long code, QXCertDriveType driveType);
// Deletes the first certificate of the current user's "MY" store whose serial (any letter
// case) matches. 0; 10005 for an empty serial; 25030 when the store may not be opened;
// otherwise the platform's error (CRYPT_E_NOT_FOUND when no certificate matches).
QX_EXPORT int QX_DeleteCertFromStore(const std::string& certSN);

// ---------------------------------------------------------------------------------------
// Certificate-service query
// ---------------------------------------------------------------------------------------
struct QX_EXPORT QX_CheckCertData {
    int64_t certEndTime = 0;      // notAfter of the certificate (set by the caller)
    int64_t serviceEndTime = 0;   // end of the service contract, seconds since 1970
    std::string transactSource;   // channel through which the certificate was bought
    std::string transactUrl;      // renewal page
    std::string ukeyManageUrl;    // token management page
    std::string ukeyNum;          // token serial
    std::string certSN;           // certificate serial
    bool serviceValid = false;    // the service considers the contract valid
    bool hasReply = false;        // the service answered with a JSON object
};

// Asks the certificate service about a certificate and/or token (either serial may be null
// or empty) and fills data. 0; the server library's code when no reply came; 10003 when the
// reply is not a JSON object; 32004 when the service does not manage the certificate.
QX_EXPORT int QX_CheckCertByService(const char* certSN, const char* ukeySN, QX_CheckCertData& data);

