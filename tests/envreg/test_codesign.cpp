// Code signatures of program files: a detached CMS signature at the end of the file, made
// and cross-checked with the openssl command line, against the configured publisher root.
#include <gtest/gtest.h>

#include <string>

#include "EnvHelper.h"
#include "QXUtils.h"
#include "TestHome.h"
#include "WinTrust.h"

namespace {

// Runs the two-step WinVerifyTrust protocol on one file, a verify call and then a close call with
// the same data, and returns the verify result. The action GUID is taken by value because the API
// wants a pointer to a non-const one.
LONG verify(const std::string& path, GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2) {
    // The file info keeps a bare pointer into this string, so it has to live until the close call
    // is done.
    std::wstring wpath = WRX_Utf8ToWideChar(path);
    WINTRUST_FILE_INFO file = {};
    file.cbStruct = sizeof file;
    file.pcwszFilePath = wpath.c_str();
    WINTRUST_DATA data = {};
    data.cbStruct = sizeof data;
    data.dwUIChoice = WTD_UI_NONE;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &file;
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    LONG r = WinVerifyTrust(nullptr, &action, &data);
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    // An action that no provider knows gets no close call. For other results, refusals included,
    // the close must return 0.
    if (r != TRUST_E_PROVIDER_UNKNOWN) {
        EXPECT_EQ(0, WinVerifyTrust(nullptr, &action, &data));
    }
    return r;
}

// Each test gets its own publisher, whose root is written as PEM and configured before the body
// runs. A test that leaves the setting alone therefore verifies against publisher.root.
class CodeSign : public qxtest::HomeTest {
protected:
    void SetUp() override {
        program = WRX_ReadAll(envhelper::helperBinary());
        ASSERT_FALSE(program.empty());
        home.setConfig("Windows", "CodeSigningRoot", publisher.root.writePem(home.path() + "publisher.pem"));
    }
    std::string put(const std::string& name, const std::string& data) { return home.write(name, data); }

    envhelper::Publisher publisher{"QX Publisher"};
    std::string program;
};

}  // namespace

TEST_F(CodeSign, PublishersSignatureVerifiesAndOpensslAgrees) {
    std::string signedProgram = envhelper::signProgram(program, publisher.signer);
    std::string path = put("setup.exe", signedProgram);
    EXPECT_EQ(0, verify(path));

    // The same bytes, signature and root with the openssl command line.
    std::string dir = qxtest::scratchDir();
    // The file ends in a 12-byte trailer: a four-byte little-endian signature length, then the
    // eight characters QXCMSSIG. Three length bytes are read here, enough for signatures below 16
    // MiB: 05 08 00 gives 0x0805, or 2053. The casts stop bytes of 0x80 and above from being
    // sign-extended.
    size_t sigLen = (unsigned char)signedProgram[signedProgram.size() - 12] |
                    ((unsigned char)signedProgram[signedProgram.size() - 11] << 8) |
                    ((unsigned char)signedProgram[signedProgram.size() - 10] << 16);
    // What precedes the signature and the trailer is the signed content.
    size_t contentLen = signedProgram.size() - 12 - sigLen;
    ASSERT_TRUE(WRX_WriteAll(dir + "content", signedProgram.substr(0, contentLen)));
    ASSERT_TRUE(WRX_WriteAll(dir + "sig.der", signedProgram.substr(contentLen, sigLen)));
    std::string out;
    EXPECT_EQ(0, qxtest::run("openssl cms -verify -binary -inform DER -in " + dir + "sig.der -content " + dir +
                                 "content -CAfile " + home.path() + "publisher.pem -purpose any -out /dev/null 2>&1",
                             &out))
        << out;
    // Signing may only append, so the program's own bytes must come back unchanged.
    EXPECT_EQ(program, signedProgram.substr(0, contentLen));

    // A DER root file works as well.
    ASSERT_TRUE(WRX_WriteAll(home.path() + "publisher.der", publisher.root.der()));
    // The program on disk stays the same, so this second pass depends on the DER root alone.
    home.setConfig("Windows", "CodeSigningRoot", home.path() + "publisher.der");
    EXPECT_EQ(0, verify(path));
}

TEST_F(CodeSign, UnsignedTamperedAndForeignFilesAreRefused) {
    std::string good = envhelper::signProgram(program, publisher.signer);
    envhelper::Publisher other("Other Publisher");
    std::string tampered = good;
    // One flipped bit in the content leaves length and trailer intact, so the signature is still
    // found and the digest is what fails.
    tampered[100] ^= 0x01;
    // The signature of an embedded (not detached) message is not one over the file.
    std::string dir = qxtest::scratchDir();
    ASSERT_TRUE(WRX_WriteAll(dir + "p", program.substr(0, 1000)));
    publisher.signer.writePem(dir + "s.pem");
    publisher.signer.writeKeyPem(dir + "s.key");
    ASSERT_EQ(0, qxtest::run("openssl cms -sign -nodetach -binary -in " + dir + "p -signer " + dir + "s.pem -inkey " +
                             dir + "s.key -outform DER -out " + dir + "embedded.der"));
    std::string embedded = WRX_ReadAll(dir + "embedded.der");
    std::string embeddedTrailer;
    // Builds the length field low byte first: 2053 becomes 05 08 00 00.
    for (int i = 0; i < 4; ++i) embeddedTrailer += (char)((embedded.size() >> (8 * i)) & 0xFF);
    std::string lying = good;
    // Nine bytes from the end is the highest byte of the length, which becomes at least
    // 0x7F000000, about 2 GB.
    lying[lying.size() - 9] = 0x7F;  // a signature length beyond the file

    // The garbage case declares 0x40 bytes and has exactly 64, so the length is right and the
    // content of the signature is what gets refused. The explicit size of 12 keeps the zero bytes
    // in those literals. The extra "x" falls into the signed content, as the length still points
    // at the real signature.
    struct Case {
        const char* what;
        std::string data;
        LONG expected;
    } cases[] = {
        {"unsigned", program, TRUST_E_NOSIGNATURE},
        {"empty", std::string(), TRUST_E_NOSIGNATURE},
        {"trailer only", std::string("\x05\0\0\0QXCMSSIG", 12), TRUST_E_NOSIGNATURE},
        {"length beyond the file", lying, TRUST_E_NOSIGNATURE},
        {"garbage signature", program + std::string(64, 'x') + std::string("\x40\0\0\0QXCMSSIG", 12),
         TRUST_E_NOSIGNATURE},
        {"embedded content", program.substr(0, 1000) + embedded + embeddedTrailer + "QXCMSSIG", TRUST_E_NOSIGNATURE},
        {"changed after signing", tampered, TRUST_E_BAD_DIGEST},
        {"bytes appended before the signature", program + "x" + good.substr(program.size()), TRUST_E_BAD_DIGEST},
        {"other publisher", envhelper::signProgram(program, other.signer), CERT_E_UNTRUSTEDROOT},
        {"self-signed by the other publisher's root", envhelper::signProgram(program, other.root), CERT_E_UNTRUSTEDROOT},
    };
    // The cases share one file name, so a result remembered by path would show up as a wrong code.
    for (const auto& c : cases) EXPECT_EQ(c.expected, verify(put("f.exe", c.data))) << c.what;
    EXPECT_EQ(TRUST_E_SUBJECT_FORM_UNKNOWN, verify(home.path() + "absent.exe"));
    GUID unknown = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    // The file itself is correctly signed, so the refusal can only come from the action.
    EXPECT_EQ(TRUST_E_PROVIDER_UNKNOWN, verify(put("g.exe", good), unknown));
}

// Without a configured publisher nothing verifies: no root, or a root file that holds none.
TEST_F(CodeSign, NoPublisherRootNothingVerifies) {
    std::string path = put("setup.exe", envhelper::signProgram(program, publisher.signer));
    // Shows that the file is good, so the refusals below come from the changed setting.
    ASSERT_EQ(0, verify(path));
    home.setConfig("Windows", "CodeSigningRoot", "");
    EXPECT_EQ(CERT_E_UNTRUSTEDROOT, verify(path));
    home.setConfig("Windows", "CodeSigningRoot", put("junk.pem", "not a certificate"));
    EXPECT_EQ(CERT_E_UNTRUSTEDROOT, verify(path));
    home.setConfig("Windows", "CodeSigningRoot", home.path() + "absent.pem");
    EXPECT_EQ(CERT_E_UNTRUSTEDROOT, verify(path));
}
