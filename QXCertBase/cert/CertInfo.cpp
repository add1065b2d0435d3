// Certificate description records (cert_info_s lists).
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "QXCertTools.h"
#include "QXErrorCodes.h"
#include "QXUtils.h"

namespace {

// Allocates with new[] because freeTexts releases these fields with delete[]. The size plus one
// leaves room for the terminating zero: "abc" takes four bytes, an empty text takes one.
char* copyText(const std::string& text) {
    char* p = new char[text.size() + 1];
    memcpy(p, text.data(), text.size());
    p[text.size()] = '\0';
    return p;
}

// The node is packed: its pointer fields are read and written by value, never bound to a
// reference.
void freeTexts(cert_info_s* node) {
    // Each pointer is cleared after its delete so that a second pass over the same node does
    // nothing. That second pass happens: FreeCertInfoList empties a node, and the node's
    // destructor calls FreeCertInfoList again.
    delete[] node->certB64;
    node->certB64 = nullptr;
    delete[] node->subjectCN;
    node->subjectCN = nullptr;
    delete[] node->reservedText12;
    node->reservedText12 = nullptr;
    delete[] node->serialNumber;
    node->serialNumber = nullptr;
    delete[] node->issuerCN;
    node->issuerCN = nullptr;
    delete[] node->reservedText24;
    node->reservedText24 = nullptr;
    delete[] node->validFrom;
    node->validFrom = nullptr;
    delete[] node->validTo;
    node->validTo = nullptr;
    delete[] node->reservedText43;
    node->reservedText43 = nullptr;
}

}  // namespace

cert_info_s::cert_info_s()
    : certB64(nullptr),
      subjectCN(nullptr),
      reserved8(0),
      reservedText12(nullptr),
      serialNumber(nullptr),
      issuerCN(nullptr),
      reservedText24(nullptr),
      reserved28(0),
      reserved32(0),
      validFrom(nullptr),
      validTo(nullptr),
      isSignCert(1),
      reservedText43(nullptr),
      next(nullptr) {}

cert_info_s::~cert_info_s() { FreeCertInfoList(this); }

// Frees the head's texts and deletes the nodes behind it, but not the head object, because the
// destructor passes its own this here.
void FreeCertInfoList(cert_info_s* node) {
    if (!node) return;
    freeTexts(node);
    // Walk the rest instead of recursing, so a long list cannot exhaust the stack.
    cert_info_s* rest = node->next;
    node->next = nullptr;
    while (rest) {
        freeTexts(rest);
        cert_info_s* after = rest->next;
        // Detached before the delete: otherwise the destructor of rest would free the nodes that
        // this loop is about to visit.
        rest->next = nullptr;
        delete rest;
        rest = after;
    }
}

// A tail without subjectCN counts as unused and is handed out for filling; otherwise an empty node
// is appended. Null means a null head or a failed allocation.
cert_info_s* QX_GetLastCertInfo(cert_info_s* head) {
    if (!head) return nullptr;
    cert_info_s* last = head;
    while (last->next) last = last->next;
    if (!last->subjectCN) return last;
    cert_info_s* fresh = new (std::nothrow) cert_info_s();
    if (!fresh) return nullptr;
    last->next = fresh;
    return fresh;
}

int QX_CertB64ToCertInfo(const std::string& certB64, cert_info_s* node) {
    QX_LOG(1, "certB64:%s", certB64.c_str());
    if (certB64.empty() || !node) return QX_ERR_EMPTY_PARAM;
    try {
        // Read everything first so that the node is only written once all texts exist.
        std::string fields[5];
        const int codes[5] = {QX_CERT_SUBJECT_CN, QX_CERT_SERIAL, QX_CERT_ISSUER_CN, QX_CERT_NOT_BEFORE,
                              QX_CERT_NOT_AFTER};
        X509* x509 = QXCertTools::CertB64ToX509(certB64);
        long keyUsage = 0;
        if (x509) {
            for (int i = 0; i < 5; ++i) fields[i] = QXCertTools::GetCertInfoEx(x509, codes[i]);
            keyUsage = atol(QXCertTools::GetCertInfoEx(x509, QX_CERT_KEY_USAGE).c_str());
            X509_free(x509);
            // Clears the code that GetCertInfoEx leaves for an absent field, such as a subject
            // without a common name.
            WRX_SetLastError(0);
        } else {
            // Text that is no certificate still fills the node, with empty fields, and the result
            // stays 0; the last error carries the difference.
            WRX_SetLastError(QX_ERR_NOT_CERT);
        }
        std::unique_ptr<char[]> texts[6];
        texts[0].reset(copyText(certB64));
        for (int i = 0; i < 5; ++i) texts[i + 1].reset(copyText(fields[i]));
        // From here on nothing can throw. The old pointers are overwritten, not freed, so node
        // must come in without texts.
        node->certB64 = texts[0].release();
        node->subjectCN = texts[1].release();
        node->serialNumber = texts[2].release();
        node->issuerCN = texts[3].release();
        node->validFrom = texts[4].release();
        node->validTo = texts[5].release();
        // 0xC0 covers the digitalSignature (0x80) and nonRepudiation (0x40) bits. A usage text of
        // "192" gives 1; "48" (0x30, encipherment bits) or a missing extension gives 0.
        node->isSignCert = (keyUsage & 0xC0) ? 1 : 0;
        return 0;
    } catch (...) {
        return QX_ERR_PARAM;
    }
}
