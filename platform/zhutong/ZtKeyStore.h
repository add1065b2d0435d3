// The component's key store and its cryptography (layout in MulTiCAVerify.h).
#pragma once

#include <string>
#include <vector>

namespace zt {

// Result of an operation that needs the PIN.
enum class PinResult { Ok, Wrong, Locked, NoKey };

// Letters, digits, '_', '-', '.'; 1..64 characters; not "." or "..".
bool ValidIndex(const std::string& index);
std::string StoreDir();

// Indexes of the keys present, sorted.
std::vector<std::string> KeyIndexes();
// Empty when the key is absent.
std::string KeySerial(const std::string& index);
std::string KeyCert(const std::string& index, bool signing);
std::string KeySealXml(const std::string& index);

// Checks the PIN against the key (counting tries); retryLeft receives the tries left (-1 when
// the key is absent).
PinResult CheckPin(const std::string& index, const std::string& pin, long& retryLeft);
// SM2 signature over data with the signing key: the 128-byte ECCSIGNATUREBLOB; empty on any
// failure (result says why).
std::string SignData(const std::string& index, const std::string& pin, const std::string& data, PinResult& result);
// The session key opened with the encryption key, then the SM4-ECB content decrypted; false
// on any failure (result says whether the PIN was the reason).
bool Decrypt(const std::string& index, const std::string& pin, const std::string& encryptedKey,
             const std::string& cipherText, std::string& plain, PinResult& result);

// 0, or a negative HRESULT (E_INVALIDARG for a bad document).
long Provision(const std::string& keyJson);
long Remove(const std::string& index);

// Whether the client code may use the component.
bool ClientAllowed(const std::string& clientCode);

// Overwrites and empties a string holding a secret.
void Wipe(std::string& s);

}  // namespace zt
