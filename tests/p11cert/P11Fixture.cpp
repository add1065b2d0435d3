#include "P11Fixture.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <json/json.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "QXUtils.h"

namespace p11cert {

// Both PINs and the token label are put unquoted into a shell command in SetUp, so they must stay
// free of spaces and shell characters.
const char* const kUserPin = "123456";
const char* const kSoPin = "so-87654321";
const char* const kTokenLabel = "QXP11";
const char* const kSignKeyLabel = "sign-key";
const char* const kEncKeyLabel = "enc-key";

namespace {

// SetUp skips the test if this library is absent, also when the token is to be served through the
// shim.
const char kSoftHsm[] = "/usr/lib/softhsm/libsofthsm2.so";

// Returns one component of the key as unsigned big-endian bytes without leading zeros, the form
// PKCS#11 uses for big integers; a public exponent of 65537 becomes the three bytes 01 00 01. An
// absent component gives an empty string. The temporary number may be a private one, so it is
// cleared before it is freed.
std::string bnParam(EVP_PKEY* key, const char* name) {
    BIGNUM* bn = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &bn) != 1 || !bn) return std::string();
    std::string out(static_cast<size_t>(BN_num_bytes(bn)), '\0');
    BN_bn2bin(bn, reinterpret_cast<unsigned char*>(&out[0]));
    BN_clear_free(bn);
    return out;
}

// The attribute only points at the value, so the variable behind it must live until the PKCS#11
// call has returned. The const is cast away because pValue is also used for output; an attribute
// that the module is to fill needs a writable variable behind it.
CK_ATTRIBUTE attr(CK_ATTRIBUTE_TYPE type, const void* value, size_t len) {
    CK_ATTRIBUTE a;
    a.type = type;
    a.pValue = const_cast<void*>(value);
    a.ulValueLen = static_cast<CK_ULONG>(len);
    return a;
}

CK_ATTRIBUTE attr(CK_ATTRIBUTE_TYPE type, const std::string& value) { return attr(type, value.data(), value.size()); }

// The slot number and serial of the token softhsm2-util reports under "Slot <n>".
std::string serialOfSlot(const std::string& slots, CK_SLOT_ID slot) {
    // The line feed belongs to the search text: without it, looking for slot 1 would also match
    // "Slot 12".
    std::string head = "Slot " + std::to_string(slot) + "\n";
    size_t at = slots.find(head);
    if (at == std::string::npos) return std::string();
    // Searching on from the slot's heading finds the first serial after it, not that of a slot
    // listed earlier.
    size_t sn = slots.find("Serial number:", at);
    if (sn == std::string::npos) return std::string();
    sn += std::strlen("Serial number:");
    size_t end = slots.find('\n', sn);
    std::string value = slots.substr(sn, end - sn);
    // Drops the spaces between the colon and the value; a value of nothing but spaces counts as no
    // serial.
    size_t first = value.find_first_not_of(' ');
    return first == std::string::npos ? std::string() : value.substr(first);
}

}  // namespace

std::string rsaEncrypt(const qxtest::TestCert& cert, const std::string& data) {
    EVP_PKEY* pub = X509_get0_pubkey(cert.cert.get());
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pub, nullptr);
    std::string out;
    size_t len = 0;
    if (ctx && EVP_PKEY_encrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
        EVP_PKEY_encrypt(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1) {
        out.assign(len, '\0');
        if (EVP_PKEY_encrypt(ctx, reinterpret_cast<unsigned char*>(&out[0]), &len,
                             reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1)
            out.resize(len);
        else
            out.clear();
    }
    EVP_PKEY_CTX_free(ctx);
    return out;
}

std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // The unsigned type matters: a byte from 0x80 up held in a signed char would give a negative
    // index. 0xa7 is split into 10 and 7 and comes out as "a7".
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string P11Test::modulePath() const { return useShim() ? qxtest::moduleDir() + "p11shim.so" : kSoftHsm; }

void P11Test::SetUp() {
    if (!WRX_Exists(kSoftHsm)) GTEST_SKIP() << "SoftHSM2 not installed";
    home.setConfig("QXUtils", "LogLevel", "4");
    std::string tokens = home.path() + "tokens";
    WRX_MakeDirs(tokens);
    std::string conf = home.write("softhsm2.conf", "directories.tokendir = " + tokens +
                                                       "\nobjectstore.backend = file\nlog.level = ERROR\n");
    // Must be set before softhsm2-util runs and before C_Initialize, as the tool and the module
    // both find the token folder through it. Otherwise they would work on the machine's own
    // configuration.
    setenv("SOFTHSM2_CONF", conf.c_str(), 1);
    // The flags are static and outlive a test, so an earlier test may have left them changed.
    resetRetryFlags();

    std::string out;
    // The tool's error output is merged into out, so a failed initialisation shows its reason in
    // the test report.
    ASSERT_EQ(qxtest::run(std::string("softhsm2-util --init-token --free --label ") + kTokenLabel + " --so-pin " +
                              kSoPin + " --pin " + kUserPin + " 2>&1",
                          &out),
              0)
        << out;
    // SoftHSM2 gives a token a new slot number when it is initialised, so the number has to be
    // read from the tool's message. strtoul stops at the first character that is not a digit.
    size_t at = out.find("reassigned to slot ");
    ASSERT_NE(at, std::string::npos) << out;
    slot = static_cast<CK_SLOT_ID>(std::strtoul(out.c_str() + at + std::strlen("reassigned to slot "), nullptr, 10));
    ASSERT_EQ(qxtest::run("softhsm2-util --show-slots 2>&1", &out), 0) << out;
    tokenSerial = serialOfSlot(out, slot);
    // PKCS#11 defines the serial number as a field of 16 characters, so another length means the
    // listing was not parsed as expected.
    ASSERT_EQ(tokenSerial.size(), 16u) << out;

    // mintCert signs with this CA, so it has to exist before a test provisions certificates.
    ca = qxtest::makeCA(qxtest::KeyType::RSA2048, "QX P11 Test CA");

    ASSERT_EQ(method.Load(modulePath().c_str()), 0) << modulePath();
    fl = method.GetFunctionList();
    ASSERT_NE(fl, nullptr);
    if (useShim()) {
        // RTLD_NOLOAD returns a handle to the copy that method.Load has just brought in and never
        // loads the library itself. The controls therefore act on the same shim that serves fl.
        // The handle counts as one more reference, which TearDown gives back.
        shimHandle = dlopen(modulePath().c_str(), RTLD_NOW | RTLD_NOLOAD);
        ASSERT_NE(shimHandle, nullptr);
        shim.Reset = reinterpret_cast<void (*)()>(dlsym(shimHandle, "P11SHIM_Reset"));
        shim.Fault = reinterpret_cast<int (*)(const char*, CK_RV, int, int)>(dlsym(shimHandle, "P11SHIM_Fault"));
        shim.Calls = reinterpret_cast<int (*)(const char*)>(dlsym(shimHandle, "P11SHIM_Calls"));
        shim.ClearCalls = reinterpret_cast<void (*)()>(dlsym(shimHandle, "P11SHIM_ClearCalls"));
        shim.SetRemoved = reinterpret_cast<void (*)(int)>(dlsym(shimHandle, "P11SHIM_SetRemoved"));
        shim.MaskDecrypt = reinterpret_cast<void (*)(const char*)>(dlsym(shimHandle, "P11SHIM_MaskDecrypt"));
        shim.NullEntry = reinterpret_cast<int (*)(const char*)>(dlsym(shimHandle, "P11SHIM_NullEntry"));
        // With all controls checked here, shim tests can call them without testing for null.
        ASSERT_TRUE(shim.Reset && shim.Fault && shim.Calls && shim.ClearCalls && shim.SetRemoved && shim.MaskDecrypt &&
                    shim.NullEntry);
        // Done before the first call through fl, so that no fault or counter from an earlier test
        // affects C_Initialize.
        shim.Reset();
    }
    ASSERT_EQ(fl->C_Initialize(nullptr), static_cast<CK_RV>(CKR_OK));

    // count goes in as the room in the array and comes back as the number of slots filled in.
    CK_SLOT_ID slots[8];
    CK_ULONG count = 8;
    ASSERT_EQ(fl->C_GetSlotList(CK_TRUE, slots, &count), static_cast<CK_RV>(CKR_OK));
    bool seen = false;
    for (CK_ULONG i = 0; i < count; ++i) {
        // Besides the initialised token SoftHSM2 offers one empty slot, so the slot that does not
        // match is kept as freeSlot. If the token's own slot is not listed, the number parsed
        // above is of no use and the test stops.
        if (slots[i] == slot)
            seen = true;
        else
            freeSlot = slots[i];
    }
    ASSERT_TRUE(seen);
}

// googletest also runs this after SetUp was skipped or failed halfway, so neither the handle nor
// the Reset pointer can be taken for granted.
void P11Test::TearDown() {
    if (shimHandle) {
        if (shim.Reset) shim.Reset();
        dlclose(shimHandle);
        shimHandle = nullptr;
    }
    unsetenv("SOFTHSM2_CONF");
}

void P11Test::resetRetryFlags() {
    for (int op = 0; op < P11_PIN_OP_COUNT; ++op) PKCS11Cert::RetryFlag(static_cast<P11PinOp>(op)).store(true);
}

// The caller owns the object but it is handed the address of the fixture's method, so it should
// not outlive the test.
std::unique_ptr<ProbeCert> P11Test::makeCert(CK_SLOT_ID slotID) {
    return std::unique_ptr<ProbeCert>(new ProbeCert(&method, slotID));
}

// Uses EXPECT because the fatal ASSERT macros only work in functions that return void. After a
// failed Init the object is still returned and the test goes on, marked as failed.
std::unique_ptr<ProbeCert> P11Test::openCert() {
    auto c = makeCert();
    EXPECT_EQ(c->Init(), 0);
    return c;
}

// ---------------------------------------------------------------------------------------
// Provisioning
// ---------------------------------------------------------------------------------------
CK_SESSION_HANDLE P11Test::adminSession(bool login) {
    // A read-write session is needed to create objects on the token.
    CK_SESSION_HANDLE s = 0;
    EXPECT_EQ(fl->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s),
              static_cast<CK_RV>(CKR_OK));
    if (login) {
        // Login state is shared by all sessions an application has with a token, so a login made
        // elsewhere, for instance by the object under test, makes this one report
        // CKR_USER_ALREADY_LOGGED_IN. That serves just as well.
        CK_RV rv = fl->C_Login(s, CKU_USER, (CK_UTF8CHAR_PTR)kUserPin, std::strlen(kUserPin));
        EXPECT_TRUE(rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN) << std::hex << rv;
    }
    return s;
}

// A ProbeCert that had logged in through the same module loses its login here as well, so calling
// a provisioning helper in the middle of a test changes the state that object works in.
void P11Test::closeAdmin(CK_SESSION_HANDLE s) {
    // The login belongs to the whole token: leave it as the object would find it, logged out.
    fl->C_Logout(s);
    fl->C_CloseSession(s);
}

// The country and organisation are fixed and only the common name varies, so certificates minted
// with the same cn share one subject.
qxtest::TestCert P11Test::mintCert(const std::string& keyUsage, qxtest::KeyType type, const std::string& cn) {
    qxtest::CertSpec spec;
    spec.keyType = type;
    spec.keyUsage = keyUsage;
    spec.subject = {{"C", "CN"}, {"O", "QX P11 Test"}, {"CN", cn}};
    return qxtest::makeCert(spec, &ca);
}

// Stores the bytes as given, without parsing der, so a test can also pass content that is no
// certificate. The object is public, so it can be found without a login, and its id is what ties
// it to a private key.
void P11Test::importCert(const std::string& der, const std::string& subjectDer, const std::string& id,
                         const std::string& label) {
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE type = CKC_X_509;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    std::vector<CK_ATTRIBUTE> t = {attr(CKA_CLASS, &cls, sizeof cls),     attr(CKA_CERTIFICATE_TYPE, &type, sizeof type),
                                   attr(CKA_TOKEN, &yes, sizeof yes),     attr(CKA_PRIVATE, &no, sizeof no),
                                   attr(CKA_LABEL, label),                attr(CKA_ID, id),
                                   attr(CKA_SUBJECT, subjectDer),         attr(CKA_VALUE, der)};
    CK_SESSION_HANDLE s = adminSession(true);
    CK_OBJECT_HANDLE h = 0;
    EXPECT_EQ(fl->C_CreateObject(s, t.data(), t.size(), &h), static_cast<CK_RV>(CKR_OK)) << label;
    closeAdmin(s);
}

// Takes the subject in DER form from the certificate, as CKA_SUBJECT requires. With a null pointer
// passed in, i2d_X509_NAME allocates the buffer itself, hence the OPENSSL_free.
void P11Test::importCert(const qxtest::TestCert& cert, const std::string& id, const std::string& label) {
    unsigned char* subject = nullptr;
    int n = i2d_X509_NAME(X509_get_subject_name(cert.cert.get()), &subject);
    std::string subjectDer(reinterpret_cast<const char*>(subject), n > 0 ? static_cast<size_t>(n) : 0);
    OPENSSL_free(subject);
    importCert(cert.der(), subjectDer, id, label);
}

void P11Test::importKey(EVP_PKEY* key, const std::string& id, const std::string& label, bool decrypt, bool sign) {
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    CK_KEY_TYPE type = CKK_RSA;
    CK_BBOOL yes = CK_TRUE;
    CK_BBOOL canDecrypt = decrypt ? CK_TRUE : CK_FALSE, canSign = sign ? CK_TRUE : CK_FALSE;
    std::string n = bnParam(key, OSSL_PKEY_PARAM_RSA_N), e = bnParam(key, OSSL_PKEY_PARAM_RSA_E),
                d = bnParam(key, OSSL_PKEY_PARAM_RSA_D), p = bnParam(key, OSSL_PKEY_PARAM_RSA_FACTOR1),
                q = bnParam(key, OSSL_PKEY_PARAM_RSA_FACTOR2), dp = bnParam(key, OSSL_PKEY_PARAM_RSA_EXPONENT1),
                dq = bnParam(key, OSSL_PKEY_PARAM_RSA_EXPONENT2), qi = bnParam(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
    // Stops a key without RSA components, such as an EC key, before anything reaches the token.
    // The assertion only leaves this function: the caller carries on, with the test marked as
    // failed.
    ASSERT_FALSE(n.empty() || d.empty() || p.empty());
    std::vector<CK_ATTRIBUTE> t = {
        attr(CKA_CLASS, &cls, sizeof cls),   attr(CKA_KEY_TYPE, &type, sizeof type),
        attr(CKA_TOKEN, &yes, sizeof yes),   attr(CKA_PRIVATE, &yes, sizeof yes),
        attr(CKA_SENSITIVE, &yes, sizeof yes), attr(CKA_DECRYPT, &canDecrypt, sizeof canDecrypt),
        attr(CKA_SIGN, &canSign, sizeof canSign), attr(CKA_LABEL, label),
        attr(CKA_ID, id),                    attr(CKA_MODULUS, n),
        attr(CKA_PUBLIC_EXPONENT, e),        attr(CKA_PRIVATE_EXPONENT, d),
        attr(CKA_PRIME_1, p),                attr(CKA_PRIME_2, q),
        attr(CKA_EXPONENT_1, dp),            attr(CKA_EXPONENT_2, dq),
        attr(CKA_COEFFICIENT, qi)};
    CK_SESSION_HANDLE s = adminSession(true);
    CK_OBJECT_HANDLE h = 0;
    EXPECT_EQ(fl->C_CreateObject(s, t.data(), t.size(), &h), static_cast<CK_RV>(CKR_OK)) << label;
    closeAdmin(s);
    // Comes after C_CreateObject because the template points straight into d.
    OPENSSL_cleanse(&d[0], d.size());
}

// Creates two certificates for the same subject that differ in key usage, each matched to its key
// by a shared id, "sig" or "enc". The encryption key may decrypt but not sign, and the signing key
// decrypts only on request. Since importKey accepts RSA only, type has to be an RSA type.
Pair P11Test::provisionPair(qxtest::KeyType type, bool signKeyDecrypts) {
    Pair pair;
    pair.sign = mintCert("critical,digitalSignature,nonRepudiation", type, "P11 Signer");
    pair.enc = mintCert("critical,keyEncipherment,dataEncipherment", type, "P11 Signer");
    importKey(pair.sign.key.get(), "sig", kSignKeyLabel, signKeyDecrypts, true);
    importCert(pair.sign, "sig", "sign-cert");
    importKey(pair.enc.key.get(), "enc", kEncKeyLabel, true, false);
    importCert(pair.enc, "enc", "enc-cert");
    return pair;
}

void P11Test::createData(const std::string& label, const std::string& value, bool isPrivate) {
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_BBOOL yes = CK_TRUE, priv = isPrivate ? CK_TRUE : CK_FALSE;
    std::vector<CK_ATTRIBUTE> t = {attr(CKA_CLASS, &cls, sizeof cls), attr(CKA_TOKEN, &yes, sizeof yes),
                                   attr(CKA_PRIVATE, &priv, sizeof priv), attr(CKA_LABEL, label),
                                   attr(CKA_VALUE, value)};
    CK_SESSION_HANDLE s = adminSession(true);
    CK_OBJECT_HANDLE h = 0;
    EXPECT_EQ(fl->C_CreateObject(s, t.data(), t.size(), &h), static_cast<CK_RV>(CKR_OK)) << label;
    closeAdmin(s);
}

// Lists the data objects one handle at a time. Without a login PKCS#11 shows public objects only,
// so comparing the two modes tells whether a value was stored as private.
std::vector<DataObject> P11Test::dataObjects(bool login) {
    std::vector<DataObject> out;
    CK_SESSION_HANDLE s = adminSession(login);
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_ATTRIBUTE t[] = {attr(CKA_CLASS, &cls, sizeof cls)};
    EXPECT_EQ(fl->C_FindObjectsInit(s, t, 1), static_cast<CK_RV>(CKR_OK));
    for (;;) {
        CK_OBJECT_HANDLE h = 0;
        CK_ULONG n = 0;
        if (fl->C_FindObjects(s, &h, 1, &n) != CKR_OK || n == 0) break;
        CK_BBOOL priv = CK_FALSE;
        // The first query passes null for the label and the value, which makes the module report
        // just their lengths. The strings are then sized to match and the second query fills them,
        // so a 3-byte label gets exactly 3 bytes of room. An object that fails either query is
        // left out.
        CK_ATTRIBUTE a[] = {attr(CKA_LABEL, nullptr, 0), attr(CKA_VALUE, nullptr, 0), attr(CKA_PRIVATE, &priv, 1)};
        if (fl->C_GetAttributeValue(s, h, a, 3) != CKR_OK) continue;
        DataObject o;
        o.label.assign(a[0].ulValueLen, '\0');
        o.value.assign(a[1].ulValueLen, '\0');
        a[0].pValue = &o.label[0];
        a[1].pValue = &o.value[0];
        if (fl->C_GetAttributeValue(s, h, a, 3) != CKR_OK) continue;
        o.isPrivate = priv != CK_FALSE;
        out.push_back(o);
    }
    // The search must be ended before the session can start another one.
    fl->C_FindObjectsFinal(s);
    closeAdmin(s);
    return out;
}

CK_RV P11Test::loginWorks(const std::string& pin, CK_USER_TYPE user) {
    CK_SESSION_HANDLE s = adminSession(false);
    // Without this logout a login still open elsewhere would be answered with
    // CKR_USER_ALREADY_LOGGED_IN and the PIN would not be tested. Its result is ignored, as it
    // fails when nobody is logged in.
    fl->C_Logout(s);
    CK_RV rv = fl->C_Login(s, user, (CK_UTF8CHAR_PTR)pin.data(), pin.size());
    closeAdmin(s);
    return rv;
}

// ---------------------------------------------------------------------------------------
// UI and log
// ---------------------------------------------------------------------------------------
void P11Test::dialogPin(const std::string& pin, const std::string& newPin) {
    // The settings hold only the path of the file, not the PIN itself, and they stay in force
    // until changed.
    std::string p = home.write("secrets/pin", pin + "\n");
    chmod(p.c_str(), 0600);
    home.setConfig("DADAVirazA5", "PinFile", p);
    home.setConfig("DADAVirazA5", "PinDialog", "ask");
    // An empty newPin leaves a NewPinFile setting from an earlier call in place.
    if (!newPin.empty()) {
        std::string n = home.write("secrets/newpin", newPin + "\n");
        chmod(n.c_str(), 0600);
        home.setConfig("DADAVirazA5", "NewPinFile", n);
    }
}

// Only the dialog's mode changes; a PIN file set earlier stays configured, and the next dialogPin
// switches back to answering.
void P11Test::dialogCancels() { home.setConfig("DADAVirazA5", "PinDialog", "cancel"); }

int P11Test::dialogsShown(const char* kind) const { return home.dialogsShown(kind); }

std::string P11Test::logText() const { return WRX_ReadAll(QX_GetLogFilePath()); }

}  // namespace p11cert
