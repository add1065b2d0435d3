// The seal forms of an SKF signature: the seal sign information (type 5), the complete seal
// (type 6) and the seal signature over a document digest (SignDataOES).
#include "SkfSignFixture.h"

#include "CertManageVerify.h"
#include "ESL.h"
#include "QXCertBase.h"
#include "QXErrorCodes.h"
#include "QXUtils.h"

using namespace skfsign;
using qxtest::kSm2Oid;

namespace {

// Children of the outermost SEQUENCE of der (asn1parse depth 1): offset and whole length.
struct Child {
    // The offset points at the tag byte and size includes the header, so offset and size cut out a
    // complete element; headerLen is what must be skipped to reach the content.
    size_t offset, size, headerLen;
    std::string text;
};

// Offsets are relative to the string passed in. To look inside a child, cut it out with bytesOf
// and parse that piece again. A failing openssl run is only a non-fatal failure here and may
// return an empty list, so callers assert the count before indexing.
std::vector<Child> topChildren(const std::string& der, int depth = 1) {
    qxtest::ScratchDir s;
    std::string f = s.put("x.der", der);
    std::string out;
    EXPECT_EQ(qxtest::run("openssl asn1parse -inform DER -in " + f + " 2>&1", &out), 0) << out;
    std::vector<Child> kids;
    for (const pkcs7test::Asn1Line& l : pkcs7test::parseAsn1Lines(out))
        if (l.depth == depth) kids.push_back({l.offset, l.headerLen + l.length, l.headerLen, l.text});
    return kids;
}

// The tag and length stay in the result, so it can be compared directly with what tlv and derOid
// build, or parsed again.
std::string bytesOf(const std::string& der, const Child& c) { return der.substr(c.offset, c.size); }
// The bits of a BIT STRING child (no unused bits).
std::string bitsOf(const std::string& der, const Child& c) {
    // The content of a BIT STRING starts with a byte for the unused bits, which is skipped too. A
    // 64-byte signature has a 2-byte header and size 67: the bits start at offset + 3 and take 67
    // - 2 - 1 = 64 bytes.
    return der.substr(c.offset + c.headerLen + 1, c.size - c.headerLen - 1);
}

class SealSignTest : public SkfSignTest {
protected:
    void SetUp() override {
        SkfSignTest::SetUp();
        // A failed ASSERT in the base SetUp returns only from that function, so without this check
        // the code below would go on with a half-built fixture.
        if (HasFatalFailure()) return;
        qxtest::CertSpec ms;
        ms.keyType = qxtest::KeyType::SM2;
        ms.subject = {{"C", "CN"}, {"O", "Seal Maker"}, {"CN", "Maker"}};
        maker = qxtest::makeCert(ms, &ca);
        // Taken once per test, so all seal times in one test share the same base.
        now = WRX_GetCurTime();
    }

    // Seals start being valid half an hour ago. A negative end offset gives an expired seal: -60
    // means it was valid for 29 minutes and ended a minute ago.
    qxtest::Seal makeSeal(bool gb, const std::string& esID, int64_t validEndOffset = qxtest::kYear,
                          bool corrupt = false, bool withSigner = true) {
        qxtest::Gen g;
        qxtest::SealSpec spec;
        spec.gb = gb;
        spec.esID = esID;
        // The list names who may use the seal. Listing the maker instead of the token's signer
        // gives a well-formed seal that this token does not own.
        if (withSigner) spec.certList = {signer().der()};
        else spec.certList = {maker.der()};
        spec.createDate = now - 1800;
        spec.validStart = now - 1800;
        spec.validEnd = now + validEndOffset;
        spec.corruptSignature = corrupt;
        return qxtest::makeSeal(g, spec, maker);
    }

    // Takes the digest before the property, while SignDataOES expects the property first. The
    // default property must stay equal to the text that expectSealSignature looks for.
    int oes(const std::string& sealId, const std::string& digest, std::string& out, const std::string& method = kSm2Oid,
            const std::string& when = "", const std::string& prop = "doc-property") {
        return c->SignDataOES(sealId, prop, digest, method, when, out);
    }

    // The seal signature checked without the code under test: the signature value over the
    // to-be-signed part by the token's key, the seal, digest and property inside it.
    void expectSealSignature(const std::string& sigB64, bool gb, const qxtest::Seal& seal, const std::string& digest) {
        std::string der = WRX_Base64Decode(sigB64);
        std::vector<Child> top = topChildren(der);
        ASSERT_EQ(top.size(), gb ? 4u : 2u);
        std::string tbs = bytesOf(der, top[0]);
        std::string value = bitsOf(der, top.back());
        EXPECT_EQ(value.size() == 64, !gb) << "older layout: r || s; _GB: DER";
        if (gb) {
            EXPECT_TRUE(isDerSignatureValue(value));
            EXPECT_EQ(bytesOf(der, top[1]), qxtest::derTlv(0x04, signer().der()));
            EXPECT_EQ(bytesOf(der, top[2]), derOid(kSm2Oid));
        } else {
            std::vector<Child> inner = topChildren(tbs);
            ASSERT_EQ(inner.size(), 7u);
            EXPECT_EQ(bytesOf(tbs, inner[5]), qxtest::derTlv(0x04, signer().der()));
            EXPECT_EQ(bytesOf(tbs, inner[6]), derOid(kSm2Oid));
        }
        EXPECT_TRUE(sm2VerifiedByOpenssl(signer(), tbs, value));
        EXPECT_NE(tbs.find(seal.der), std::string::npos);
        EXPECT_NE(tbs.find(derBits(digest)), std::string::npos);
        EXPECT_NE(tbs.find(qxtest::derTlv(0x16, "doc-property")), std::string::npos);
    }

    qxtest::TestCert maker;
    int64_t now = 0;
};

// 32 bytes, the size of an SM3 digest. The explicit length 8 is needed because the third byte is
// zero; without it the string would end after two bytes.
const std::string kDigest = std::string("\x5a\x01\x00\xff\x10\x20\x30\x40", 8) + std::string(24, '\x33');

}  // namespace

// ---------------------------------------------------------------------------------------
// Types 5 and 6
// ---------------------------------------------------------------------------------------

TEST_F(SealSignTest, SignInfoCoversTheDataBytes) {
    // Text that is Base64 itself is still signed as the bytes given.
    for (const std::string& data : {std::string("QUJD"), std::string("plain \x01\x00\xfe text", 14)}) {
        SCOPED_TRACE(data);
        std::string out;
        ASSERT_EQ(sign(data, QX_SIGN_SEAL_INFO, out), 0);
        std::string der = WRX_Base64Decode(out);
        std::vector<Child> kids = topChildren(der);
        ASSERT_EQ(kids.size(), 3u);
        EXPECT_EQ(bytesOf(der, kids[0]), qxtest::derTlv(0x04, signer().der()));
        EXPECT_EQ(bytesOf(der, kids[1]), derOid(kSm2Oid));
        std::string value = bitsOf(der, kids[2]);
        ASSERT_EQ(value.size(), 64u);
        std::string src = qxtest::derTlv(0x30, derBits(data) + qxtest::derTlv(0x04, signer().der()) + derOid(kSm2Oid));
        EXPECT_TRUE(sm2VerifiedByOpenssl(signer(), src, value));
        EXPECT_EQ(QX_VerifySignedDataImpl(data, out, "", QX_SIGN_SEAL_INFO, ""), 0);
        EXPECT_NE(QX_VerifySignedDataImpl(data + "x", out, "", QX_SIGN_SEAL_INFO, ""), 0);
    }
}

TEST_F(SealSignTest, CompleteSealWrapsTheSealInfo) {
    qxtest::Seal seal = makeSeal(false, "ES-0001");
    std::string out;
    ASSERT_EQ(sign(seal.sealInfoDer, QX_SIGN_SEAL, out), 0);
    std::string der = WRX_Base64Decode(out);
    std::vector<Child> kids = topChildren(der);
    ASSERT_EQ(kids.size(), 2u);
    EXPECT_EQ(bytesOf(der, kids[0]), seal.sealInfoDer);
    std::string signInfo = bytesOf(der, kids[1]);
    std::vector<Child> si = topChildren(signInfo);
    ASSERT_EQ(si.size(), 3u);
    EXPECT_EQ(bytesOf(signInfo, si[0]), qxtest::derTlv(0x04, signer().der()));
    EXPECT_EQ(bytesOf(signInfo, si[1]), derOid(kSm2Oid));
    std::string src = qxtest::derTlv(0x30, seal.sealInfoDer + qxtest::derTlv(0x04, signer().der()) + derOid(kSm2Oid));
    EXPECT_TRUE(sm2VerifiedByOpenssl(signer(), src, bitsOf(signInfo, si[2])));
    EXPECT_EQ(QX_VerifySignedDataImpl(seal.sealInfoDer, out, "", QX_SIGN_SEAL, ""), 0);
}

// Every row is data that the raw and seal information types could sign as plain bytes, but the
// complete seal embeds it as a structure. The refusal has to come before the token signs anything.
TEST_F(SealSignTest, SealDataMustBeASealInfoInCanonicalDer) {
    qxtest::Seal older = makeSeal(false, "ES-0001");
    qxtest::Seal gb = makeSeal(true, "ES-0002");
    std::string longer = withLongerLength(older.sealInfoDer);
    // Guards the first row: if the helper returned its input unchanged, that row would test a
    // valid seal information.
    ASSERT_NE(longer, older.sealInfoDer);
    struct Row {
        const char* what;
        std::string data;
    } rows[] = {
        {"non-minimal length", longer},
        {"trailing byte", older.sealInfoDer + std::string(1, '\0')},
        {"_GB seal information", gb.sealInfoDer},
        {"whole seal", older.der},
        {"no DER", "not a seal"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        std::string out = "untouched";
        EXPECT_EQ(sign(r.data, QX_SIGN_SEAL, out), QX_ERR_BAD_SEAL_STRUCT);
        EXPECT_EQ(out, "untouched");
    }
    EXPECT_EQ(calls("SKF_ECCSignData"), 0);
}

// ---------------------------------------------------------------------------------------
// SignDataOES
// ---------------------------------------------------------------------------------------

TEST_F(SealSignTest, SealSignatureInBothLayouts) {
    for (bool gb : {false, true}) {
        SCOPED_TRACE(gb ? "_GB" : "older");
        qxtest::Seal seal = makeSeal(gb, gb ? "ES-GB" : "ES-OLD");
        // The seal has to be registered under its id first, because SignDataOES receives only the
        // id and looks the seal up.
        c->addSeal(gb ? "ES-GB" : "ES-OLD", WRX_Base64Encode(seal.der));
        std::string out;
        // An empty method is the certificate's own, SM2 with SM3.
        ASSERT_EQ(oes(gb ? "ES-GB" : "ES-OLD", kDigest, out, ""), 0);
        expectSealSignature(out, gb, seal, kDigest);
        EXPECT_EQ(ESL::VerifySESSignature(kDigest, out), 0);
        EXPECT_NE(ESL::VerifySESSignature(kDigest + "x", out), 0);
    }
    // Both layouts are signed in one login, so the second pass must not ask for the PIN again.
    EXPECT_EQ(dialogsShown(), 1);
}

TEST_F(SealSignTest, RefusedRequests) {
    qxtest::Seal seal = makeSeal(false, "ES-0001");
    c->addSeal("ES-0001", WRX_Base64Encode(seal.der));
    // One second outside the accepted minute. The base time dates from SetUp, so any delay only
    // makes this text older and the row cannot slip into the window.
    const std::string past61 = qxtest::utcText(now - 61);
    struct Row {
        const char* what;
        std::string sealId, digest, method, when, prop;
        int code;
    } rows[] = {
        {"empty seal id", "", kDigest, kSm2Oid, "", "p", QX_ERR_EMPTY_PARAM},
        {"empty digest", "ES-0001", "", kSm2Oid, "", "p", QX_ERR_EMPTY_PARAM},
        {"empty property", "ES-0001", kDigest, kSm2Oid, "", "", QX_ERR_EMPTY_PARAM},
        {"61 s ago", "ES-0001", kDigest, kSm2Oid, past61, "p", QX_ERR_SIGN_TIME},
        {"an hour ahead", "ES-0001", kDigest, kSm2Oid, qxtest::genText(now + 3600), "p", QX_ERR_SIGN_TIME},
        {"no time text", "ES-0001", kDigest, kSm2Oid, "yesterday", "p", QX_ERR_SIGN_TIME},
        {"RSA method", "ES-0001", kDigest, qxtest::kRsaOid, "", "p", QX_ERR_SIGN_METHOD},
        {"unknown seal", "ES-0002", kDigest, kSm2Oid, "", "p", QX_ERR_PARAM},
        {"seal id differs in case", "es-0001", kDigest, kSm2Oid, "", "p", QX_ERR_PARAM},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        std::string out = "untouched";
        EXPECT_EQ(c->SignDataOES(r.sealId, r.prop, r.digest, r.method, r.when, out), r.code);
        // SignDataOES empties its output on refusal, whereas SignData leaves the caller's string
        // alone; callers of the two cannot rely on the same behaviour.
        EXPECT_TRUE(out.empty());
    }
    EXPECT_EQ(dialogsShown(), 0);
    EXPECT_EQ(calls("SKF_ECCSignData"), 0);
}

// With no seal registered at all, the answer is the same parameter error as for an unknown id.
TEST_F(SealSignTest, NoSealListBeforeGetSeal) {
    std::string out;
    EXPECT_EQ(oes("ES-0001", kDigest, out), QX_ERR_PARAM);
    EXPECT_EQ(dialogsShown(), 0);
}

TEST_F(SealSignTest, TheLastRecordOfAnIdWins) {
    qxtest::Seal seal = makeSeal(false, "ES-0001");
    c->addSeal("ES-0001", WRX_Base64Encode("broken seal"));
    c->addSeal("ES-0001", WRX_Base64Encode(seal.der));
    std::string out;
    ASSERT_EQ(oes("ES-0001", kDigest, out), 0);
    expectSealSignature(out, false, seal, kDigest);

    // A later broken record hides the good one registered before it; there is no falling back to
    // an earlier record that would work.
    c->addSeal("ES-0001", WRX_Base64Encode("broken seal"));
    EXPECT_NE(oes("ES-0001", kDigest, out), 0);
    // The string still held the signature of the successful call, so finding it empty shows that
    // the failing call cleared it.
    EXPECT_TRUE(out.empty());
}

TEST_F(SealSignTest, SigningTimeWithinAMinute) {
    qxtest::Seal seal = makeSeal(true, "ES-0001");
    c->addSeal("ES-0001", WRX_Base64Encode(seal.der));
    std::string out;
    // A minute ahead is inside the window however long the call takes.
    int64_t t0 = WRX_GetCurTime();
    EXPECT_EQ(oes("ES-0001", kDigest, out, kSm2Oid, qxtest::utcText(t0 + 60)), 0);
    EXPECT_EQ(ESL::VerifySESSignature(kDigest, out), 0);
    // GeneralizedTime text is read when UTCTime is not.
    t0 = WRX_GetCurTime();
    EXPECT_EQ(oes("ES-0001", kDigest, out, kSm2Oid, qxtest::genText(t0 + 30)), 0);
    // Exactly a minute ago is accepted: judged only in runs that stay within one second.
    bool judged = false;
    for (int i = 0; i < 5 && !judged; ++i) {
        t0 = WRX_GetCurTime();
        int r = oes("ES-0001", kDigest, out, kSm2Oid, qxtest::utcText(t0 - 60));
        // If the clock ticks during the call, the text may already be 61 seconds old when it is
        // checked, and a refusal would be correct. Such a run says nothing and is repeated, up to
        // five times.
        if (WRX_GetCurTime() != t0) continue;
        judged = true;
        EXPECT_EQ(r, 0);
    }
    // Without this the test would pass even if none of the five runs had been judged.
    EXPECT_TRUE(judged);
    judged = false;
    for (int i = 0; i < 5 && !judged; ++i) {
        t0 = WRX_GetCurTime();
        int r = oes("ES-0001", kDigest, out, kSm2Oid, qxtest::utcText(t0 + 61));
        // Here a tick works the other way: 61 seconds ahead shrinks to 60, which is accepted, so
        // the run is discarded as well.
        if (WRX_GetCurTime() != t0) continue;
        judged = true;
        EXPECT_EQ(r, QX_ERR_SIGN_TIME);
    }
    EXPECT_TRUE(judged);
}

// The certificate is still valid now but ends in 20 seconds. A signing time 59 seconds ahead is
// inside the allowed minute yet about 39 seconds past that end, so the refusal has its own code,
// separate from that of an expired certificate.
TEST_F(SealSignTest, ACertificateExpiringBeforeTheSigningTime) {
    qxtest::Seal seal = makeSeal(false, "ES-0001");
    c->addSeal("ES-0001", WRX_Base64Encode(seal.der));
    qxtest::CertSpec spec;
    spec.keyType = qxtest::KeyType::SM2;
    spec.notAfterOffset = 20;
    qxtest::TestCert soon = qxtest::makeCert(spec, &ca);
    c->setSignCert(soon.b64());
    std::string out;
    EXPECT_EQ(oes("ES-0001", kDigest, out, kSm2Oid, qxtest::utcText(WRX_GetCurTime() + 59)), QX_ERR_CERT_TIME_AT_SIGN);
    EXPECT_EQ(dialogsShown(), 0);
}

// The setting switches off the checks of the seal's signature and validity, but not the ownership
// check: a corrupt seal whose list lacks the signer is still refused with the check off.
TEST_F(SealSignTest, SealChecksAndTheCheckSealDataSetting) {
    struct Row {
        const char* what;
        int setting;        // -1: not set (default 1)
        int64_t validEnd;   // from now
        bool corrupt, withSigner;
        int code;
    } rows[] = {
        {"bad maker signature", -1, qxtest::kYear, true, true, QX_ERR_SEAL_SIGNATURE},
        {"expired seal", -1, -60, false, true, QX_ERR_SEAL_TIME_AT_SIGN},
        {"signer not in the list", -1, qxtest::kYear, false, false, QX_ERR_NOT_SEAL_OWNER},
        {"bad signature, check off", 0, qxtest::kYear, true, true, 0},
        {"expired, check off", 0, -60, false, true, 0},
        {"bad signature, check off, not the owner", 0, qxtest::kYear, true, false, QX_ERR_NOT_SEAL_OWNER},
        {"check explicitly on", 1, qxtest::kYear, true, true, QX_ERR_SEAL_SIGNATURE},
    };
    int n = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // A setting written here stays in force for the following rows, so the rows that rely on
        // the default must come before the first one that sets a value.
        if (r.setting >= 0) home.setConfig("QXCertBase", "CheckSealData", std::to_string(r.setting));
        // A new id for each row, ES-1 to ES-7, keeps the seals registered by earlier rows out of
        // the lookup.
        std::string id = "ES-" + std::to_string(++n);
        qxtest::Seal seal = makeSeal(false, id, r.validEnd, r.corrupt, r.withSigner);
        c->addSeal(id, WRX_Base64Encode(seal.der));
        std::string out = "untouched";
        EXPECT_EQ(oes(id, kDigest, out), r.code);
        if (r.code == 0) {
            expectSealSignature(out, false, seal, kDigest);
        } else {
            EXPECT_TRUE(out.empty());
        }
    }
}

// The seal is valid and lists the signer, so the request passes the earlier checks and reaches the
// dialog. The cancel then empties the output, unlike a cancelled SignData.
TEST_F(SealSignTest, ACancelledDialogLeavesNoSignature) {
    qxtest::Seal seal = makeSeal(true, "ES-0001");
    c->addSeal("ES-0001", WRX_Base64Encode(seal.der));
    home.setConfig("DADAVirazA5", "PinDialog", "cancel");
    std::string out = "untouched";
    EXPECT_EQ(oes("ES-0001", kDigest, out), QX_ERR_CANCELLED);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(calls("SKF_ECCSignData"), 0);
}
