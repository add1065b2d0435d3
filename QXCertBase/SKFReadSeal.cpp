// SKF_ReadSeal: the seal list of the signing certificate on a token the calling application
// has connected itself, over a driver and a certificate object of its own (no manager).
#include "QXSKFReadSeal.h"

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "QXCertTools.h"
#include "QXErrorCodes.h"
#include "QXServerApi.h"
#include "QXUtils.h"
#include "SKFCert.h"
#include "SKFMethod.h"

namespace {

const char kSection[] = "QXCertBase";

// The text of the last build, kept for the copy that follows a size query, and the device
// it was built for. Callers must not interleave a size query and a copy.
std::string& CachedXml() {
    static std::string xml;
    return xml;
}
long g_cachedHandle = 0;

// Element text: the markup characters escaped, characters XML cannot carry left out, so
// that no seal or owner name can break or extend the document.
void AppendText(std::string& out, const std::string& text) {
    for (char ch : text) {
        unsigned char c = static_cast<unsigned char>(ch);
        switch (ch) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default:
            if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') break;
            out += ch;
        }
    }
}

void AppendElement(std::string& out, const char* name, const std::string& text) {
    out += '<';
    out += name;
    out += '>';
    AppendText(out, text);
    out += "</";
    out += name;
    out += '>';
}

std::string SealListXml(const std::vector<_seal_Info_s>& seals, const std::string& owner) {
    std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?><SealList>";
    for (const _seal_Info_s& seal : seals) {
        xml += "<Seal>";
        AppendElement(xml, "Name", seal.name);
        AppendElement(xml, "OwnerName", owner);
        xml += "<Type>3</Type>";
        AppendElement(xml, "Width", std::to_string(seal.width));
        AppendElement(xml, "Heigth", std::to_string(seal.height));
        AppendElement(xml, "Data", seal.imageData);
        xml += "</Seal>";
    }
    xml += "</SealList>";
    return xml;
}

int BuildSealList(long devHandle, std::string& xml) {
    // A null handle would make the object connect a device of its own choosing.
    if (devHandle == 0) return QX_ERR_DEVICE_UNREACHABLE;

    std::string dllName;
    WRX_GetConfigByKey(kSection, "GMSKFName", dllName, "SKFAPI20240.dll");
    CSKFMethod method;
    if (method.Load(dllName.c_str()) != SAR_OK) {
        QX_LOG(4, "dllName:%s", dllName.c_str());
        return QX_ERR_NOT_INIT;
    }
    // Declared after the driver, so that it goes first; it closes its container and
    // application, not the caller's device.
    std::unique_ptr<CSKFCert> cert(new CSKFCert(&method, "", "", ""));
    int lRes = cert->InitByDevHandle(reinterpret_cast<DEVHANDLE>(static_cast<intptr_t>(devHandle)));
    if (lRes != 0) return lRes;
    std::string certSN, ukeySN, signCertB64;
    if ((lRes = cert->GetCertSN(certSN)) != 0) return lRes;
    if ((lRes = cert->GetUkeySerialNum(ukeySN)) != 0) return lRes;
    if ((lRes = cert->GetSignCert(signCertB64)) != 0) return lRes;
    std::string owner = QXCertTools::GetCertInfo(signCertB64, QX_CERT_SUBJECT_CN);
    std::string signAlgOid = QXCertTools::GetCertInfo(signCertB64, QX_CERT_SIGN_ALG);
    std::string timeB64 = WRX_Base64Encode(std::to_string(static_cast<long long>(WRX_GetCurTime())));

    int kmw = 0;
    std::string dataFile;
    if (cert->GetUkeyFile("VortaData", dataFile) == 0) {
        Json::Value doc;
        if (WRX_ParseJson(dataFile, doc) && doc.isObject()) {
            std::string extensions;
            WRX_GetJsonValue(doc, "extensions", extensions, "");
            if (WRX_Compare(extensions, "KMW", true) == 0) kmw = 1;
        }
    }

    std::vector<_seal_Info_s> seals;
    lRes = QX_GetSealListByRDL(signCertB64, ukeySN, signAlgOid, timeB64, std::string(), kmw, seals, false);
    if (lRes != 0) return lRes;
    xml = SealListXml(seals, owner);
    return 0;
}

// Hands the kept text to the caller's buffer; a handed-out text is not kept.
int CopyOut(char* buf, int* len) {
    std::string& xml = CachedXml();
    if (!WRX_StrCopy(buf, len, xml.c_str(), static_cast<int>(xml.size()))) return QX_ERR_BUFFER_SMALL;
    xml.clear();
    g_cachedHandle = 0;
    *len -= 1;
    return 0;
}

}  // namespace

extern "C" QX_EXPORT int SKF_ReadSeal(long devHandle, char* buf, int* len) {
    int ulRes = QX_ERR_PARAM;
    try {
        std::string& xml = CachedXml();
        if (!len) {
            ulRes = QX_ERR_EMPTY_PARAM;
        } else if (buf && devHandle == g_cachedHandle && !xml.empty()) {
            ulRes = CopyOut(buf, len);
        } else {
            xml.clear();
            g_cachedHandle = 0;
            ulRes = BuildSealList(devHandle, xml);
            if (ulRes != 0) {
                xml.clear();
            } else {
                g_cachedHandle = devHandle;
                if (!buf)
                    *len = static_cast<int>(xml.size()) + 1;
                else
                    ulRes = CopyOut(buf, len);
            }
        }
    } catch (const std::exception& e) {
        QX_LOG(4, "exception:%s", e.what());
        CachedXml().clear();
        g_cachedHandle = 0;
        ulRes = QX_ERR_PARAM;
    }
    QX_LOG(2, "ulRes:%d", ulRes);
    return ulRes;
}
