// The certificate's seal list: asked from the seal services, or read from the token's own
// files, and described to the caller as JSON.
#include "QXCertBaseSeal.h"

#include <cstdlib>


#include "ESL.h"
#include "QXCertBase.h"
#include "QXCertTools.h"
#include "QXErrorCodes.h"
#include "QXServerApi.h"
#include "QXUtils.h"

namespace {

const char kSection[] = "QXCertBase";
const char kDataFile[] = "VortaData";
const char kLocalSealFile[] = "SeSeal";

// Reads leading decimal digits and ignores what follows, so "40mm" gives 40, while empty or
// non-numeric text gives 0 rather than an error.
int TextToInt(const std::string& text) { return static_cast<int>(std::strtol(text.c_str(), nullptr, 10)); }

// Millimetres to pixels at 96 dots per inch, truncated.
int MmToPixels(int mm) {
    // The multiplication is done in float, so the fraction survives until the cast: 42 mm gives
    // 158.74 and so 158 pixels.
    float px = static_cast<float>(mm) * 96.0f / 25.4f;
    return static_cast<int>(px);
}

// Holds the fields as text, a common form for both seal layouts. DecodeRawSeal converts the
// numbers afterwards.
struct SealFields {
    std::string type, esID, name, imageData, imageType, width, height;
};

template <class SealInfo>
bool ReadSealInfo(const SealInfo* info, SealFields& f) {
    // The structure is checked before the first assignment, so f is untouched on false. As a
    // template it serves both layouts, which must share these member names.
    if (!info || !info->property || !info->picture) return false;
    f.type = ESL::Asn1StringToText(info->property->type, false);
    f.name = ESL::Asn1StringToText(info->property->name, false);
    f.esID = ESL::Asn1StringToText(info->esID, false);
    f.imageData = ESL::Asn1StringToText(info->picture->data, true);
    f.imageType = ESL::Asn1StringToText(info->picture->type, false);
    f.width = ESL::Asn1StringToText(info->picture->width, false);
    f.height = ESL::Asn1StringToText(info->picture->height, false);
    return true;
}

}  // namespace

// Apply this exactly once per record. It is not idempotent: 1 becomes 2, and a second pass would
// turn that into 3. Several inputs can also meet, as 9 and 7 both end as 7. Unlisted types are
// logged and passed through.
int QX_ConvSealType(int sealType) {
    switch (sealType) {
    case 1: return 2;
    case 2: return 3;
    case 3: return 1;
    case 4: return 1004;
    case 5: return 1005;
    case 9: return 7;
    case 1004: return 4;
    case 1005: return 5;
    case 1006: return 6;
    default:
        QX_LOG(4, "sealType:%d", sealType);
        return sealType;
    }
}

int DecodeRawSeal(_seal_Info_s& seal) {
    QXCryptoSetupOnce();

    std::string der = WRX_Base64Decode(seal.sealDataB64);
    if (der.empty()) return QX_ERR_PARAM;
    SealFields f;
    std::string version;
    if (SESeal_GB* gb = ESL::DecodeSESeal_GB(der, false)) {
        bool ok = ReadSealInfo(gb->sealInfo, f);
        SESeal_GB_free(gb);
        if (!ok) return QX_ERR_PARAM;
        version = "GMV4";
    } else if (SESeal* old = ESL::DecodeSESeal(der, false)) {
        bool ok = ReadSealInfo(old->sealInfo, f);
        SESeal_free(old);
        if (!ok) return QX_ERR_PARAM;
        version = "GMV2";
    } else {
        return QX_ERR_PARAM;
    }
    seal.type = TextToInt(f.type);
    seal.esID = f.esID;
    seal.name = f.name;
    seal.imageData = f.imageData;
    seal.imageType = f.imageType;
    seal.width = MmToPixels(TextToInt(f.width));
    seal.height = MmToPixels(TextToInt(f.height));
    seal.sealVersion = version;
    return 0;
}

void ParseLocalSealList(const std::string& content, std::vector<_seal_Info_s>& seals) {
    Json::Value doc;
    // The order of the tests matters: JsonCpp's member access is meant for objects, so the object
    // test must come before "seals" is looked up.
    if (!WRX_ParseJson(content, doc) || !doc.isObject() || !doc.isMember("seals") || !doc["seals"].isArray()) return;
    for (const Json::Value& element : doc["seals"]) {
        std::string text;
        WRX_GetJsonValue(element, text, "");
        _seal_Info_s record;
        if (QX_PraseXMLSeal(text, record) != 0) {
            // The failed XML parse may have filled some fields already, so the record starts
            // afresh before it is marked as raw.
            record = _seal_Info_s();
            record.sealDataType = 1;
            record.sealDataB64 = text;
        } else {
            // Type 0 marks the record as decoded, so GetSeal does not send it through
            // DecodeRawSeal.
            record.sealDataType = 0;
        }
        seals.push_back(record);
    }
}

int QXCertBase::GetSeal(const std::string& certSN, long sealType, std::string& sealListJson) {
    m_SealInfoVec.clear();

    std::string signCertB64, ukeySN;
    GetSignCert(signCertB64);
    GetUkeySerialNum(ukeySN);
    std::string signAlgOid = QXCertTools::GetCertInfo(signCertB64, QX_CERT_SIGN_ALG);
    std::string timeText = std::to_string(static_cast<long long>(WRX_GetCurTime()));
    std::string timeB64 = WRX_Base64Encode(timeText);

    int lRes = 0;
    int kmw = 0;
    std::string timeSignB64;
    std::string dataFile;
    // A missing or unparsable data file is no error: kmw stays 0 and the request goes out without
    // a time signature.
    if (GetUkeyFile(kDataFile, dataFile) == 0) {
        Json::Value doc;
        if (WRX_ParseJson(dataFile, doc) && doc.isObject()) {
            std::string extensions;
            WRX_GetJsonValue(doc, "extensions", extensions, "");
            if (WRX_Compare(extensions, "KMW", true) == 0) {
                kmw = 1;
                // Signs the same plain time text that timeB64 carries in Base64. If signing fails,
                // no seal source is asked, and the error is returned with sealListJson unchanged.
                lRes = SignData(timeText, QX_SIGN_RAW, std::string(), timeSignB64);
            }
        }
    }

    if (lRes == 0) {
        std::string serverType;
        if (GetUserData("serverType", serverType) != 0) serverType.clear();
        int isGMSeal = 0;
        WRX_GetConfigByKey(kSection, "isGMSeal", isGMSeal, 0);
        // Server type "1" wins even when isGMSeal is 1. Otherwise the token's files are read if
        // isGMSeal is 1 or the server type is "2", and the RDL service is asked in the remaining
        // cases.
        if (serverType == "1") {
            lRes = QX_GetSealListByCert_JMD(signCertB64, ukeySN, static_cast<int>(sealType), m_SealInfoVec);
        } else if (isGMSeal != 1 && serverType != "2") {
            lRes = QX_GetSealListByRDL(signCertB64, ukeySN, signAlgOid, timeB64, timeSignB64, kmw, m_SealInfoVec,
                                       true);
        } else {
            QX_LOG(2, "isGMSeal:%d", isGMSeal);
            std::string title;
            WRX_GetConfigByKey(kSection, "GMSealTitle", title, "");
            std::vector<std::string> files;
            EnumUkeyFile(files);
            bool haveLocalList = false;
            for (const std::string& file : files) {
                if (file == kLocalSealFile) haveLocalList = true;
                // The title is a substring filter on the file name. With no title each readable
                // file becomes a raw candidate, and those that are no seal drop out when decoding
                // fails below.
                if (!title.empty() && file.find(title) == std::string::npos) continue;
                std::string content;
                if (GetUkeyFile(file, content) != 0) continue;
                _seal_Info_s record;
                record.sealDataB64 = WRX_Base64Encode(content);
                record.sealDataType = 1;
                m_SealInfoVec.push_back(record);
            }
            if (title.empty() && haveLocalList) {
                QX_LOG(2, "Get SeSeal");
                std::string content;
                if (GetUkeyFile(kLocalSealFile, content) == 0) ParseLocalSealList(content, m_SealInfoVec);
            }
            // Counts candidates, not decoded seals: a token whose files all fail to decode still
            // gives 0 here.
            lRes = m_SealInfoVec.empty() ? static_cast<int>(QX_ERR_NO_SEAL) : 0;
        }
    }

    if (lRes == 0) {
        // Appending turns the null value into an array. If no seal passes the checks below,
        // "sealList" is written as null, not as an empty array.
        Json::Value list(Json::nullValue);
        for (_seal_Info_s& seal : m_SealInfoVec) {
            // The seal is a reference, so decoding also updates the entry in m_SealInfoVec. One
            // that fails to decode is left out of the JSON but stays in the vector.
            if (seal.sealDataType == 1 && DecodeRawSeal(seal) != 0) continue;
            int type = QX_ConvSealType(seal.type);
            // The filter compares the converted number: a record of type 1 is reported as 2 and
            // matches a request for 2. Zero asks for all types.
            if (sealType != 0 && sealType != type) continue;
            Json::Value element(Json::objectValue);
            element["sealDataB64"] = seal.sealDataB64;
            element["sealDataType"] = seal.sealDataType;
            if (!seal.sealVersion.empty()) element["sealVersion"] = seal.sealVersion;
            element["certSN"] = certSN;
            element["esID"] = seal.esID;
            element["name"] = seal.name;
            element["type"] = type;
            element["imageData"] = seal.imageData;
            element["imageType"] = seal.imageType;
            element["width"] = seal.width;
            element["height"] = seal.height;
            list.append(element);
        }
        Json::Value doc(Json::objectValue);
        doc["sealList"] = list;
        sealListJson = WRX_JsonWrite(doc);
    }
    QX_LOG(1, "lRes:%d, certSN:%s, sealType:%d", lRes, certSN.c_str(), (int)sealType);
    return lRes;
}
