// Certificate fields by info code, names, serials, extensions and times.
#include <gtest/gtest.h>

#include <openssl/x509v3.h>

#include "CertToolsTestUtil.h"
#include "QXCertTools.h"
#include "QXUtils.h"

using namespace qxtest;
using namespace certtools_test;

namespace {

// Builds certificates on the spot, reads them back through QXCertTools and compares the results
// with fixed texts or with what the openssl command line prints. Most tests fill a CertSpec, let
// makeCert build the certificate and pass its Base64 text to GetCertInfo with an info code; some
// first change the X509 itself and sign it again. The last error is state shared by all calls, so
// it is checked right after the call it belongs to. A successful GetCertInfo leaves 0, a readable
// certificate without the value leaves 25012, and text that is no certificate leaves 20010.
struct NamedPair {
    TestCert ca, leaf;
};

// A CA and a leaf carrying every name attribute the info codes read.
NamedPair makeNamedPair(KeyType kt = KeyType::RSA2048) {
    CertSpec caSpec;
    caSpec.keyType = kt;
    caSpec.isCA = true;
    caSpec.keyUsage = "critical,keyCertSign,cRLSign";
    // Apart from C, no value here equals the leaf's value for the same attribute, so a mix-up of
    // issuer and subject shows in every attribute row except codes 4 and 19, which both expect
    // "CN".
    caSpec.subject = {{"C", "CN"},           {"ST", "Zhejiang"},    {"L", "Hangzhou"},
                      {"O", "Issuer Org"},   {"OU", "Issuer Unit"}, {"CN", "Issuer CA"},
                      {"emailAddress", "ca@example.com"},           {"GN", "IssuerGiven"}};
    NamedPair p;
    p.ca = makeCert(caSpec);
    CertSpec leafSpec;
    leafSpec.keyType = kt;
    leafSpec.subject = {{"C", "CN"},
                        {"ST", "Beijing"},
                        {"L", "Haidian"},
                        {"O", "Example Org"},
                        {"OU", "Dev"},
                        {"CN", "Alice"},
                        {"emailAddress", "alice@example.com"},
                        {"telephoneNumber", "+86 10 1234"},
                        {"GN", "Ally"}};
    // The CA has to exist first: the leaf takes its issuer name and its signature from it.
    p.leaf = makeCert(leafSpec, &p.ca);
    return p;
}

// The check is an EXPECT because gtest's ASSERT macros cannot be used in a function that returns a
// value; after a failed command the caller goes on with whatever was printed. The arguments reach
// the command line unquoted, so one string can carry several options, while the file path is in
// single quotes and must not contain one.
std::string opensslLine(const std::string& file, const std::string& args) {
    std::string out;
    EXPECT_EQ(0, run("openssl x509 -in '" + file + "' -noout " + args, &out));
    return trimNl(out);
}

// Cuts at the first '=' only, so "subject=C=CN, CN=Alice" becomes "C=CN, CN=Alice" and the later
// signs stay. A line without '=' comes back whole.
std::string afterEq(const std::string& line) {
    size_t eq = line.find('=');
    return eq == std::string::npos ? line : line.substr(eq + 1);
}

}  // namespace

class CertFieldsTest : public HomeTest {};

TEST_F(CertFieldsTest, NameAttributesByCode) {
    NamedPair p = makeNamedPair();
    const std::string b64 = p.leaf.b64();
    struct Row {
        int code;
        const char* want;
    } rows[] = {
        {4, "CN"},      {5, "Issuer Org"}, {6, "Issuer Unit"},       {7, "Zhejiang"},    {8, "Issuer CA"},
        {9, "Hangzhou"}, {16, "ca@example.com"}, {19, "CN"},          {20, "Example Org"}, {21, "Dev"},
        {22, "Beijing"}, {23, "Alice"},     {24, "Haidian"},          {25, "alice@example.com"},
        {26, "+86 10 1234"}, {32, "IssuerGiven"}, {33, "Ally"},
    };
    for (const Row& r : rows) {
        // The planted 99 makes the check for 0 below meaningful: a successful read must reset the
        // error, not merely leave it alone.
        WRX_SetLastError(99);
        EXPECT_EQ(r.want, QXCertTools::GetCertInfo(b64, r.code)) << "code " << r.code;
        EXPECT_EQ(0, WRX_GetLastError()) << "code " << r.code;
    }
}

TEST_F(CertFieldsTest, SerialAndNamesAgreeWithOpenssl) {
    NamedPair p = makeNamedPair();
    for (const TestCert* c : {&p.ca, &p.leaf}) {
        std::string file = writeCertFile(home, *c);
        const std::string b64 = c->b64();
        EXPECT_EQ(afterEq(opensslLine(file, "-serial")), QXCertTools::GetCertInfo(b64, 2));
        // These options give the format GetCertInfo uses: ", " between the entries, short
        // attribute names and UTF-8 text. With another set of options the comparison would fail on
        // spelling alone.
        const std::string nameopt = "-nameopt sep_comma_plus_space,sname,utf8";
        EXPECT_EQ(afterEq(opensslLine(file, "-subject " + nameopt)), QXCertTools::GetCertInfo(b64, 0x1002));
        EXPECT_EQ(afterEq(opensslLine(file, "-issuer " + nameopt)), QXCertTools::GetCertInfo(b64, 0x1001));
    }
    // The fixed text pins the format independently of the command line. Entries keep the order
    // they have in the certificate.
    EXPECT_EQ("C=CN, ST=Beijing, L=Haidian, O=Example Org, OU=Dev, CN=Alice, emailAddress=alice@example.com, "
              "telephoneNumber=+86 10 1234, GN=Ally",
              QXCertTools::GetCertInfo(p.leaf.b64(), 0x1002));
}

TEST_F(CertFieldsTest, PositiveSerialsAgreeWithOpenssl) {
    // A1B2 is encoded 00 A1 B2: the sign byte is not part of the text.
    const char* serials[] = {"A1B2", "01", "7F", "80", "00FF", "0", "7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"};
    // The list covers the edges of the sign bit: 7F fits in one content byte, 80 needs a leading
    // 00 in DER, 00FF is given with a zero byte that adds nothing to the value, and 0 is the
    // smallest value.
    for (const char* s : serials) {
        CertSpec spec;
        spec.keyType = KeyType::EC_P256;
        spec.serialHex = s;
        TestCert c = makeCert(spec);
        std::string want = afterEq(opensslLine(writeCertFile(home, c), "-serial"));
        EXPECT_EQ(want, QXCertTools::GetCertInfo(c.b64(), 2)) << s;
    }
    CertSpec spec;
    spec.keyType = KeyType::EC_P256;
    spec.serialHex = "A1B2";
    // The loop only shows that two readers agree; this literal fixes the text itself.
    EXPECT_EQ("A1B2", QXCertTools::GetCertInfo(makeCert(spec).b64(), 2));
}

TEST_F(CertFieldsTest, NegativeSerialsInTwosComplement) {
    // The expected text is the DER content of the negative number, obtained by inverting the
    // magnitude and adding one. For -256, 01 00 becomes FE FF and then FF 00. For -32769, 80 01
    // becomes 7F FE and then 7F FF, whose top bit is clear, so an FF goes in front. For -128, 80
    // becomes 7F and then 80, which already has its top bit set and needs no extra byte.
    struct Row {
        int64_t value;
        const char* want;
    } rows[] = {
        {-256, "FF00"},     // magnitude 01 00: the borrow runs across the bytes
        {-1, "FF"},
        {-128, "80"},
        {-65536, "FF0000"},
        {-129, "FF7F"},     // must not read as +127 ("7F")
        {-32769, "FF7FFF"},
    };
    for (const Row& r : rows) {
        CertSpec spec;
        spec.keyType = KeyType::EC_P256;
        TestCert c = makeCert(spec);
        ASN1_INTEGER* ai = ASN1_INTEGER_new();
        ASSERT_EQ(1, ASN1_INTEGER_set_int64(ai, r.value));
        ASSERT_EQ(1, X509_set_serialNumber(c.cert.get(), ai));
        // The certificate keeps its own copy of the serial, so this one is still the test's to
        // free.
        ASN1_INTEGER_free(ai);
        // The signature covers the serial number and has to be made again after the change.
        resign(c.cert.get(), c.key.get());
        EXPECT_EQ(r.want, QXCertTools::GetCertInfo(derB64(c.cert.get()), 2)) << r.value;
    }
    EXPECT_EQ("", Asn1Integer2Hex(nullptr));
}

TEST_F(CertFieldsTest, BmpStringNamesBecomeUtf8) {
    // The byte strings are built with an explicit length because they may hold zero bytes; a plain
    // literal starting with \x00 would give an empty string. In the first row the unit 5F20
    // becomes the three UTF-8 bytes E5 BC A0.
    struct Row {
        std::string utf16be;
        std::string want;
    } rows[] = {
        {std::string("\x5F\x20\x4E\x09", 4), "\xE5\xBC\xA0\xE4\xB8\x89"},              // two CJK characters
        {std::string("\x00\x41\x00\x00\x00\x42", 6), "A"},                              // cut at the zero unit
    };
    for (const Row& r : rows) {
        CertSpec spec;
        spec.keyType = KeyType::EC_P256;
        spec.subject = {{"C", "CN"}};
        TestCert c = makeCert(spec);
        X509_NAME* name = X509_get_subject_name(c.cert.get());
        // The name belongs to the certificate, so the entry lands in c directly. V_ASN1_BMPSTRING
        // stores the bytes as they are, without conversion. Position -1 appends after C, and set 0
        // opens a new relative name, which is why the full text reads "C=CN, CN=..." with a comma.
        ASSERT_EQ(1, X509_NAME_add_entry_by_txt(name, "CN", V_ASN1_BMPSTRING,
                                                reinterpret_cast<const unsigned char*>(r.utf16be.data()),
                                                (int)r.utf16be.size(), -1, 0));
        resign(c.cert.get(), c.key.get());
        std::string b64 = derB64(c.cert.get());
        EXPECT_EQ(r.want, QXCertTools::GetCertInfo(b64, 23));
        EXPECT_EQ("C=CN, CN=" + r.want, QXCertTools::GetCertInfo(b64, 0x1002));
    }
    // The command line reads the first name the same way.
    CertSpec spec;
    spec.keyType = KeyType::EC_P256;
    spec.subject = {{"C", "CN"}};
    TestCert c = makeCert(spec);
    ASSERT_EQ(1, X509_NAME_add_entry_by_txt(X509_get_subject_name(c.cert.get()), "CN", V_ASN1_BMPSTRING,
                                            reinterpret_cast<const unsigned char*>("\x5F\x20\x4E\x09"), 4, -1, 0));
    resign(c.cert.get(), c.key.get());
    std::string file = writeCertFile(home, c);
    EXPECT_EQ(afterEq(opensslLine(file, "-subject -nameopt sep_comma_plus_space,sname,utf8")),
              QXCertTools::GetCertInfo(derB64(c.cert.get()), 0x1002));
}

TEST_F(CertFieldsTest, MissingNamesAndUnknownCodes) {
    CertSpec spec;
    spec.keyType = KeyType::EC_P256;
    spec.subject = {{"CN", "Only CN"}};
    spec.keyUsage = "";
    const std::string b64 = makeCert(spec).b64();
    // Codes 4, 5, 16 and 32 read the issuer, which lacks these attributes here just as the subject
    // does.
    for (int code : {19, 20, 21, 22, 24, 25, 26, 33, 4, 5, 16, 32}) {
        EXPECT_EQ("", QXCertTools::GetCertInfo(b64, code)) << code;
        EXPECT_EQ(25012, WRX_GetLastError()) << code;
    }
    // Unknown codes give the same 25012 as a missing value, so a caller cannot tell the two apart.
    // 4096 and 4101 sit directly outside the range 0x1001 to 0x1004.
    for (int code : {0, -1, 10, 15, 27, 31, 35, 37, 39, 53, 55, 56, 58, 4096, 4101, 0x7FFFFFFF}) {
        EXPECT_EQ("", QXCertTools::GetCertInfo(b64, code)) << code;
        EXPECT_EQ(25012, WRX_GetLastError()) << code;
    }
    // Key usage is the exception among missing values: without the extension the answer is "0" and
    // counts as success, which also clears the 25012 left by the loop above.
    EXPECT_EQ("0", QXCertTools::GetCertInfo(b64, 38));
    EXPECT_EQ(0, WRX_GetLastError());
}

TEST_F(CertFieldsTest, NotACertificate) {
    const char* texts[] = {"", "not base64 !!", "aGVsbG8gd29ybGQ=", "MIIB"};
    for (const char* t : texts) {
        for (int code : {1, 2, 3, 17, 23, 34, 38, 57, 0x1002, 0x1003}) {
            // Resetting to 0 keeps the 20010 of the previous round from satisfying the check.
            WRX_SetLastError(0);
            EXPECT_EQ("", QXCertTools::GetCertInfo(t, code)) << t << " " << code;
            // The parse error comes out whatever the code is, even for 38, which has an answer for
            // a certificate lacking the extension.
            EXPECT_EQ(20010, WRX_GetLastError()) << t << " " << code;
        }
        EXPECT_EQ(nullptr, QXCertTools::CertB64ToX509(t));
    }
}

TEST_F(CertFieldsTest, VersionAlgorithmsAndKeys) {
    NamedPair rsa = makeNamedPair(KeyType::RSA2048);
    NamedPair sm2 = makeNamedPair(KeyType::SM2);
    // The text is the version as people count it, one more than the encoded number: version 3 is
    // stored as 2.
    EXPECT_EQ("3", QXCertTools::GetCertInfo(rsa.leaf.b64(), 1));
    // Code 3 names the signature algorithm, here SHA-256 with RSA and, on the next line, SM3 with
    // SM2.
    EXPECT_EQ("1.2.840.113549.1.1.11", QXCertTools::GetCertInfo(rsa.leaf.b64(), 3));
    EXPECT_EQ("1.2.156.10197.1.501", QXCertTools::GetCertInfo(sm2.leaf.b64(), 3));
    EXPECT_FALSE(QXCertTools::IsSM2Cert(rsa.leaf.b64()));
    EXPECT_TRUE(QXCertTools::IsSM2Cert(sm2.leaf.b64()));
    EXPECT_FALSE(QXCertTools::IsSM2Cert("garbage"));
    EXPECT_EQ("1.2.840.113549.1.1.1", QXCertTools::GetCertInfo(rsa.leaf.b64(), 0x1004));
    // This identifier stands for elliptic-curve keys in general; the curve is in the parameters,
    // so code 0x1004 alone does not tell SM2 from P-256.
    EXPECT_EQ("1.2.840.10045.2.1", QXCertTools::GetCertInfo(sm2.leaf.b64(), 0x1004));

    // Code 34: the key's bit-string content; for an SM2 key the uncompressed point.
    EXPECT_EQ(b64(sm2PublicPoint(sm2.leaf.key.get())), QXCertTools::GetCertInfo(sm2.leaf.b64(), 34));

    // Code 4099: the SubjectPublicKeyInfo, as the command line prints it.
    for (const TestCert* c : {&rsa.leaf, &sm2.leaf}) {
        std::string pem = opensslLine(writeCertFile(home, *c), "-pubkey");
        std::string body;
        // Drops the PEM header and footer and joins the rest, since GetCertInfo returns the Base64
        // without line breaks. The last line has no newline after the trimming in opensslLine, so
        // a failed search moves pos to the end and stops the loop.
        for (size_t pos = 0; pos < pem.size();) {
            size_t nl = pem.find('\n', pos);
            std::string line = pem.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
            if (line.rfind("-----", 0) != 0) body += line;
            pos = nl == std::string::npos ? pem.size() : nl + 1;
        }
        EXPECT_EQ(body, QXCertTools::GetCertInfo(c->b64(), 0x1003));
        EXPECT_EQ(body, QXCertTools::PubKeyToB64(c->key.get()));
    }
    EXPECT_EQ("", QXCertTools::PubKeyToB64(nullptr));
    EXPECT_EQ("", QXCertTools::PKCS7ToDer(nullptr, true));

    // A version 1 certificate has no version field at all.
    CertSpec spec;
    spec.keyType = KeyType::RSA2048;
    TestCert v1 = makeCert(spec);
    while (X509_get_ext_count(v1.cert.get()) > 0) X509_EXTENSION_free(X509_delete_ext(v1.cert.get(), 0));
    // Version 1 is the number 0, the default that DER leaves out. The extensions had to go first
    // because only version 3 may carry them.
    ASSERT_EQ(1, X509_set_version(v1.cert.get(), 0));
    resign(v1.cert.get(), v1.key.get());
    EXPECT_EQ("1", QXCertTools::GetCertInfo(derB64(v1.cert.get()), 1));
}

TEST_F(CertFieldsTest, KeyUsageBits) {
    // The result is a decimal number with the first octet of the bit string as the low byte and
    // the second as the high byte. digitalSignature is 0x80, or 128; decipherOnly is the top bit
    // of the second octet, 0x8000, or 32768; together they make 32896. Marking the extension
    // critical does not change the value.
    struct Row {
        const char* usage;
        const char* want;
    } rows[] = {
        {"", "0"},
        {"digitalSignature", "128"},
        {"nonRepudiation", "64"},
        {"keyEncipherment", "32"},
        {"critical,digitalSignature,nonRepudiation", "192"},
        {"digitalSignature,decipherOnly", "32896"},
    };
    for (const Row& r : rows) {
        CertSpec spec;
        spec.keyType = KeyType::EC_P256;
        spec.keyUsage = r.usage;
        EXPECT_EQ(r.want, QXCertTools::GetCertInfo(makeCert(spec).b64(), 38)) << r.usage;
    }
}

TEST_F(CertFieldsTest, ExtensionValuesAreTheRawContent) {
    CertSpec spec;
    spec.keyType = KeyType::EC_P256;
    // The last extension of an identifier wins.
    spec.extensions = {{"1.2.156.10260.4.1.1", "ASN1:UTF8String:FIRST"},
                       {"1.2.156.10260.4.1.1", "ASN1:UTF8String:SECOND"}};
    TestCert c = makeCert(spec);
    // The value keeps its DER header: 0C is the UTF8String tag and 06 the length of SECOND.
    EXPECT_EQ(std::string("\x0c\x06SECOND"), QXCertTools::GetCertInfo(c.b64(), 54));
    EXPECT_EQ(0, WRX_GetLastError());

    spec.extensions = {{"1.2.156.10260.4.1.1", "ASN1:FORMAT:HEX,OCTETSTRING:41420043"}};
    // The extension content is 04 04 41 42 00 43, and the text ends at the zero byte although the
    // length byte still says 4. The literal is split because \x04AB would take A and B as hex
    // digits.
    EXPECT_EQ(std::string("\x04\x04" "AB"), QXCertTools::GetCertInfo(makeCert(spec).b64(), 54));

    spec.extensions.clear();
    EXPECT_EQ("", QXCertTools::GetCertInfo(makeCert(spec).b64(), 54));
    EXPECT_EQ(25012, WRX_GetLastError());

    // The buffer form never writes past its capacity.
    std::unique_ptr<X509, void (*)(X509*)> x(QXCertTools::CertB64ToX509(c.b64()), X509_free);
    unsigned char buf[8] = {0};
    // len goes in as the capacity and comes back as the size of the value: with 4 the call fails,
    // reports 8 (two header bytes plus six letters) and leaves the buffer untouched.
    size_t len = 4;
    EXPECT_NE(0, QXCertTools::GetIntendAttribute(x.get(), "1.2.156.10260.4.1.1", buf, &len));
    EXPECT_EQ(8u, len);
    EXPECT_EQ(0, buf[0]);
    // Exactly 8 bytes are enough, as no terminator is added; the text below is therefore built
    // with its length.
    len = sizeof buf;
    EXPECT_EQ(0, QXCertTools::GetIntendAttribute(x.get(), "1.2.156.10260.4.1.1", buf, &len));
    EXPECT_EQ(std::string("\x0c\x06SECOND"), std::string(reinterpret_cast<char*>(buf), len));
    len = sizeof buf;
    EXPECT_EQ(25012, QXCertTools::GetIntendAttribute(x.get(), "1.2.3.4", buf, &len));
}

TEST_F(CertFieldsTest, UserIdentifierByIssuerKind) {
    // Split so that the E is not read as part of the hex escape. Values from extensions keep the
    // tag and length bytes, while the attribute value comes as plain text.
    const std::string ext3 = std::string("\x0c\x05") + "EXT-3";
    struct Row {
        const char* issuerCN;
        bool attribute;   // subject carries 2.5.4.1
        bool extension;   // the user-id extensions are present
        std::string want;
    } rows[] = {
        {"zjca oca1 test", true, true, ext3},      // kind 2, any case: extensions first
        {"ZJCA OCA2", true, false, "ATTR-ID"},    // kind 2 falls back to the attribute
        {"ZJCA Root", true, true, "ATTR-ID"},     // kind 1: the attribute first
        {"ZJCA Root", false, true, ext3},         // kind 1 without the attribute
        {"Other CA", true, true, ext3},           // kind 0: extensions only
        {"Other CA", true, false, ""},
    };
    for (const Row& r : rows) {
        CertSpec caSpec;
        caSpec.keyType = KeyType::EC_P256;
        // The common name of the issuer selects the kind, so each row needs a CA of its own.
        caSpec.subject = {{"CN", r.issuerCN}};
        caSpec.isCA = true;
        caSpec.keyUsage = "keyCertSign";
        TestCert ca = makeCert(caSpec);
        CertSpec spec;
        spec.keyType = KeyType::EC_P256;
        spec.subject = {{"CN", "User"}};
        if (r.attribute) spec.subject.push_back({"2.5.4.1", "ATTR-ID"});
        // The certificate lists EXT-5 before EXT-3, yet the rows expect EXT-3: the order of the
        // lookup list decides, not the order in the certificate.
        if (r.extension)
            spec.extensions = {{"1.2.156.112573.5", "ASN1:UTF8String:EXT-5"},
                               {"1.2.156.10260.4.1.3", "ASN1:UTF8String:EXT-3"}};
        std::string got = QXCertTools::GetCertInfo(makeCert(spec, &ca).b64(), 57);
        EXPECT_EQ(r.want, got) << r.issuerCN << " " << r.attribute << r.extension;
        EXPECT_EQ(r.want.empty() ? 25012 : 0, WRX_GetLastError()) << r.issuerCN;
    }
    // Earlier identifiers of the list win over later ones.
    CertSpec spec;
    spec.keyType = KeyType::EC_P256;
    spec.extensions = {{"1.2.156.112573.5", "ASN1:UTF8String:EXT-5"}, {"1.2.156.10260.4.1.4", "ASN1:UTF8String:EXT-4"}};
    EXPECT_EQ(std::string("\x0c\x05") + "EXT-4", QXCertTools::GetCertInfo(makeCert(spec).b64(), 57));
}

TEST_F(CertFieldsTest, ValidityTextsInLocalTime) {
    {
        PinnedTz tz("Asia/Shanghai");
        CertSpec spec;
        spec.keyType = KeyType::EC_P256;
        spec.notBefore = utc(2024, 1, 2, 3, 4, 5);
        spec.notAfter = utc(2050, 12, 31, 16, 0, 0);   // GeneralizedTime
        const std::string b64 = makeCert(spec).b64();
        // Shanghai is eight hours ahead of UTC, so 03:04:05 becomes 11:04:05, and the end time
        // below rolls over into the next day and year.
        EXPECT_EQ("2024-01-02 11:04:05", QXCertTools::GetCertInfo(b64, 17));
        EXPECT_EQ("2051-01-01 00:00:00", QXCertTools::GetCertInfo(b64, 18));
        EXPECT_EQ("2024-01-02 11:04:05", QXCertTools::TimeToStr(utc(2024, 1, 2, 3, 4, 5)));
    }
    {
        PinnedTz tz("Europe/Berlin");
        CertSpec spec;
        spec.keyType = KeyType::EC_P256;
        // One date in winter and one in summer: 10:00 UTC becomes 11:00 in January and 12:00 in
        // July, so the offset must be the one valid on the date itself.
        spec.notBefore = utc(2024, 1, 15, 10, 0, 0);
        spec.notAfter = utc(2024, 7, 1, 10, 0, 0);
        const std::string b64 = makeCert(spec).b64();
        EXPECT_EQ("2024-01-15 11:00:00", QXCertTools::GetCertInfo(b64, 17));
        EXPECT_EQ("2024-07-01 12:00:00", QXCertTools::GetCertInfo(b64, 18));
    }
}

TEST_F(CertFieldsTest, SubjectBufferIsBounded) {
    NamedPair p = makeNamedPair();
    std::unique_ptr<X509, void (*)(X509*)> x(QXCertTools::CertB64ToX509(p.leaf.b64()), X509_free);
    char buf[9];
    // The filler makes the ninth byte a guard: the call is told of 8 bytes and must leave buf[8]
    // as 'x'.
    memset(buf, 'x', sizeof buf);
    // A text that is too long is cut, not refused: the result is still 0, with seven characters
    // and the terminator in the 8 bytes.
    EXPECT_EQ(0, QXCertTools::GetCertSubject(x.get(), false, buf, 8));
    EXPECT_STREQ("C=CN, S", buf);
    EXPECT_EQ('x', buf[8]);
    char cn[6];
    EXPECT_EQ(0, QXCertTools::GetNameAttribute(x.get(), true, NID_commonName, cn, sizeof cn));
    EXPECT_STREQ("Issue", cn);
    // A missing attribute is reported twice, as the return value and as the last error.
    EXPECT_EQ(25012, QXCertTools::GetNameAttribute(x.get(), false, NID_title, cn, sizeof cn));
    EXPECT_EQ(25012, WRX_GetLastError());
}

TEST_F(CertFieldsTest, ToBeSignedBytesVerifyUnderTheIssuerKey) {
    NamedPair p = makeNamedPair();
    std::unique_ptr<X509, void (*)(X509*)> x(QXCertTools::CertB64ToX509(p.leaf.b64()), X509_free);
    std::string tbs = QXCertTools::X509CinfToDer(x.get());
    ASSERT_FALSE(tbs.empty());
    const ASN1_BIT_STRING* sig = nullptr;
    const X509_ALGOR* alg = nullptr;
    // Both pointers lead into the certificate, so they stay valid only while x lives and are not
    // freed here.
    X509_get0_signature(&sig, &alg, x.get());
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    ASSERT_EQ(1, EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, p.ca.key.get()));
    // Verification succeeds only if tbs holds exactly the bytes that were signed, so any
    // difference in the encoding would show. SHA-256 fits because makeNamedPair uses RSA by
    // default.
    EXPECT_EQ(1, EVP_DigestVerify(md, sig->data, sig->length, reinterpret_cast<const unsigned char*>(tbs.data()),
                                  tbs.size()));
    EVP_MD_CTX_free(md);
    // The whole certificate round trips unchanged.
    EXPECT_EQ(p.leaf.b64(), QXCertTools::X509ToDer(x.get(), true));
    // The flag chooses the form: true gives Base64, false the raw DER bytes.
    EXPECT_EQ(p.leaf.der(), QXCertTools::X509ToDer(x.get(), false));
    EXPECT_EQ("", QXCertTools::X509CinfToDer(nullptr));
}

TEST_F(CertFieldsTest, AttributeSetIsSortedDer) {
    STACK_OF(X509_ATTRIBUTE)* attrs = sk_X509_ATTRIBUTE_new_null();
    ASN1_OCTET_STRING* digest = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(digest, reinterpret_cast<const unsigned char*>("0123456789"), 10);
    // messageDigest (1.2.840.113549.1.9.4) first, contentType (...9.3) second: DER sorts them.
    sk_X509_ATTRIBUTE_push(attrs, X509_ATTRIBUTE_create(NID_pkcs9_messageDigest, V_ASN1_OCTET_STRING, digest));
    sk_X509_ATTRIBUTE_push(attrs, X509_ATTRIBUTE_create(NID_pkcs9_contentType, V_ASN1_OBJECT,
                                                        OBJ_nid2obj(NID_pkcs7_data)));
    std::string der = QXCertTools::AttributesToDer(attrs, false);
    // Freeing the attributes also frees digest, which passed to its attribute on creation.
    sk_X509_ATTRIBUTE_pop_free(attrs, X509_ATTRIBUTE_free);
    // Must stop the test on failure, since the next line reads the first byte.
    ASSERT_GT(der.size(), 20u);
    // 0x31 is the universal SET tag.
    EXPECT_EQ('\x31', der[0]);
    std::string file = home.write("attrs.der", der);
    std::string out;
    ASSERT_EQ(0, run("openssl asn1parse -inform DER -in '" + file + "'", &out));
    // asn1parse prints elements in the order they are encoded, so text positions show the sort.
    // DER compares the encoded bytes: contentType starts 30 18 and this messageDigest 30 19, so
    // the length byte already decides.
    size_t ct = out.find("contentType"), mdPos = out.find("messageDigest");
    ASSERT_NE(std::string::npos, ct);
    ASSERT_NE(std::string::npos, mdPos);
    EXPECT_LT(ct, mdPos);
    EXPECT_EQ("", QXCertTools::AttributesToDer(nullptr, true));
}
