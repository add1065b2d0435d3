// Choosing the container of a key pair: deletion of replaced certificates' containers,
// new containers and their names, selection by public key.
#include <gtest/gtest.h>

#include <cstring>

#include "FeiTianStdUkeyMgr.h"
#include "QXUkey.h"
#include "QXUtils.h"
#include "UkeyTestUtil.h"

namespace {

using Names = std::vector<std::string>;
// makeApp takes the administrator's PIN before the user's, while select() falls back on kUser, so
// a test meets a PIN failure only by passing another string.
const char* kUser = "user-1111";
const char* kAdmin = "admin-2222";
const char* kApp = "Zelmora";

// Each test starts with token A1 holding the one application kApp and the driver loaded, but no
// device open. The tests first fill the token, then call connect(), then select(), and compare the
// container list with what should be left.
class ContainerTest : public ukeytest::UkeyTest {
protected:
    // The token and its application exist before the driver is loaded. A failed ASSERT in SetUp
    // makes gtest skip the test body, so no test runs without a driver.
    void SetUp() override {
        UkeyTest::SetUp();
        makeToken("A1");
        makeApp("A1", kApp, kAdmin, kUser);
        std::string dll = WRX_WideCharToUtf8(moduleDll());
        ASSERT_EQ(LoadSKFDriver(dll.c_str()), 0);
    }
    // Opens A1 for the select() that follows. Tests that select twice call this again in between,
    // so the second request starts from a new connection.
    void connect() { ASSERT_EQ(InitGlobalDevHandle("A1"), 0); }
    // A container with a key pair and a certificate of that key (serialHex) of the kind.
    qxtest::TestCert keyWithCert(const std::string& app, const std::string& con, int keyType,
                                 const std::string& serialHex, bool sign = true) {
        // makeKeyContainer hands back the public key through pub, and the certificate is built
        // over that same key, so container and certificate agree. The flag sign goes both into the
        // certificate and into the choice of the slot it is imported to.
        qxtest::PKeyPtr pub;
        makeKeyContainer("A1", app, kUser, con, keyType, &pub);
        qxtest::TestCert cert = certFor(pub, serialHex, sign);
        importCert("A1", app, kUser, con, sign, cert);
        return cert;
    }
    // name works both ways: on entry it is the requested container name, empty for none, and on
    // return the chosen one. The encryption serial comes before the signing serial, so a call
    // ending in "", "11AA" replaces a signing certificate.
    int select(const std::string& pubKeyHex, int keyType, bool newKeyPair, std::string& name,
               const std::string& delEnc = "", const std::string& delSign = "", const std::string& pin = kUser,
               int keySpec = 1) {
        return OpenAppAndConByPubKey(pubKeyHex, keyType, keySpec, pin, newKeyPair, name, delEnc, delSign);
    }
    // Hex of the public key the chosen container holds (SM2: X || Y; RSA: the modulus).
    std::string chosenKeyHex(int keyType, int keySpec = 1) {
        // The two marker strings keep "no container open" apart from "container open but its key
        // cannot be exported". Neither can equal a hex string, so a comparison with a key fails
        // readably.
        if (!g_hCon) return "<none>";
        if (keyType == 2) {
            ECCPUBLICKEYBLOB b;
            ULONG len = sizeof b;
            if (ftstd::SKF_ExportPublicKey(g_hCon, keySpec, reinterpret_cast<BYTE*>(&b), &len)) return "<no key>";
            // The coordinates sit right-aligned in 64-byte fields, so the 32 bytes of an SM2 value
            // start at offset 32. X and Y together give 128 hex digits, without the 04 prefix of
            // an uncompressed point.
            return skftest::hex(b.XCoordinate + 32, 32) + skftest::hex(b.YCoordinate + 32, 32);
        }
        RSAPUBLICKEYBLOB b;
        ULONG len = sizeof b;
        if (ftstd::SKF_ExportPublicKey(g_hCon, keySpec, reinterpret_cast<BYTE*>(&b), &len)) return "<no key>";
        // BitLen counts bits: a 2048-bit modulus gives 2048 / 8 = 256 bytes, or 512 hex digits.
        return skftest::hex(b.Modulus, b.BitLen / 8);
    }
};

// ---------------------------------------------------------------------------------------
// New containers
// ---------------------------------------------------------------------------------------
TEST_F(ContainerTest, NewContainerGetsTheFirstFreeDefaultName) {
    // This container has a certificate and must survive, which keeps the plain default name taken.
    // The next one has only a key, so the request clears it away and its name becomes the first
    // free one.
    keyWithCert(kApp, "RSA_Container", 1, "0101");
    makeKeyContainer("A1", kApp, kUser, "RSA_Container_1", 1);   // a key without certificate
    connect();
    std::string name;
    ASSERT_EQ(select("", 1, true, name), 0);
    EXPECT_EQ(name, "RSA_Container_1");
    EXPECT_EQ(containers("A1", kApp), (Names{"RSA_Container", "RSA_Container_1"}));
    // The name alone would not tell a reused container from a new one. The old one held a key, so
    // a failing export shows that it was replaced.
    EXPECT_EQ(chosenKeyHex(1), "<no key>") << "the container without certificate was made anew";
}

TEST_F(ContainerTest, TakenDefaultNamesAreCountedOn) {
    // Both containers carry certificates, so neither is cleared away. The search goes past the
    // plain name and _1 and stops at _2.
    keyWithCert(kApp, "SM2_Container", 2, "0101");
    keyWithCert(kApp, "SM2_Container_1", 2, "0102");
    connect();
    std::string name;
    ASSERT_EQ(select("", 2, true, name), 0);
    EXPECT_EQ(name, "SM2_Container_2");
}

TEST_F(ContainerTest, DefaultNameByKeyType) {
    // No name is requested and the application is empty, so key type 2 alone decides the name, and
    // it gets no number.
    connect();
    std::string name;
    ASSERT_EQ(select("", 2, true, name), 0);
    EXPECT_EQ(name, "SM2_Container");
    EXPECT_NE(g_hCon, nullptr);
    EXPECT_EQ(containers("A1", kApp), Names{"SM2_Container"});
}

TEST_F(ContainerTest, RequestedNameThatExistsGives25045) {
    keyWithCert(kApp, "RSA_Container", 1, "0101");
    connect();
    std::string name = "RSA_Container";
    // A requested name is not counted on as a default name is: if it is taken, the request fails
    // and the container list stays as it was.
    EXPECT_EQ(select("", 1, true, name), 25045);
    EXPECT_EQ(containers("A1", kApp), Names{"RSA_Container"});
    // A free requested name is used as it is, and empty containers are left alone.
    makeKeyContainer("A1", kApp, kUser, "Empty", 2);
    connect();
    name = "Mine";
    ASSERT_EQ(select("", 2, true, name), 0);
    EXPECT_EQ(name, "Mine");
    // "Empty" holds a key pair but no certificate, the kind of container that a request without a
    // name removes. Asking for "Mine" by name leaves it in place.
    EXPECT_EQ(containers("A1", kApp), (Names{"RSA_Container", "Empty", "Mine"}));
}

TEST_F(ContainerTest, WrongPinCreatesNothing) {
    connect();
    std::string name;
    // The PIN is checked before anything is created, so the list stays empty and no container
    // handle is left behind.
    EXPECT_EQ(select("", 2, true, name, "", "", "wrong-pin"), 25136);   // SAR_PIN_INCORRECT
    EXPECT_TRUE(containers("A1", kApp).empty());
    EXPECT_EQ(g_hCon, nullptr);
}

// ---------------------------------------------------------------------------------------
// Deletion of replaced certificates' containers
// ---------------------------------------------------------------------------------------
TEST_F(ContainerTest, ReplacedSigningCertificateLosesItsContainerEvenWhenTheRestFails) {
    keyWithCert(kApp, "C1", 2, "11AA");
    keyWithCert(kApp, "C2", 2, "22BB");
    connect();
    std::string name = "C2";   // taken: the request fails after the deletion
    // The last argument names the signing serial 11AA, so C1 is deleted first. Only then does the
    // taken name C2 end the request with 25045, and the deletion is not undone.
    EXPECT_EQ(select("", 2, true, name, "", "11AA"), 25045);
    EXPECT_EQ(containers("A1", kApp), Names{"C2"});
}

TEST_F(ContainerTest, EncryptionSerialCountsOnlyWithoutSigningCertificate) {
    // One key pair serves both certificates of "Both", with signing serial 3333 and encryption
    // serial E333. "EncOnly" has just an encryption certificate, so the two containers differ in
    // whether a signing certificate is present.
    qxtest::PKeyPtr both;
    makeKeyContainer("A1", kApp, kUser, "Both", 2, &both);
    importCert("A1", kApp, kUser, "Both", true, certFor(both, "3333"));
    importCert("A1", kApp, kUser, "Both", false, certFor(both, "E333", false));
    keyWithCert(kApp, "EncOnly", 2, "E444", false);
    connect();
    std::string name;
    // E333 does match the encryption certificate of "Both", but the signing certificate beside it
    // protects the container. The request succeeds all the same and adds SM2_Container.
    ASSERT_EQ(select("", 2, true, name, "E333", ""), 0);
    EXPECT_EQ(containers("A1", kApp), (Names{"Both", "EncOnly", "SM2_Container"}));
    connect();
    name.clear();
    ASSERT_EQ(select("", 2, true, name, "E444", ""), 0);
    // The container made by the first request held nothing, so it went too.
    EXPECT_EQ(containers("A1", kApp), (Names{"Both", "SM2_Container"}));
}

TEST_F(ContainerTest, ReplacedContainerStaysWhenThePinFails) {
    keyWithCert(kApp, "C1", 2, "11AA");
    connect();
    std::string name;
    // Deletion needs the PIN as well: unlike a taken name, a wrong PIN stops the request before C1
    // is touched.
    EXPECT_NE(select("", 2, true, name, "", "11AA", "wrong-pin"), 0);
    EXPECT_EQ(containers("A1", kApp), Names{"C1"});
}

// ---------------------------------------------------------------------------------------
// Selection of an existing key pair
// ---------------------------------------------------------------------------------------
TEST_F(ContainerTest, SelectsTheContainerOfTheKey) {
    // The wanted key is in the second container, so a selection that simply took the first one
    // would fail here.
    keyWithCert(kApp, "K1", 2, "01");
    qxtest::TestCert second = keyWithCert(kApp, "K2", 2, "02");
    connect();
    std::string wanted = ukeytest::certPubKeyHex(second);
    std::string name;
    ASSERT_EQ(select(wanted, 2, false, name), 0);
    EXPECT_EQ(name, "K2");
    // certPubKeyHex gives the uncompressed point with its leading 04, which the exported
    // coordinates lack, so the prefix is added before comparing.
    EXPECT_EQ("04" + chosenKeyHex(2), wanted);
    EXPECT_NE(g_hApp, nullptr);
    int match = 0;
    // ConPubKeyCheck takes no handle and so depends on the container that select() left open. A
    // different key is not an error: the call still returns 0 and the answer is in match.
    EXPECT_EQ(ConPubKeyCheck(1, wanted, 2, &match), 0);
    EXPECT_EQ(match, 1);
    EXPECT_EQ(ConPubKeyCheck(1, ukeytest::certPubKeyHex(certFor(qxtest::makeKey(qxtest::KeyType::SM2), "03")), 2,
                             &match),
              0);
    EXPECT_EQ(match, 0);
}

TEST_F(ContainerTest, SelectsAnRsaContainerByItsModulus) {
    // The same two-container arrangement with key type 1, where the public key is compared by its
    // modulus.
    keyWithCert(kApp, "R1", 1, "01");
    qxtest::TestCert second = keyWithCert(kApp, "R2", 1, "02");
    connect();
    std::string name;
    ASSERT_EQ(select(ukeytest::certPubKeyHex(second), 1, false, name), 0);
    EXPECT_EQ(name, "R2");
}

TEST_F(ContainerTest, KeyWithoutCertificateIsFoundByItsKey) {
    qxtest::PKeyPtr pub;
    makeKeyContainer("A1", kApp, kUser, "Bare", 2, &pub);
    connect();
    std::string name;
    // The certificate built here is never imported. It only turns the container's public key into
    // the hex form that select() expects.
    ASSERT_EQ(select(ukeytest::certPubKeyHex(certFor(pub, "05")), 2, false, name), 0);
    EXPECT_EQ(name, "Bare");
}

TEST_F(ContainerTest, NoContainerHoldsTheKey) {
    keyWithCert(kApp, "K1", 2, "01");
    connect();
    // The key is freshly made and never put on the token, so no container can match it. With
    // newKeyPair false the call must not create one instead, and K1 has to stay the only
    // container.
    std::string other = ukeytest::certPubKeyHex(certFor(qxtest::makeKey(qxtest::KeyType::SM2), "09"));
    std::string name;
    EXPECT_EQ(select(other, 2, false, name), 10001);
    EXPECT_EQ(name, "");
    EXPECT_EQ(g_hCon, nullptr);
    EXPECT_EQ(containers("A1", kApp), Names{"K1"});
}

TEST_F(ContainerTest, CertificateOfAnotherKeyHidesTheContainerUnlessTheCheckIsOff) {
    qxtest::PKeyPtr pub;
    makeKeyContainer("A1", kApp, kUser, "M1", 2, &pub);
    // M1 now holds one key and a certificate of another. Asking for the container's own key fails
    // with 10001 while the certificate is compared too, and succeeds once CertPubKeyCheck is "0".
    importCert("A1", kApp, kUser, "M1", true, certFor(qxtest::makeKey(qxtest::KeyType::SM2), "0E"));
    std::string wanted = ukeytest::certPubKeyHex(certFor(pub, "0F"));
    connect();
    std::string name;
    EXPECT_EQ(select(wanted, 2, false, name), 10001);
    home.setConfig("QXCertBase", "CertPubKeyCheck", "0");
    connect();
    ASSERT_EQ(select(wanted, 2, false, name), 0);
    EXPECT_EQ(name, "M1");
}

TEST_F(ContainerTest, ApplicationWithoutContainersIsPassedOver) {
    // A vendor's empty application listed before ours: the key is found in ours and nothing
    // is created in the vendor's.
    skf().RemoveDevice("A1");
    // SetUp has already put kApp on A1, so the token is removed and built again to get "Vendor"
    // listed first.
    makeToken("A1");
    makeApp("A1", "Vendor", kAdmin, kUser);
    makeApp("A1", kApp, kAdmin, kUser);
    qxtest::TestCert cert = keyWithCert(kApp, "K1", 2, "01");
    connect();
    std::string name;
    ASSERT_EQ(select(ukeytest::certPubKeyHex(cert), 2, false, name), 0);
    EXPECT_EQ(name, "K1");
    EXPECT_TRUE(containers("A1", "Vendor").empty());
}

TEST_F(ContainerTest, ContainerThatFailsBeforeTheMatchDoesNotSpoilIt) {
    // The containers are made and the device is connected before the fault is set, so that its
    // single count is not used up by the preparation. It then strikes K1, and the final result
    // must be 0 for K2, not the error left by K1.
    keyWithCert(kApp, "K1", 2, "01");
    qxtest::TestCert second = keyWithCert(kApp, "K2", 2, "02");
    connect();
    // The first container of the walk does not open.
    skf().Control("{\"faults\":[{\"fn\":\"SKF_OpenContainer\",\"code\":167772173,\"count\":1}]}");
    std::string name;
    EXPECT_EQ(select(ukeytest::certPubKeyHex(second), 2, false, name), 0);
    EXPECT_EQ(name, "K2");
    skf().Control("{\"clearFaults\":true}");
}

TEST_F(ContainerTest, WithoutKeyTheFirstContainerIsTaken) {
    keyWithCert(kApp, "First", 2, "01");
    keyWithCert(kApp, "Second", 2, "02");
    connect();
    std::string name;
    // An empty key with newKeyPair false means any container will do, and the first one listed is
    // taken.
    ASSERT_EQ(select("", 2, false, name), 0);
    EXPECT_EQ(name, "First");
}

TEST_F(ContainerTest, WithoutKeyAnEmptyApplicationGivesNoContainer) {
    connect();
    std::string name;
    // An empty application gives the same 10001 as a key that no container holds, and nothing is
    // created.
    EXPECT_EQ(select("", 2, false, name), 10001);
    EXPECT_EQ(g_hCon, nullptr);
}

TEST_F(ContainerTest, ExistingKeyNeedsTheRightPin) {
    qxtest::TestCert cert = keyWithCert(kApp, "K1", 2, "01");
    connect();
    std::string name;
    // Finding the key is not enough: the PIN is checked for an existing pair too, with the same
    // code as when a container is created.
    EXPECT_EQ(select(ukeytest::certPubKeyHex(cert), 2, false, name, "", "", "wrong-pin"), 25136);
}

TEST_F(ContainerTest, CertificateCheck) {
    qxtest::TestCert cert = keyWithCert(kApp, "K1", 2, "01");
    connect();
    std::string name;
    ASSERT_EQ(select(ukeytest::certPubKeyHex(cert), 2, false, name), 0);
    // Starting from -1 shows that the call really writes match, since both of its answers are 0 or
    // 1.
    int match = -1;
    EXPECT_EQ(ConCertPubKeyCheck(g_hCon, 1, ukeytest::certPubKeyHex(cert), &match), 0);
    EXPECT_EQ(match, 1);
    EXPECT_EQ(ConCertPubKeyCheck(g_hCon, 1, "04abcdef", &match), 0);
    EXPECT_EQ(match, 0);
    // The second argument picks the certificate, 1 for signing and 0 for encryption. K1 has no
    // encryption certificate, so this is an error return, unlike the mismatch above, which returns
    // 0.
    EXPECT_EQ(ConCertPubKeyCheck(g_hCon, 0, ukeytest::certPubKeyHex(cert), &match), (int)SAR_CERTNOTFOUNTERR)
        << "no encryption certificate: the driver's code as it stands";
    EXPECT_EQ(match, 0);
}

// Takes over the fixture with another driver module. gtest does not rerun the tests of
// ContainerTest for a derived fixture, so just the test below uses this module.
class ReversedModulusTest : public ContainerTest {
protected:
    std::string moduleFile() const override { return "softskf_rsarev.so"; }
};

TEST_F(ReversedModulusTest, ModulusStoredBackwardsStillMatches) {
    keyWithCert(kApp, "R1", 1, "01");
    qxtest::TestCert second = keyWithCert(kApp, "R2", 1, "02");
    connect();
    std::string name;
    // The wanted hex comes from the certificate in the usual byte order while the driver stores
    // the modulus reversed, so the comparison has to accept both orders.
    ASSERT_EQ(select(ukeytest::certPubKeyHex(second), 1, false, name), 0);
    EXPECT_EQ(name, "R2");
}

}  // namespace
