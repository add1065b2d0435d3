// softskf-tool: sets up software SKF tokens under $QX_HOME/tokens through the token's own
// SKF calls (softskf.so from the module directory), as a user would with a vendor's tool:
// create a token and its application with PINs, generate an SM2 key pair in a container,
// import certificates and an encryption key pair, list and remove tokens.
//
// PINs are never taken from the command line: --user-pin-file and the like name a file
// whose first line is the PIN ("-" for standard input); without them the tool asks on the
// terminal. Exit codes: 0 done, 1 failed, 2 usage, 3 wrong or locked PIN, 4 name taken,
// 5 not found, 6 unreadable or unusable file. A failed step leaves nothing half made.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include "QXUtils.h"
#include "SoftSkf.h"
#include "SoftSkfProvision.h"
#include "ToolSupport.h"

using namespace qxtool;

namespace {

// Without --dev-key, the device key is the one token personalisation authenticates with.
const char kDevKeySection[] = "QXCertBase";
const char kDevKeySetting[] = "UkeyDevAuthKey";

void usage() {
    std::fprintf(stderr,
        "usage:\n"
        "  softskf-tool create <serial> [<label> [<device key>]] [--app <name> [--retries N]\n"
        "               [--admin-pin-file F] [--user-pin-file F]]\n"
        "  softskf-tool init <serial> <application> [--dev-key HEX] [--retries N]\n"
        "               [--admin-pin-file F] [--user-pin-file F]\n"
        "  softskf-tool set-pin <serial> <application> (--user | --admin) [--old-pin-file F] [--new-pin-file F]\n"
        "  softskf-tool gen-sm2 <serial> <application> <container> [--user-pin-file F] [--out pubkey.pem]\n"
        "  softskf-tool import-cert <serial> <application> <container> <certificate> [--enc] [--user-pin-file F]\n"
        "  softskf-tool import-enc-key <serial> <application> <container> <SM2 private key> [--user-pin-file F]\n"
        "  softskf-tool list [<serial>]\n"
        "  softskf-tool remove <serial>\n"
        "The device key is 32 hexadecimal digits (default: setting [%s] %s). PIN files: first line;\n"
        "\"-\" is standard input; without a file the PIN is asked on the terminal.\n",
        kDevKeySection, kDevKeySetting);
}

using Skf = SoftSkfApi;

// Loads the driver on the first call and hands out the same table afterwards, so references to it,
// such as the one in Session, stay valid until the program ends. A failed load leaves through
// die(), so callers never see a half-filled table.
const Skf& driver() {
    static Skf s;
    if (s.module) return s;
    std::string path = WRX_GetModuleDir() + "softskf.so", error;
    if (!softskfLoad(path, s, &error)) die(kFailed, "cannot load the token driver %s: %s", path.c_str(), error.c_str());
    // A library may load and still lack these entries. CreateDevice and RemoveDevice are what
    // create and remove rest on, so without them the tool stops here instead of calling through a
    // null pointer later.
    if (!s.CreateDevice || !s.RemoveDevice || !s.SKF_EnumDev || !s.SKF_ConnectDev)
        die(kFailed, "%s is not the software token driver", path.c_str());
    return s;
}

// Wording for the codes that fail() reports. Keep it in step with exitFor(): a code missing here
// reads "token error", one missing there exits with 1. Some codes are named here only, such as
// SAR_NO_ROOM, which prints "the token is full" and still exits with 1.
const char* sarName(ULONG rv) {
    switch (rv) {
    case SAR_PIN_INCORRECT: return "wrong PIN";
    case SAR_PIN_LOCKED: return "the PIN is locked";
    case SAR_PIN_INVALID: return "the PIN is not valid";
    case SAR_PIN_LEN_RANGE: return "the PIN is too short or too long";
    case SAR_APPLICATION_EXISTS: return "the application exists";
    case SAR_APPLICATION_NOT_EXISTS: return "no such application";
    case SAR_FILE_ALREADY_EXIST: return "the name is taken";
    case SAR_FILE_NOT_EXIST: return "not found";
    case SAR_DEVICE_REMOVED: return "the token is gone";
    case SAR_USER_NOT_LOGGED_IN: return "the PIN was not verified";
    case SAR_INVALIDPARAMERR: return "invalid argument";
    case SAR_NAMELENERR: return "the name is too long";
    case SAR_KEYNOTFOUNTERR: return "no such key in the container";
    case SAR_CERTNOTFOUNTERR: return "no certificate in the container";
    case SAR_NO_ROOM: return "the token is full";
    default: return "token error";
    }
}

// Groups driver codes into the exit codes scripts rely on. A PIN of the wrong form or length
// counts as bad usage (2), while a wrong or locked PIN is 3. A token that vanishes between listing
// and opening gives SAR_DEVICE_REMOVED and so exits with 5, the same as one that was never listed.
int exitFor(ULONG rv) {
    switch (rv) {
    case SAR_PIN_INCORRECT:
    case SAR_PIN_LOCKED: return kWrongPin;
    case SAR_PIN_INVALID:
    case SAR_PIN_LEN_RANGE:
    case SAR_NAMELENERR:
    case SAR_INVALIDPARAMERR: return kUsage;
    case SAR_APPLICATION_EXISTS:
    case SAR_FILE_ALREADY_EXIST: return kExists;
    case SAR_APPLICATION_NOT_EXISTS:
    case SAR_FILE_NOT_EXIST:
    case SAR_DEVICE_REMOVED:
    case SAR_KEYNOTFOUNTERR:
    case SAR_CERTNOTFOUNTERR: return kNotFound;
    default: return kFailed;
    }
}

[[noreturn]] void fail(const char* what, ULONG rv) {
    // die() throws, so the destructors of the caller's locals still run: an open Session closes
    // its handles, and Secret objects wipe their PINs.
    die(exitFor(rv), "%s: %s (0x%08X)", what, sarName(rv), rv);
}

// A zero-separated name list of the size-query protocol.
std::vector<std::string> nameList(const std::function<ULONG(char*, ULONG*)>& call, const char* what) {
    // The first call, with a null buffer, only asks for the size; the second fills the buffer.
    ULONG size = 0;
    ULONG rv = call(nullptr, &size);
    if (rv) fail(what, rv);
    // Two zero bytes beyond the reported size guarantee that the walk below ends, even when the
    // size is 0 or leaves out the closing zero.
    std::vector<char> buf(size + 2, '\0');
    rv = call(buf.data(), &size);
    if (rv) fail(what, rv);
    std::vector<std::string> out;
    // Each step skips a name and its zero; an empty name ends the list. For "A\0BC\0\0" the
    // pointer stands at offsets 0, 2 and 5, which yields "A" and "BC".
    for (const char* p = buf.data(); *p; p += std::strlen(p) + 1) out.push_back(p);
    return out;
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
    for (const auto& x : v)
        if (x == s) return true;
    return false;
}

// Turns 32 digits into 16 bytes, two digits each: "0A" becomes 10. On false, out may already be
// partly overwritten, so callers must not use it.
bool parseKey(const std::string& hex, BYTE out[16]) {
    if (hex.size() != 32) return false;
    for (int i = 0; i < 16; ++i) {
        unsigned v;
        // The digits are checked first because sscanf with %2x would also take a leading blank or
        // sign, such as " 1" or "+1", as a number.
        if (!std::isxdigit((unsigned char)hex[2 * i]) || !std::isxdigit((unsigned char)hex[2 * i + 1]) ||
            std::sscanf(hex.c_str() + 2 * i, "%2x", &v) != 1)
            return false;
        out[i] = static_cast<BYTE>(v);
    }
    return true;
}

// Handles of one session, closed in reverse order.
struct Session {
    // Creating a Session loads the driver if that has not happened yet. The member refers to the
    // static table in driver(), which outlives every Session.
    const Skf& s = driver();
    DEVHANDLE dev = nullptr;
    HAPPLICATION app = nullptr;
    HCONTAINER con = nullptr;
    // Runs on normal return and also when die() throws. A container belongs to an application and
    // that to a device, hence the order. Code that closes a handle itself must set the member to
    // null, or it is closed again here. Pass a Session by reference, since a copy would close the
    // same handles a second time.
    ~Session() {
        if (con) s.SKF_CloseContainer(con);
        if (app) s.SKF_CloseApplication(app);
        if (dev) s.SKF_DisConnectDev(dev);
    }

    std::vector<std::string> tokens() {
        // TRUE limits the list to tokens that are present.
        return nameList([&](char* b, ULONG* n) { return s.SKF_EnumDev(TRUE, b, n); }, "list tokens");
    }
    std::vector<std::string> apps() {
        // Needs dev, so connect() comes first; containers() in turn needs the app set by
        // openApp().
        return nameList([&](char* b, ULONG* n) { return s.SKF_EnumApplication(dev, b, n); }, "list applications");
    }
    std::vector<std::string> containers() {
        return nameList([&](char* b, ULONG* n) { return s.SKF_EnumContainer(app, b, n); }, "list containers");
    }
    // Opens what the listing names; kNotFound when it is not listed.
    template <class F>
    void openListed(const std::vector<std::string>& listed, const std::string& name, const char* what, F&& open) {
        // Asking the listing first gives a missing name one message and exit code 5, whatever code
        // the driver's open call would return for it.
        if (!contains(listed, name)) die(kNotFound, "no %s %s", what, name.c_str());
        if (ULONG rv = open()) fail((std::string("open the ") + what).c_str(), rv);
    }
    void connect(const std::string& serial) {
        // The lambda runs only after the name was found, and stores the handle straight into the
        // member that the destructor closes.
        openListed(tokens(), serial, "token", [&] { return s.SKF_ConnectDev(serial.c_str(), &dev); });
    }
    void openApp(const std::string& name) {
        openListed(apps(), name, "application", [&] { return s.SKF_OpenApplication(dev, name.c_str(), &app); });
    }
    void openContainer(const std::string& name) {
        openListed(containers(), name, "container", [&] { return s.SKF_OpenContainer(app, name.c_str(), &con); });
    }
    // Needs an open application. A wrong PIN is handled apart from fail() because only here is the
    // number of remaining tries known; a locked PIN and the other errors take the general path.
    void verify(ULONG type, const Secret& pin) {
        ULONG retry = 0;
        ULONG rv = s.SKF_VerifyPIN(app, type, pin.c_str(), &retry);
        if (rv == SAR_PIN_INCORRECT)
            die(kWrongPin, "wrong %s PIN (%u tries left)", type == USER_TYPE ? "user" : "administrator", retry);
        if (rv) fail("verify the PIN", rv);
    }
    // The container named by the arguments <serial> <application> <container>, the user
    // logged in with the PIN of --user-pin-file.
    void openContainerAsUser(const Args& a) {
        // The three opens come before the PIN is asked, so a mistyped name costs neither typing
        // nor one of the PIN's tries. Callers must have checked that at least three positional
        // arguments exist.
        connect(a.positional[0]);
        openApp(a.positional[1]);
        openContainer(a.positional[2]);
        Secret pin = readSecret(a, "user-pin-file", "user PIN");
        verify(USER_TYPE, pin);
    }
    // Needs a connected device. Both commands that create an application call this before
    // createApplication(). The key stays with the caller, who wipes it afterwards.
    void devAuth(const BYTE key[16]) {
        ULONG rv = softskfDeviceAuth(s, dev, key);
        if (rv) fail("device authentication (is the device key right?)", rv);
    }
    // The public key of the container's signing (sign) or encryption key pair; null when it
    // has none.
    PKeyPtr publicKey(bool sign) {
        ECCPUBLICKEYBLOB blob;
        std::memset(&blob, 0, sizeof blob);
        ULONG len = sizeof blob;
        // Any error of the export counts as "no such key pair". Callers therefore test for null
        // and word their own message.
        if (s.SKF_ExportPublicKey(con, sign ? TRUE : FALSE, reinterpret_cast<BYTE*>(&blob), &len)) return nullptr;
        return PKeyPtr(sm2PublicKeyFromBlob(blob));
    }
};

void readDevKey(const Args& a, const std::string& positional, BYTE key[16]) {
    // The option wins over the positional argument, and the setting is read only when both are
    // empty.
    std::string hex = a.value("dev-key", positional);
    if (hex.empty()) {
        // The setting holds the key as hexadecimal digits, or enciphered ("ENC:...").
        std::string stored;
        WRX_GetConfigByKey(kDevKeySection, kDevKeySetting, stored, "");
        std::string plain = WRX_DecryptEncryptedConfigInfo(stored);
        // An empty result of the decryption means that the stored text is taken as the digits
        // themselves. Whichever text is chosen, parseKey() still has to accept it.
        hex = plain.empty() ? stored : plain;
        if (!plain.empty()) OPENSSL_cleanse(&plain[0], plain.size());
        if (!stored.empty()) OPENSSL_cleanse(&stored[0], stored.size());
        if (hex.empty())
            die(kUsage, "no device key: give --dev-key or set [%s] %s in $QX_HOME/config.ini", kDevKeySection,
                kDevKeySetting);
    }
    // The digits are wiped before the result is looked at, so the text of a malformed key is
    // cleared as well.
    bool ok = parseKey(hex, key);
    OPENSSL_cleanse(&hex[0], hex.size());
    if (!ok) die(kUsage, "the device key must be 32 hexadecimal digits");
}

// Needs a Session that is connected and device-authenticated. It opens no application in the
// Session: the handle it gets back is closed at once, and ss.app stays null.
void createApplication(Session& ss, const Args& a, const std::string& name) {
    int retries = 10;
    if (a.values.count("retries")) {
        // Text that does not start with a number becomes 0 and is refused by the range check. The
        // one limit applies to both PINs, and it is 10 when the option is absent.
        retries = std::atoi(a.value("retries").c_str());
        if (retries < 1 || retries > 15) die(kUsage, "--retries takes 1 to 15");
    }
    // Checked before the PINs are read, so nobody types two new PINs, each twice, for a name that
    // is taken.
    if (contains(ss.apps(), name)) die(kExists, "the token already has an application %s", name.c_str());
    Secret admin = readSecret(a, "admin-pin-file", "administrator PIN", true);
    Secret user = readSecret(a, "user-pin-file", "user PIN", true);
    HAPPLICATION app = nullptr;
    ULONG rv = ss.s.SKF_CreateApplication(ss.dev, name.c_str(), admin.c_str(), (ULONG)retries, user.c_str(),
                                          (ULONG)retries, SECURE_USER_ACCOUNT, &app);
    if (rv) fail("create the application", rv);
    ss.s.SKF_CloseApplication(app);
}

// Compares the encoded public points first, because one side comes from the token's blob and the
// other from a certificate, and OpenSSL may hold the same SM2 key under different key types, which
// EVP_PKEY_eq does not treat as equal. Keys without such a parameter, RSA for instance, fall
// through to EVP_PKEY_eq.
bool sameKey(EVP_PKEY* a, EVP_PKEY* b) {
    unsigned char pa[256], pb[256];
    size_t la = 0, lb = 0;
    if (EVP_PKEY_get_octet_string_param(a, OSSL_PKEY_PARAM_PUB_KEY, pa, sizeof pa, &la) == 1 &&
        EVP_PKEY_get_octet_string_param(b, OSSL_PKEY_PARAM_PUB_KEY, pb, sizeof pb, &lb) == 1)
        return la == lb && std::memcmp(pa, pb, la) == 0;
    // EVP_PKEY_eq also returns negative values for keys it cannot compare, so only 1 counts as
    // equal.
    return EVP_PKEY_eq(a, b) == 1;
}

// An SM2 key can be loaded either under its own type or as a generic EC key on the SM2 curve; both
// are accepted. For other keys, such as RSA, the group name is missing and the answer is false.
bool isSm2(EVP_PKEY* k) {
    char group[64] = {0};
    size_t n = 0;
    return EVP_PKEY_is_a(k, "SM2") ||
           (EVP_PKEY_get_utf8_string_param(k, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &n) == 1 &&
            std::strcmp(group, "SM2") == 0);
}

// ---------------------------------------------------------------------------------------
// Commands
// ---------------------------------------------------------------------------------------
int cmdCreate(const Args& a) {
    if (a.positional.empty() || a.positional.size() > 3) {
        usage();
        return kUsage;
    }
    const std::string& serial = a.positional[0];
    // The label falls back from --label to the second argument and then to the serial: "create T1"
    // gives a token T1 labelled T1.
    std::string label = a.value("label", a.positional.size() > 1 ? a.positional[1] : serial);
    BYTE key[16];
    // The key is settled before the driver is called, so a missing or malformed one ends the
    // command with no token made.
    readDevKey(a, a.positional.size() > 2 ? a.positional[2] : std::string(), key);
    const Skf& s = driver();
    ULONG rv = s.CreateDevice(serial.c_str(), label.c_str(), key);
    if (rv == SAR_FILE_ALREADY_EXIST) die(kExists, "a token %s exists already", serial.c_str());
    if (rv) fail("create the token", rv);
    if (a.values.count("app")) {
        // The application is part of the token asked for: without it, no token either.
        struct Undo {
            const Skf& s;
            const std::string& serial;
            bool done = false;
            // Removes the new token unless done was set. Every failure below arrives here as an
            // exception from die(), for instance when the second entry of a PIN differs from the
            // first.
            ~Undo() {
                if (!done) s.RemoveDevice(serial.c_str());
            }
        } undo{s, serial};
        // Declared after undo on purpose: locals are destroyed in reverse order, so the Session
        // disconnects from the token before Undo removes it.
        Session ss;
        ss.connect(serial);
        ss.devAuth(key);
        OPENSSL_cleanse(key, sizeof key);
        createApplication(ss, a, a.value("app"));
        // Must stay after the last step that can fail, since from here on the token is kept.
        undo.done = true;
        std::printf("token %s created with application %s\n", serial.c_str(), a.value("app").c_str());
        return kOk;
    }
    OPENSSL_cleanse(key, sizeof key);
    std::printf("token %s created\n", serial.c_str());
    return kOk;
}

int cmdInit(const Args& a) {
    if (a.positional.size() != 2) {
        usage();
        return kUsage;
    }
    BYTE key[16];
    readDevKey(a, std::string(), key);
    Session ss;
    ss.connect(a.positional[0]);
    // Device authentication stands between connecting and creating the application. The key is not
    // needed after it and is wiped before the PINs are asked.
    ss.devAuth(key);
    OPENSSL_cleanse(key, sizeof key);
    createApplication(ss, a, a.positional[1]);
    std::printf("application %s created on token %s\n", a.positional[1].c_str(), a.positional[0].c_str());
    return kOk;
}

int cmdSetPin(const Args& a) {
    bool user = a.flags.count("user") != 0, admin = a.flags.count("admin") != 0;
    // user == admin is true both when neither flag was given and when both were, so exactly one of
    // them is required.
    if (a.positional.size() != 2 || user == admin) {
        usage();
        return kUsage;
    }
    Session ss;
    ss.connect(a.positional[0]);
    ss.openApp(a.positional[1]);
    const char* which = user ? "user PIN" : "administrator PIN";
    Secret oldPin = readSecret(a, "old-pin-file", user ? "current user PIN" : "current administrator PIN");
    Secret newPin = readSecret(a, "new-pin-file", user ? "new user PIN" : "new administrator PIN", true);
    ULONG retry = 0;
    // No verify() beforehand: this call takes the current PIN itself and reports the tries left
    // when it is wrong.
    ULONG rv = ss.s.SKF_ChangePIN(ss.app, user ? USER_TYPE : ADMIN_TYPE, oldPin.c_str(), newPin.c_str(), &retry);
    if (rv == SAR_PIN_INCORRECT) die(kWrongPin, "wrong current %s (%u tries left)", which, retry);
    if (rv) fail("change the PIN", rv);
    std::printf("%s changed\n", which);
    return kOk;
}

int cmdGenSm2(const Args& a) {
    if (a.positional.size() != 3) {
        usage();
        return kUsage;
    }
    const std::string& name = a.positional[2];
    Session ss;
    ss.connect(a.positional[0]);
    ss.openApp(a.positional[1]);
    // Needed as well as tidy: the failure path below deletes the container of this name, so the
    // name must be known to be new before anything is created.
    if (contains(ss.containers(), name)) die(kExists, "the application already has a container %s", name.c_str());
    Secret pin = readSecret(a, "user-pin-file", "user PIN");
    ss.verify(USER_TYPE, pin);
    // The handle goes into the Session, which closes it on every way out from here.
    ULONG rv = ss.s.SKF_CreateContainer(ss.app, name.c_str(), &ss.con);
    if (rv) fail("create the container", rv);
    ECCPUBLICKEYBLOB blob;
    std::memset(&blob, 0, sizeof blob);
    rv = ss.s.SKF_GenECCKeyPair(ss.con, SGD_SM2_1, &blob);
    // The key pair counts as made only if the returned blob also converts to a usable public key;
    // either failure leaves pub null.
    PKeyPtr pub(rv ? nullptr : sm2PublicKeyFromBlob(blob));
    if (!pub) {
        // The container is closed before it is deleted, and the member is cleared so that the
        // Session does not close it again. After this the name is free for another attempt.
        ss.s.SKF_CloseContainer(ss.con);
        ss.con = nullptr;
        ss.s.SKF_DeleteContainer(ss.app, name.c_str());
        // When the driver reported success but the blob could not be converted, rv is 0, so
        // SAR_FAIL stands in and the exit code becomes 1.
        fail("generate the SM2 key pair", rv ? rv : SAR_FAIL);
    }
    std::string out = a.value("out");
    // Without --out the PEM text goes to standard output, and the message further down is then
    // left out so that the output holds the key alone.
    FILE* f = out.empty() ? stdout : std::fopen(out.c_str(), "w");
    bool written = f && PEM_write_PUBKEY(f, pub.get()) == 1;
    // Buffered data may reach the disk only on closing, so a full disk can show up here first.
    // Standard output is not closed.
    if (f && f != stdout && std::fclose(f) != 0) written = false;
    if (!written)
        die(kBadFile, "key pair generated in container %s, but its public key cannot be written to %s", name.c_str(),
            out.c_str());
    if (f != stdout) {
        std::printf("SM2 key pair generated in container %s; public key in %s\n", name.c_str(), out.c_str());
    }
    return kOk;
}

int cmdImportCert(const Args& a) {
    if (a.positional.size() != 4) {
        usage();
        return kUsage;
    }
    bool sign = a.flags.count("enc") == 0;
    // The certificate is loaded before the token is opened, so an unreadable file ends the command
    // before a PIN is asked or tried.
    X509Ptr cert = loadCertificate(a.positional[3]);
    std::string der = derOf(cert.get());
    Session ss;
    ss.openContainerAsUser(a);
    PKeyPtr key = ss.publicKey(sign);
    if (!key)
        die(kNotFound, "container %s has no %s key pair (%s first)", a.positional[2].c_str(),
            sign ? "signing" : "encryption", sign ? "gen-sm2" : "import-enc-key");
    // Keeps a certificate from being stored beside a key it does not belong to. If the container's
    // two key pairs differ, giving the signing certificate with --enc stops here with exit code 6.
    if (!sameKey(key.get(), X509_get0_pubkey(cert.get())))
        die(kBadFile, "%s is not the certificate of the container's %s key", a.positional[3].c_str(),
            sign ? "signing" : "encryption");
    ULONG rv = ss.s.SKF_ImportCertificate(ss.con, sign ? TRUE : FALSE, reinterpret_cast<const BYTE*>(der.data()),
                                          (ULONG)der.size());
    if (rv) fail("import the certificate", rv);
    std::printf("%s certificate imported into container %s\n", sign ? "signing" : "encryption",
                a.positional[2].c_str());
    return kOk;
}

int cmdImportEncKey(const Args& a) {
    if (a.positional.size() != 4) {
        usage();
        return kUsage;
    }
    PKeyPtr enc = loadPrivateKey(a.positional[3]);
    if (!isSm2(enc.get())) die(kBadFile, "%s is no SM2 private key", a.positional[3].c_str());
    Session ss;
    ss.openContainerAsUser(a);
    // The encryption key travels wrapped under the container's signing public key, so the signing
    // pair must exist first. That fixes the order of commands: gen-sm2, then import-enc-key, then
    // import-cert --enc.
    PKeyPtr signPub = ss.publicKey(true);
    if (!signPub)
        die(kNotFound, "container %s has no signing key pair to protect the import (gen-sm2 first)",
            a.positional[2].c_str());
    ENVELOPEDKEYBLOB env;
    ULONG rv = softskfEnvelopeSm2Key(enc.get(), signPub.get(), env);
    if (rv) die(kFailed, "cannot wrap the encryption key for the token");
    rv = ss.s.SKF_ImportECCKeyPair(ss.con, &env);
    // Wiped before rv is tested, so the envelope is cleared after a refused import too.
    OPENSSL_cleanse(&env, sizeof env);
    if (rv) fail("import the encryption key pair", rv);
    std::printf("encryption key pair imported into container %s\n", a.positional[2].c_str());
    return kOk;
}

std::string describeCert(const std::string& der) {
    // d2i_X509 moves the pointer it is given, hence the copy p. Bad data gives a text instead of
    // an error, so that one broken certificate does not end the listing.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* x = d2i_X509(nullptr, &p, (long)der.size());
    if (!x) return "unreadable certificate";
    std::string s = serialHex(x) + " \"" + commonName(X509_get_subject_name(x)) + "\"";
    X509_free(x);
    return s;
}

std::string exportCert(Session& ss, bool sign) {
    ULONG len = 0;
    // An error and a length of 0 both mean "no certificate" to the caller, which gets an empty
    // string.
    if (ss.s.SKF_ExportCertificate(ss.con, sign ? TRUE : FALSE, nullptr, &len) || !len) return std::string();
    std::string der(len, '\0');
    if (ss.s.SKF_ExportCertificate(ss.con, sign ? TRUE : FALSE, reinterpret_cast<BYTE*>(&der[0]), &len))
        return std::string();
    // The second call may report fewer bytes than the first announced; the rest is cut off.
    der.resize(len);
    return der;
}

int cmdList(const Args& a) {
    if (a.positional.size() > 1) {
        usage();
        return kUsage;
    }
    if (a.positional.empty()) {
        // The temporary Session is gone before the first pass of the loop. That is fine because
        // tokens() returns its list by value and the loop keeps it alive.
        for (const auto& d : Session().tokens()) std::printf("%s\n", d.c_str());
        return kOk;
    }
    Session ss;
    ss.connect(a.positional[0]);
    std::printf("token %s\n", a.positional[0].c_str());
    for (const auto& app : ss.apps()) {
        std::printf("  application %s\n", app.c_str());
        ss.openApp(app);
        for (const auto& con : ss.containers()) {
            ss.openContainer(con);
            std::printf("    container %s\n", con.c_str());
            for (bool sign : {true, false}) {
                PKeyPtr k = ss.publicKey(sign);
                std::string der = exportCert(ss, sign);
                // A slot is skipped only when it holds neither key nor certificate. A certificate
                // without its key is still shown, as "no key pair, certificate ...".
                if (!k && der.empty()) continue;
                std::printf("      %s: %s%s%s\n", sign ? "signing" : "encryption", k ? "SM2 key pair" : "no key pair",
                            der.empty() ? "" : ", certificate ", der.empty() ? "" : describeCert(der).c_str());
            }
            // The Session has room for one container and one application. Each must be closed and
            // cleared before the next is opened, or the old handle would be overwritten and never
            // closed.
            ss.s.SKF_CloseContainer(ss.con);
            ss.con = nullptr;
        }
        ss.s.SKF_CloseApplication(ss.app);
        ss.app = nullptr;
    }
    return kOk;
}

int cmdRemove(const Args& a) {
    if (a.positional.size() != 1) {
        usage();
        return kUsage;
    }
    const Skf& s = driver();
    // The temporary Session used for the listing ends with this statement and never connects, so
    // this command holds no handle on the token when it removes it.
    if (!contains(Session().tokens(), a.positional[0])) die(kNotFound, "no token %s", a.positional[0].c_str());
    ULONG rv = s.RemoveDevice(a.positional[0].c_str());
    if (rv) fail("remove the token", rv);
    std::printf("token %s removed\n", a.positional[0].c_str());
    return kOk;
}

}  // namespace

int main(int argc, char** argv) {
    // The option names are shared by all commands: parseArgs() refuses a name missing from these
    // sets, and accepts a listed one even for a command that ignores it. A new option has to be
    // added here, under the values or under the flags, before a command can read it.
    return toolMain("softskf-tool", argc, argv, usage,
                    {"label", "dev-key", "app", "retries", "admin-pin-file", "user-pin-file", "old-pin-file",
                     "new-pin-file", "out"},
                    {"user", "admin", "enc"},
                    {{"create", cmdCreate}, {"init", cmdInit}, {"set-pin", cmdSetPin}, {"gen-sm2", cmdGenSm2},
                     {"import-cert", cmdImportCert}, {"import-enc-key", cmdImportEncKey}, {"list", cmdList},
                     {"remove", cmdRemove}});
}
