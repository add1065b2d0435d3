// The main job of a signing application, through the installed interface of libQXCertBase.so
// only: list the user's signing certificates wherever their keys live, sign a text with
// each in the national PKCS#7 profile, and verify the signatures (and that a changed text
// does not verify). The certificates are set up beforehand with the tools (scripts/demo):
// a software token made with softskf-tool, a certificate with its key put into the store
// with qxstore-tool, their CAs trusted in ROOT.
//
//   qxdemo [--min-certs N] [--text TEXT]
//
// Exit code 0 when at least N certificates (default 1) were found and every one signed and
// verified; 1 otherwise.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "QXCertBase.h"
#include "QXCertTools.h"
#include "QXErrorText.h"

namespace {

const char* driveName(QXCertDriveType t) {
    switch (t) {
    case QX_DRIVE_SKF: return "SKF token";
    case QX_DRIVE_PKCS11: return "PKCS#11 token";
    case QX_DRIVE_CSP: return "certificate store";
    case QX_DRIVE_CSP_PKCS11: return "store, key on a PKCS#11 token";
    case QX_DRIVE_SHEMI: return "classified-network token";
    case QX_DRIVE_CSP_SKF: return "store, key on an SKF token";
    case QX_DRIVE_ZHUTONG: return "CA component";
    case QX_DRIVE_MOBILESHIELD: return "mobile-shield provider";
    case QX_DRIVE_ENTITYCA: return "entity-CA provider";
    default: return "unknown";
    }
}

std::string text(int code) { return code == 0 ? "valid" : std::to_string(code) + " " + WRX_GetErrorMsg(code); }

// Base64 of a byte string (the exported signing call takes the data in Base64).
std::string base64(const std::string& in) {
    static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
        out += k[v >> 18];
        out += k[(v >> 12) & 63];
        out += k[(v >> 6) & 63];
        out += k[v & 63];
    }
    if (i < in.size()) {
        unsigned v = (unsigned char)in[i] << 16 | (i + 1 < in.size() ? (unsigned char)in[i + 1] << 8 : 0);
        out += k[v >> 18];
        out += k[(v >> 12) & 63];
        out += i + 1 < in.size() ? k[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    size_t minCerts = 1;
    std::string message = "QXCertBase demo: a text signed by each of my certificates";
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--min-certs") && i + 1 < argc) {
            minCerts = (size_t)std::strtoul(argv[++i], nullptr, 10);
        } else if (!std::strcmp(argv[i], "--text") && i + 1 < argc) {
            message = argv[++i];
        } else {
            std::fprintf(stderr, "usage: qxdemo [--min-certs N] [--text TEXT]\n");
            return 2;
        }
    }

    std::printf("[1] The signing certificates (QX_GetAllCert)\n");
    std::vector<std::string> serials;
    int rc = QX_GetAllCert(serials);
    if (rc != 0 && serials.empty()) std::printf("    QX_GetAllCert: %s\n", text(rc).c_str());
    for (const std::string& sn : serials) {
        QXCertBase* cert = nullptr;
        std::string b64, name, issuer;
        if (QX_InitCert(sn, &cert, false) != 0 || !cert) continue;
        cert->GetSignCert(b64);
        QX_GetCertInfo(b64, QX_CERT_SUBJECT_CN, name);
        QX_GetCertInfo(b64, QX_CERT_ISSUER_CN, issuer);
        std::printf("    %s  \"%s\" issued by \"%s\"  (%s)\n", sn.c_str(), name.c_str(), issuer.c_str(),
                    driveName(cert->GetCertDriveType()));
        QX_ReleaseCert(&cert);
    }
    bool ok = serials.size() >= minCerts;
    if (!ok) std::printf("    FAILED: %zu certificate(s), %zu expected\n", serials.size(), minCerts);

    std::printf("\n[2] Sign \"%s\" with each (QX_SignData, national PKCS#7) and verify (QX_VerifySignedData)\n",
                message.c_str());
    const std::string data = base64(message);
    for (const std::string& sn : serials) {
        std::vector<char> sig(65536);
        ULONG len = (ULONG)sig.size();
        rc = QX_SignData(sn.c_str(), data.c_str(), QX_EXT_SIGN_PKCS7_GM, "", sig.data(), &len);
        if (rc != 0) {
            std::printf("    %s: signing failed: %s\n", sn.c_str(), text(rc).c_str());
            ok = false;
            continue;
        }
        std::string signature(sig.data());
        int good = QX_VerifySignedData(message, signature, "", QX_SIGN_PKCS7_GM, "");
        int bad = QX_VerifySignedData(message + "!", signature, "", QX_SIGN_PKCS7_GM, "");
        std::printf("    %s: signature of %zu Base64 characters; verification: %s; over a changed text: %s\n",
                    sn.c_str(), signature.size(), text(good).c_str(), text(bad).c_str());
        if (good != 0 || bad == 0) ok = false;
    }
    QX_CleanCertCache();
    std::printf("\n%s\n", ok ? "Done: every certificate signed and its signature verified." : "FAILED");
    return ok ? 0 : 1;
}
