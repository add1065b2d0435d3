// The main job on the software token: provision a token with an SM2 signing certificate
// under a demo CA, list the certificates, sign a text in the national PKCS#7 profile and
// verify the signature, printing each step.
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include "CertFactory.h"
#include "QXCertBase.h"
#include "QXCertTools.h"
#include "QXUtils.h"
#include "SoftSkf.h"
#include "SoftTokenProvision.h"
#include "WinCrypt.h"

namespace {

// Runs one pass from a new device to a checked signature. main loads the driver and writes the
// settings, provisionToken then creates the device, key and certificate through direct SKF calls,
// and the QX_ functions do the rest. The order matters: listing needs the filed certificate,
// signing takes the first listed serial, and verification takes that signature. A failed set-up or
// signing call ends the program through fail.
const char* kSerial = "QXDEMO0001";
const char* kApp = "DemoApp";
const char* kContainer = "DemoSign";
const char* kAdminPin = "demo-admin-88";
const char* kUserPin = "demo-user-1234";
// Given both to CreateDevice and to the device authentication in provisionToken, which must use
// the same 16 bytes.
const BYTE kDevKey[16] = {0x51, 0x58, 0x44, 0x45, 0x4D, 0x4F, 0x2D, 0x44, 0x45, 0x56, 0x2D, 0x41, 0x55, 0x54, 0x48, 0x31};

int g_step = 0;
void step(const char* what) { printf("\n[%d] %s\n", ++g_step, what); }

// exit does not unwind the stack, so locals of the caller are not destroyed and its open handles
// last until the process ends.
[[noreturn]] void fail(const char* what, long code) {
    printf("    FAILED: %s: %ld (%s)\n", what, code, WRX_GetErrorMsg(code).c_str());
    exit(1);
}

// SKF_API_FUNCTIONS yields one pointer per listed function, and loadDriver walks the same list, so
// members and looked-up symbols stay in step. CreateDevice is declared by hand because its
// exported name carries another prefix.
struct Skf {
    void* h = nullptr;
#define DEMO_PFN(name, params) PFN_##name name = nullptr;
    SKF_API_FUNCTIONS(DEMO_PFN)
#undef DEMO_PFN
    PFN_SOFTSKF_CreateDevice CreateDevice = nullptr;
};

Skf loadDriver() {
    Skf s;
    // The directory is joined without a separator, so it has to end in '/'. RTLD_NOW makes an
    // unresolved symbol fail here, not in a later call.
    s.h = dlopen((WRX_GetModuleDir() + "softskf.so").c_str(), RTLD_NOW);
    if (!s.h) fail("load softskf.so", 10004);
// #name turns the entry into the symbol text: SKF_ConnectDev becomes s.SKF_ConnectDev = dlsym(s.h,
// "SKF_ConnectDev").
#define DEMO_SYM(name, params) s.name = reinterpret_cast<PFN_##name>(dlsym(s.h, #name));
    SKF_API_FUNCTIONS(DEMO_SYM)
#undef DEMO_SYM
    s.CreateDevice = reinterpret_cast<PFN_SOFTSKF_CreateDevice>(dlsym(s.h, "SOFTSKF_CreateDevice"));
    return s;
}



// A token with one application and an SM2 signing key generated inside it, certified by a
// demo CA.
std::string provisionToken(const Skf& s) {
    ULONG rv = s.CreateDevice(kSerial, "QX demo token", kDevKey);
    if (rv) fail("create device", rv);
    DEVHANDLE dev = nullptr;
    HAPPLICATION app = nullptr;
    HCONTAINER con = nullptr;
    if ((rv = s.SKF_ConnectDev(kSerial, &dev))) fail("connect", rv);
    // SKF requires device authentication before an application can be created.
    if ((rv = qxtest::softskfDevAuth(s, dev, kDevKey))) fail("device authentication", rv);
    // Each 6 is the number of wrong entries allowed for the PIN before it.
    if ((rv = s.SKF_CreateApplication(dev, kApp, kAdminPin, 6, kUserPin, 6, SECURE_ANYONE_ACCOUNT, &app)))
        fail("create application", rv);
    ULONG retry = 0;
    // The user login has to precede creating the container and generating the key in it.
    if ((rv = s.SKF_VerifyPIN(app, USER_TYPE, kUserPin, &retry))) fail("verify PIN", rv);
    if ((rv = s.SKF_CreateContainer(app, kContainer, &con))) fail("create container", rv);
    ECCPUBLICKEYBLOB blob;
    memset(&blob, 0, sizeof blob);
    // Only the public half comes back in blob; the certificate is built around it and signed with
    // the CA's key.
    if ((rv = s.SKF_GenECCKeyPair(con, SGD_SM2_1, &blob))) fail("generate SM2 key pair", rv);
    qxtest::TestCert ca = qxtest::makeCA(qxtest::KeyType::SM2, "QX Demo CA");
    qxtest::CertSpec spec;
    spec.subject = {{"C", "CN"}, {"O", "QX Demo"}, {"CN", "Demo Signer"}};
    spec.key = qxtest::sm2KeyFromBlob(blob);
    qxtest::TestCert cert = qxtest::makeCert(spec, &ca);
    std::string der = cert.der();
    // TRUE files it as the signing certificate, matching the signing key pair made above.
    if ((rv = s.SKF_ImportCertificate(con, TRUE, (const BYTE*)der.data(), (ULONG)der.size())))
        fail("import certificate", rv);
    // Handles are closed from the inside out: container, application, device.
    s.SKF_CloseContainer(con);
    s.SKF_CloseApplication(app);
    s.SKF_DisConnectDev(dev);
    // The verifier trusts what the user's "ROOT" store holds: put the demo CA there.
    HCERTSTORE root = CertOpenSystemStoreW(0, L"ROOT");
    std::string caDer = ca.der();
    if (!root || !CertAddEncodedCertificateToStore(root, X509_ASN_ENCODING, (const BYTE*)caDer.data(),
                                                   (DWORD)caDer.size(), CERT_STORE_ADD_REPLACE_EXISTING, nullptr))
        fail("trust the demo CA", 25030);
    CertCloseStore(root, 0);
    printf("    token %s: application %s, container %s, SM2 key generated in the token\n", kSerial, kApp, kContainer);
    printf("    certificate %s issued by \"QX Demo CA\"\n", cert.serialHex().c_str());
    return ca.b64();
}

void configure() {
    std::string home = WRX_GetDataRoot();
    std::string pinFile = home + "demo.pin";
    WRX_WriteAll(pinFile, std::string(kUserPin) + "\n");
    chmod(pinFile.c_str(), 0600);
    std::string ini = "[QXCertBase]\nGMSKFName=softskf.dll\nisWaitSKFKeyEvent=0\n\n"
                      "[DADAVirazA5]\nPinFile=" + pinFile + "\n";
    WRX_WriteAll(home + "config.ini", ini);
    // Reloading follows the write, so the enumeration and signing in main see these settings.
    WRX_ReloadConfig();
    printf("    settings: SKF driver softskf.dll; PIN entry answered from %s (mode 0600)\n", pinFile.c_str());
}

}  // namespace

int main() {
    printf("QXCertBase demo, data root %s\n", WRX_GetDataRoot().c_str());

    step("Provision a software SKF token");
    Skf skf = loadDriver();
    configure();
    provisionToken(skf);

    step("List the signing certificates (QX_GetAllCert)");
    std::vector<std::string> serials;
    int rc = QX_GetAllCert(serials);
    // An error code is tolerated while something was listed; an empty list with code 0 is caught
    // after the loop, before serials[0] is read.
    if (rc != 0 && serials.empty()) fail("QX_GetAllCert", rc);
    for (const auto& sn : serials) {
        QXCertBase* cert = nullptr;
        std::string b64, name;
        if (QX_InitCert(sn, &cert, false) == 0 && cert) {
            cert->GetSignCert(b64);
            QX_GetCertInfo(b64, 23, name);
            printf("    %s  \"%s\"  drive type %d\n", sn.c_str(), name.c_str(), (int)cert->GetCertDriveType());
            QX_ReleaseCert(&cert);
        }
    }
    if (serials.empty()) fail("no certificate found", 25005);

    step("Sign a text in the national PKCS#7 profile (QX_SignData, type 0x20000)");
    const std::string text = "QXCertBase demo: signed on the software token";
    std::string b64 = WRX_Base64Encode(text);
    std::vector<char> sig(16384);
    // len goes in as the buffer's capacity. The 45-byte text is 60 Base64 characters, so most of
    // the room is for the certificate and signer data.
    ULONG len = (ULONG)sig.size();
    rc = QX_SignData(serials[0].c_str(), b64.c_str(), 0x20000, "", sig.data(), &len);
    if (rc != 0) fail("QX_SignData", rc);
    std::string signature(sig.data());
    printf("    signature (%zu Base64 characters): %.64s...\n", signature.size(), signature.c_str());

    step("Verify the signature (QX_VerifySignedData, type 2)");
    // Verification takes the plain text, while signing took its Base64. The certificate argument
    // stays empty because the PKCS#7 carries the signer's.
    rc = QX_VerifySignedData(text, signature, "", QX_SIGN_PKCS7_GM, "");
    printf("    verification result: %d (%s)\n", rc, rc == 0 ? "valid" : WRX_GetErrorMsg(rc).c_str());
    std::string tampered = text + "!";
    int bad = QX_VerifySignedData(tampered, signature, "", QX_SIGN_PKCS7_GM, "");
    printf("    the same signature over a changed text: %d (%s)\n", bad, WRX_GetErrorMsg(bad).c_str());
    QX_CleanCertCache();
    printf("\nDone: %s\n", rc == 0 && bad != 0 ? "the token signed and the signature verified" : "FAILED");
    // Both checks must hold: rc 0 with bad 0, a signature that also fits the changed text, still
    // exits with 1.
    return rc == 0 && bad != 0 ? 0 : 1;
}
