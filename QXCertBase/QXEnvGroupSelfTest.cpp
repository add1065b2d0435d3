// Environment check group 7: proves that one certificate works end to end: shows its tips,
// signs and verifies a fresh random value, then encrypts it to the encryption certificate
// and decrypts it with the private key.
#include <string>

#include "CertManage.h"
#include "QXCertBase.h"
#include "QXCertTips.h"
#include "QXCheckAndRepairEnvironment.h"
#include "QXPKCS7.h"
#include "QXUIHelper.h"
#include "QXUtils.h"

namespace {

// Builds the text given to the error dialog. The configured telephone number is appended to the
// message, which simply ends after its label when none is set.
std::string errorTipsDocument() {
    std::string tel;
    WRX_GetConfigByKey("QXCertBase", "CustomerServiceTel", tel, "");
    Json::Value doc(Json::objectValue);
    doc["type"] = 9;
    doc["msg"] = WRX_WideCharToUtf8(
                     L"系统检测到您的数字证书存在异常，请在修复其他检测项后重新检测，若仍检测异常，请联系客服进行处理。服务电话：") +
                 tel;
    return Json::FastWriter().write(doc);
}

}  // namespace

// Each stage runs only while lRes is 0, so the first failure is what the result reports. The
// return value is always 0.
int QX_CheckCertFunc(const QXCheckItem& item, Json::Value& result) {
    int lRes = 0;
    bool showDialog = false;
    QX_SetDisabledWaitSKFKeyEvent(1);
    QX_LOG(1, "extInfo:%s", item.extInfo.c_str());

    std::string certSN;
    // A request without certStatus counts as 0, which lets the key tests run.
    int certStatus = 0;
    Json::Value request;
    if (!WRX_ParseJson(item.extInfo, request) || !request.isObject()) {
        lRes = QX_ERR_PARAM;
    } else {
        WRX_GetJsonValue(request, "certSN", certSN, "");
        if (certSN.empty())
            lRes = QX_ERR_EMPTY_PARAM;
        else
            WRX_GetJsonValue(request, "certStatus", certStatus, 0);
    }

    QXCertBase* obj = nullptr;
    if (lRes == 0) {
        lRes = CCertManage::GetInstance().InitCert(certSN, &obj, 0, false);
        if (lRes == 0 && !obj) lRes = QX_ERR_NOT_FOUND;
    }

    std::string signCert;
    if (lRes == 0) {
        // The tips are shown whether or not the certificate was read; r keeps the read's own
        // result as the outcome.
        int r = obj->GetSignCert(signCert);
        QX_CheckCertTimeLimitAndShowTips(certSN.c_str(), signCert.c_str(), nullptr, true);
        lRes = r;
    }

    Json::Value v(Json::objectValue);
    // With a nonzero certStatus the key tests are skipped: the SignCert and EncryptCert fields are
    // then absent and errorCode stays 0.
    if (lRes == 0 && certStatus == 0) {
        // Both private-key operations below should ask for the PIN once.
        if (obj->GetIsUseCachePin() == 0) obj->SetIsUseCachePin(1, true);
        std::string value = WRX_GenRand(256);

        std::string signature;
        int signRes = obj->SignData(value, QX_SIGN_RAW, "", signature);
        // Verifying against signCert shows that the private key used really belongs to this
        // certificate. signRes carries whichever of the two steps failed.
        if (signRes == 0) signRes = QX_VerifySignedData(value, signature, signCert, QX_SIGN_RAW, "");
        if (signRes != 0 && signRes != QX_ERR_CANCELLED) showDialog = true;
        v["SignCertErrorCode"] = signRes;
        v["SignCertErrorMsg"] = WRX_GetErrorMsg(signRes, true);

        // A cancelled signature is reported for both tests, and the user is not asked again for
        // the decryption. After another signing failure the encryption test still runs, so both
        // results are known.
        int encRes = signRes;
        if (signRes != QX_ERR_CANCELLED) {
            std::string encCert, envelope, plain;
            encRes = obj->GetEncryptCert(encCert);
            if (encRes == 0) encRes = QX_PubKeyEncrypt(encCert, value, envelope);
            // The envelope is made with the certificate's public key, so only the matching private
            // key can bring the value back.
            if (encRes == 0) encRes = obj->PriKeyDecrypt(envelope, plain);
            // Byte comparison: the random value may hold zero bytes.
            if (encRes == 0 && plain != value) {
                encRes = QX_ERR_DECRYPT;
                QX_LOG(4, "lRes:%d", encRes);
            }
            if (encRes != 0 && encRes != QX_ERR_CANCELLED) showDialog = true;
        }
        v["EncryptCertErrorCode"] = encRes;
        v["EncryptCertErrorMsg"] = WRX_GetErrorMsg(encRes, true);
        // A failed signature must not be hidden by a working decryption.
        lRes = signRes != 0 ? signRes : encRes;
    }

    v["groupID"] = item.groupID;
    v["extInfo"] = item.extInfo;
    v["errorCode"] = lRes;
    v["errorMsg"] = WRX_GetErrorMsg(lRes, true);
    v["repairTips"] = WRX_GetErrorMsg(lRes, true);
    v["isSupportRepair"] = 0;
    result.append(v);

    // Opened only for a failed key test, not for a cancelled one or a bad request. The result is
    // already appended, so the dialog's own return value is just logged.
    if (showDialog) {
        int r = QXUIHelper::OpenErrorTipsDlg(errorTipsDocument());
        QX_LOG(1, "OpenErrorTipsDlg:%d", r);
    }
    QX_LOG(1, "lRes:%d", lRes);
    return 0;
}
