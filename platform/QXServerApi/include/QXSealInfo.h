// The seal record of the server library's seal lists, which the certificate object keeps
// (QXCertBase::m_SealInfoVec). Shared by the server library and libQXCertBase.so.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct __attribute__((visibility("default"))) _seal_Info_s {
    std::string sealDataB64;
    std::string esID;
    std::string name;
    std::string imageData;
    std::string imageType;
    int32_t width = 0;
    int32_t height = 0;
    int32_t type = 0;
    std::string serverText1;
    std::string serverText2;
    std::string serverText3;
    std::string serverText4;
    std::string serverText5;
    int32_t serverValue1 = 0;
    std::string serverText6;
    int32_t serverValue2 = 0;
    int32_t serverValue3 = 0;
    std::string serverText7;
    int32_t serverValue4 = 1;
    std::string serverText8;
    std::string serverText9;
    std::vector<int32_t> serverList;
    int32_t sealDataType = 0;
    std::string sealVersion;
};
