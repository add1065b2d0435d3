// What both software providers share: their store under $QX_HOME/providers/<name>/, PIN
// checks with a retry counter, RSA / SM2 / EC signatures and decryption, seals, user data,
// request tasks, error texts and blobs.
//
// Store layout (every name is the provider's own; nothing a caller passes becomes a path):
//   state.json            tokens (PIN hash, salt, retries), certificate list, seals, user
//                         data, tasks, settings (0600)
//   certs/<SERIAL>.pem    certificates (serial: upper-case hex of the certificate itself)
//   keys/<SERIAL>.key     private keys, PEM, 0600
//   audit.log             one JSON line per key operation (no data, no PIN)
#pragma once

#include <cstdint>
#include <mutex>
#include <set>
#include <string>

#include <json/json.h>

#include "ProviderApi.h"

namespace qxprov {

struct ProviderKind {
    const char* dirName;        // folder under $QX_HOME/providers/
    const char* section;        // settings section of the provider
    const char* defaultName;    // provider name unless the settings say otherwise
    bool listUkeySN;            // entity-CA providers list the token serial
    bool mobile;                // the mobile-shield provider (list members, active certificate)
};

// One certificate entry of the store, as found by serial.
struct CertEntry {
    std::string ukeySN;
    std::string signSN;
    std::string encSN;          // empty when there is no encryption certificate
    bool hasEncKey = false;
    Json::Value extra;          // userInfo, selectCAJsonData
    bool revoked = false;
};

class Provider {
public:
    explicit Provider(const ProviderKind& kind) : m_kind(kind) {}

    // --- blobs -----------------------------------------------------------------------
    static int32_t Fill(QX_Blob* blob, const std::string& bytes);
    static int32_t FreeBlob(QX_Blob* blob);
    static int32_t Counter(const char* name);

    // --- the interface -----------------------------------------------------------------
    int32_t GetProviderInfo(QX_Blob* name, QX_Blob* company, QX_Blob* version, QX_Blob* extend);
    int32_t Init(const char* initInfo);
    int32_t GetCertList(QX_Blob* list);
    int32_t GetSealList(const char* certSN, int32_t sealType, QX_Blob* list);
    int32_t SignData(const char* certSN, const char* hashOid, int32_t signType, const char* describeInfo,
                     const char* dataB64, QX_Blob* signature);
    int32_t CancelSign(const char* certSN, const char* second);
    // pin empty or null: the PIN dialog of the UI library asks.
    int32_t VerifyPin(const char* certSN, const char* pin, uint32_t* retryCount);
    int32_t Decrypt(const char* certSN, const char* cipherB64, const char* appId, QX_Blob* plain);
    int32_t GetCertStatus(const char* certB64, int32_t* status);
    int32_t GetSealStatus(const char* sealId, int32_t sealType, int32_t* status);
    int32_t GetErrorMsg(int32_t code, QX_Blob* message);
    int32_t SetUserData(const char* key, const char* value);
    int32_t GetUserData(const char* key, QX_Blob* value);
    int32_t GetPublicKeyAndAuthInfo(const char* request, QX_Blob* publicKey, QX_Blob* authInfo);
    int32_t CreateCARequestTask(const char* request, QX_Blob* result);
    int32_t QueryCARequestTask(const char* request, QX_Blob* result);
    int32_t Logout();

    // --- administration ----------------------------------------------------------------
    int32_t AddToken(const char* ukeySN, const char* pin, uint32_t maxRetry);
    int32_t AddCert(const char* ukeySN, const char* signCert, const char* signKeyPem, const char* encCert,
                    const char* encKeyPem, const char* extraJson);
    int32_t AddSeal(const char* sealJson);
    int32_t Revoke(const char* certSN);
    int32_t SetMessage(int32_t code, const char* text, uint32_t len);
    int32_t SetActive(const char* certSN);
    int32_t AllowApp(const char* appId);

private:
    std::string Dir() const;
    bool Load(Json::Value& state);
    bool Save(const Json::Value& state);
    // The entry whose signing or encryption serial is certSN (any letter case); an empty
    // serial means the active certificate (mobile shield) or fails (entity CA).
    bool Find(const Json::Value& state, const std::string& certSN, CertEntry& entry) const;
    // The user of entry's token is confirmed: logged in already, or the PIN (given, or asked
    // for by the dialog when pin is empty) is right.
    int32_t Confirm(Json::Value& state, const std::string& ukeySN, const std::string& pin, uint32_t* retry);
    int32_t CheckPin(Json::Value& state, const std::string& ukeySN, const std::string& pin, uint32_t* retry);
    int32_t AskPin(Json::Value& state, const std::string& ukeySN, uint32_t* retry);
    int32_t Sign(const std::string& serial, const std::string& hashOid, int32_t signType, const std::string& data,
                 std::string& signatureB64);
    void Audit(const Json::Value& line);

    const ProviderKind& m_kind;
    std::recursive_mutex m_lock;
    std::set<std::string> m_loggedIn;  // token serials whose PIN was verified in this process
};

}  // namespace qxprov
