// The ASN.1 form of an SM2 signature value: SEQUENCE { r INTEGER, s INTEGER }.
#pragma once

#include <openssl/asn1.h>
#include <openssl/asn1t.h>

struct ECCSignautre {
    ASN1_INTEGER* r;
    ASN1_INTEGER* s;
};

DECLARE_ASN1_FUNCTIONS(ECCSignautre)
