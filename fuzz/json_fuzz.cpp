// Fuzz target: JSON documents as the system reads them: the utility library's parser and
// typed getters (which must never throw on a member of another type), its writer on what
// parsed, and the local seal list (a JSON document of seals in XML or Base64).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "QXCertBaseSeal.h"
#include "QXServerApi.h"
#include "QXUtils.h"
#include "pkcs7_fuzz_common.h"

namespace {

void walk(const Json::Value& v, int depth) {
    if (depth > 8) return;
    int i = 0;
    std::string s;
    WRX_GetJsonValue(v, i, 0);
    WRX_GetJsonValue(v, s, "");
    if (v.isObject()) {
        for (const std::string& name : v.getMemberNames()) {
            WRX_GetJsonValue(v, name.c_str(), i, 0);
            WRX_GetJsonValue(v, name.c_str(), s, "");
            walk(v[name], depth + 1);
        }
    } else if (v.isArray()) {
        for (Json::ArrayIndex k = 0; k < v.size() && k < 64; ++k) walk(v[k], depth + 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    QxFuzzQuietHome();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    Json::Value v;
    if (WRX_ParseJson(text, v)) {
        walk(v, 0);
        for (const char* name : {"seals", "certList", "UKeyList", "errCode", "data", "isUseCachePin"}) {
            int i = 0;
            std::string s;
            WRX_GetJsonValue(v, name, i, 0);
            WRX_GetJsonValue(v, name, s, "");
        }
        Json::Value again;
        if (!WRX_ParseJson(WRX_JsonWrite(v), again)) abort();   // what parsed is written back readable
    }
    std::vector<_seal_Info_s> seals;
    ParseLocalSealList(text, seals);
    _seal_Info_s seal;
    QX_PraseXMLSeal(text, seal);
    return 0;
}
