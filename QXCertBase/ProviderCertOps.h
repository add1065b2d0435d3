// The operations the entity-CA and mobile-shield certificate objects answer alike, over
// either holder: each passes its arguments to one provider entry in the holder's call
// pattern and logs its result. The functions carry the names of the operations they serve.
#pragma once

#include <cstdint>
#include <string>

#include "ProviderMethod.h"
#include "QXCertBase.h"
#include "QXUtils.h"

namespace provider_ops {

// A failure the certificate object finds itself, before any provider call: the system's
// own text goes into the last-error record.
int OwnFailure(int code);
// The answer of an operation the provider interface does not offer (10076); op names it.
int Refuse(const char* op);

template <class Method>
int GetDllName(Method* method, std::string& dllName) {
    dllName = method ? method->GetDllPath() : std::string();
    QX_LOG(1, "lRes:%d, dllName:%s", 0, dllName.c_str());
    return 0;
}

// Raw, PKCS#7 (GM) and PDF signatures of data by the certificate certSN. describeInfo is
// consumed by the call, whatever becomes of it. check(signatureB64) may still turn the
// provider's 0 into a failure; the signature blob is given back after it.
template <class Method, class Check>
int SignData(Method* method, const std::string& certSN, std::string& describeInfo, const std::string& data,
             int signType, const std::string& hashOid, std::string& signatureB64, Check check) {
    std::string describe;
    describe.swap(describeInfo);
    if (data.empty()) {
        QX_LOG(2, "lRes:%d, data is empty", (int)QX_ERR_EMPTY_PARAM);
        return OwnFailure(QX_ERR_EMPTY_PARAM);
    }
    QX_LOG(1, "type:%d, hashOid:%s", signType, hashOid.c_str());
    if (signType != QX_SIGN_RAW && signType != QX_SIGN_PKCS7_GM && signType != QX_SIGN_PKCS7_PDF) {
        QX_LOG(1, "lRes:%d", (int)QX_ERR_SIGN_TYPE);
        return OwnFailure(QX_ERR_SIGN_TYPE);
    }
    ProviderBlob<Method> signature(method);
    std::string dataB64 = WRX_Base64Encode(data);
    int lRes = ProviderCall(method, &Method::pSignData, certSN.c_str(), hashOid.c_str(), (int32_t)signType,
                            describe.c_str(), dataB64.c_str(), signature.get());
    if (lRes == 0) {
        signatureB64 = signature.Text();
        lRes = check(signatureB64);
    }
    signature.Free();
    QX_SetLastError(lRes, method);
    QX_LOG(1, "lRes:%d", lRes);
    return lRes;
}

template <class Method>
int GetSeal(Method* method, const std::string& certSN, long sealType, std::string& sealList) {
    int lRes = ProviderTextCall(method, &Method::pGetSealList, sealList, certSN.c_str(), (int32_t)sealType);
    QX_LOG(1, "lRes:%d, certSN:%s, sealType:%ld", lRes, certSN.c_str(), sealType);
    return lRes;
}

// isInit: the object's initialised flag, cleared first.
template <class Method>
int InitEx(Method* method, const std::string& initInfo, bool& isInit) {
    QX_LOG(1, "initInfo:%s", initInfo.c_str());
    isInit = false;
    int lRes = ProviderCallRecorded(method, &Method::pInit, initInfo.c_str());
    QX_LOG(1, "lRes:%d", lRes);
    return lRes;
}

// describeInfo: the object's description for its next signature.
inline int SetSignDescribeInfo(const std::string& info, std::string& describeInfo) {
    if (info.empty()) {
        QX_LOG(2, "lRes:%d, describeInfo is empty", (int)QX_ERR_EMPTY_PARAM);
        return OwnFailure(QX_ERR_EMPTY_PARAM);
    }
    describeInfo = info;
    QX_LOG(1, "lRes:%d, describeInfo:%s", 0, info.c_str());
    return 0;
}

template <class Method>
int CancelSign(Method* method, const std::string& certSN, const std::string& second) {
    int lRes = ProviderCallRecorded(method, &Method::pCancelSign, certSN.c_str(), second.c_str());
    QX_LOG(1, "lRes:%d, certSN:%s", lRes, certSN.c_str());
    return lRes;
}

template <class Method>
int GetCertStatusEx(Method* method, const std::string& certB64, int* status) {
    int32_t value = status ? *status : 0;
    int lRes = ProviderCallRecorded(method, &Method::pGetCertStatus, certB64.c_str(), &value);
    if (status) *status = value;
    QX_LOG(1, "lRes:%d, status:%d", lRes, (int)value);
    return lRes;
}

template <class Method>
int GetSealStatus(Method* method, const std::string& sealId, long sealType, int* status) {
    int32_t value = status ? *status : 0;
    int lRes = ProviderCallRecorded(method, &Method::pGetSealStatus, sealId.c_str(), (int32_t)sealType, &value);
    if (status) *status = value;
    QX_LOG(1, "lRes:%d, sealId:%s, status:%d", lRes, sealId.c_str(), (int)value);
    return lRes;
}

template <class Method>
int SetUserData(Method* method, const std::string& key, const std::string& value) {
    int lRes = ProviderCallRecorded(method, &Method::pSetUserData, key.c_str(), value.c_str());
    QX_LOG(1, "lRes:%d, key:%s", lRes, key.c_str());
    return lRes;
}

// value is emptied first: a failed call leaves it empty.
template <class Method>
int GetUserData(Method* method, const std::string& key, std::string& value) {
    value.clear();
    int lRes = ProviderTextCall(method, &Method::pGetUserData, value, key.c_str());
    QX_LOG(1, "lRes:%d, key:%s", lRes, key.c_str());
    return lRes;
}

// The four texts of QX_GetProviderInfo, empty unless the call returned 0. The blobs are
// given back before this returns; the result is not recorded.
struct ProviderInfoTexts {
    std::string name, company, version, extend;
};
template <class Method>
int ReadProviderInfo(Method* method, ProviderInfoTexts& texts) {
    ProviderBlob<Method> name(method), company(method), version(method), extend(method);
    int lRes = ProviderCall(method, &Method::pGetProviderInfo, name.get(), company.get(), version.get(), extend.get());
    if (lRes == 0) {
        texts.name = name.Text();
        texts.company = company.Text();
        texts.version = version.Text();
        texts.extend = extend.Text();
    }
    name.Free();
    company.Free();
    version.Free();
    extend.Free();
    return lRes;
}

}  // namespace provider_ops
