/*
 * Reads typed JSON values with a fallback, and wraps parsing and writing so that exceptions become
 * false or an empty string. The keyed getters look up the member and pass it to the value getters,
 * so a missing key, a null and a wrong type all yield the default and false.
 */
#include "QXUtils.h"

#include <memory>
#include <sstream>

bool WRX_GetJsonValue(const Json::Value& m, int& out, int def) {
    // 3000000000 fits an unsigned but not an int, so it gives def instead of wrapping to a
    // negative number.
    if (m.isInt() || (m.isUInt() && m.asUInt() <= (unsigned)INT32_MAX)) {
        out = m.asInt();
        return true;
    }
    out = def;
    return false;
}

bool WRX_GetJsonValue(const Json::Value& m, std::string& out, const std::string& def) {
    if (m.isString()) {
        out = m.asString();
        return true;
    }
    out = def;
    return false;
}

static const Json::Value& member(const Json::Value& obj, const char* key) {
    // Static, so the reference returned for an absent member stays valid after the call.
    static const Json::Value null;
    if (!key || !obj.isObject()) return null;
    const Json::Value* v = obj.find(key, key + strlen(key));
    return v ? *v : null;
}

bool WRX_GetJsonValue(const Json::Value& obj, const char* key, int& out, int def) {
    return WRX_GetJsonValue(member(obj, key), out, def);
}

bool WRX_GetJsonValue(const Json::Value& obj, const char* key, std::string& out, const std::string& def) {
    return WRX_GetJsonValue(member(obj, key), out, def);
}

bool WRX_ParseJson(const std::string& text, Json::Value& out) {
    try {
        Json::CharReaderBuilder b;
        b["collectComments"] = false;
        std::unique_ptr<Json::CharReader> r(b.newCharReader());
        std::string errs;
        // Parsing goes into a local value, so out is unchanged when the text is malformed.
        Json::Value v;
        if (!r->parse(text.data(), text.data() + text.size(), &v, &errs)) return false;
        out = v;
        return true;
    } catch (...) {
        return false;
    }
}

std::string WRX_JsonWrite(const Json::Value& value) {
    try {
        // FastWriter puts the document on one line and ends it with a newline.
        Json::FastWriter w;
        return w.write(value);
    } catch (...) {
        return std::string();
    }
}
