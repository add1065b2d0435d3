// The sign-type table and the sign path of QX_SignData / QX_SignDataEx, with lookups of
// filed certificates.
#include <gtest/gtest.h>

#include <cstring>

#include "CoreFixtures.h"
#include "QXUtils.h"

using namespace coretest;

namespace {

// The verify flag matters for one value in the table: external type 0 is accepted as internal 0
// when verifying and refused when signing. All other rows given in both modes answer alike.
TEST(SignTypeTable, ExternalToInternal) {
    struct Row {
        long external;
        bool verify;
        int code;
        int internal;
    };
    // The external values are not a continuous range: 0x20002 maps to 4 and 0x20004 to 7, while
    // 0x20003 between them is refused in both modes. Adding a type therefore means adding its
    // exact value, not widening a range.
    const Row rows[] = {
        {0x10000, false, 0, 1}, {0x20000, false, 0, 2}, {0x20001, false, 0, 3}, {0x20002, false, 0, 4},
        {0x20004, false, 0, 7}, {0x40000, false, 0, 5}, {0x41000, false, 0, 6}, {0x10000, true, 0, 1},
        {0x41000, true, 0, 6},  {0, true, 0, 0},        {0, false, 10001, -1},  {0x20003, false, 10001, -1},
        {0x20003, true, 10001, -1}, {1, false, 10001, -1}, {-1, true, 10001, -1}, {0x30000, false, 10001, -1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << r.external << " verify " << r.verify);
        // Reset for each row, so that a refused type which wrote to the output would be noticed.
        int internal = -1;
        EXPECT_EQ(QX_CheckSignType(r.external, &internal, r.verify), r.code);
        EXPECT_EQ(internal, r.internal);  // untouched on failure
    }
    EXPECT_EQ(QX_CheckSignType(0x10000, nullptr, false), 10005);
}

// Starts each test with one certificate, serial 1A2B3C, among the devices. Tests add further
// devices themselves, and sign() hides the Base64 input and the buffer handling.
class SignPathTest : public CoreTest {
protected:
    void SetUp() override {
        CoreTest::SetUp();
        alice.cert = rsaCert("1A2B3C");
        devices().add("alice", alice);
    }

    // Signs through the plain export; the signature text on success.
    int sign(const char* sn, const std::string& data, long type, std::string* sigOut = nullptr,
             const char* certB64 = nullptr, const char* hashOid = "2.16.840.1.101.3.4.2.1") {
        // The export takes its data as Base64 text and decodes it itself, so the helper encodes
        // first and callers may pass raw bytes.
        std::string b64 = WRX_Base64Encode(data);
        char buf[4096];
        // Carries the buffer's capacity in; the export overwrites it with the length used or
        // needed.
        ULONG len = sizeof buf;
        int r = QX_SignDataEx(sn, b64.c_str(), type, hashOid, buf, &len, certB64);
        // A failed call leaves the caller's string as it was.
        if (r == 0 && sigOut) *sigOut = buf;
        return r;
    }

    CertSpec alice;
};

TEST_F(SignPathTest, SignatureReachesTheCallerAndVerifies) {
    // The length is explicit because the text holds a zero byte: 8 characters, the zero and 10
    // more make 19. Without it the string would end after "contract" and the test would miss
    // truncation.
    const std::string data("contract\0with bytes", 19);
    std::string b64 = WRX_Base64Encode(data);
    char buf[4096];
    ULONG len = sizeof buf;
    ASSERT_EQ(QX_SignData("1a2b3c", b64.c_str(), 0x10000, "2.16.840.1.101.3.4.2.1", buf, &len), 0);
    // The returned length counts the terminator.
    EXPECT_EQ(len, strlen(buf) + 1);

    // slot 6 saw the decoded bytes, the internal type and the hash OID.
    auto calls = recorder().signCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].certSN, "1A2B3C");
    EXPECT_EQ(calls[0].data, data);
    EXPECT_EQ(calls[0].signType, 1);
    EXPECT_EQ(calls[0].hashOid, "2.16.840.1.101.3.4.2.1");

    // An independent check of what came out of the caller's buffer.
    std::string dir = qxtest::scratchDir();
    alice.cert.writePem(dir + "cert.pem");
    WRX_WriteAll(dir + "data.bin", data);
    // The caller receives the signature as Base64 text, while openssl needs the raw bytes.
    WRX_WriteAll(dir + "sig.bin", WRX_Base64Decode(buf));
    std::string out;
    // The dgst command verifies with a bare public key, so the key is first taken out of the
    // certificate.
    ASSERT_EQ(qxtest::run("openssl x509 -in " + dir + "cert.pem -pubkey -noout > " + dir + "pub.pem"), 0);
    EXPECT_EQ(qxtest::run("openssl dgst -sha256 -verify " + dir + "pub.pem -signature " + dir + "sig.bin " + dir +
                              "data.bin",
                          &out),
              0)
        << out;
}

TEST_F(SignPathTest, EverySignTypeReachesTheObjectConverted) {
    // Type 0x20004 is kept out of this list because the back-end answers it with 25013 instead of
    // a signature.
    const std::pair<long, int> types[] = {{0x10000, 1}, {0x20000, 2}, {0x20001, 3}, {0x20002, 4},
                                          {0x40000, 5}, {0x41000, 6}};
    for (auto& t : types) EXPECT_EQ(sign("1A2B3C", "d", t.first), 0) << std::hex << t.first;
    auto calls = recorder().signCalls();
    ASSERT_EQ(calls.size(), 6u);
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(calls[i].signType, types[i].second);

    // Accepted by the table, refused by the back-end with its own code.
    EXPECT_EQ(sign("1A2B3C", "d", 0x20004), 25013);
    // The recorder also keeps calls the back-end refuses, which shows that the refusal came after
    // conversion to 7.
    EXPECT_EQ(recorder().signCalls().back().signType, 7);
    // Rejected before any lookup.
    recorder().reset();
    EXPECT_EQ(sign("1A2B3C", "d", 0), 10001);
    EXPECT_EQ(sign("1A2B3C", "d", 0x12345), 10001);
    EXPECT_TRUE(recorder().signCalls().empty());
}

TEST_F(SignPathTest, BufferTooSmallWritesNothing) {
    std::string full;
    ASSERT_EQ(sign("1A2B3C", "abc", 0x10000, &full), 0);
    std::string b64 = WRX_Base64Encode("abc");
    // Filled with a marker so that a single written byte would show. If the signature text had 344
    // characters, the call would be offered 344 and asked for 345.
    std::vector<char> buf(full.size() + 1, 'X');
    ULONG len = (ULONG)full.size();  // no room for the terminator
    EXPECT_EQ(QX_SignData("1A2B3C", b64.c_str(), 0x10000, "", buf.data(), &len), 10012);
    EXPECT_EQ(len, full.size() + 1);  // the size it needs
    EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](char c) { return c == 'X'; }));
    len = (ULONG)full.size() + 1;
    EXPECT_EQ(QX_SignData("1A2B3C", b64.c_str(), 0x10000, "", buf.data(), &len), 0);
    // The reference was made with the SHA-256 OID and this one with an empty OID, so equality also
    // shows that both lead to the same digest.
    EXPECT_EQ(std::string(buf.data()), full);  // RSA PKCS#1 v1.5 is deterministic
}

TEST_F(SignPathTest, BadArgumentsNeverCrash) {
    std::string b64 = WRX_Base64Encode("abc");
    char buf[4096];
    ULONG len = sizeof buf;
    struct Row {
        const char* sn;
        const char* data;
        char* out;
        ULONG* len;
        int code;
    };
    // Each row spoils one argument of an otherwise good call. Missing arguments, null or empty,
    // give 10005; data that is present but not Base64 gives 10001.
    const Row rows[] = {
        {nullptr, b64.c_str(), buf, &len, 10005}, {"", b64.c_str(), buf, &len, 10005},
        {"1A2B3C", nullptr, buf, &len, 10005},    {"1A2B3C", "", buf, &len, 10005},
        {"1A2B3C", b64.c_str(), nullptr, &len, 10005}, {"1A2B3C", b64.c_str(), buf, nullptr, 10005},
        {"1A2B3C", "%%%not base64%%%", buf, &len, 10001},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << (r.sn ? r.sn : "null") << " / " << (r.data ? r.data : "null"));
        // An earlier call may have changed the length, so each row gets the full capacity back.
        len = sizeof buf;
        EXPECT_EQ(QX_SignData(r.sn, r.data, 0x10000, "", r.out, r.len), r.code);
    }
    // Matches the last row of the table, the Base64 failure; a new row at the end with another
    // code would change this value.
    EXPECT_EQ(WRX_GetLastError(), 10001);  // failures are recorded
    // A null hash OID is an empty one.
    len = sizeof buf;
    EXPECT_EQ(QX_SignData("1A2B3C", b64.c_str(), 0x10000, nullptr, buf, &len), 0);
    EXPECT_EQ(recorder().signCalls().back().hashOid, "");
}

TEST_F(SignPathTest, LookupOutcomes) {
    CertSpec gone;
    gone.cert = rsaCert("0DEAD0");
    devices().add("gone", gone);
    std::vector<std::string> sns;
    // Files both certificates while both devices are present. It has to run before the device goes
    // away, since the 25029 below is for a certificate that is known but absent; one never filed
    // gives 25005.
    ASSERT_EQ(QX_GetAllCert(sns), 0);
    EXPECT_EQ(sns.size(), 2u);
    devices().setPresent("gone", false);

    EXPECT_EQ(sign("0DEAD0", "d", 0x10000), 25029);  // filed, but its device is gone
    EXPECT_EQ(sign("FFFF", "d", 0x10000), 25005);
    EXPECT_EQ(sign("1a2b3c", "d", 0x10000), 0);      // serials ignore letter case
    devices().setPresent("gone", true);
    EXPECT_EQ(sign("0DEAD0", "d", 0x10000), 0);      // back again: the same object
}

// When a certificate is passed, its serial replaces the serial argument for the lookup, and its
// key is then compared with the filed one. The serial alone is not enough for a match.
TEST_F(SignPathTest, GivenCertificateSelectsAndMustMatchTheKey) {
    std::string sig;
    // certB64 decides the serial, whatever certSN says.
    EXPECT_EQ(sign("FFFF", "d", 0x10000, &sig, alice.cert.b64().c_str()), 0);
    EXPECT_EQ(recorder().signCalls().back().certSN, "1A2B3C");

    // Same serial, other key pair: refused before anything is signed.
    recorder().reset();
    qxtest::TestCert impostor = rsaCert("1A2B3C");
    EXPECT_EQ(sign("1A2B3C", "d", 0x10000, nullptr, impostor.b64().c_str()), 33026);
    EXPECT_TRUE(recorder().signCalls().empty());

    qxtest::TestCert stranger = rsaCert("77");
    // The serial argument is a filed one, yet the lookup fails, because the serial of the given
    // certificate, 77, decides.
    EXPECT_EQ(sign("1A2B3C", "d", 0x10000, nullptr, stranger.b64().c_str()), 25005);
    EXPECT_EQ(sign("1A2B3C", "d", 0x10000, nullptr, "not a certificate"), 20010);
    // An empty certB64 is the same as none.
    EXPECT_EQ(sign("1A2B3C", "d", 0x10000, nullptr, ""), 0);
}

TEST_F(SignPathTest, InitCertReleaseAndTokenLookup) {
    CertSpec token;
    token.cert = rsaCert("5A5A");
    token.driveType = QX_DRIVE_SKF;
    token.ukeySN = "Tk-Mixed01";
    token.dllName = "vendor_skf.dll";
    devices().add("token", token);
    CertSpec broken;  // a token whose object cannot initialise: filed by token serial
    broken.cert = rsaCert("6B6B");
    broken.driveType = QX_DRIVE_SKF;
    broken.ukeySN = "TK-EMPTY";
    broken.dllName = "other_skf.dll";
    broken.initResult = 25007;
    devices().add("broken", broken);

    QXCertBase* a = nullptr;
    QXCertBase* b = nullptr;
    ASSERT_EQ(QX_InitCert("1a2b3c", &a, true), 0);
    ASSERT_NE(a, nullptr);
    // Releasing clears the caller's pointer and does not remove the object from the manager: the
    // two calls that follow both get the same object, whatever their last argument.
    EXPECT_EQ(QX_ReleaseCert(&a), 0);
    EXPECT_EQ(a, nullptr);
    ASSERT_EQ(QX_InitCert("1A2B3C", &b, false), 0);
    ASSERT_EQ(QX_InitCert("1A2B3C", &a, true), 0);
    EXPECT_EQ(a, b);  // still the manager's, the same object
    EXPECT_EQ(QX_ReleaseCert(nullptr), 10005);
    EXPECT_EQ(QX_InitCert("", &a, true), 10005);
    EXPECT_EQ(QX_InitCert("1A2B3C", nullptr, true), 10005);

    QXCertBase* t = nullptr;
    // Token serials are found regardless of letter case, while the stored spelling stays
    // Tk-Mixed01 in listings.
    ASSERT_EQ(QX_InitCertByUkeySN("tk-mixed01", &t, false), 0);
    std::string sn;
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->GetCertSN(sn), 0);
    EXPECT_EQ(sn, "5A5A");
    // Cleared so that the null check after the next call cannot pass on the previous token's
    // pointer.
    t = nullptr;
    ASSERT_EQ(QX_InitCertByUkeySN("TK-EMPTY", &t, false), 0);
    ASSERT_NE(t, nullptr);
    // The object is handed out although its initialisation failed; it is reachable by token serial
    // but has no certificate serial to give.
    EXPECT_EQ(t->GetCertSN(sn), 25010);
    EXPECT_EQ(QX_InitCertByUkeySN("NOSUCH", &t, false), 25005);

    // The list starts with one serial already in it, and the result must not hold it twice.
    std::vector<std::string> ukeys{"TK-EMPTY"};
    EXPECT_EQ(QX_GetAllUkeySN("", ukeys), 0);
    EXPECT_EQ(ukeys, (std::vector<std::string>{"TK-EMPTY", "Tk-Mixed01"}));
    ukeys.clear();
    // The filter is a list separated by semicolons, matched as part of the driver name and
    // ignoring case: VENDOR selects vendor_skf.dll, and the unmatched first entry does no harm. If
    // no entry matches, the call gives 25026.
    EXPECT_EQ(QX_GetAllUkeySN("nothing;VENDOR", ukeys), 0);
    EXPECT_EQ(ukeys, (std::vector<std::string>{"Tk-Mixed01"}));
    ukeys.clear();
    EXPECT_EQ(QX_GetAllUkeySN("absent.dll", ukeys), 25026);
}

TEST_F(SignPathTest, CachePinSettings) {
    CertSpec bob;
    bob.cert = rsaCert("B0B0");
    devices().add("bob", bob);
    std::vector<std::string> sns;
    // The settings by serial work on filed objects, so both certificates are filed first.
    ASSERT_EQ(QX_GetAllCert(sns), 0);
    EXPECT_EQ(QX_GetIsUseCachePin(), 0);
    const std::string b = bob.cert.serialHex();
    // A setting for one certificate stays with it: neither alice's value nor the process-wide one
    // moves.
    EXPECT_EQ(QX_SetIsUseCachePinByCertSN(b.c_str(), 1), 0);
    EXPECT_EQ(QX_GetIsUseCachePinByCertSN(b.c_str()), 1);
    EXPECT_EQ(QX_GetIsUseCachePinByCertSN("1A2B3C"), 0);
    EXPECT_EQ(QX_GetIsUseCachePinByCertSN("NOPE"), 0);  // unknown: the process-wide value
    EXPECT_EQ(QX_SetIsUseCachePinByCertSN("NOPE", 1), 25005);
    EXPECT_EQ(QX_SetIsUseCachePinByCertSN(nullptr, 1), 10005);
    EXPECT_EQ(QX_GetIsUseCachePin(), 0);
    EXPECT_EQ(QX_SetIsUseCachePin(1), 0);
    EXPECT_EQ(QX_GetIsUseCachePin(), 1);
    // The process-wide setter also reaches objects filed earlier, here alice's, which still had 0.
    EXPECT_EQ(QX_GetIsUseCachePinByCertSN("1A2B3C"), 1);
    EXPECT_EQ(QX_GetIsUseCachePinByCertSN(nullptr), 1);
    // A new object takes the process-wide value when filed.
    CertSpec carol;
    carol.cert = rsaCert("CA401");
    devices().add("carol", carol);
    // Listing again is what files carol, and so what gives her object the value 1.
    ASSERT_EQ(QX_GetAllCert(sns), 0);
    EXPECT_EQ(QX_GetIsUseCachePinByCertSN(carol.cert.serialHex().c_str()), 1);
}

TEST_F(SignPathTest, UnbuiltPartsAnswerClearly) {
    EXPECT_EQ(QX_VerifySignedData("a", "b", "c", QX_SIGN_RAW, ""), 10013);
    EXPECT_EQ(QX_OpenBrowser(nullptr, nullptr, nullptr), 20007);
    EXPECT_EQ(QX_CloseBrowser(nullptr), 20007);
    std::string sn;
    // With a single candidate the selection answers at once and needs no window; adding the second
    // certificate below is what forces a choice.
    EXPECT_EQ(QX_SelectCert("", false, 2, nullptr, "", sn), 0);  // one certificate: no dialog
    EXPECT_EQ(sn, "1A2B3C");
    CertSpec other;
    other.cert = rsaCert("2B");
    devices().add("other", other);
    EXPECT_EQ(QX_SelectCert("", false, 2, nullptr, "", sn), 20007);  // two: the dialog is missing
    EXPECT_EQ(QX_SetClientCode("code"), 0);
    EXPECT_EQ(mgr.GetClientCode(), "code");
}

}  // namespace
