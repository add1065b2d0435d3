// DER made by hand, for tests that build structures byte by byte (malformed ones included)
// instead of through the encoders under test.
#pragma once

#include <string>

namespace qxtest {

// The length octets of a content of n bytes: the short form below 128, else the long form.
inline std::string derLength(size_t n) {
    if (n < 0x80) return std::string(1, static_cast<char>(n));
    std::string bytes;
    for (size_t v = n; v; v >>= 8) bytes.insert(bytes.begin(), static_cast<char>(v & 0xFF));
    return std::string(1, static_cast<char>(0x80 | bytes.size())) + bytes;
}

inline std::string derTlv(unsigned char tag, const std::string& content) {
    return std::string(1, static_cast<char>(tag)) + derLength(content.size()) + content;
}

// An INTEGER of an unsigned big-endian value: leading zero bytes dropped, one put back before
// a high bit.
inline std::string derUnsigned(std::string v) {
    while (v.size() > 1 && v[0] == 0 && !(static_cast<unsigned char>(v[1]) & 0x80)) v.erase(0, 1);
    if (v.empty() || (static_cast<unsigned char>(v[0]) & 0x80)) v.insert(v.begin(), '\0');
    return derTlv(0x02, v);
}

// The DER SEQUENCE { r, s } of a 64-byte r || s signature; empty for any other size.
inline std::string sm2RawToDer(const std::string& rs) {
    if (rs.size() != 64) return std::string();
    return derTlv(0x30, derUnsigned(rs.substr(0, 32)) + derUnsigned(rs.substr(32, 32)));
}

}  // namespace qxtest
