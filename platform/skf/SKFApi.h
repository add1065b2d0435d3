// The cryptographic token interface of GM/T 0016 (SKF), as this library calls it: types,
// constants, packed structures, entry-point typedefs and prototypes.
//
// Sizes follow the standard's 32-bit layout: ULONG/DWORD/BOOL are 32 bits, handles are
// pointers, structures are packed to one byte. Input-only pointers are const here; that
// changes nothing at the call boundary and spares callers casts.
#pragma once

#include "WinTypes.h"

#include <cstddef>

// ---------------------------------------------------------------------------------------
// Handles
typedef HANDLE DEVHANDLE;
// The handle kinds are one and the same pointer type to the compiler, so a container handle passed
// where an application handle belongs compiles without a word. The code behind the entry points
// has to check the kind at run time, as the software token does with findAs and its HType
// argument.
typedef HANDLE HAPPLICATION;
typedef HANDLE HCONTAINER;

// ---------------------------------------------------------------------------------------
// Lengths
#define MAX_RSA_MODULUS_LEN 256
// The RSA limits count bytes, not bits: 256 bytes hold a 2048-bit modulus, and 4 bytes hold an
// exponent such as 65537, which needs three of them.
#define MAX_RSA_EXPONENT_LEN 4
// The ECC limits count bits, unlike the RSA ones above. The structures below divide them by 8, so
// 512 gives 64-byte fields, twice what a 256-bit SM2 value needs.
#define ECC_MAX_XCOORDINATE_BITS_LEN 512
#define ECC_MAX_YCOORDINATE_BITS_LEN 512
#define ECC_MAX_MODULUS_BITS_LEN 512
// Size in bytes of the IV array, not the length in use. SM4 takes a 16-byte IV, so half the array
// stays idle and IVLen has to say so.
#define MAX_IV_LEN 32
// Includes the terminator, unlike the application and container limits below:
// FILEATTRIBUTE.FileName is an array of this size, so a name may have at most 31 characters.
#define MAX_FILE_NAME_SIZE 32
#define MAX_FILE_CONTAINER_NAME_SIZE 64
#define MAX_APPLICATION_NAME_SIZE 32   // characters, without the terminator
#define MAX_CONTAINER_NAME_SIZE 64     // characters, without the terminator
#define SKF_ENVELOPED_SYMKEY_LEN 16    // cipher bytes of the session key in ENVELOPEDKEYBLOB

// ---------------------------------------------------------------------------------------
// Result codes, in the standard's order
#define SAR_OK 0x00000000u
// Every failure code is nonzero and only SAR_OK is zero, so callers can test a result with a plain
// "if (rv)". The u suffix keeps comparisons with the unsigned ULONG free of sign mismatches.
#define SAR_FAIL 0x0A000001u
#define SAR_UNKNOWNERR 0x0A000002u
#define SAR_NOTSUPPORTYETERR 0x0A000003u
#define SAR_FILEERR 0x0A000004u
#define SAR_INVALIDHANDLEERR 0x0A000005u
#define SAR_INVALIDPARAMERR 0x0A000006u
#define SAR_READFILEERR 0x0A000007u
#define SAR_WRITEFILEERR 0x0A000008u
#define SAR_NAMELENERR 0x0A000009u
#define SAR_KEYUSAGEERR 0x0A00000Au
#define SAR_MODULUSLENERR 0x0A00000Bu
#define SAR_NOTINITIALIZEERR 0x0A00000Cu
#define SAR_OBJERR 0x0A00000Du
#define SAR_MEMORYERR 0x0A00000Eu
#define SAR_TIMEOUTERR 0x0A00000Fu
#define SAR_INDATALENERR 0x0A000010u
#define SAR_INDATAERR 0x0A000011u
#define SAR_GENRANDERR 0x0A000012u
#define SAR_HASHOBJERR 0x0A000013u
#define SAR_HASHERR 0x0A000014u
#define SAR_GENRSAKEYERR 0x0A000015u
#define SAR_RSAMODULUSLENERR 0x0A000016u
#define SAR_CSPIMPRTPUBKEYERR 0x0A000017u
#define SAR_RSAENCERR 0x0A000018u
#define SAR_RSADECERR 0x0A000019u
#define SAR_HASHNOTEQUALERR 0x0A00001Au
#define SAR_KEYNOTFOUNTERR 0x0A00001Bu
#define SAR_CERTNOTFOUNTERR 0x0A00001Cu
#define SAR_NOTEXPORTERR 0x0A00001Du
#define SAR_DECRYPTPADERR 0x0A00001Eu
#define SAR_MACLENERR 0x0A00001Fu
#define SAR_BUFFER_TOO_SMALL 0x0A000020u
#define SAR_KEYINFOTYPEERR 0x0A000021u
#define SAR_NOT_EVENTERR 0x0A000022u
#define SAR_DEVICE_REMOVED 0x0A000023u
// In the software token, a wrong PIN gives this code only while tries remain. The wrong try that
// uses up the last one already returns SAR_PIN_LOCKED.
#define SAR_PIN_INCORRECT 0x0A000024u
#define SAR_PIN_LOCKED 0x0A000025u
#define SAR_PIN_INVALID 0x0A000026u
#define SAR_PIN_LEN_RANGE 0x0A000027u
#define SAR_USER_ALREADY_LOGGED_IN 0x0A000028u
#define SAR_USER_PIN_NOT_INITIALIZED 0x0A000029u
#define SAR_USER_TYPE_INVALID 0x0A00002Au
#define SAR_APPLICATION_NAME_INVALID 0x0A00002Bu
#define SAR_APPLICATION_EXISTS 0x0A00002Cu
// The software token returns this for a missing PIN login, and also when an application is created
// or deleted before the device authentication has been done.
#define SAR_USER_NOT_LOGGED_IN 0x0A00002Du
#define SAR_APPLICATION_NOT_EXISTS 0x0A00002Eu
#define SAR_FILE_ALREADY_EXIST 0x0A00002Fu
#define SAR_NO_ROOM 0x0A000030u
#define SAR_FILE_NOT_EXIST 0x0A000031u

// ---------------------------------------------------------------------------------------
// Algorithm identifiers (GM/T 0006)
#define SGD_SM1_ECB 0x00000101u
// A symmetric identifier is a cipher bit joined with a mode bit. 0x100, 0x200 and 0x400 select
// SM1, SSF33 and SM4; 0x01, 0x02, 0x04, 0x08 and 0x10 select ECB, CBC, CFB, OFB and MAC. SM4 in
// CBC mode is thus 0x400 | 0x02 = 0x402. In an OR of several identifiers the pairing is lost:
// 0x101 | 0x402 = 0x503 does not tell which cipher has which mode.
#define SGD_SM1_CBC 0x00000102u
#define SGD_SM1_CFB 0x00000104u
#define SGD_SM1_OFB 0x00000108u
#define SGD_SM1_MAC 0x00000110u
#define SGD_SSF33_ECB 0x00000201u
#define SGD_SSF33_CBC 0x00000202u
#define SGD_SSF33_CFB 0x00000204u
#define SGD_SSF33_OFB 0x00000208u
#define SGD_SSF33_MAC 0x00000210u
#define SGD_SM4_ECB 0x00000401u
#define SGD_SM4_CBC 0x00000402u
#define SGD_SM4_CFB 0x00000404u
#define SGD_SM4_OFB 0x00000408u
#define SGD_SM4_MAC 0x00000410u
// SMS4 is the earlier name of SM4. These names expand to the same numbers, so a switch that lists
// both spellings fails to compile with duplicate case labels.
#define SGD_SMS4_ECB SGD_SM4_ECB
#define SGD_SMS4_CBC SGD_SM4_CBC
#define SGD_SMS4_CFB SGD_SM4_CFB
#define SGD_SMS4_OFB SGD_SM4_OFB
#define SGD_SMS4_MAC SGD_SM4_MAC

// The asymmetric identifiers start at bit 16, clear of the symmetric ones. The three SM2 uses
// share bit 17 and differ in bits 8 to 10, so 0x00020000 is common to them all.
#define SGD_RSA 0x00010000u
#define SGD_SM2_1 0x00020100u   // signature
#define SGD_SM2_2 0x00020200u   // key exchange
#define SGD_SM2_3 0x00020400u   // encryption

// Hash identifiers reuse the low bits that mark a mode in the symmetric identifiers: SGD_SM3 is 1,
// and SGD_SM4_ECB has that bit set too. Compare the whole value, or test bits only in a field
// known to hold hashes.
#define SGD_SM3 0x00000001u
#define SGD_SHA1 0x00000002u
#define SGD_SHA256 0x00000004u

// Default user identifier of GM/T 0009 for the Z value.
#define SKF_DEFAULT_USER_ID "1234567812345678"
// Counts the characters without the terminator. sizeof on the literal would give 17 and so change
// the Z value.
#define SKF_DEFAULT_USER_ID_LEN 16

// ---------------------------------------------------------------------------------------
// Access rights, PIN types, device states, events, container types, padding
#define SECURE_NEVER_ACCOUNT 0x00000000u
// Rights are masks with one bit for each role, so they can be joined: 0x01 | 0x10 = 0x11 admits
// either the administrator or the user. SECURE_ANYONE_ACCOUNT contains both bits, and
// SECURE_NEVER_ACCOUNT contains none.
#define SECURE_ADM_ACCOUNT 0x00000001u
#define SECURE_USER_ACCOUNT 0x00000010u
#define SECURE_ANYONE_ACCOUNT 0x000000FFu

// PIN types are plain numbers and not the rights masks above. USER_TYPE has the same value as
// SECURE_ADM_ACCOUNT, so mixing the two families silently swaps the roles. Note too that a zeroed
// type variable means the administrator.
#define ADMIN_TYPE 0u
#define USER_TYPE 1u

#define DEV_ABSENT_STATE 0x00000000u
#define DEV_PRESENT_STATE 0x00000001u
#define DEV_UNKNOW_STATE 0x00000002u

// Events have their own numbering, apart from the device states above: 2 is a removal here but
// DEV_UNKNOW_STATE there. SKF_WaitForDevEvent gives an event, SKF_GetDevState a state.
#define SKF_DEV_EVENT_INSERTED 1u
#define SKF_DEV_EVENT_REMOVED 2u

// Values given by SKF_GetContainerType. They are small ordinals, unrelated to the SGD_ identifiers
// for RSA and SM2.
#define SKF_CONTAINER_EMPTY 0u
#define SKF_CONTAINER_RSA 1u
#define SKF_CONTAINER_ECC 2u

// Values for BLOCKCIPHERPARAM.PaddingType. Without padding, ECB and CBC need input in whole
// blocks. With PKCS5 padding there is always something added, so 32 bytes under a 16-byte block
// cipher become 48, and output buffers need room for that extra block.
#define SKF_NO_PADDING 0u
#define SKF_PKCS5_PADDING 1u

// ---------------------------------------------------------------------------------------
// Structures
#pragma pack(push, 1)

typedef struct Struct_Version {
    BYTE major;
    BYTE minor;
} VERSION;

// The two VERSION fields before AlgSymCap leave it at offset 198, which is not a multiple of 4.
// Packing keeps it there, whereas default alignment would insert two bytes and move everything
// after it. Read the ULONG members through the structure or with memcpy, not through a plain ULONG
// pointer.
typedef struct Struct_DEVINFO {
    VERSION Version;
    // The text members are fixed arrays. A text that fills its array completely leaves no place
    // for a terminator, so readers should bound the length by the array size instead of relying on
    // strlen.
    CHAR Manufacturer[64];
    CHAR Issuer[64];
    CHAR Label[32];
    CHAR SerialNumber[32];
    VERSION HWVersion;
    VERSION FirmwareVersion;
    // The three Cap members are masks of SGD_ identifiers, one each for symmetric, asymmetric and
    // hash algorithms. The families must stay apart, since their bit values overlap.
    ULONG AlgSymCap;
    ULONG AlgAsymCap;
    ULONG AlgHashCap;
    // One symmetric SGD_ identifier, not a mask: the cipher to use for the data given to
    // SKF_DevAuth.
    ULONG DevAuthAlgId;
    ULONG TotalSpace;
    ULONG FreeSpace;
    ULONG MaxECCBufferSize;
    ULONG MaxBufferSize;
    BYTE Reserved[64];
} DEVINFO, *PDEVINFO;

// The size is 4 + 4 + 256 + 4 = 268 bytes whatever the key length. BitLen, not the structure size,
// tells how much of Modulus is significant.
typedef struct Struct_RSAPUBLICKEYBLOB {
    ULONG AlgID;
    // Length of the modulus in bits. A 1024-bit key uses 1024 / 8 = 128 of the 256 bytes in
    // Modulus.
    ULONG BitLen;
    BYTE Modulus[MAX_RSA_MODULUS_LEN];
    BYTE PublicExponent[MAX_RSA_EXPONENT_LEN];
} RSAPUBLICKEYBLOB, *PRSAPUBLICKEYBLOB;

// The first four members match RSAPUBLICKEYBLOB in order and size. The full size is 268 + 256 for
// the private exponent + 5 * 128 for the remaining parts = 1164 bytes.
typedef struct Struct_RSAPRIVATEKEYBLOB {
    ULONG AlgID;
    ULONG BitLen;
    BYTE Modulus[MAX_RSA_MODULUS_LEN];
    BYTE PublicExponent[MAX_RSA_EXPONENT_LEN];
    BYTE PrivateExponent[MAX_RSA_MODULUS_LEN];
    // The five parts used for the private operation by the Chinese remainder theorem. Each is at
    // most half as long as the modulus, hence MAX_RSA_MODULUS_LEN / 2: a 2048-bit key has two
    // 1024-bit primes of 128 bytes.
    BYTE Prime1[MAX_RSA_MODULUS_LEN / 2];
    BYTE Prime2[MAX_RSA_MODULUS_LEN / 2];
    BYTE Prime1Exponent[MAX_RSA_MODULUS_LEN / 2];
    BYTE Prime2Exponent[MAX_RSA_MODULUS_LEN / 2];
    BYTE Coefficient[MAX_RSA_MODULUS_LEN / 2];
} RSAPRIVATEKEYBLOB, *PRSAPRIVATEKEYBLOB;

// Coordinates are big-endian and right-aligned in their 64-byte fields.
typedef struct Struct_ECCPUBLICKEYBLOB {
    // Key size in bits, 256 for SM2. Each coordinate then takes 32 bytes, which right alignment
    // puts at bytes 32 to 63 of its field, after 32 zero bytes. Code that copies from the start of
    // the field gets only the zeros.
    ULONG BitLen;
    BYTE XCoordinate[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
    BYTE YCoordinate[ECC_MAX_YCOORDINATE_BITS_LEN / 8];
} ECCPUBLICKEYBLOB, *PECCPUBLICKEYBLOB;

typedef struct Struct_ECCPRIVATEKEYBLOB {
    // Size of the key in bits, so that a reader knows how many of the 64 bytes in PrivateKey are
    // significant.
    ULONG BitLen;
    BYTE PrivateKey[ECC_MAX_MODULUS_BITS_LEN / 8];
} ECCPRIVATEKEYBLOB, *PECCPRIVATEKEYBLOB;

// Cipher holds CipherLen bytes: allocate offsetof(ECCCIPHERBLOB, Cipher) + CipherLen.
typedef struct Struct_ECCCIPHERBLOB {
    // The two coordinates form the ephemeral point of an SM2 ciphertext. The structure has no
    // BitLen, so the curve size must be known from the key in use.
    BYTE XCoordinate[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
    BYTE YCoordinate[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
    // The SM3 digest that SM2 decryption recomputes and compares, which is how a wrong key or
    // altered ciphertext is noticed. SM3 output is 32 bytes, so this field needs no length.
    BYTE HASH[32];
    // SM2 enciphers by XOR with a derived key stream, so this equals the plaintext length. It sits
    // at offset 64 + 64 + 32 = 160.
    ULONG CipherLen;
    // Stands for a tail of variable length. sizeof already counts this one byte, so sizeof plus
    // CipherLen is one more than needed, while sizeof alone is too little for two or more cipher
    // bytes.
    BYTE Cipher[1];
} ECCCIPHERBLOB, *PECCCIPHERBLOB;

// For a 16-byte key this gives 164 + 16 = 180. The argument is widened to size_t before the
// addition, so that a large ULONG length does not wrap where size_t has 64 bits.
#define SKF_ECCCIPHERBLOB_SIZE(cipherLen) (offsetof(ECCCIPHERBLOB, Cipher) + (size_t)(cipherLen))

// The same layout with room for an enciphered 16-byte session key, as carried inside an
// ENVELOPEDKEYBLOB; a pointer to it may be passed where a PECCCIPHERBLOB is expected.
typedef struct Struct_ECCCIPHERBLOB_SYMKEY {
    // Members up to Cipher must keep the order and sizes of ECCCIPHERBLOB, since the same memory
    // is read through either type. A change to one structure has to be made in the other.
    BYTE XCoordinate[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
    BYTE YCoordinate[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
    BYTE HASH[32];
    // At offset 160, as in ECCCIPHERBLOB. When this structure serves as an output buffer, only 16
    // cipher bytes fit behind it, so the key enciphered into it must not be longer.
    ULONG CipherLen;
    BYTE Cipher[SKF_ENVELOPED_SYMKEY_LEN];
} ECCCIPHERBLOB_SYMKEY;

// The two signature integers stand in fixed fields of 64 bytes. This is not the DER SEQUENCE that
// certificates and many other interfaces use, so values crossing that border need converting.
typedef struct Struct_ECCSIGNATUREBLOB {
    BYTE r[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
    BYTE s[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
} ECCSIGNATUREBLOB, *PECCSIGNATUREBLOB;

// SKF_EncryptInit and SKF_DecryptInit take this structure by value, SKF_MacInit by pointer. Its 44
// bytes are therefore part of the calling convention, and a size that differs between caller and
// driver would garble the call itself.
typedef struct Struct_BLOCKCIPHERPARAM {
    BYTE IV[MAX_IV_LEN];
    ULONG IVLen;
    ULONG PaddingType;
    // Counted in bits, unlike IVLen, which is in bytes. It matters to the feedback modes, CFB and
    // OFB.
    ULONG FeedBitLen;
} BLOCKCIPHERPARAM, *PBLOCKCIPHERPARAM;

typedef struct Struct_FILEATTRIBUTE {
    // Holds at most 31 characters and the terminator. The software token refuses longer names when
    // a file is created, so its names come back terminated.
    CHAR FileName[MAX_FILE_NAME_SIZE];
    ULONG FileSize;
    // Both rights are SECURE_ masks, fixed by the arguments of SKF_CreateFile.
    ULONG ReadRights;
    ULONG WriteRights;
} FILEATTRIBUTE, *PFILEATTRIBUTE;

// An SM2 encryption key pair delivered enveloped: the private key enciphered with a session
// key (ulSymmAlgID), the session key enciphered to the container's signing key.
typedef struct SKF_ENVELOPEDKEYBLOB {
    // The members before PubKey take 4 + 4 + 4 + 64 = 76 bytes. The public key's 132 bytes bring
    // ECCCipherBlob to offset 208, and its 180 bytes bring the whole to 388.
    ULONG Version;
    ULONG ulSymmAlgID;
    ULONG ulBits;
    // Room for a key of up to 512 bits. No length goes with it, so the significant size has to
    // follow from ulBits.
    BYTE cbEncryptedPriKey[64];
    ECCPUBLICKEYBLOB PubKey;
    ECCCIPHERBLOB_SYMKEY ECCCipherBlob;
} ENVELOPEDKEYBLOB, *PENVELOPEDKEYBLOB;

#pragma pack(pop)

// These checks stop the build when packing or a base type is not what the layouts assume. If ULONG
// became 64 bits, as unsigned long is on 64-bit Linux, the eight ULONG members of DEVINFO would
// make it 326 bytes instead of 294, and a driver would read and write the wrong places.
static_assert(sizeof(VERSION) == 2, "VERSION layout");
static_assert(sizeof(DEVINFO) == 294, "DEVINFO layout");
// 2 + 64 + 64 + 32 = 162. Checking offsets as well as sizes catches two members swapped or resized
// in a way that leaves the total unchanged.
static_assert(offsetof(DEVINFO, SerialNumber) == 162, "DEVINFO.SerialNumber offset");
static_assert(offsetof(DEVINFO, DevAuthAlgId) == 210, "DEVINFO.DevAuthAlgId offset");
static_assert(sizeof(RSAPUBLICKEYBLOB) == 268, "RSAPUBLICKEYBLOB layout");
static_assert(sizeof(RSAPRIVATEKEYBLOB) == 1164, "RSAPRIVATEKEYBLOB layout");
static_assert(sizeof(ECCPUBLICKEYBLOB) == 132, "ECCPUBLICKEYBLOB layout");
static_assert(sizeof(ECCPRIVATEKEYBLOB) == 68, "ECCPRIVATEKEYBLOB layout");
static_assert(sizeof(ECCCIPHERBLOB) == 165, "ECCCIPHERBLOB layout");
static_assert(offsetof(ECCCIPHERBLOB, Cipher) == 164, "ECCCIPHERBLOB.Cipher offset");
static_assert(sizeof(ECCCIPHERBLOB_SYMKEY) == 180, "ECCCIPHERBLOB_SYMKEY layout");
static_assert(sizeof(ECCSIGNATUREBLOB) == 128, "ECCSIGNATUREBLOB layout");
static_assert(sizeof(BLOCKCIPHERPARAM) == 44, "BLOCKCIPHERPARAM layout");
static_assert(sizeof(FILEATTRIBUTE) == 44, "FILEATTRIBUTE layout");
static_assert(sizeof(ENVELOPEDKEYBLOB) == 388, "ENVELOPEDKEYBLOB layout");
static_assert(offsetof(ENVELOPEDKEYBLOB, PubKey) == 76, "ENVELOPEDKEYBLOB.PubKey offset");
static_assert(offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob) == 208, "ENVELOPEDKEYBLOB.ECCCipherBlob offset");

// ---------------------------------------------------------------------------------------
// Entry points. One X-macro row per function: name, then its parameter list. The rows
// produce the prototypes and the PFN_SKF_<name> pointer typedefs alike.
// SKF_TABLE_FUNCTIONS: the 81 entry points of a driver table, in table order (79 of the
// standard, then the two vendor decryptions); SKF_API_FUNCTIONS adds SKF_CheckAnKe.
#define SKF_TABLE_FUNCTIONS(X)                                                                 \
    X(SKF_WaitForDevEvent, (LPSTR szDevName, ULONG* pulDevNameLen, ULONG* pulEvent))           \
    X(SKF_CancelWaitForDevEvent, (void))                                                       \
    X(SKF_EnumDev, (BOOL bPresent, LPSTR szNameList, ULONG* pulSize))                          \
    X(SKF_ConnectDev, (LPCSTR szName, DEVHANDLE* phDev))                                       \
    X(SKF_DisConnectDev, (DEVHANDLE hDev))                                                     \
    X(SKF_GetDevState, (LPCSTR szDevName, ULONG* pulDevState))                                 \
    X(SKF_SetLabel, (DEVHANDLE hDev, LPCSTR szLabel))                                          \
    X(SKF_GetDevInfo, (DEVHANDLE hDev, DEVINFO* pDevInfo))                                     \
    X(SKF_LockDev, (DEVHANDLE hDev, ULONG ulTimeOut))                                          \
    X(SKF_UnlockDev, (DEVHANDLE hDev))                                                         \
    X(SKF_Transmit, (DEVHANDLE hDev, const BYTE* pbCommand, ULONG ulCommandLen, BYTE* pbData,  \
                     ULONG* pulDataLen))                                                       \
    X(SKF_ChangeDevAuthKey, (DEVHANDLE hDev, const BYTE* pbKeyValue, ULONG ulKeyLen))          \
    X(SKF_DevAuth, (DEVHANDLE hDev, const BYTE* pbAuthData, ULONG ulLen))                      \
    X(SKF_ChangePIN, (HAPPLICATION hApplication, ULONG ulPINType, LPCSTR szOldPin,             \
                      LPCSTR szNewPin, ULONG* pulRetryCount))                                  \
    X(SKF_GetPINInfo, (HAPPLICATION hApplication, ULONG ulPINType, ULONG* pulMaxRetryCount,    \
                       ULONG* pulRemainRetryCount, BOOL* pbDefaultPin))                        \
    X(SKF_VerifyPIN, (HAPPLICATION hApplication, ULONG ulPINType, LPCSTR szPIN,                \
                      ULONG* pulRetryCount))                                                   \
    X(SKF_UnblockPIN, (HAPPLICATION hApplication, LPCSTR szAdminPIN, LPCSTR szNewUserPIN,      \
                       ULONG* pulRetryCount))                                                  \
    X(SKF_ClearSecureState, (HAPPLICATION hApplication))                                       \
    X(SKF_CreateApplication, (DEVHANDLE hDev, LPCSTR szAppName, LPCSTR szAdminPin,             \
                              DWORD dwAdminPinRetryCount, LPCSTR szUserPin,                    \
                              DWORD dwUserPinRetryCount, DWORD dwCreateFileRights,             \
                              HAPPLICATION* phApplication))                                    \
    X(SKF_EnumApplication, (DEVHANDLE hDev, LPSTR szAppName, ULONG* pulSize))                  \
    X(SKF_DeleteApplication, (DEVHANDLE hDev, LPCSTR szAppName))                               \
    X(SKF_OpenApplication, (DEVHANDLE hDev, LPCSTR szAppName, HAPPLICATION* phApplication))    \
    X(SKF_CloseApplication, (HAPPLICATION hApplication))                                       \
    X(SKF_CreateFile, (HAPPLICATION hApplication, LPCSTR szFileName, ULONG ulFileSize,         \
                       ULONG ulReadRights, ULONG ulWriteRights))                               \
    X(SKF_DeleteFile, (HAPPLICATION hApplication, LPCSTR szFileName))                          \
    X(SKF_EnumFiles, (HAPPLICATION hApplication, LPSTR szFileList, ULONG* pulSize))            \
    X(SKF_GetFileInfo, (HAPPLICATION hApplication, LPCSTR szFileName, FILEATTRIBUTE* pFileInfo)) \
    X(SKF_ReadFile, (HAPPLICATION hApplication, LPCSTR szFileName, ULONG ulOffset, ULONG ulSize, \
                     BYTE* pbOutData, ULONG* pulOutLen))                                       \
    X(SKF_WriteFile, (HAPPLICATION hApplication, LPCSTR szFileName, ULONG ulOffset,            \
                      const BYTE* pbData, ULONG ulSize))                                       \
    X(SKF_CreateContainer, (HAPPLICATION hApplication, LPCSTR szContainerName,                 \
                            HCONTAINER* phContainer))                                          \
    X(SKF_DeleteContainer, (HAPPLICATION hApplication, LPCSTR szContainerName))                \
    X(SKF_EnumContainer, (HAPPLICATION hApplication, LPSTR szContainerName, ULONG* pulSize))   \
    X(SKF_OpenContainer, (HAPPLICATION hApplication, LPCSTR szContainerName,                   \
                          HCONTAINER* phContainer))                                            \
    X(SKF_CloseContainer, (HCONTAINER hContainer))                                             \
    X(SKF_GetContainerType, (HCONTAINER hContainer, ULONG* pulContainerType))                  \
    X(SKF_ImportCertificate, (HCONTAINER hContainer, BOOL bSignFlag, const BYTE* pbCert,       \
                              ULONG ulCertLen))                                                \
    X(SKF_ExportCertificate, (HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert,             \
                              ULONG* pulCertLen))                                              \
    X(SKF_ExportPublicKey, (HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbBlob,               \
                            ULONG* pulBlobLen))                                                \
    X(SKF_GenRandom, (DEVHANDLE hDev, BYTE* pbRandom, ULONG ulRandomLen))                      \
    X(SKF_GenExtRSAKey, (DEVHANDLE hDev, ULONG ulBitsLen, RSAPRIVATEKEYBLOB* pBlob))           \
    X(SKF_GenRSAKeyPair, (HCONTAINER hContainer, ULONG ulBitsLen, RSAPUBLICKEYBLOB* pBlob))    \
    X(SKF_ImportRSAKeyPair, (HCONTAINER hContainer, ULONG ulSymAlgId, const BYTE* pbWrappedKey, \
                             ULONG ulWrappedKeyLen, const BYTE* pbEncryptedData,               \
                             ULONG ulEncryptedDataLen))                                        \
    X(SKF_RSASignData, (HCONTAINER hContainer, const BYTE* pbData, ULONG ulDataLen,            \
                        BYTE* pbSignature, ULONG* pulSignLen))                                 \
    X(SKF_RSAVerify, (DEVHANDLE hDev, const RSAPUBLICKEYBLOB* pRSAPubKeyBlob, const BYTE* pbData, \
                      ULONG ulDataLen, const BYTE* pbSignature, ULONG ulSignLen))              \
    X(SKF_RSAExportSessionKey, (HCONTAINER hContainer, ULONG ulAlgId,                          \
                                const RSAPUBLICKEYBLOB* pPubKey, BYTE* pbData,                 \
                                ULONG* pulDataLen, HANDLE* phSessionKey))                      \
    X(SKF_ExtRSAPubKeyOperation, (DEVHANDLE hDev, const RSAPUBLICKEYBLOB* pRSAPubKeyBlob,      \
                                  const BYTE* pbInput, ULONG ulInputLen, BYTE* pbOutput,       \
                                  ULONG* pulOutputLen))                                        \
    X(SKF_ExtRSAPriKeyOperation, (DEVHANDLE hDev, const RSAPRIVATEKEYBLOB* pRSAPriKeyBlob,     \
                                  const BYTE* pbInput, ULONG ulInputLen, BYTE* pbOutput,       \
                                  ULONG* pulOutputLen))                                        \
    X(SKF_GenECCKeyPair, (HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pBlob))      \
    X(SKF_ImportECCKeyPair, (HCONTAINER hContainer, const ENVELOPEDKEYBLOB* pEnvelopedKeyBlob)) \
    X(SKF_ECCSignData, (HCONTAINER hContainer, const BYTE* pbData, ULONG ulDataLen,            \
                        ECCSIGNATUREBLOB* pSignature))                                         \
    X(SKF_ECCVerify, (DEVHANDLE hDev, const ECCPUBLICKEYBLOB* pECCPubKeyBlob, const BYTE* pbData, \
                      ULONG ulDataLen, const ECCSIGNATUREBLOB* pSignature))                    \
    X(SKF_ECCExportSessionKey, (HCONTAINER hContainer, ULONG ulAlgId,                          \
                                const ECCPUBLICKEYBLOB* pPubKey, ECCCIPHERBLOB* pData,         \
                                HANDLE* phSessionKey))                                         \
    X(SKF_ExtECCEncrypt, (DEVHANDLE hDev, const ECCPUBLICKEYBLOB* pECCPubKeyBlob,              \
                          const BYTE* pbPlainText, ULONG ulPlainTextLen,                       \
                          ECCCIPHERBLOB* pCipherText))                                         \
    X(SKF_ExtECCDecrypt, (DEVHANDLE hDev, const ECCPRIVATEKEYBLOB* pECCPriKeyBlob,             \
                          const ECCCIPHERBLOB* pCipherText, BYTE* pbPlainText,                 \
                          ULONG* pulPlainTextLen))                                             \
    X(SKF_ECCDecrypt, (HCONTAINER hContainer, const ECCCIPHERBLOB* pCipherText,                \
                       BYTE* pbPlainText, ULONG* pulPlainTextLen))                             \
    X(SKF_ExtECCSign, (DEVHANDLE hDev, const ECCPRIVATEKEYBLOB* pECCPriKeyBlob,                \
                       const BYTE* pbData, ULONG ulDataLen, ECCSIGNATUREBLOB* pSignature))     \
    X(SKF_ExtECCVerify, (DEVHANDLE hDev, const ECCPUBLICKEYBLOB* pECCPubKeyBlob,               \
                         const BYTE* pbData, ULONG ulDataLen,                                  \
                         const ECCSIGNATUREBLOB* pSignature))                                  \
    X(SKF_GenerateAgreementDataWithECC, (HCONTAINER hContainer, ULONG ulAlgId,                 \
                                         ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, const BYTE* pbID, \
                                         ULONG ulIDLen, HANDLE* phAgreementHandle))            \
    X(SKF_GenerateAgreementDataAndKeyWithECC,                                                  \
      (HCONTAINER hContainer, ULONG ulAlgId, const ECCPUBLICKEYBLOB* pSponsorECCPubKeyBlob,    \
       const ECCPUBLICKEYBLOB* pSponsorTempECCPubKeyBlob, ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, \
       const BYTE* pbID, ULONG ulIDLen, const BYTE* pbSponsorID, ULONG ulSponsorIDLen,         \
       HANDLE* phKeyHandle))                                                                   \
    X(SKF_GenerateKeyWithECC, (HANDLE hAgreementHandle, const ECCPUBLICKEYBLOB* pECCPubKeyBlob, \
                               const ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, const BYTE* pbID,   \
                               ULONG ulIDLen, HANDLE* phKeyHandle))                            \
    X(SKF_ImportSessionKey, (HCONTAINER hContainer, ULONG ulAlgId, const BYTE* pbWrapedData,   \
                             ULONG ulWrapedLen, HANDLE* phKey))                                \
    X(SKF_SetSymmKey, (DEVHANDLE hDev, const BYTE* pbKey, ULONG ulAlgID, HANDLE* phKey))       \
    X(SKF_EncryptInit, (HANDLE hKey, BLOCKCIPHERPARAM EncryptParam))                           \
    X(SKF_Encrypt, (HANDLE hKey, const BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData,   \
                    ULONG* pulEncryptedLen))                                                   \
    X(SKF_EncryptUpdate, (HANDLE hKey, const BYTE* pbData, ULONG ulDataLen,                    \
                          BYTE* pbEncryptedData, ULONG* pulEncryptedLen))                      \
    X(SKF_EncryptFinal, (HANDLE hKey, BYTE* pbEncryptedData, ULONG* pulEncryptedDataLen))      \
    X(SKF_DecryptInit, (HANDLE hKey, BLOCKCIPHERPARAM DecryptParam))                           \
    X(SKF_Decrypt, (HANDLE hKey, const BYTE* pbEncryptedData, ULONG ulEncryptedLen,            \
                    BYTE* pbData, ULONG* pulDataLen))                                          \
    X(SKF_DecryptUpdate, (HANDLE hKey, const BYTE* pbEncryptedData, ULONG ulEncryptedLen,      \
                          BYTE* pbData, ULONG* pulDataLen))                                    \
    X(SKF_DecryptFinal, (HANDLE hKey, BYTE* pbDecryptedData, ULONG* pulDecryptedDataLen))      \
    X(SKF_DigestInit, (DEVHANDLE hDev, ULONG ulAlgID, const ECCPUBLICKEYBLOB* pPubKey,         \
                       const BYTE* pucID, ULONG ulIDLen, HANDLE* phHash))                      \
    X(SKF_Digest, (HANDLE hHash, const BYTE* pbData, ULONG ulDataLen, BYTE* pbHashData,        \
                   ULONG* pulHashLen))                                                         \
    X(SKF_DigestUpdate, (HANDLE hHash, const BYTE* pbData, ULONG ulDataLen))                   \
    X(SKF_DigestFinal, (HANDLE hHash, BYTE* pHashData, ULONG* pulHashLen))                     \
    X(SKF_MacInit, (HANDLE hKey, const BLOCKCIPHERPARAM* pMacParam, HANDLE* phMac))            \
    X(SKF_Mac, (HANDLE hMac, const BYTE* pbData, ULONG ulDataLen, BYTE* pbMacData,             \
                ULONG* pulMacLen))                                                             \
    X(SKF_MacUpdate, (HANDLE hMac, const BYTE* pbData, ULONG ulDataLen))                       \
    X(SKF_MacFinal, (HANDLE hMac, BYTE* pbMacData, ULONG* pulMacDataLen))                      \
    X(SKF_CloseHandle, (HANDLE hHandle))                                                       \
    /* vendor extensions: decryption with the container key of the given key spec */         \
    X(SKF_RSADecrypt, (HCONTAINER hContainer, ULONG ulKeySpec, const BYTE* pbInput,            \
                       ULONG ulInputLen, BYTE* pbOutput, ULONG* pulOutputLen))                 \
    X(SKF_PrvKeyDecrypt, (HCONTAINER hContainer, ULONG ulKeySpec,                              \
                          const ECCCIPHERBLOB* pCipherText, BYTE* pbOutput,                    \
                          ULONG* pulOutputLen))

// The vendor's device check (0 when it passes), which drivers may lack.
#define SKF_EXTRA_FUNCTIONS(X) X(SKF_CheckAnKe, (DEVHANDLE hDev))

// Takes the name of a macro with two parameters and applies it to each row. The parameter list of
// a row is in parentheses, so its commas do not split it into further arguments. The table rows
// come first and in table order. A new row must keep that order, and the counts at the end of the
// header have to be raised by hand.
#define SKF_API_FUNCTIONS(X) SKF_TABLE_FUNCTIONS(X) SKF_EXTRA_FUNCTIONS(X)

// The row for SKF_UnlockDev becomes "ULONG DEVAPI SKF_UnlockDev (DEVHANDLE hDev);".
#define SKF_DECLARE_PROTOTYPE_(name, params) ULONG DEVAPI name params;
// The same row becomes the pointer type PFN_SKF_UnlockDev. DEVAPI is part of the type, so a call
// through the pointer uses the same calling convention as the prototype.
#define SKF_DECLARE_PFN_(name, params) typedef ULONG(DEVAPI* PFN_##name) params;

// Prototypes only where the functions are defined or linked directly (a driver); code
// that loads a driver keeps its own pointer variables, which may bear the same names.
#ifdef SKF_API_PROTOTYPES
extern "C" {
// C linkage keeps the exported names unmangled, so that they can be looked up at run time by the
// plain names of the rows.
SKF_API_FUNCTIONS(SKF_DECLARE_PROTOTYPE_)
}
#endif
// Declared with or without SKF_API_PROTOTYPES, because a loader needs these types to convert
// looked-up addresses. The two generator macros are dropped afterwards, but the row lists stay
// defined, so other code can expand them with a macro of its own.
SKF_API_FUNCTIONS(SKF_DECLARE_PFN_)

#undef SKF_DECLARE_PROTOTYPE_
#undef SKF_DECLARE_PFN_

// Numbers of entry points above.
#define SKF_TABLE_FUNCTION_COUNT 81
#define SKF_API_FUNCTION_COUNT 82
