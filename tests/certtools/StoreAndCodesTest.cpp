// Deleting certificates from the user's "MY" store, and the driver-code translation export.
#include <gtest/gtest.h>

#include <p11-kit/pkcs11.h>

#include "CertManage.h"
#include "CertToolsTestUtil.h"
#include "QXCertTools.h"
#include "QXUtils.h"
#include "WinCrypt.h"

using namespace qxtest;

namespace {

// Adds generated certificates to the current user's "MY" store, deletes them by serial through the
// exported call and compares what is left as DER in enumeration order. Every helper opens and
// closes its own store handle, so the helpers see each other's changes through the store and not
// through a shared handle. The second half checks the translation of driver codes by drive type,
// and the switches that the exports pass on to the certificate manager.
HCERTSTORE openMy() {
    return CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"MY");
}

// A failed ASSERT leaves just this helper and the calling test goes on, so a caller that depends
// on the additions should check the count afterwards.
void addToMy(const TestCert& c) {
    HCERTSTORE s = openMy();
    ASSERT_NE(nullptr, s);
    std::string der = c.der();
    // CERT_STORE_ADD_ALWAYS adds without looking for an existing match, so the twins with equal
    // serials can stand side by side.
    ASSERT_TRUE(CertAddEncodedCertificateToStore(s, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                                 (DWORD)der.size(), CERT_STORE_ADD_ALWAYS, nullptr));
    CertCloseStore(s, 0);
}

// The certificates of "MY" in enumeration order, as DER.
std::vector<std::string> myCerts() {
    std::vector<std::string> out;
    HCERTSTORE s = openMy();
    // A store that cannot be opened gives the same empty list as a store without certificates.
    if (!s) return out;
    PCCERT_CONTEXT ctx = nullptr;
    // Each call frees the context passed in and the last one returns null, so no context is left
    // to release. The bytes have to be copied before the next call.
    while ((ctx = CertEnumCertificatesInStore(s, ctx)) != nullptr)
        out.emplace_back(reinterpret_cast<const char*>(ctx->pbCertEncoded), ctx->cbCertEncoded);
    CertCloseStore(s, 0);
    return out;
}

TestCert withSerial(const std::string& serial, const std::string& cn) {
    CertSpec spec;
    spec.keyType = KeyType::EC_P256;
    spec.serialHex = serial;
    spec.subject = {{"CN", cn}};
    return makeCert(spec);
}

}  // namespace

class StoreTest : public HomeTest {};

TEST_F(StoreTest, DeletesTheFirstCertificateOfThatSerial) {
    TestCert a = withSerial("0AB1C2", "A");
    TestCert twin1 = withSerial("77EE", "Twin one");
    TestCert twin2 = withSerial("77EE", "Twin two");
    addToMy(a);
    addToMy(twin1);
    addToMy(twin2);
    ASSERT_EQ(3u, myCerts().size());

    // Serials compare in upper case.
    EXPECT_EQ(0, QX_DeleteCertFromStore("0ab1c2"));
    // Comparing the whole list also checks that the remaining certificates keep the order they
    // were added in, on which the twin deletions below rely.
    EXPECT_EQ((std::vector<std::string>{twin1.der(), twin2.der()}), myCerts());

    // One certificate per call, the first enumerated.
    EXPECT_EQ(0, QX_DeleteCertFromStore("77ee"));
    EXPECT_EQ(std::vector<std::string>{twin2.der()}, myCerts());
    EXPECT_EQ(0, QX_DeleteCertFromStore("77EE"));
    EXPECT_TRUE(myCerts().empty());
}

TEST_F(StoreTest, MissingSerialEmptySerialAndDeniedStore) {
    TestCert a = withSerial("0AB1C2", "A");
    addToMy(a);
    // The constant is an unsigned code with the high bit set, so it is cast to match the
    // function's int result.
    EXPECT_EQ((int)CRYPT_E_NOT_FOUND, QX_DeleteCertFromStore("0AB1C3"));
    // As a number this equals 0AB1C2, but serials are compared as text, so the leading zero
    // counts.
    EXPECT_EQ((int)CRYPT_E_NOT_FOUND, QX_DeleteCertFromStore("AB1C2"));   // no partial matches
    EXPECT_EQ(10005, QX_DeleteCertFromStore(""));
    EXPECT_EQ(1u, myCerts().size());

    home.setConfig("Windows", "StoreAccessDenied", "1");
    EXPECT_EQ(25030, QX_DeleteCertFromStore("0AB1C2"));
    // Access is given back before counting, because myCerts opens the same store and would report
    // an empty list if refused.
    home.setConfig("Windows", "StoreAccessDenied", "0");
    EXPECT_EQ(1u, myCerts().size());
}

TEST_F(StoreTest, EmptyStoreEndsWithNotFound) {
    EXPECT_EQ((int)CRYPT_E_NOT_FOUND, QX_DeleteCertFromStore("01"));
}

class DriverCodesTest : public HomeTest {};

TEST_F(DriverCodesTest, TranslationByDriveType) {
    // The drive type picks the table. An SKF code missing from it becomes the general 25199, while
    // an unknown PKCS#11 code passes unchanged, as do codes of the other drive types. The mapping
    // is no plain offset: 0x0A000031 fits 25100 + 49 = 25149, but 0x88000039 gives 25197.
    struct Row {
        unsigned long code;
        QXCertDriveType type;
        int want;
    } rows[] = {
        {0x0A000001UL, QX_DRIVE_SKF, 25101},
        {0x0A000031UL, QX_DRIVE_SKF, 25149},
        {0x88000039UL, QX_DRIVE_SKF, 25197},
        {0x0A0000FFUL, QX_DRIVE_SKF, 25199},   // unknown to the code table
        {25010, QX_DRIVE_SKF, 25010},          // already a system code
        {0, QX_DRIVE_SKF, 0},
        {CKR_CANCEL, QX_DRIVE_PKCS11, 25201},
        {CKR_VENDOR_DEFINED, QX_DRIVE_PKCS11, 25285},
        {CKR_PIN_LOCKED, QX_DRIVE_PKCS11, 24033},
        {0x12345UL, QX_DRIVE_PKCS11, 0x12345},
        {0x0A000001UL, QX_DRIVE_CSP, 0x0A000001},
        {CKR_CANCEL, QX_DRIVE_NONE, (int)CKR_CANCEL},
        {0x0A000001UL, QX_DRIVE_CSP_SKF, 0x0A000001},
    };
    for (const Row& r : rows)
        EXPECT_EQ(r.want, QX_GetQXErrBySKFAndP11Err(r.code, r.type)) << std::hex << r.code << " " << r.type;
}

TEST_F(DriverCodesTest, ManagerSwitchesReachTheManager) {
    // The manager is one shared instance that outlives the test, so both switches are set back to
    // 0 before the end.
    EXPECT_EQ(0, QX_SetDisabledEntityCert(1));
    EXPECT_EQ(1, CCertManage::GetInstance().GetDisabledEntityCert());
    EXPECT_EQ(0, QX_SetDisabledEntityCert(0));
    EXPECT_EQ(0, CCertManage::GetInstance().GetDisabledEntityCert());
    EXPECT_EQ(0, QX_SetDisabledWaitSKFKeyEvent(1));
    EXPECT_EQ(1, CCertManage::GetInstance().GetDisabledWaitSKFKeyEvent());
    EXPECT_EQ(0, QX_SetDisabledWaitSKFKeyEvent(0));
    EXPECT_EQ(0, CCertManage::GetInstance().GetDisabledWaitSKFKeyEvent());
}
