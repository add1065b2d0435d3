#include "SkfSignFixture.h"

#include <unistd.h>

#include <cstdio>

#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/objects.h>

#include "LoadQXSM2ApitLib.h"
#include "QXServerApi.h"
#include "QXUIHelper.h"
#include "QXUtils.h"

namespace skfsign {

void SignCert::addSeal(const std::string& esID, const std::string& sealDataB64) {
    _seal_Info_s s;
    s.esID = esID;
    s.sealDataB64 = sealDataB64;
    m_SealInfoVec.push_back(s);
}

ModuleDir::ModuleDir(bool withSm2Library) : m_env(withSm2Library) {
    std::string ui = qxtest::moduleDir() + "DADAVirazA5.so";
    // A link that cannot be made is only reported on stderr; construction goes on.
    if (symlink(ui.c_str(), (m_env.dir() + "DADAVirazA5.so").c_str()) != 0) perror("symlink");
}

ModuleDir::~ModuleDir() = default;

void ModuleDir::trust(const std::vector<const qxtest::TestCert*>& roots) const {
    std::string pem;
    for (const qxtest::TestCert* r : roots) pem += r->pem();
    m_env.setBundle(pem);
}

void SkfSignTest::SetUp() {
    skfcert::SkfCertTest::SetUp();
    // A failed ASSERT in the base SetUp merely returns from that function, so it has to be checked
    // before its results are used.
    if (HasFatalFailure()) return;
    // The library is looked for once per process; ctest gives every test its own.
    if (!withSm2Library() && theQXSM2ApiLib.IsLoaded()) GTEST_SKIP() << "SM2 library already loaded";
    certs = provision(serial);
    // The driver is loaded; from here on modules come from the test's own folder.
    modules.reset(new ModuleDir(withSm2Library()));
    modules->trust({&ca});
    c.reset(new SignCert(&method, serial, "", ""));
    ASSERT_EQ(c->Init(), 0);
    c->SetIsUseCachePin(1, false);
    dialogPin(skfcert::kUserPin);
    // Provisioning and Init have called the driver too; clearing lets a test count only its own
    // calls.
    clearCalls();
}

void SkfSignTest::TearDown() {
    // The object holds a pointer to the fixture's driver, so it goes before the base class tears
    // that down. After a SetUp that stopped early the pointer is empty and this does nothing.
    c.reset();
    // The UI library loaded from the test's folder is let go before the folder.
    QXUIHelper::ResetForTest();
    modules.reset();
    skfcert::SkfCertTest::TearDown();
}

int SkfSignTest::sign(const std::string& data, int type, std::string& out, const std::string& hashOid) {
    return c->SignData(data, type, hashOid, out);
}

// ---------------------------------------------------------------------------------------

bool sm2VerifiedByOpenssl(const qxtest::TestCert& cert, const std::string& msg, const std::string& sig) {
    std::string der = sig.size() == 64 ? qxtest::sm2RawToDer(sig) : sig;
    return qxtest::opensslVerify(cert, msg, der);
}

bool isDerSignatureValue(const std::string& der) {
    qxtest::ScratchDir s;
    std::string f = s.put("sig.der", der);
    std::string out;
    if (qxtest::run("openssl asn1parse -inform DER -in " + f + " 2>&1", &out) != 0) return false;
    std::vector<pkcs7test::Asn1Line> lines = pkcs7test::parseAsn1Lines(out);
    // The line count comes first and guards the indexes. Header plus content must equal the whole
    // size, as in 2 + 70 = 72, which rules out trailing bytes.
    return lines.size() == 3 && lines[0].text.find("cons: SEQUENCE") != std::string::npos &&
           lines[0].headerLen + lines[0].length == der.size() &&
           lines[1].text.find("prim: INTEGER") != std::string::npos && lines[1].depth == 1 &&
           lines[2].text.find("prim: INTEGER") != std::string::npos && lines[2].depth == 1;
}

std::string derOid(const std::string& dotted) {
    // The 1 admits dotted numbers only, not names. Text that does not parse gives null and so an
    // empty result.
    ASN1_OBJECT* o = OBJ_txt2obj(dotted.c_str(), 1);
    unsigned char* der = nullptr;
    int n = o ? i2d_ASN1_OBJECT(o, &der) : 0;
    std::string out = n > 0 ? std::string(reinterpret_cast<char*>(der), static_cast<size_t>(n)) : std::string();
    OPENSSL_free(der);
    ASN1_OBJECT_free(o);
    return out;
}

std::string derBits(const std::string& bytes) { return qxtest::derTlv(0x03, std::string(1, '\0') + bytes); }

// Turns 30 05 into 30 82 00 05 and 30 81 C8 into 30 82 00 C8: still readable as BER, but no longer
// DER. The content is kept, and input under two bytes comes back unchanged.
std::string withLongerLength(const std::string& der) {
    if (der.size() < 2) return der;
    unsigned char first = static_cast<unsigned char>(der[1]);
    size_t lenBytes = first < 0x80 ? 0 : (first & 0x7F);
    size_t contentAt = 2 + lenBytes;
    std::string len = lenBytes ? der.substr(2, lenBytes) : std::string(1, static_cast<char>(first));
    // One leading zero byte more than needed.
    std::string longer = std::string(1, '\0') + len;
    std::string out(1, der[0]);
    out += static_cast<char>(0x80 | longer.size());
    out += longer;
    return out + der.substr(contentAt);
}

}  // namespace skfsign
