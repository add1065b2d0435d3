// Signed-data verification of every internal sign type, and the signer record of the two
// seal forms. The manager's VerifySignedData reaches QX_VerifySignedDataImpl through its
// back-end entry, which this part fills when the library is loaded.
#pragma once

#include <string>

struct VerifyInfoList;

// signType: 0 tries every form in turn, 1 raw signature, 2 national-profile PKCS#7,
// 3 CAdES-BES PKCS#7, 4 PDF PKCS#7, 5 seal sign information, 6 whole seal, 7 seal
// signature. certB64 and hashOid are read by the raw form only. 0 when the signature is
// valid; nothing survives the call.
int QX_VerifySignedDataImpl(const std::string& data, const std::string& signatureB64, const std::string& certB64,
                            int signType, const std::string& hashOid);

// Appends the one signer record of a seal sign information (type 5, signatureB64 is the
// SES_SignInfo) or of a seal (type 6, signatureB64 is the SESeal, data the DER of its
// SES_SealInfo) and sets the list's content to data. 0, 10038 (does not decode), 23003
// (seal information differs from data), 10035 (algorithm differs from the certificate's),
// 10001 (other type).
int VerifySealSignature(const std::string& data, const std::string& signatureB64, int type, VerifyInfoList& list);
