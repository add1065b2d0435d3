// The ZJCA token family over software tokens: the CA's component registered in the COM layer,
// tokens with the CA's application, the user PIN the component logs in with, and escrowed
// key pairs as the CA delivers them.
#pragma once

#include <string>
#include <vector>

#include "UkeyReqFixture.h"
#include "ZJCAUkeyItf.h"

namespace zjcatest {

extern const char* kApp;

class ZjcaTest : public ukeyreq::UkeyReqTest {
protected:
    void SetUp() override;

    // A token with the CA's application (ukeyreq::kAdminPin / kUserPin).
    void token(const std::string& serial);
    // The token object of type 1 through the export.
    int initZjca() { return QXUkey_Init(QXUKEY_TYPE_ZJCA, L"", L""); }
    // The serial list (flag 0) or the current serial (flag 1) through the export; "" on failure.
    std::wstring serials(int currentOnly = 0);
    // An RSA key pair in a container of the CA's application, with a signing certificate of
    // the RSA test CA (serial given) when withCert; the key out.
    qxtest::PKeyPtr keyContainer(const std::string& serial, const std::string& con, bool withCert,
                                 const std::string& certSerialHex = "");

    // An escrow of encKey for the token key toKey: the session key enciphered to toKey (RSA
    // PKCS#1 v1.5), the PKCS#1 private key under the session key in DES-CBC or 3DES-CBC.
    struct Escrow {
        std::string encSymKey, encKeyData, iv;   // Base64
        std::string json() const;                // with symAlg, as ImportDualCert takes it
        int symAlg = ZJCA_SYM_3DES;
    };
    static Escrow escrow(EVP_PKEY* toKey, EVP_PKEY* encKey, int symAlg = ZJCA_SYM_3DES);

    // The GM/T 0016 enveloped blob (Base64) of an SM2 encryption key for the token key toKey.
    static std::string sm2Envelope(EVP_PKEY* toKey, EVP_PKEY* encKey);

    // Certificates (DER) of every container of the CA's application, signing then encryption.
    std::vector<std::string> tokenCerts(const std::string& serial);
    std::string containerCert(const std::string& serial, const std::string& con, bool sign);
    // The token's encryption public key of a container (null when none).
    qxtest::PKeyPtr encKeyOf(const std::string& serial, const std::string& con);
    // RSA decryption with the container's encryption key inside the token.
    std::string tokenRsaDecrypt(const std::string& serial, const std::string& con, const std::string& cipher);
    // Faults of the software token: {"fn", "code", "count"}.
    void fault(const std::string& fn, unsigned code, int count = 1);
};

}  // namespace zjcatest
