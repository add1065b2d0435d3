/* Exports the first 16 entry points of the SM2 library only. */
#define EXPORT __attribute__((visibility("default")))
/* Returns one fixed code and does nothing else, as do the stubs below, because a loader that
   resolves entry points by name needs only the symbols to exist. No SM2 operation can succeed
   through this library. */
EXPORT unsigned QX_ECCSign(void) { return 0x0A000003u; }
EXPORT unsigned QX_ECCVerify(void) { return 0x0A000003u; }
EXPORT unsigned QX_ECCPubKeyEncrypt(void) { return 0x0A000003u; }
EXPORT unsigned QX_ECCPriKeyDecrypt(void) { return 0x0A000003u; }
EXPORT unsigned QX_GenECCKeyPair(void) { return 0x0A000003u; }
EXPORT unsigned QX_SetSymmKey(void) { return 0x0A000003u; }
EXPORT unsigned QX_EncryptInit(void) { return 0x0A000003u; }
EXPORT unsigned QX_Encrypt(void) { return 0x0A000003u; }
EXPORT unsigned QX_EncryptUpdate(void) { return 0x0A000003u; }
EXPORT unsigned QX_EncryptFinal(void) { return 0x0A000003u; }
EXPORT unsigned QX_DecryptInit(void) { return 0x0A000003u; }
EXPORT unsigned QX_Decrypt(void) { return 0x0A000003u; }
EXPORT unsigned QX_DecryptUpdate(void) { return 0x0A000003u; }
EXPORT unsigned QX_DecryptFinal(void) { return 0x0A000003u; }
EXPORT unsigned QX_DigestInit(void) { return 0x0A000003u; }
/* Sixteenth stub. Entry point 17 is the first one a loader fails to find, and the load test
   expects 18 for it. */
EXPORT unsigned QX_Digest(void) { return 0x0A000003u; }
/* QX_DigestUpdate and everything after it are missing. */
EXPORT unsigned QX_GenRandom(void) { return 0x0A000003u; }
