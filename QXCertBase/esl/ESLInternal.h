// Helpers shared by the seal sources.
#pragma once

#include <string>

#include <openssl/asn1.h>
#include <openssl/safestack.h>

namespace ESL {
namespace detail {

// null for empty or undecodable input.
void* decodeItem(const std::string& der, const ASN1_ITEM* it);
// "" when the object is null or cannot be encoded.
std::string encodeItem(const void* obj, const ASN1_ITEM* it);
std::string bytesOf(const ASN1_STRING* s);
// The bytes with no unused bits (flag ASN1_STRING_FLAG_BITS_LEFT, 0 unused).
bool setBits(ASN1_BIT_STRING* b, const std::string& bytes);
ASN1_BIT_STRING* newBits(const std::string& bytes);
bool setOctets(ASN1_OCTET_STRING* s, const std::string& bytes);
std::string decodeOriginal(const std::string& text);

// Certificate-list access (OpenSSL defines no typed stack of OCTET STRINGs).
inline int certCount(const STACK_OF(ASN1_OCTET_STRING)* list) {
    return list ? OPENSSL_sk_num(reinterpret_cast<const OPENSSL_STACK*>(list)) : 0;
}
inline const ASN1_OCTET_STRING* certAt(const STACK_OF(ASN1_OCTET_STRING)* list, int i) {
    return static_cast<const ASN1_OCTET_STRING*>(OPENSSL_sk_value(reinterpret_cast<const OPENSSL_STACK*>(list), i));
}

}  // namespace detail
}  // namespace ESL
