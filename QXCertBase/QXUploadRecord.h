// Signing-record upload: QX_IsSupportUploadRecord and QX_UploadRecordSign (declared in the
// public header), and the record they send.
#pragma once

#include <string>

#include "../include/QXCertTips.h"

// Digest OIDs the record names for the certificate's signature algorithm.
#define QX_RECORD_HASH_SM3 "1.2.156.10197.1.401"
#define QX_RECORD_HASH_SHA1 "1.2.840.113549.1.1.5"
#define QX_RECORD_HASH_SHA256 "1.2.840.113549.1.1.11"

// The sign record as compact JSON. certB64: the certificate found for the record, empty
// when none could be had.
std::string QXBuildSignRecord(const std::string& certSN, const std::string& certB64, const std::string& dataB64,
                              const std::string& signValueB64, const char* functionName, const std::string& sealID,
                              const std::string& fileName, long errorCode, const std::string& errorMsg);

// For tests: the state a new process starts with (setting not yet read, uploading off).
void QXUploadRecordResetForTest();
