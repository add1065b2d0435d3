// Signing-record upload: turns what the application knows of one signature into a sign
// record and hands it to the server library.
#include "QXUploadRecord.h"

#include <atomic>
#include <new>

#include "QXCertBase.h"
#include "QXCertTools.h"
#include "QXServerApi.h"
#include "QXUtils.h"

namespace {

const char* const kSection = "QXCertBase";
const char* const kNull = "NULL";
const int kRecordTypeSign = 1;

// Process-wide and reached from any thread: the setting is read again only while reading
// it fails, and once uploading is on it stays on.
std::atomic<bool> g_readAgain{true};
std::atomic<bool> g_isUploadRecord{false};

// Marks an absent value with the text "NULL", so the field is still present in the record.
std::string OrNull(const std::string& text) { return text.empty() ? std::string(kNull) : text; }

// Any other algorithm, including the empty text left when there is no certificate, gives SHA-256.
std::string HashOidFor(const std::string& certSignAlg) {
    if (certSignAlg == QX_OID_SM2_SM3) return QX_RECORD_HASH_SM3;
    if (certSignAlg == QX_RECORD_HASH_SHA1) return QX_RECORD_HASH_SHA1;
    return QX_RECORD_HASH_SHA256;
}

// Base64 of the digest of the signed data; text that is not Base64 is sent as it is.
std::string HashB64(const std::string& dataB64, const std::string& hashOid) {
    if (dataB64.empty()) return kNull;
    std::string data = WRX_Base64Decode(dataB64);
    if (data.empty()) return dataB64;
    // Uses the same OID that the record carries as hashOID; the two must agree, or the digest
    // could not be matched to its algorithm.
    return WRX_Base64Encode(WRX_Digest(data, WRX_GetHashAlgByName(hashOid)));
}

}  // namespace

// Returns JSON with two parts: signRecord, holding the certificate fields and the signed data, and
// extendData, holding the calling function and any error.
std::string QXBuildSignRecord(const std::string& certSN, const std::string& certB64, const std::string& dataB64,
                              const std::string& signValueB64, const char* functionName, const std::string& sealID,
                              const std::string& fileName, long errorCode, const std::string& errorMsg) {
    std::string certCN, signAlg;
    if (!certB64.empty()) {
        certCN = QXCertTools::GetCertInfo(certB64, QX_CERT_SUBJECT_CN);
        signAlg = QXCertTools::GetCertInfo(certB64, QX_CERT_SIGN_ALG);
    }
    const std::string hashOid = HashOidFor(signAlg);

    Json::Value signData(Json::objectValue);
    signData["hashB64"] = HashB64(dataB64, hashOid);
    signData["signValueB64"] = OrNull(signValueB64);
    // Unlike the fields filled through OrNull, these two are left out when empty.
    if (!sealID.empty()) signData["sealID"] = sealID;
    if (!fileName.empty()) signData["fileName"] = fileName;

    Json::Value signRecord(Json::objectValue);
    signRecord["certSN"] = OrNull(certSN);
    signRecord["certCN"] = OrNull(certCN);
    signRecord["certB64"] = OrNull(certB64);
    signRecord["hashOID"] = hashOid;
    // An array, although one record describes one signature. JsonCpp copies the value on append,
    // so signData must be complete by then; the same holds for the parts assigned to record below.
    signRecord["signData"] = Json::Value(Json::arrayValue);
    signRecord["signData"].append(signData);

    Json::Value extendData(Json::objectValue);
    extendData["FunctionName"] = functionName ? functionName : "";
    // A code of 0 means no error: both fields are omitted, even if errorMsg has text. The cast
    // picks one Json::Value overload whatever the width of long.
    if (errorCode != 0) {
        extendData["errorCode"] = (Json::Int64)errorCode;
        extendData["errorMsg"] = errorMsg;
    }

    Json::Value record(Json::objectValue);
    record["signRecord"] = signRecord;
    record["extendData"] = extendData;
    return WRX_JsonWrite(record);
}

bool QX_IsSupportUploadRecord() {
    try {
        if (g_readAgain.load()) {
            int value = 0;
            // A nonzero return ends the re-reading; after 0 the next call asks again.
            if (WRX_GetConfigByKey(kSection, "IsUploadRecord", value, 0) != 0) g_readAgain.store(false);
            if (value == 1) g_isUploadRecord.store(true);
        }
        return g_isUploadRecord.load();
    } catch (...) {
        QX_LOG(0, "unexpected exception");
        // If the read threw, g_readAgain is still set, so the next call tries again and this one
        // answers with the last known state.
        return g_isUploadRecord.load();
    }
}

// Exceptions become return codes here, so a failed upload record cannot throw into the signing
// code that calls it.
int QX_UploadRecordSign(const std::string& certSN, const std::string& certB64, const std::string& dataB64,
                        const std::string& signValueB64, const char* functionName, const std::string& sealID,
                        const std::string& fileName, long errorCode, const std::string& errorMsg) {
    int lRes = 0;
    try {
        QX_LOG(1, "certSN:%s, FunctionName:%s, errorCode:%ld", certSN.c_str(), functionName ? functionName : "",
               errorCode);
        // Checked first, so that nothing is looked up or hashed while uploading is off.
        if (!QX_IsSupportUploadRecord()) {
            lRes = QX_NOT_SUPPORT_FUNC;
        } else {
            std::string cert = certB64;
            // The certificate is looked up by serial number only if the caller gave none. A failed
            // lookup does not stop the upload: the record then carries "NULL" for the certificate
            // and its name.
            if (cert.empty() && !certSN.empty()) {
                QXCertBase* obj = nullptr;
                if (QX_InitCert(certSN, &obj, false) == 0 && obj) {
                    std::string signCert;
                    if (obj->GetSignCert(signCert) == 0) cert = signCert;
                }
            }
            std::string record = QXBuildSignRecord(certSN, cert, dataB64, signValueB64, functionName, sealID,
                                                   fileName, errorCode, errorMsg);
            lRes = QXSER_UploadRecord(kRecordTypeSign, record);
        }
    } catch (const std::bad_alloc&) {
        QX_LOG(0, "out of memory");
        lRes = QX_ERR_NO_MEMORY;
    } catch (...) {
        QX_LOG(0, "unexpected exception");
        lRes = QX_ERR_PARAM;
    }
    QX_LOG(1, "lRes:%d", lRes);
    return lRes;
}

// Sets both flags back to their starting values, so the next call reads the setting again.
void QXUploadRecordResetForTest() {
    g_readAgain.store(true);
    g_isUploadRecord.store(false);
}
