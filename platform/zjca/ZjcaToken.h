// The ZJCA CA's tokens as its component and its administration library reach them: through
// the token family's SKF (GM/T 0016) driver, one application per token.
//
// Settings, section [ZJCA]:
//   SKFDriver    the driver module (default "softskf.dll", looked up in the module directory)
//   Application  the application the CA's key pairs live in (default: the token's first)
//   UserPin      the user PIN the component logs in with, enciphered ("ENC:..." as
//                WRX_EncryptConfigInfo writes it); a PIN stored in the clear is not used
//   CSPName      the CSP whose key containers stand for the tokens' RSA containers: the
//                component registers the RSA certificates it imports in "MY" bound to it
//                (default "ZJCA Token CSP"; empty: no registration)
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "SKFApi.h"

namespace zjca {

struct Skf {
#define ZJCA_SKF_PFN(name, params) PFN_##name name = nullptr;
    SKF_TABLE_FUNCTIONS(ZJCA_SKF_PFN)
#undef ZJCA_SKF_PFN
    HMODULE module = nullptr;
};

// The driver, loaded once per process and kept; null when it does not load or lacks an
// entry point.
const Skf* Driver();

// A token-driver code as an HRESULT: S_OK for SAR_OK, else 0x80000000 | code.
HRESULT FromSar(ULONG rv);

std::string Setting(const char* section, const char* key, const std::string& def = std::string());
// The deciphered value of an enciphered setting; "" when absent or stored in the clear.
std::string SecretSetting(const char* section, const char* key);
// Overwrites and empties a string that held a secret.
void Wipe(std::string& s);

// The CA's CSP stands for the tokens' RSA containers in CryptoAPI: a certificate imported into
// a token is registered in the current user's "MY" store bound to its container there
// (setting CSPName), so that the store signs and decrypts with the token's keys. A store that
// refuses it leaves the token import standing (logged). SM2 keys are not CryptoAPI's.
void RegisterInStore(const std::string& der, const std::string& container, bool sign);

// The names of a zero-separated, double-zero-terminated list.
std::vector<std::string> SplitNames(const std::string& multi);
// Serials of the tokens present.
ULONG ListTokens(std::vector<std::string>& serials);

struct PKeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;

PKey RsaFromBlob(const RSAPUBLICKEYBLOB& blob);
PKey Sm2FromBlob(const ECCPUBLICKEYBLOB& blob);
bool RsaToBlob(EVP_PKEY* key, RSAPUBLICKEYBLOB* blob);
bool Sm2ToBlob(EVP_PKEY* key, ECCPUBLICKEYBLOB* blob);
bool IsRsa(EVP_PKEY* key);
bool IsSm2(EVP_PKEY* key);

// One container, closed with the object.
class Container {
public:
    Container(const Skf* s, HCONTAINER h, std::string name) : m_s(s), m_h(h), m_name(std::move(name)) {}
    ~Container();
    Container(const Container&) = delete;
    Container& operator=(const Container&) = delete;
    HCONTAINER handle() const { return m_h; }
    const std::string& name() const { return m_name; }
    // 1 RSA, 2 SM2, 0 none yet.
    ULONG type() const;
    // The public key of the signing (or encryption) key pair; null when there is none.
    PKey publicKey(bool sign) const;
    // The certificate DER; "" when there is none.
    std::string certificate(bool sign) const;

private:
    const Skf* m_s;
    HCONTAINER m_h;
    std::string m_name;
};

// One token's application, open for one call.
class Token {
public:
    Token() = default;
    ~Token();
    Token(const Token&) = delete;
    Token& operator=(const Token&) = delete;

    // Connects, opens the application and, with login, verifies the user PIN.
    ULONG Open(const std::string& serial, bool login);
    const Skf* skf() const { return m_s; }
    DEVHANDLE dev() const { return m_dev; }
    HAPPLICATION app() const { return m_app; }
    const std::string& appName() const { return m_appName; }

    ULONG Containers(std::vector<std::string>& names) const;
    std::unique_ptr<Container> OpenContainer(const std::string& name, ULONG& rv) const;
    std::unique_ptr<Container> CreateContainer(const std::string& name, ULONG& rv) const;

private:
    const Skf* m_s = nullptr;
    DEVHANDLE m_dev = nullptr;
    HAPPLICATION m_app = nullptr;
    std::string m_appName;
};

}  // namespace zjca
