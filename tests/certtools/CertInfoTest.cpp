// Certificate description records: layout, list building, filling and release.
#include <gtest/gtest.h>

#include <cstddef>

#include "CertToolsTestUtil.h"
#include "QXCertTools.h"
#include "QXUtils.h"

using namespace qxtest;
using namespace certtools_test;

// Builds linked lists of packed cert_info_s records from certificates generated on the spot and
// checks every step of their life. QX_GetLastCertInfo hands out the node to fill next,
// QX_CertB64ToCertInfo writes the certificate's texts into it, and FreeCertInfoList or the head's
// destructor releases them. The calls have to alternate: as long as the tail is unfilled, asking
// for a node returns that same tail. Expected texts follow from the CertSpec each certificate was
// made from.
class CertInfoTest : public HomeTest {};

namespace {
// The record is packed: its fields are compared by value, never bound to a reference.
template <class T>
T v(T value) {
    return value;
}
}  // namespace

TEST_F(CertInfoTest, PackedLayoutInFieldOrder) {
    const size_t P = sizeof(void*);
    EXPECT_EQ(0u, offsetof(cert_info_s, certB64));
    EXPECT_EQ(P, offsetof(cert_info_s, subjectCN));
    EXPECT_EQ(2 * P, offsetof(cert_info_s, reserved8));
    // A 4-byte field follows the first two pointers, so the pointers after it are unaligned: with
    // 8-byte pointers this one sits at 20, where natural alignment would put it at 24.
    EXPECT_EQ(2 * P + 4, offsetof(cert_info_s, reservedText12));
    EXPECT_EQ(3 * P + 4, offsetof(cert_info_s, serialNumber));
    EXPECT_EQ(4 * P + 4, offsetof(cert_info_s, issuerCN));
    EXPECT_EQ(5 * P + 4, offsetof(cert_info_s, reservedText24));
    EXPECT_EQ(6 * P + 4, offsetof(cert_info_s, reserved28));
    EXPECT_EQ(6 * P + 8, offsetof(cert_info_s, reserved32));
    EXPECT_EQ(6 * P + 10, offsetof(cert_info_s, validFrom));
    EXPECT_EQ(7 * P + 10, offsetof(cert_info_s, validTo));
    EXPECT_EQ(8 * P + 10, offsetof(cert_info_s, isSignCert));
    EXPECT_EQ(8 * P + 11, offsetof(cert_info_s, reservedText43));
    EXPECT_EQ(9 * P + 11, offsetof(cert_info_s, next));
    // With 8-byte pointers the total is 91 bytes, with 4-byte pointers 51. Padding anywhere in the
    // record would change this sum.
    EXPECT_EQ(10 * P + 11, sizeof(cert_info_s));

    cert_info_s fresh;
    EXPECT_EQ(nullptr, v(fresh.certB64));
    EXPECT_EQ(nullptr, v(fresh.subjectCN));
    EXPECT_EQ(0u, v(fresh.reserved8));
    EXPECT_EQ(0u, v(fresh.reserved28));
    EXPECT_EQ(0u, v(fresh.reserved32));
    // The flag starts at 1, so its value alone does not tell whether a record has been filled.
    EXPECT_EQ(1, v(fresh.isSignCert));
    EXPECT_EQ(nullptr, v(fresh.next));
}

TEST_F(CertInfoTest, FreeNodeOfAList) {
    CertSpec spec;
    spec.keyType = KeyType::EC_P256;
    const std::string b64 = makeCert(spec).b64();

    cert_info_s head;
    // An unfilled head is itself the free node, so the first certificate goes into the head and
    // not into a node behind it.
    EXPECT_EQ(&head, QX_GetLastCertInfo(&head));
    ASSERT_EQ(0, QX_CertB64ToCertInfo(b64, &head));
    // Now that the head is filled, the same call appends a new node and links it through next.
    cert_info_s* second = QX_GetLastCertInfo(&head);
    ASSERT_NE(nullptr, second);
    EXPECT_NE(&head, second);
    EXPECT_EQ(second, v(head.next));
    // Not filled yet: the same node again.
    EXPECT_EQ(second, QX_GetLastCertInfo(&head));
    ASSERT_EQ(0, QX_CertB64ToCertInfo(b64, second));
    cert_info_s* third = QX_GetLastCertInfo(&head);
    ASSERT_NE(nullptr, third);
    EXPECT_EQ(third, v(second->next));
    ASSERT_EQ(0, QX_CertB64ToCertInfo(b64, third));

    // Everything behind the head goes; the head stays with null pointers (the sanitizer
    // build reports any text or node left behind).
    FreeCertInfoList(&head);
    // The head is a local whose destructor still runs at the end of the test. The null pointers
    // keep it from releasing the same memory a second time.
    EXPECT_EQ(nullptr, v(head.certB64));
    EXPECT_EQ(nullptr, v(head.subjectCN));
    EXPECT_EQ(nullptr, v(head.serialNumber));
    EXPECT_EQ(nullptr, v(head.issuerCN));
    EXPECT_EQ(nullptr, v(head.validFrom));
    EXPECT_EQ(nullptr, v(head.validTo));
    EXPECT_EQ(nullptr, v(head.next));
    EXPECT_EQ(nullptr, QX_GetLastCertInfo(nullptr));
}

TEST_F(CertInfoTest, ListReleasedByTheHeadsDestructor) {
    CertSpec spec;
    spec.keyType = KeyType::EC_P256;
    const std::string b64 = makeCert(spec).b64();
    auto* head = new cert_info_s();
    // The first pass fills the head itself and the other 49 append a node each, so the delete
    // below has 49 nodes to release besides the head's own texts.
    for (int i = 0; i < 50; ++i) ASSERT_EQ(0, QX_CertB64ToCertInfo(b64, QX_GetLastCertInfo(head)));
    delete head;
}

TEST_F(CertInfoTest, FilledFromTheCertificate) {
    // Validity texts are written in local time, so the zone has to be fixed: 03:04:05 UTC reads
    // 11:04:05 at UTC+8.
    PinnedTz tz("Asia/Shanghai");
    CertSpec caSpec;
    caSpec.keyType = KeyType::EC_P256;
    caSpec.subject = {{"C", "CN"}, {"CN", "Record CA"}};
    caSpec.isCA = true;
    caSpec.keyUsage = "keyCertSign";
    TestCert ca = makeCert(caSpec);
    CertSpec spec;
    spec.keyType = KeyType::EC_P256;
    spec.subject = {{"C", "CN"}, {"CN", "Record User"}};
    spec.serialHex = "0ABC12";
    spec.notBefore = utc(2024, 1, 2, 3, 4, 5);
    spec.notAfter = utc(2030, 1, 2, 3, 4, 5);
    const std::string b64 = makeCert(spec, &ca).b64();

    cert_info_s node;
    ASSERT_EQ(0, QX_CertB64ToCertInfo(b64, &node));
    EXPECT_STREQ(b64.c_str(), v(node.certB64));
    EXPECT_STREQ("Record User", v(node.subjectCN));
    EXPECT_STREQ("0ABC12", v(node.serialNumber));
    EXPECT_STREQ("Record CA", v(node.issuerCN));
    EXPECT_STREQ("2024-01-02 11:04:05", v(node.validFrom));
    EXPECT_STREQ("2030-01-02 11:04:05", v(node.validTo));
    EXPECT_EQ(1, v(node.isSignCert));
    // The reserved texts stay null even after a successful fill, unlike the named texts, which
    // become strings.
    EXPECT_EQ(nullptr, v(node.reservedText12));
    EXPECT_EQ(nullptr, v(node.reservedText24));
    EXPECT_EQ(nullptr, v(node.reservedText43));
}

// Either signing usage is enough to set the flag, also next to an encryption usage. The rows that
// want 0 show that the flag is really written, because a new record starts at 1.
TEST_F(CertInfoTest, SignUsageFlag) {
    struct Row {
        const char* usage;
        int want;
    } rows[] = {
        {"digitalSignature", 1}, {"nonRepudiation", 1}, {"keyEncipherment", 0}, {"", 0},
        {"keyEncipherment,dataEncipherment", 0}, {"critical,digitalSignature,keyEncipherment", 1},
    };
    for (const Row& r : rows) {
        CertSpec spec;
        spec.keyType = KeyType::EC_P256;
        spec.keyUsage = r.usage;
        cert_info_s node;
        ASSERT_EQ(0, QX_CertB64ToCertInfo(makeCert(spec).b64(), &node));
        EXPECT_EQ(r.want, v(node.isSignCert)) << r.usage;
    }
}

TEST_F(CertInfoTest, UnreadableCertificateAndBadArguments) {
    cert_info_s node;
    // Text that is no certificate still returns 0. The failure shows in the last error, in the
    // empty (not null) strings and in the cleared sign flag, while certB64 keeps the text as
    // given.
    ASSERT_EQ(0, QX_CertB64ToCertInfo("bm90IGEgY2VydA==", &node));
    EXPECT_EQ(20010, WRX_GetLastError());
    EXPECT_STREQ("bm90IGEgY2VydA==", v(node.certB64));
    ASSERT_NE(nullptr, v(node.subjectCN));
    EXPECT_STREQ("", v(node.subjectCN));
    EXPECT_STREQ("", v(node.serialNumber));
    EXPECT_STREQ("", v(node.issuerCN));
    EXPECT_STREQ("", v(node.validFrom));
    EXPECT_STREQ("", v(node.validTo));
    EXPECT_EQ(0, v(node.isSignCert));

    cert_info_s empty;
    // Empty text is refused before the record is touched: the pointers stay null and the flag
    // keeps its initial 1. A null record gives the same code.
    EXPECT_EQ(10005, QX_CertB64ToCertInfo("", &empty));
    EXPECT_EQ(nullptr, v(empty.certB64));
    EXPECT_EQ(nullptr, v(empty.subjectCN));
    EXPECT_EQ(1, v(empty.isSignCert));
    EXPECT_EQ(10005, QX_CertB64ToCertInfo("MIIB", nullptr));
}
