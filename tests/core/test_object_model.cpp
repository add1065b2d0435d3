// The certificate object's two bases and the defaults every back-end inherits.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "CoreFixtures.h"
#include "QXUtils.h"

using namespace coretest;

namespace {

// Objects built here start uninitialised: a test that needs SignData to succeed has to call Init
// itself, as the CancelSign test does.
class ObjectModelTest : public CoreTest {
protected:
    // Sets the certificate and nothing else, so a test that needs a drive type, a PIN flag or a
    // token serial puts it on the object afterwards.
    CertSpec spec(const std::string& serial) {
        CertSpec s;
        s.cert = rsaCert(serial);
        return s;
    }
};

// One object goes through all the steps, so each row's expected fields include what earlier rows
// left behind. Rows cannot be moved or removed on their own.
TEST_F(ObjectModelTest, SetCertB64Sequence) {
    qxtest::TestCert a = rsaCert("0A11"), b = rsaCert("0B22");
    TestCertObject obj(spec("0C33"));
    struct Step {
        std::string cert;
        bool isSign;
        int code;
        std::string signCert, encCert, sn;
    };
    // The spec's certificate has serial 0C33, yet the serial field is empty until a signing
    // certificate is accepted, which fills it with 0A11. Storing b as encryption certificate
    // leaves the serial alone. From then on the object is bound: b as signing certificate gives
    // 25028 and empties the signing field, while 0A11 stays.
    const Step steps[] = {
        {"", true, 20010, "", "", ""},                            // empty signing certificate: unreadable
        {"not base64 at all", true, 20010, "", "", ""},
        {"", false, 10005, "", "", ""},                           // empty encryption certificate: stored empty
        {b.b64(), false, 0, "", b.b64(), ""},
        {a.b64(), true, 0, a.b64(), b.b64(), "0A11"},
        {a.b64(), true, 0, a.b64(), b.b64(), "0A11"},            // same serial again: unchanged
        {b.b64(), true, 25028, "", b.b64(), "0A11"},             // another serial: emptied, serial kept
        {"", false, 10005, "", "", "0A11"},
    };
    int i = 0;
    for (const Step& s : steps) {
        // Tags a failure with the zero-based row number.
        SCOPED_TRACE(i++);
        EXPECT_EQ(obj.SetCertB64(s.cert, s.isSign), s.code);
        EXPECT_EQ(obj.signCertField(), s.signCert);
        EXPECT_EQ(obj.encCertField(), s.encCert);
        EXPECT_EQ(obj.certSNField(), s.sn);
    }
}

// Statuses 0, 1 and 2 are accepted; 3 and -1 are refused with 10001 and leave the last accepted
// value in place. Status 1 keeps the remembered PIN.
TEST_F(ObjectModelTest, StatusAndTokenSerial) {
    TestCertObject obj(spec("01"));
    obj.rememberPin("1234");
    EXPECT_EQ(obj.SetStatus(1), 0);
    EXPECT_EQ(obj.GetPin(), "1234");
    EXPECT_EQ(obj.SetStatus(3), 10001);
    EXPECT_EQ(obj.SetStatus(-1), 10001);
    EXPECT_EQ(obj.GetStatus(), 1);
    EXPECT_EQ(obj.SetStatus(2), 0);
    EXPECT_EQ(obj.GetStatus(), 2);
    EXPECT_EQ(obj.GetPin(), "");  // a gone token forgets its PIN
    EXPECT_EQ(obj.SetStatus(0), 0);

    // The first token serial is stored and ties the object to it: TK01 again succeeds, and neither
    // other spelling replaces it.
    EXPECT_EQ(obj.SetUkeySN("TK01"), 0);
    EXPECT_EQ(obj.SetUkeySN("TK01"), 0);
    EXPECT_EQ(obj.SetUkeySN("tk01"), 25027);  // exact comparison
    EXPECT_EQ(obj.SetUkeySN("TK02"), 25027);
}

TEST_F(ObjectModelTest, CachePinTransitions) {
    // previous value, new value, keepVerified -> PIN-verified flag afterwards (was true)
    struct Row {
        int from, to;
        bool keep, verifiedAfter;
    };
    // In these rows the flag falls when the previous value is 0 and keep is false, whatever the
    // new value: 0->0 drops it just as 0->1 does. Coming from 1, it survives even when caching is
    // switched off.
    const Row rows[] = {
        {0, 1, false, false},  // switching caching on asks once more
        {0, 1, true, true},    // the process-wide setting keeps it
        {1, 0, false, true},
        {1, 1, false, true},
        {0, 0, false, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.from << "->" << r.to << " keep " << r.keep);
        TestCertObject obj(spec("02"));
        // The starting value goes in before the flag is raised, so that the second call alone
        // decides what is left of the flag.
        obj.SetIsUseCachePin(r.from, true);
        obj.setPinVerified(true);
        EXPECT_EQ(obj.SetIsUseCachePin(r.to, r.keep), 0);
        EXPECT_EQ(obj.GetIsUseCachePin(), r.to);
        EXPECT_EQ(obj.pinVerified(), r.verifiedAfter);
    }
}

// The status describes the certificate passed in, not the object's own, and an expired certificate
// is still a successful call: the return code is 0 and only the status tells 3 from 2.
TEST_F(ObjectModelTest, CertStatusExByValidity) {
    TestCertObject obj(spec("03"));
    qxtest::TestCert valid = rsaCert("04"), expired = rsaCert("05", -86400);
    int status = -1;
    EXPECT_EQ(obj.GetCertStatusEx(valid.b64(), &status), 0);
    EXPECT_EQ(status, 2);
    EXPECT_EQ(obj.GetCertStatusEx(expired.b64(), &status), 0);
    EXPECT_EQ(status, 3);
    // An unreadable certificate fails and still writes a status, 5, so the output is not left at
    // the 3 of the call before.
    EXPECT_EQ(obj.GetCertStatusEx("garbage", &status), 20010);
    EXPECT_EQ(status, 5);
    EXPECT_EQ(obj.GetCertStatusEx(valid.b64(), nullptr), 10005);
}

// CancelSign runs through SignData, which is why the recorder sees it. The "x" passed in does not
// reach the signed data, and the call always carries sign type 1 with no hash OID.
TEST_F(ObjectModelTest, CancelSignSignsTheFixedText) {
    TestCertObject obj(spec("06"));
    ASSERT_EQ(obj.Init(), 0);
    EXPECT_EQ(obj.CancelSign("06", "x"), 0);
    auto calls = recorder().signCalls();
    // Must stop the test on a mismatch, because the lines below index the first call.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].data, "CancelSign");
    EXPECT_EQ(calls[0].signType, 1);
    EXPECT_EQ(calls[0].hashOid, "");
    TestCertObject fresh(spec("07"));  // not initialised: its SignData failure is the answer
    EXPECT_EQ(fresh.CancelSign("07", ""), 25010);
}

TEST_F(ObjectModelTest, UserDataIsSharedByEveryObject) {
    TestCertObject a(spec("08")), b(spec("09"));
    // A preset value shows that reading a key nobody has set succeeds and empties the output
    // instead of leaving it alone.
    std::string v = "stale";
    EXPECT_EQ(b.GetUserData("serverType", v), 0);
    EXPECT_EQ(v, "");
    EXPECT_EQ(a.SetUserData("serverType", "2"), 0);
    EXPECT_EQ(b.GetUserData("serverType", v), 0);
    EXPECT_EQ(v, "2");
    EXPECT_EQ(b.SetUserData("serverType", "3"), 0);  // replaces, never two values
    EXPECT_EQ(a.GetUserData("serverType", v), 0);
    EXPECT_EQ(v, "3");
}

// The second argument selects the answer: 0 gives the whole JSON document, 1 the provider name, 2
// the CA type as text. With 3 the call fails with 36003.
TEST_F(ObjectModelTest, ProviderInfoOfThePhysicalTokens) {
    // The version in the document comes from the configuration, so it has to be set before the
    // call.
    home.setConfig("version", "version", "5.1.2.3");
    TestCertObject obj(spec("0A"));
    std::string out;
    ASSERT_EQ(obj.GetProviderInfo(out, 0), 0);
    Json::Value doc;
    ASSERT_TRUE(WRX_ParseJson(out, doc));
    EXPECT_EQ(doc["providerName"].asString(), "voDE");
    EXPECT_EQ(doc["version"].asString(), "5.1.2.3");
    EXPECT_EQ(doc["CAType"].asInt(), 0);
    EXPECT_FALSE(doc["companyName"].asString().empty());
    EXPECT_TRUE(doc.isMember("extend"));
    EXPECT_EQ(obj.GetProviderInfo(out, 1), 0);
    EXPECT_EQ(out, "voDE");
    EXPECT_EQ(obj.GetProviderInfo(out, 2), 0);
    EXPECT_EQ(out, "0");
    EXPECT_EQ(obj.GetProviderInfo(out, 3), 36003);
    EXPECT_EQ(out, "0");  // unchanged
}

TEST_F(ObjectModelTest, SignDescribeInfoOnlyTouchesCachePin) {
    TestCertObject obj(spec("0B"));
    // Each text is accepted with 0 yet changes nothing: a foreign key, broken JSON, an empty text,
    // an array instead of an object, and the number given as a string. Only the integer form
    // further down switches caching on.
    const char* texts[] = {"{\"other\":1}", "not json", "", "[1]", "{\"isUseCachePin\":\"1\"}"};
    for (const char* t : texts) {
        EXPECT_EQ(obj.SetSignDescribeInfo(t), 0) << t;
        EXPECT_EQ(obj.cachePinField(), 0) << t;
    }
    EXPECT_EQ(obj.SetSignDescribeInfo("{\"isUseCachePin\":1}"), 0);
    EXPECT_EQ(obj.cachePinField(), 1);
}

TEST_F(ObjectModelTest, InitExOnlyForCATypeZero) {
    TestCertObject obj(spec("0C"));
    moduleFile("drv_skf.so");
    // CAType has to be present and an integer: a missing one does not count as 0, and the string
    // "0" is refused like the value 1.
    EXPECT_EQ(obj.InitEx("{\"CAType\":1,\"initInfo\":\"{}\"}"), 36003);
    EXPECT_EQ(obj.InitEx("{\"initInfo\":\"{}\"}"), 36003);
    EXPECT_EQ(obj.InitEx("{\"CAType\":\"0\",\"initInfo\":\"{}\"}"), 36003);
    EXPECT_EQ(obj.InitEx("nonsense"), 36003);
    // The refusals must come before any driver is touched: the manager is still uninitialised and
    // the load count is 0.
    EXPECT_FALSE(mgr.IsInit());
    EXPECT_EQ(holderLog().loadCount(QX_DRIVER_SKF), 0);
    // The value of initInfo is JSON text inside a JSON string. Building the outer document with
    // the JSON writer escapes the inner quotes.
    std::string init = "{\"DriveSupportFlag\":3,\"UKeyList\":[{\"name\":\"drv_skf.so\",\"driveType\":\"SKF\"}]}";
    Json::Value doc;
    doc["CAType"] = 0;
    doc["initInfo"] = init;
    EXPECT_EQ(obj.InitEx(WRX_JsonWrite(doc)), 0);
    EXPECT_TRUE(mgr.IsInit());
    EXPECT_EQ(holderLog().loadCount(QX_DRIVER_SKF), 1);
}

// Covers both the copy constructor and assignment. The copy must carry the PIN-verified flag and
// the seal list along with the plain settings.
TEST_F(ObjectModelTest, CopyKeepsFieldsAndSeals) {
    TestCertObject a(spec("0D"));
    a.SetIsUseCachePin(1, true);
    a.setPinVerified(true);
    a.setDriveType(QX_DRIVE_CSP_SKF);
    _seal_Info_s seal;
    seal.esID = "seal-1";
    a.addSeal(seal);
    TestCertObject b(a);
    EXPECT_EQ(b.GetCertDriveType(), QX_DRIVE_CSP_SKF);
    EXPECT_EQ(b.GetIsUseCachePin(), 1);
    EXPECT_TRUE(b.pinVerified());
    ASSERT_EQ(b.seals().size(), 1u);
    EXPECT_EQ(b.seals()[0].esID, "seal-1");
    TestCertObject c(spec("0E"));
    c = a;
    EXPECT_EQ(c.seals().size(), 1u);
    EXPECT_EQ(c.GetCertDriveType(), QX_DRIVE_CSP_SKF);
}

}  // namespace

namespace {

// Itanium C++ ABI: a pointer to a virtual member holds 1 + the byte offset of its vtable
// entry. The virtual destructor takes two entries (complete and deleting), so operation k
// of the table sits at entry k + 1.
template <class M>
long VtableEntry(M member) {
    // Mirrors the two words of a member pointer: the encoded function or table offset, then the
    // adjustment applied to the object pointer.
    struct Rep {
        uintptr_t ptr;
        ptrdiff_t adj;
    } rep;
    // The copy below reads raw bytes, so a member pointer of another size must stop the build
    // rather than give a wrong entry.
    static_assert(sizeof(member) == sizeof(Rep), "Itanium member pointer");
    memcpy(&rep, &member, sizeof rep);
    // An even ptr is a plain function address, so a non-virtual member yields -1. With 8-byte
    // pointers a ptr of 17 means offset 16, which is entry 2.
    return (rep.ptr & 1) ? (long)((rep.ptr - 1) / sizeof(void*)) : -1;
}

// Operations are numbered from 1, so Init, operation 1, is expected at entry 2. The operation's
// name is added to the failure text.
#define SLOT(op, k) EXPECT_EQ(VtableEntry(&QXCertBase::op), (k) + 1) << #op

// Callers built separately reach these operations by table position. Inserting, removing or
// reordering a virtual function in QXCertBase shifts each entry after it, so such a change shows
// up here.
TEST(ObjectLayout, OperationsKeepTheirSlots) {
    SLOT(Init, 1); SLOT(GetCertSN, 2); SLOT(VerifyPin, 3); SLOT(VerifyPinByDlg, 4); SLOT(ChangePinByDlg, 5);
    SLOT(SignData, 6); SLOT(SignDataOES, 7); SLOT(PriKeyDecrypt, 8); SLOT(PriKeyDecryptByP1, 9);
    SLOT(GetSignCert, 10); SLOT(GetEncryptCert, 11); SLOT(GetUkeySerialNum, 12); SLOT(EnumUkeyFile, 13);
    SLOT(SetUkeyFile, 14); SLOT(GetUkeyFile, 15); SLOT(DeleteUkeyFile, 16); SLOT(UkeyUnlock, 17);
    SLOT(GetCertDriveType, 18); SLOT(GetDllName, 19); SLOT(UkeyChangePin, 20); SLOT(SymmEncrypt, 21);
    SLOT(SetIsUseCachePin, 22); SLOT(GetIsUseCachePin, 23); SLOT(UpdateDevice, 24); SLOT(VortaExpandByDlg, 25);
    SLOT(GetSeal, 26); SLOT(InitEx, 27); SLOT(SetSignDescribeInfo, 28); SLOT(CancelSign, 29);
    SLOT(GetCertStatusEx, 30); SLOT(GetSealStatus, 31); SLOT(SetCurCertSN, 32); SLOT(SetAppId, 33);
    SLOT(GetEncPubKey, 34); SLOT(SetUserData, 35); SLOT(GetUserData, 36); SLOT(GetUserInfo, 37);
    SLOT(CreateCARequestTask, 38); SLOT(QueryCARequestTask, 39); SLOT(GetProviderInfo, 40);
    SLOT(GetPINInfo, 41); SLOT(GetPubKeyAndAuthInfo, 42); SLOT(GetP7DecodeData, 43);
    SLOT(GetDecodeSignedDataFromP7, 44); SLOT(GetContainerName, 45);
    // The second base: five operations and no destructor entry.
    EXPECT_EQ(VtableEntry(&CertInfoBase::SetStatus), 0);
    // Entries count from 0 in this table; a virtual destructor declared ahead of SetStatus would
    // push all five back by two.
    EXPECT_EQ(VtableEntry(&CertInfoBase::GetStatus), 1);
    EXPECT_EQ(VtableEntry(&CertInfoBase::SetUkeySN), 2);
    EXPECT_EQ(VtableEntry(&CertInfoBase::SetCertB64), 3);
    EXPECT_EQ(VtableEntry(&CertInfoBase::GetPin), 4);
}

}  // namespace
