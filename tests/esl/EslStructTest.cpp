// Seal structures: decoding fixtures made by the openssl command line, exact re-encoding,
// telling the layouts apart, and the builders checked with openssl.
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <openssl/ecdsa.h>
#include <openssl/bn.h>

#include "ESL.h"
#include "QXUtils.h"
#include "SealGen.h"

using namespace qxtest;

namespace {

// Fixture with one SM2 root that issues two certificates: maker signs seals and signer signs
// documents. The root goes into the trust bundle, so chains from both can be verified.
class EslStructTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = makeOldRoot(KeyType::SM2, "Seal Root");
        CertSpec spec;
        spec.keyType = KeyType::SM2;
        spec.subject = {{"C", "CN"}, {"CN", "Seal Maker"}};
        maker = makeCert(spec, &root);
        spec.subject = {{"C", "CN"}, {"CN", "Seal Signer"}};
        signer = makeCert(spec, &root);
        env.setBundle(root.pem());
        // The clock is read once, so all times in a test are offsets from the same instant even if
        // a second passes while it runs.
        now = WRX_GetCurTime();
    }
    // Describes a seal that signer may use, in the layout chosen by gb. It was created 60 seconds
    // ago inside a validity that began a day ago, so the signing times in the tests, from now - 30
    // to now, fall after its creation.
    SealSpec sealSpec(bool gb) const {
        SealSpec s;
        s.gb = gb;
        s.certList = {signer.der()};
        s.createDate = now - 60;
        s.validStart = now - kDay;
        s.validEnd = now + kYear;
        return s;
    }

    // Members are built in this order and destroyed in reverse, so home exists before env and
    // outlives it.
    TempHome home;
    TrustEnv env;
    TestCert root, maker, signer;
    int64_t now = 0;
};

// ASN.1 structures have to be released by their own free function, not by delete. The function is
// a template argument, so the deleter stores nothing and each pointer type is tied to the right
// one.
template <class T, void (*F)(T*)>
struct Deleter { void operator()(T* p) const { F(p); } };
using SealPtr = std::unique_ptr<SESeal, Deleter<SESeal, SESeal_free>>;
using SealGBPtr = std::unique_ptr<SESeal_GB, Deleter<SESeal_GB, SESeal_GB_free>>;
using SigPtr = std::unique_ptr<SES_Signature, Deleter<SES_Signature, SES_Signature_free>>;
using SigGBPtr = std::unique_ptr<SES_Signature_GB, Deleter<SES_Signature_GB, SES_Signature_GB_free>>;
using SignInfoPtr = std::unique_ptr<SES_SignInfo, Deleter<SES_SignInfo, SES_SignInfo_free>>;
using SealInfoPtr = std::unique_ptr<SES_SealInfo, Deleter<SES_SealInfo, SES_SealInfo_free>>;

// Copies by length, so zero bytes inside or at the end are kept. A null string gives an empty
// result.
std::string bitBytes(const ASN1_BIT_STRING* b) {
    return b ? std::string(reinterpret_cast<const char*>(b->data), (size_t)b->length) : std::string();
}

// The DER of an SM2 signature value, parsed by OpenSSL's own decoder.
bool isDerSm2Signature(const std::string& der) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, (long)der.size());
    // The decoder leaves p just after the structure it read. Requiring p to be at the end rejects
    // a valid signature followed by extra bytes.
    bool ok = sig && p == reinterpret_cast<const unsigned char*>(der.data()) + der.size();
    ECDSA_SIG_free(sig);
    return ok;
}

// Turns DER {r, s} into the fixed form r then s, 32 bytes each. DER lengths vary: an r whose first
// byte is 0x80 or more takes 33 bytes there because of its sign byte. Input that does not decode
// gives an empty string.
std::string rawOf(const std::string& der) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, (long)der.size());
    if (!sig) return std::string();
    unsigned char buf[64];
    // The padded form keeps leading zeros. Without it a short r would leave its half partly
    // unfilled and out of place.
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), buf, 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), buf + 32, 32);
    ECDSA_SIG_free(sig);
    return std::string(reinterpret_cast<char*>(buf), 64);
}

}  // namespace

TEST_F(EslStructTest, IndependentFixturesDecodeAndReencodeByteForByte) {
    // The flag turns the optional extDatas on and off in both layouts, and in the GB signature the
    // timeStamp as well, so optional fields are covered present and absent.
    for (bool ext : {false, true}) {
        Gen g;
        SealSpec older = sealSpec(false);
        older.extDatas = ext;
        Seal s = makeSeal(g, older, maker);
        SealPtr seal(ESL::DecodeSESeal(s.der, false));
        ASSERT_TRUE(seal) << ext;
        // Signatures are made over encoded bytes, so an encoding that differs in a single byte
        // would break verification even if the fields were the same.
        EXPECT_EQ(ESL::SESealToDer(seal.get()), s.der);
        EXPECT_EQ(ESL::SESealToDer(seal.get(), true), WRX_Base64Encode(s.der));
        EXPECT_EQ(ESL::SealInfoToDer(seal->sealInfo), s.sealInfoDer);
        EXPECT_EQ(seal->sealInfo->extDatas != nullptr, ext);
        SealPtr fromB64(ESL::DecodeSESeal(WRX_Base64Encode(s.der), true));
        EXPECT_TRUE(fromB64);

        SigSpec ss;
        ss.signTime = now - 30;
        Signature sig = makeSignature(g, false, ss, signer, s);
        SigPtr decoded(ESL::DecodeSESSignature(WRX_Base64Encode(sig.der)));
        ASSERT_TRUE(decoded);
        EXPECT_EQ(ESL::SignatureToDer(decoded.get()), sig.der);
        // The part that is signed is compared by itself too, since that is what the signer's key
        // covers.
        EXPECT_EQ(ESL::TBSSignToDer(decoded->toSign), sig.tbsDer);
        EXPECT_EQ(bitBytes(decoded->toSign->dataHash), ss.dataHash);

        Gen g2;
        SealSpec gb = sealSpec(true);
        gb.extDatas = ext;
        Seal sg = makeSeal(g2, gb, maker);
        SealGBPtr sealGB(ESL::DecodeSESeal_GB(sg.der, false));
        ASSERT_TRUE(sealGB);
        EXPECT_EQ(ESL::SESealToDer_GB(sealGB.get()), sg.der);
        EXPECT_EQ(ESL::SealInfoToDer_GB(sealGB->sealInfo), sg.sealInfoDer);

        SigSpec gs;
        gs.signTime = now - 30;
        gs.timeStamp = ext;
        // The flag true selects the GB layout here, and it has to match the layout of the seal
        // passed in.
        Signature sigGB = makeSignature(g2, true, gs, signer, sg);
        SigGBPtr decodedGB(ESL::DecodeSESSignature_GB(WRX_Base64Encode(sigGB.der)));
        ASSERT_TRUE(decodedGB);
        EXPECT_EQ(ESL::SignatureToDer_GB(decodedGB.get()), sigGB.der);
        EXPECT_EQ(ESL::TBSSignToDer_GB(decodedGB->toSign), sigGB.tbsDer);
        EXPECT_EQ(decodedGB->timeStamp != nullptr, ext);
    }
}

TEST_F(EslStructTest, LayoutsAreToldApart) {
    Gen g;
    Seal older = makeSeal(g, sealSpec(false), maker);
    Seal gb = makeSeal(g, sealSpec(true), maker);
    SigSpec ss;
    ss.signTime = now;
    Signature olderSig = makeSignature(g, false, ss, signer, older);
    Signature gbSig = makeSignature(g, true, ss, signer, gb);

    // Each decoder gets both layouts and must return null for the other one. Code that tries the
    // decoders in turn depends on that refusal.
    EXPECT_TRUE(SealPtr(ESL::DecodeSESeal(older.der, false)));
    EXPECT_FALSE(SealGBPtr(ESL::DecodeSESeal_GB(older.der, false)));
    EXPECT_TRUE(SealGBPtr(ESL::DecodeSESeal_GB(gb.der, false)));
    EXPECT_FALSE(SealPtr(ESL::DecodeSESeal(gb.der, false)));
    EXPECT_TRUE(SigPtr(ESL::DecodeSESSignature(WRX_Base64Encode(olderSig.der))));
    EXPECT_FALSE(SigGBPtr(ESL::DecodeSESSignature_GB(WRX_Base64Encode(olderSig.der))));
    EXPECT_TRUE(SigGBPtr(ESL::DecodeSESSignature_GB(WRX_Base64Encode(gbSig.der))));
    EXPECT_FALSE(SigPtr(ESL::DecodeSESSignature(WRX_Base64Encode(gbSig.der))));
}

TEST_F(EslStructTest, ExtDataWithoutCriticalFlagDoesNotDecode) {
    Gen g;
    // The two encodings differ only in the BOOLEAN, so the different outcomes below come from the
    // flag alone.
    std::string with = g.der(g.seq({Gen::oid("1.2.3.4"), Gen::boolean(false), Gen::octets("v")}));
    std::string without = g.der(g.seq({Gen::oid("1.2.3.4"), Gen::octets("v")}));
    const unsigned char* p = reinterpret_cast<const unsigned char*>(with.data());
    ExtData* e = d2i_ExtData(nullptr, &p, (long)with.size());
    ASSERT_NE(e, nullptr);
    // A FALSE flag is written back, not dropped as a default.
    unsigned char* out = nullptr;
    int n = i2d_ExtData(e, &out);
    // A failed encoding returns a negative length, which would turn into a huge size in the string
    // constructor; it is clamped to 0 and fails the comparison instead.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), n > 0 ? n : 0), with);
    OPENSSL_free(out);
    ExtData_free(e);
    // The first decode moved p to the end of the other buffer, so it has to be set again.
    p = reinterpret_cast<const unsigned char*>(without.data());
    EXPECT_EQ(d2i_ExtData(nullptr, &p, (long)without.size()), nullptr);
}

TEST_F(EslStructTest, BadInputDecodesToNull) {
    Gen g;
    Seal s = makeSeal(g, sealSpec(false), maker);
    // The cut seals still have an outer header that promises the full length, and the last input
    // is a SEQUENCE tag with no length at all. These reach the length checks, which plain text may
    // not.
    const std::string inputs[] = {std::string(), "garbage", s.der.substr(0, s.der.size() - 1),
                                  s.der.substr(0, s.der.size() / 2), std::string(1, '\x30')};
    for (const std::string& in : inputs) {
        EXPECT_FALSE(SealPtr(ESL::DecodeSESeal(in, false)));
        EXPECT_FALSE(SealGBPtr(ESL::DecodeSESeal_GB(in, false)));
        EXPECT_FALSE(SealInfoPtr(ESL::DecodeSealInfo(in)));
        // This decoder and the two below take Base64 text. The input is encoded first so that the
        // refusal comes from the bad DER and not from the Base64 step.
        EXPECT_FALSE(SignInfoPtr(ESL::DecodeSignInfo(WRX_Base64Encode(in))));
        EXPECT_FALSE(SigPtr(ESL::DecodeSESSignature(WRX_Base64Encode(in))));
        EXPECT_FALSE(SigGBPtr(ESL::DecodeSESSignature_GB(WRX_Base64Encode(in))));
    }
    // Here the Base64 step itself has to fail.
    EXPECT_FALSE(SealPtr(ESL::DecodeSESeal("%%% not base64", true)));
}

// ---------------------------------------------------------------------------------------
// Builders
// ---------------------------------------------------------------------------------------

TEST_F(EslStructTest, GbSignatureProducedInTwoPassesVerifiesWithOpenssl) {
    Gen g;
    Seal seal = makeSeal(g, sealSpec(true), maker);
    // The hash ends in two zero bytes. OpenSSL can trim trailing zeros when it writes a BIT
    // STRING, which would shorten the hash from 4 bytes to 2.
    const std::string hash("\xAA\xBB\x00\x00", 4);
    int64_t t = now - 5;
    // The first pass is built for its toSign part, which is then signed outside the library.
    SigGBPtr tbsOnly(ESL::EncodeSignature_GB(seal.der, t, hash, "prop", signer.der(), kSm2Oid, ""));
    ASSERT_TRUE(tbsOnly);
    std::string tbs = ESL::TBSSignToDer_GB(tbsOnly->toSign);
    ASSERT_FALSE(tbs.empty());
    std::string derSig = opensslSign(signer, tbs);
    std::string raw = rawOf(derSig);
    ASSERT_EQ(raw.size(), 64u);

    // The second pass must repeat the same seal, time, hash, property and certificate. A change in
    // one of them would alter the signed bytes and the signature would no longer fit.
    SigGBPtr full(ESL::EncodeSignature_GB(seal.der, t, hash, "prop", signer.der(), kSm2Oid, raw));
    ASSERT_TRUE(full);
    EXPECT_EQ(ESL::TBSSignToDer_GB(full->toSign), tbs);
    // The 64 raw bytes are stored as DER SEQUENCE {r, s}.
    std::string stored = bitBytes(full->signature);
    EXPECT_TRUE(isDerSm2Signature(stored));
    EXPECT_EQ(rawOf(stored), raw);
    // The check runs over the bytes of the first pass with the value stored by the second, which
    // ties the two passes together.
    EXPECT_TRUE(opensslVerify(signer, tbs, stored));
    EXPECT_EQ(bitBytes(full->toSign->dataHash), hash);

    std::string whole = ESL::SignatureToDer_GB(full.get());
    EXPECT_EQ(ESL::VerifySESSignature(hash, WRX_Base64Encode(whole)), 0);
    // The time survives the round trip.
    std::string alg, cert, tbsOut, dh, sv, sealDer;
    int64_t signTime = 0;
    // One parser reads both layouts. It hands back the seal DER and the time in seconds, not as
    // the ASN.1 text.
    ASSERT_EQ(ESL::ParseSignatureAny(WRX_Base64Encode(whole), alg, cert, tbsOut, dh, sv, signTime, sealDer), 0);
    EXPECT_EQ(signTime, t);
    EXPECT_EQ(sealDer, seal.der);
}

TEST_F(EslStructTest, GbSignatureValueByAlgorithm) {
    Gen g;
    Seal seal = makeSeal(g, sealSpec(true), maker);
    // Another algorithm keeps the bytes, trailing zero bytes included.
    const std::string rsaBytes("\x01\x02\x03\x00\x00", 5);
    // These five bytes are no real RSA signature; the builder stores a value for this algorithm
    // without looking at its form.
    SigGBPtr rsa(ESL::EncodeSignature_GB(seal.der, now, "h", "p", signer.der(), kRsaOid, rsaBytes));
    ASSERT_TRUE(rsa);
    EXPECT_EQ(bitBytes(rsa->signature), rsaBytes);
    std::string der = ESL::SignatureToDer_GB(rsa.get());
    SigGBPtr back(ESL::DecodeSESSignature_GB(WRX_Base64Encode(der)));
    ASSERT_TRUE(back);
    // Checked again after encoding and decoding, because trailing zeros can be lost when the BIT
    // STRING is written and not only when it is set.
    EXPECT_EQ(bitBytes(back->signature), rsaBytes);
    // An SM2 value that is neither 64 raw bytes nor DER builds nothing.
    EXPECT_FALSE(SigGBPtr(ESL::EncodeSignature_GB(seal.der, now, "h", "p", signer.der(), kSm2Oid, "short")));
    // The seal has to decode before a signature can be built around it.
    EXPECT_FALSE(SigGBPtr(ESL::EncodeSignature_GB("not a seal", now, "h", "p", signer.der(), kSm2Oid, "")));
    // SignValueToDer directly.
    std::string out;
    // The same text is refused for SM2 with 25012 and passed through for RSA, so the algorithm
    // decides whether the form is checked.
    EXPECT_EQ(ESL::SignValueToDer("short", out, kSm2Oid), 25012);
    EXPECT_EQ(ESL::SignValueToDer("short", out, kRsaOid), 0);
    EXPECT_EQ(out, "short");
}

TEST_F(EslStructTest, OlderSignatureTimeInfoHoldsTheTimeText) {
    Gen g;
    Seal seal = makeSeal(g, sealSpec(false), maker);
    // The chars column tells the two time forms apart: a two-digit year gives 13 characters and a
    // four-digit year 15. The switch comes at 2050, as in X.509 certificates.
    const struct {
        int64_t t;
        size_t chars;
        const char* text;
    } cases[] = {
        {1704067200, 13, "240101000000Z"},     // 2024-01-01: UTCTime
        {2524608000, 15, "20500101000000Z"},   // 2050-01-01: GeneralizedTime
        {4102444800, 15, "21000101000000Z"},   // 2100: past the 32-bit range
    };
    for (const auto& c : cases) {
        SigPtr sig(ESL::EncodeSignature(seal.der, c.t, "hash", "prop", signer.der(), kSm2Oid, ""));
        ASSERT_TRUE(sig);
        // In this layout timeInfo is a BIT STRING whose bytes are the time text, with no inner tag
        // or length.
        EXPECT_EQ(bitBytes(sig->toSign->timeInfo), c.text);
        EXPECT_EQ(bitBytes(sig->toSign->timeInfo).size(), c.chars);
        std::string alg, cert, tbs, dh, sv, sealDer;
        int64_t signTime = 0;
        ASSERT_EQ(ESL::ParseSignatureAny(WRX_Base64Encode(ESL::SignatureToDer(sig.get())), alg, cert, tbs, dh, sv,
                                         signTime, sealDer),
                  0);
        // The parser has to recognise both text forms and return the same seconds that went in.
        EXPECT_EQ(signTime, c.t) << c.text;
        EXPECT_EQ(sealDer, seal.der);
        EXPECT_EQ(alg, kSm2Oid);
        EXPECT_EQ(cert, signer.b64());
    }
    // The GB layout holds timeInfo as a time value, so its text is read straight from the string
    // and not through bitBytes.
    SigGBPtr gb(ESL::EncodeSignature_GB(makeSeal(g, sealSpec(true), maker).der, 4102444800LL, "h", "p",
                                        signer.der(), kSm2Oid, ""));
    ASSERT_TRUE(gb);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(gb->toSign->timeInfo->data), gb->toSign->timeInfo->length),
              "21000101000000Z");
}

TEST_F(EslStructTest, OlderSignatureProducedInTwoPassesVerifies) {
    Gen g;
    Seal seal = makeSeal(g, sealSpec(false), maker);
    const std::string hash = "document digest";
    SigPtr first(ESL::EncodeSignature(seal.der, now - 10, hash, "prop", signer.der(), kSm2Oid, ""));
    ASSERT_TRUE(first);
    std::string tbs = ESL::TBSSignToDer(first->toSign);
    std::string raw = rawOf(opensslSign(signer, tbs));
    // As in the GB case, the arguments must match the first pass exactly, now - 10 included.
    SigPtr full(ESL::EncodeSignature(seal.der, now - 10, hash, "prop", signer.der(), kSm2Oid, raw));
    ASSERT_TRUE(full);
    // The older layout keeps the 64 raw bytes as they are, whereas the GB builder turns them into
    // DER.
    EXPECT_EQ(bitBytes(full->signature), raw);
    EXPECT_EQ(ESL::VerifySESSignature(hash, WRX_Base64Encode(ESL::SignatureToDer(full.get()))), 0);
}

TEST_F(EslStructTest, SealMadeByTheSignInfoBuildersVerifies) {
    // Sign type 6: the maker signs SESealSignSrc of the seal information.
    Gen g;
    // Only the seal information of this fixture is used; the signature around it is made anew
    // below.
    Seal fixture = makeSeal(g, sealSpec(false), maker);
    // The signed source takes in the maker's certificate and the algorithm besides the seal
    // information, so NewSignInfo must be given the same two values.
    std::string src = ESL::EncodeSealSignSrc(fixture.sealInfoDer, maker.b64(), kSm2Oid);
    ASSERT_FALSE(src.empty());
    std::string sig = opensslSign(maker, src);
    SignInfoPtr info(ESL::NewSignInfo(maker.b64(), kSm2Oid, sig));
    ASSERT_TRUE(info);
    SESeal* seal = SESeal_new();
    // SESeal_new already allocates the nested structures. Each must be freed before its pointer is
    // replaced, or it leaks.
    SES_SealInfo_free(seal->sealInfo);
    seal->sealInfo = ESL::DecodeSealInfo(fixture.sealInfoDer);
    SES_SignInfo_free(seal->signInfo);
    // Ownership moves to the seal. If info kept it, SESeal_free and the smart pointer would both
    // free the same structure.
    seal->signInfo = info.release();
    std::string der = ESL::SESealToDer(seal);
    // Rebuilding the source from the finished seal must give the bytes that were signed. This has
    // to happen before the seal is freed below.
    EXPECT_EQ(ESL::SealSignSrcFromSeal(seal), src);
    SESeal_free(seal);
    EXPECT_EQ(ESL::VerifySESeal(der, 0), 0);
    // The sign information alone round-trips through Base64 and is freed through its item.
    SignInfoPtr again(ESL::NewSignInfo(maker.b64(), kSm2Oid, sig));
    // DecodeSignInfo reads Base64, so the encoder is asked for that form with true.
    SES_SignInfo* back = ESL::DecodeSignInfo(ESL::SignInfoToDer(again.get(), true));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(back->signData->data), back->signData->length), sig);
    // Takes the address of the pointer so that it can clear it after freeing, which leaves no
    // dangling value behind.
    ESL::FreeSES_SignInfo(&back);
    EXPECT_EQ(back, nullptr);
}

TEST_F(EslStructTest, SignSourceStaysBoundToTheData) {
    // The certificate and algorithm are the same in both calls, so a difference can only come from
    // the data.
    std::string a = ESL::EncodeSignSrc(WRX_Base64Encode("data one"), signer.b64(), kSm2Oid);
    std::string b = ESL::EncodeSignSrc(WRX_Base64Encode("data two"), signer.b64(), kSm2Oid);
    EXPECT_FALSE(a.empty());
    EXPECT_NE(a, b);
    // Raw bytes that are no Base64 text still change the signed source.
    EXPECT_NE(ESL::EncodeSignSrc("raw %% one", signer.b64(), kSm2Oid),
              ESL::EncodeSignSrc("raw %% two", signer.b64(), kSm2Oid));
    // The original is a BIT STRING of the decoded bytes: check with openssl.
    ScratchDir s;
    std::string f = s.put("src.der", a);
    std::string out;
    // The source goes through a file so that openssl parses it independently of the library's own
    // types.
    ASSERT_EQ(run("openssl asn1parse -inform DER -in " + f, &out), 0);
    // "data one" has 8 bytes. If its 12-character Base64 text were stored undecoded, the length
    // shown would be 13.
    EXPECT_NE(out.find("l=   9 prim: BIT STRING"), std::string::npos) << out;  // unused-bits byte + 8
    EXPECT_NE(out.find(":SM2-with-SM3"), std::string::npos) << out;
}

// ---------------------------------------------------------------------------------------
// Setters
// ---------------------------------------------------------------------------------------

TEST(EslSetters, SetAsn1StringByType) {
    ASN1_STRING* s = nullptr;
    // A null target is created by the first call. Later calls on the same pointer replace its
    // contents.
    ESL::SetAsn1String(&s, "123", V_ASN1_INTEGER);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(ESL::Asn1StringToText(s, false), "123");
    // Reusing the positive value for a negative one shows that the sign is updated together with
    // the digits.
    ESL::SetAsn1String(&s, "-42", V_ASN1_INTEGER);
    EXPECT_EQ(ESL::Asn1StringToText(s, false), "-42");
    ASN1_STRING_free(s);
    s = nullptr;

    ESL::SetAsn1Int(&s, 7, V_ASN1_INTEGER);
    EXPECT_EQ(ESL::Asn1StringToText(s, false), "7");
    ASN1_STRING_free(s);
    s = nullptr;

    ESL::SetAsn1String(&s, "20240102030405Z", V_ASN1_GENERALIZEDTIME);
    // 1704067200 is the start of 2024; one day adds 86400 and 03:04:05 adds 11045, which gives
    // 1704164645.
    EXPECT_EQ(WRX_GetTimeFromASN1(s), 1704164645);
    // Digits without the closing Z are taken as seconds since 1970 and must lead to the same time.
    ESL::SetAsn1String(&s, "1704164645", V_ASN1_GENERALIZEDTIME);
    EXPECT_EQ(WRX_GetTimeFromASN1(s), 1704164645);
    ASN1_STRING_free(s);
    s = nullptr;

    // Two zero bytes at the end test the unused-bits handling. By default OpenSSL drops them and
    // counts the zero bits of the last byte left, which gives 03 02 07 80.
    const std::string bytes("\x80\x00\x00", 3);
    ESL::SetAsn1String(&s, bytes, V_ASN1_BIT_STRING);
    unsigned char* der = nullptr;
    int n = i2d_ASN1_BIT_STRING(s, &der);
    // Expected is the tag, length 4, zero unused bits and all three bytes.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(der), n > 0 ? n : 0), std::string("\x03\x04\x00\x80\x00\x00", 6));
    OPENSSL_free(der);
    ASN1_STRING_free(s);
    s = nullptr;

    // The explicit length keeps the zero byte, at which a plain literal would end.
    ESL::SetAsn1String(&s, std::string("a\0b", 3), V_ASN1_OCTET_STRING);
    EXPECT_EQ(ESL::Asn1StringToText(s, false), std::string("a\0b", 3));
    EXPECT_EQ(ESL::Asn1StringToText(s, true), WRX_Base64Encode(std::string("a\0b", 3)));
    ASN1_STRING_free(s);
    // A null string gives empty text, so callers can read optional fields without a test of their
    // own.
    EXPECT_EQ(ESL::Asn1StringToText(nullptr, false), "");
}

TEST(EslSetters, Asn1ObjectFromText) {
    ASN1_OBJECT* o = nullptr;
    ESL::Asn1ObjectFromText(&o, "1.2.156.10197.1.501");
    EXPECT_EQ(ESL::ObjectToText(o), "1.2.156.10197.1.501");
    // DER content bytes of 1.2.156.10197.1.401 (SM3).
    ESL::Asn1ObjectFromText(&o, std::string("\x2A\x81\x1C\xCF\x55\x01\x83\x11", 8));
    // The bytes carry no tag or length, seven bits of value each: 2A is 42, meaning 1 and 2; 81 1C
    // is 1 * 128 + 28 = 156; CF 55 is 79 * 128 + 85 = 10197; 01 is 1; 83 11 is 3 * 128 + 17 = 401.
    EXPECT_EQ(ESL::ObjectToText(o), "1.2.156.10197.1.401");
    // Neither form: the target stays as it was.
    ASN1_OBJECT* before = o;
    ESL::Asn1ObjectFromText(&o, "");
    // Both bytes have the continuation bit set, so the number never ends and this is no valid
    // content.
    ESL::Asn1ObjectFromText(&o, std::string("\x80\x80", 2));
    // Compares the pointer, not the text: the old object was neither freed nor replaced, so the
    // single free below is right.
    EXPECT_EQ(o, before);
    ASN1_OBJECT_free(o);
}

// The answer is the same for null and for real pointers, so these exports report 10076 whatever
// they are given.
TEST(EslExports, PlaceholdersAnswer10076) {
    EXPECT_EQ(ESL_GetSignProvider(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 10076);
    EXPECT_EQ(ESL_GetSealList(nullptr, nullptr, nullptr), 10076);
    // Serves only as a non-null address.
    int x = 0;
    EXPECT_EQ(ESL_VerifySeal(&x), 10076);
    EXPECT_EQ(ESL_GetSealInfo(&x, &x, nullptr, nullptr), 10076);
}
