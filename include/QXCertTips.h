// Expiry and service tips of certificates, and the upload of signing records.
//
// The tips tell the user, through the UI library's tips dialog, that a certificate or the
// service contract behind it ends soon or has ended. Tips about an approaching end can be
// silenced for the rest of the local day (the dialog answers 10093); the day is kept in the
// user setting "<certSN>_IgnoreDay" of section QXCertBase.
#pragma once

#include <string>

#include "QXExport.h"

// Decides whether a tip is due for a certificate and/or token and shows it. Each text may
// be null or empty; without certB64 the certificate counts as expired. With neither serial
// the service is asked about every token to fill the cache, and the result is 10005.
// Returns 0 when nothing is due or an approaching end was shown; the dialog's code for an
// expired certificate or contract; 32004 for a certificate the service does not manage; the
// query's code when the service could not be asked.
QX_EXPORT int QX_CheckCertTimeLimitAndShowTips(const char* certSN, const char* certB64, const char* ukeySN,
                                               bool isForceShowTips);

// The manager's entry: the tips for a filed certificate (isEncCert: certSN is the serial of
// an encryption certificate, certB64 that certificate or empty). 10076 unless the setting
// CheckCertTimeLimitAndShowTips is 1; 10005 empty serial; 10001 no such certificate object.
// A second call for the same serial within 3 seconds answers 0 at once.
QX_EXPORT int QX_CheckCertAndShowTipsMgr(const std::string& certSN, bool isEncCert, const std::string& certB64);

// Switches the tips after enumeration and selection on (non-zero) or off. Returns 0.
QX_EXPORT int QX_SetIsEnabledCheckCert(int isEnabledCheckCert);

// True when signing records are uploaded (setting IsUploadRecord of section QXCertBase is 1).
// Once true it stays true for the life of the process.
QX_EXPORT bool QX_IsSupportUploadRecord();

// Uploads the record of one signature or failed attempt. The certificate is certB64, or the
// signing certificate of the object of certSN; dataB64 is the signed data in Base64 (its
// digest is sent). errorCode 0 means the signature was made. 10076 when uploading is off,
// otherwise the server library's code.
QX_EXPORT int QX_UploadRecordSign(const std::string& certSN, const std::string& certB64, const std::string& dataB64,
                                  const std::string& signValueB64, const char* functionName,
                                  const std::string& sealID, const std::string& fileName, long errorCode,
                                  const std::string& errorMsg);
