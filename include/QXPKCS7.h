// PKCS#7 envelopes of libQXCertBase.so for calling applications: encryption for a
// certificate, assembly of an envelope from parts made elsewhere, and the recipients of an
// envelope.
#pragma once

#include <map>
#include <string>

#include "QXExport.h"

// Encrypts data for the certificate (Base64 DER) as a PKCS#7 envelopedData, Base64 into
// encryptResB64: triple DES for an RSA certificate, SM4 for an SM2 certificate, the session
// key wrapped with the certificate's key. 0; 10005 for an empty certificate or empty data;
// 25110 when the key usage allows no encipherment; 20019 outside the validity period;
// 25022 when encryption fails; the SM2 library's codes.
QX_EXPORT int QX_PubKeyEncrypt(const std::string& certB64, const std::string& data, std::string& encryptResB64);

// Assembles an envelopedData for one recipient from parts made elsewhere: the recipient
// certificate (Base64), its wrapped session key, the cipher text (both raw bytes), the
// content-encryption algorithm (dotted OID, or its DER content bytes) and the IV (raw).
// reserved is not used. Base64 into envelopeB64. 0 or 25031.
QX_EXPORT int QX_PKCS7Formart(const std::string& certB64, const std::string& encryptedKey,
                              const std::string& cipherText, const std::string& symAlgOid,
                              const std::string& reserved, const std::string& iv, std::string& envelopeB64);

// The recipients of a Base64 envelopedData: serial of each recipient certificate (upper-case
// hex) -> its issuer name ("C=CN, O=..., CN=..."). The map is emptied first. 0, or 25018 when
// the text is no envelope with usable recipients.
QX_EXPORT int QX_ParsePKCS7Enveloped(const std::string& envelopeB64, std::map<std::string, std::string>& recipients);
