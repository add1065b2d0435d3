// The WH library holder: loading and its function table, re-initialisation, the wrappers'
// answers without a library or an entry point, the code translation, blob release with and
// without whsec.dll, and the signature check of the vendor's algorithm.
#include <dlfcn.h>

#include <set>
#include <thread>

#include "ShemiFixture.h"
#include "QXCertVerifySeams.h"
#include "QXErrorCodes.h"
#include "QXUtils.h"

using namespace shemi;

namespace {

// The library's table order, as the vendor's interface lists it.
const char* const kTableOrder[] = {
    "WHS_Initialize",  "WHS_Terminate",    "WHS_Login",        "WHS_Logout",       "WHS_GetProv",
    "WHS_GetProvType", "WHS_GetProvDesc",  "WHS_SetDefProv",   "WHS_LoadProv",     "WHS_GetDefProv",
    "WHS_GetSealProv", "WHS_ParseCert",    "WHS_LoadCert",     "WHS_VerifyCert",   "WHS_FreeCert",
    "WHS_GetSerialNum", "WHS_GetValidity", "WHS_GetName",      "WHS_EnumName",     "WHS_GetExt",
    "WHS_GetExtCount", "WHS_EnumExt",      "WHS_ParseCRL",     "WHS_VerifyCRL",    "WHS_FreeCRL",
    "WHS_GetRevDate",  "WHS_GetRevCount",  "WHS_EnumRevCert",  "WHS_GenRandom",    "WHS_Base64Encode",
    "WHS_Base64Decode", "WHS_PswdEncrypt", "WHS_PswdDecrypt",  "WHS_CertEncrypt",  "WHS_PrvKeyDecrypt",
    "WHS_SealEnvelope", "WHS_OpenEnvelope", "WHS_Digest",      "WHS_DigestEx",     "WHS_SignP1",
    "WHS_VerifyP1",    "WHS_SignP7",       "WHS_VerifyP7",     "WHS_GetAlgList",   "WHS_GetAlgProp",
    "WHS_GetConfAlg",  "WHS_GetDeviceList", "WHS_GetDevice",   "WHS_SetDevice",    "WHS_CheckDevice",
    "WHS_GetStatus",   "WHS_SetPasswd",    "WHS_Format",       "WHS_UnLock",       "WHS_ReadFile",
    "WHS_WriteFile",   "WHS_DeleteFile",   "WHS_GetFileList",
};

// Codes such as 0xE0010240 are too large for int32_t, and a braced initialiser like the rows below
// rejects the narrowing. The cast turns that one into -536804800, the signed form in which the
// library's calls return it.
int32_t V(uint32_t code) { return static_cast<int32_t>(code); }

// The search goes on one character after each match, so overlapping matches count too: \"aa\" is
// found twice in \"aaa\".
size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

class SheMiLibraryTest : public ShemiTest {};

// Leaves whsec.so out of the module directory, so a blob release finds no library function to call
// and has to take its fallback.
class SheMiNoWhsecTest : public ShemiTest {
protected:
    std::vector<std::string> modules() const override { return {"whsmw.so", "DADAVirazA5.so"}; }
};

// Links whsec.so alone, so the main library cannot be found. It derives directly from the test
// base class because there is no module whose vendor calls could be used.
class SheMiNoLibraryTest : public ::testing::Test {
protected:
    qxtest::TempHome home;
    ModuleDir modDir{{"whsec.so"}};
};

}  // namespace

// ---------------------------------------------------------------------------------------
// Loading
// ---------------------------------------------------------------------------------------

TEST_F(SheMiLibraryTest, InitFillsTheTableInTheLibrarysOrder) {
    static_assert(sizeof kTableOrder / sizeof kTableOrder[0] == 58, "58 entry points");
    // Has to stop the test on a mismatch, since this count bounds the loop that indexes
    // kTableOrder.
    ASSERT_EQ(WHS_FUNCTION_COUNT, 58);
    ASSERT_EQ(holder->Init("whsmw.dll"), 0);
    EXPECT_TRUE(holder->HasTable());
    EXPECT_EQ(holder->GetDllName(), "whsmw.dll");
    EXPECT_EQ(vendor.InitCount(), 1);
    int present = 0;
    for (int i = 0; i < WHS_FUNCTION_COUNT; ++i) {
        // Names the entry in a failure message, as the pointers compared below would not tell
        // which one is wrong.
        SCOPED_TRACE(kTableOrder[i]);
        // Names the library does not export stay null, which is no failure.
        EXPECT_EQ(holder->GetEntry(i), dlsym(vendor.module, kTableOrder[i]));
        if (holder->GetEntry(i)) ++present;
    }
    // The other 40 of the 58 entries are null, and Init succeeded all the same.
    EXPECT_EQ(present, 18);
}

TEST_F(SheMiLibraryTest, InitWithoutNameOrWithTheSameNameKeepsTheLibrary) {
    ASSERT_EQ(holder->Init("whsmw.dll"), 0);
    EXPECT_EQ(holder->Init(""), 0);
    EXPECT_EQ(holder->Init(nullptr), 0);
    // The name is compared without regard to case, so this counts as the library already loaded
    // and neither ends it nor starts it again.
    EXPECT_EQ(holder->Init("WHSMW.DLL"), 0);
    EXPECT_EQ(vendor.CallCount("WHS_Initialize"), 1);
    EXPECT_EQ(vendor.CallCount("WHS_Terminate"), 0);
}

TEST_F(SheMiLibraryTest, InitWithAnotherNameTerminatesAndUnloadsTheFirst) {
    // Each module keeps its own counters, so the second library needs its own set of vendor calls.
    // These handles also keep both modules loaded, which is why their counts can still be read
    // after the holder has let go of them.
    Vendor lite;
    ASSERT_TRUE(lite.open(modDir->dir() + "whsmw_lite.so"));
    ASSERT_EQ(holder->Init("whsmw.dll"), 0);
    ASSERT_EQ(holder->Init("whsmw_lite.dll"), 0);
    EXPECT_EQ(vendor.CallCount("WHS_Terminate"), 1);
    EXPECT_EQ(vendor.InitCount(), 0);
    EXPECT_EQ(lite.InitCount(), 1);
    EXPECT_EQ(holder->GetDllName(), "whsmw_lite.dll");
    // The first library exports this function and the second does not. A null entry proves that
    // the table was rebuilt and holds no pointer into the unloaded module.
    EXPECT_EQ(holder->GetEntry(WHS_IDX_WHS_GetFileList), nullptr);
    holder.reset();
    EXPECT_EQ(lite.InitCount(), 0) << "the holder's end terminates its library";
    lite.close();
}

TEST_F(SheMiLibraryTest, EmptyNameTakesTheSettingElseWhsmw) {
    ASSERT_EQ(holder->Init(""), 0);
    EXPECT_EQ(holder->GetDllName(), "whsmw.dll");
    // Needed before the setting can take effect: with a library loaded, an empty name keeps it and
    // the setting would not be looked at.
    holder->Release();
    home.setConfig("QXCertBase", "SheMiWHName", "whsmw_lite.dll");
    ASSERT_EQ(holder->Init(""), 0);
    EXPECT_EQ(holder->GetDllName(), "whsmw_lite.dll");
}

TEST_F(SheMiLibraryTest, ReleaseTerminatesOnce) {
    ASSERT_EQ(holder->Init("whsmw.dll"), 0);
    holder->Release();
    // The second call finds nothing loaded and does nothing, so the library is terminated once and
    // its count of initialisations does not fall below 0.
    holder->Release();
    EXPECT_FALSE(holder->HasTable());
    EXPECT_EQ(holder->GetDllName(), "");
    EXPECT_EQ(vendor.CallCount("WHS_Terminate"), 1);
    EXPECT_EQ(vendor.InitCount(), 0);
}

TEST_F(SheMiLibraryTest, LibraryThatDoesNotLoadGives35007AndNoTable) {
    EXPECT_EQ(holder->Init("nosuchlib.dll"), QX_ERR_WH_LOAD);
    EXPECT_FALSE(holder->HasTable());
    // Every wrapper then answers 10004.
    int32_t n = 64, id = 0, value = 0;
    WHS_BLOB blob = {0, nullptr};
    WHS_HCERT h = nullptr;
    // A braced list is evaluated from left to right, so the index in a failure message is the
    // position here: 0 is WHS_Initialize and 17 is WHS_FreeCert.
    std::vector<int> results = {
        holder->WHS_Initialize(0),
        holder->WHS_Terminate(),
        holder->WHS_Login(1, kUserPin),
        holder->WHS_Logout(),
        holder->WHS_GetDeviceList(&id, &n),
        holder->WHS_GetDevice(&id),
        holder->WHS_SetDevice(1),
        holder->WHS_CheckDevice(1),
        holder->WHS_GetStatus(3, &value),
        holder->WHS_SetPasswd(1, kUserPin),
        holder->WHS_ReadFile(1, 0, "LAB_USERCERT_SIG", &blob),
        holder->WHS_WriteFile(3, 0, "f", &blob),
        holder->WHS_DeleteFile(3, 0, "f"),
        holder->WHS_GetFileList(3, nullptr, &n),
        holder->WHS_SignP1(-4, -1, "LAB_USERCERT_SIG", nullptr, &blob, &blob),
        holder->WHS_ParseCert(-4, &blob, &h),
        holder->WHS_VerifyP1(-1, h, &blob, &blob),
        holder->WHS_FreeCert(h),
    };
    // Terminate, Logout and FreeCert are no exception: with no library loaded they report that
    // too, instead of answering 0 because there is nothing to do.
    for (size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i], QX_ERR_NOT_LOADED) << "wrapper " << i;
}

TEST_F(SheMiLibraryTest, MissingEntryPointGives10013) {
    ASSERT_EQ(holder->Init("whsmw_lite.dll"), 0);
    int32_t n = 0;
    // One real byte, so the calls are refused for the missing function and not for an empty blob.
    WHS_BLOB blob = {1, reinterpret_cast<unsigned char*>(const_cast<char*>("x"))};
    EXPECT_EQ(holder->WHS_GetFileList(3, nullptr, &n), QX_UNFULFILLED_FUNC);
    EXPECT_EQ(holder->WHS_WriteFile(3, 0, "f", &blob), QX_UNFULFILLED_FUNC);
    EXPECT_EQ(holder->WHS_DeleteFile(3, 0, "f"), QX_UNFULFILLED_FUNC);
    // A function this library does have still works, which separates a missing entry point from a
    // library that is not loaded.
    EXPECT_EQ(holder->WHS_Logout(), 0);
}

TEST_F(SheMiLibraryTest, LibraryThatFailsToInitialiseIsNotKept) {
    // This works before the holder has loaded anything because the vendor calls act on the same
    // module. The failure applies to one call only, so the next Init can succeed.
    vendor.FailNext("WHS_Initialize", -101, 1);
    EXPECT_EQ(holder->Init("whsmw.dll"), QX_ERR_WH_FAILED);
    EXPECT_FALSE(holder->HasTable());
    // The next Init tries again rather than answering 0 for an unusable library.
    EXPECT_EQ(holder->Init(""), 0);
    EXPECT_TRUE(holder->HasTable());
    // Only the successful start counts; the failed one left no initialisation behind to be ended.
    EXPECT_EQ(vendor.InitCount(), 1);
}

TEST_F(SheMiLibraryTest, WrappersTranslateAndFixTheirConstants) {
    Token t = addToken();
    ASSERT_EQ(holder->Init("whsmw.dll"), 0);
    ASSERT_EQ(holder->WHS_SetDevice(t.id), 0);
    int32_t value = -1;
    // The status asked is always the user PIN's remaining attempts.
    EXPECT_EQ(holder->WHS_GetStatus(99, &value), 0);
    EXPECT_EQ(value, kTries);
    EXPECT_EQ(holder->WHS_Login(1, "99999999"), QX_ERR_SAR_PIN_INCORRECT);
    vendor.FailNext("WHS_Logout", V(0xE0010240), 1);
    // This code is in no pair of the translation table, so the wrapper hands it on unchanged. The
    // -104 below is in a pair and comes back translated.
    EXPECT_EQ(holder->WHS_Logout(), V(0xE0010240));
    vendor.FailNext("WHS_Logout", -104, 1);
    EXPECT_EQ(holder->WHS_Logout(), QX_ERR_WH_DEVICE);
    EXPECT_EQ(holder->WHS_SetDevice(t.id + 100), QX_ERR_WH_DEVICE);
}

// ---------------------------------------------------------------------------------------
// Code translation
// ---------------------------------------------------------------------------------------

TEST(WHErrorMap, EveryPairAndWhatPassesUnchanged) {
    struct Row {
        int32_t wh;
        int qx;
    } rows[] = {
        {0, 0},
        {-101, 10016},
        {-102, 10001},
        {-103, 10001},
        {-105, 10013},
        {-200, 36003},
        {-402, 10020},
        {V(0xE0010200), 35009},
        {V(0xE0010215), 25107},
        {V(0xE0010216), 25108},
        {V(0xE0010219), 25136},
        {V(0xE001021A), 25139},
        {V(0xE001021D), 24027},
        {V(0xE001021E), 24032},
        {V(0xE0010225), 10020},
        {V(0xE001023A), 25137},
        // The vendor's general failures, with the ends of each range.
        {-100, 35008}, {-104, 35008}, {-106, 35008}, {-201, 35008}, {-202, 35008}, {-203, 35008},
        {V(0xE0010201), 35008}, {V(0xE0010206), 35008}, {V(0xE0010210), 35008}, {V(0xE0010214), 35008},
        {V(0xE0010217), 35008}, {V(0xE0010218), 35008}, {V(0xE001021B), 35008}, {V(0xE001021C), 35008},
        {V(0xE001021F), 35008}, {V(0xE0010224), 35008}, {V(0xE0010230), 35008}, {V(0xE0010239), 35008},
        // In no pair.
        {V(0xE0010240), V(0xE0010240)}, {V(0xE0010207), V(0xE0010207)}, {V(0xE001020F), V(0xE001020F)},
        {V(0xE0010226), V(0xE0010226)}, {V(0xE001022F), V(0xE001022F)}, {-107, -107}, {-204, -204},
        {-401, -401}, {1, 1}, {10004, 10004}, {10013, 10013},
    };
    // Ranges are tested at both ends and just outside them: 0xE0010206 still maps to 35008,
    // 0xE0010207 and 0xE001020F pass unchanged, and 0xE0010210 maps again. A range widened or
    // shortened by one code is caught.
    for (const Row& r : rows) EXPECT_EQ(CSheMiUkeyWH::WHErrToQXErr(r.wh), r.qx) << std::hex << r.wh;

    const auto& table = CSheMiUkeyWH::WHErrTable();
    // The rows above account for this number once their ranges are filled in: 0 itself, 15 codes
    // with a meaning of their own, and 37 general failures (6 small negative ones, then 6, 5, 4, 6
    // and 10 from the 0xE001 group).
    EXPECT_EQ(table.size(), 53u);
    std::set<int32_t> codes;
    for (const auto& p : table) codes.insert(p.first);
    // The set keeps one copy of each code, so a code listed twice makes it smaller than the table.
    // Such a pair could contradict the other, and which one counts would depend on the lookup.
    EXPECT_EQ(codes.size(), table.size()) << "a code in two pairs";
    // A code may only be translated into one that the error texts know; a new pair with an unknown
    // target fails here.
    for (const auto& p : table) EXPECT_FALSE(WRX_IsUnknownError(p.second)) << p.second;
}

// ---------------------------------------------------------------------------------------
// Blob release
// ---------------------------------------------------------------------------------------

TEST_F(SheMiLibraryTest, BlobsGoBackThroughWhsec) {
    home.setConfig("QXUtils", "LogLevel", "4");
    Token t = addToken();
    ASSERT_EQ(holder->Init("whsmw.dll"), 0);
    ASSERT_EQ(holder->WHS_SetDevice(t.id), 0);
    WHS_BLOB blob = {0, nullptr};
    ASSERT_EQ(holder->WHS_ReadFile(1, 0, "LAB_USERCERT_SIG", &blob), 0);
    // The content must be compared before the release, which gives the memory back and clears the
    // pointer.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(blob.data), blob.len), t.sign.der());
    // Seeing 1 here shows that the counter notices a blob still held, which gives the 0 after the
    // release its meaning.
    EXPECT_EQ(blobsOutstanding(), 1);
    EXPECT_EQ(CWHSECMethod::SEC_BlobFree(&blob), 0);
    EXPECT_EQ(blobsOutstanding(), 0);
    EXPECT_EQ(blob.data, nullptr);
    // The fallback writes this text to the log, so its absence shows that the release went through
    // whsec.
    EXPECT_EQ(logText().find("!pBlobFreeFunc"), std::string::npos);
}

TEST_F(SheMiNoWhsecTest, BlobsFallBackToFreeAndSaySoAtEveryRelease) {
    home.setConfig("QXUtils", "LogLevel", "4");
    Token t = addToken();
    ASSERT_EQ(holder->Init("whsmw.dll"), 0);
    ASSERT_EQ(holder->WHS_SetDevice(t.id), 0);
    // Two rounds, because the notice has to appear at each release and not only the first time the
    // function is found missing.
    for (int i = 0; i < 2; ++i) {
        WHS_BLOB blob = {0, nullptr};
        ASSERT_EQ(holder->WHS_ReadFile(1, 0, "LAB_USERCERT_ENC", &blob), 0);
        // The sanitizer build fails the test on a release that is wrong or missing.
        EXPECT_EQ(CWHSECMethod::SEC_BlobFree(&blob), 0);
        // The fallback clears pointer and length just as the library's release does, so a caller
        // cannot go on using the freed memory.
        EXPECT_EQ(blob.data, nullptr);
        EXPECT_EQ(blob.len, 0u);
    }
    EXPECT_EQ(count(logText(), "!pBlobFreeFunc"), 2u);
}

// ---------------------------------------------------------------------------------------
// Signature check of the vendor's algorithm
// ---------------------------------------------------------------------------------------

TEST_F(SheMiLibraryTest, VerifyDataChecksSignaturesAndFreesEveryCertificate) {
    qxtest::CertSpec spec;
    spec.keyType = qxtest::KeyType::SM2;
    qxtest::TestCert signer = qxtest::makeCert(spec, &ca);
    // The length of 15 takes in the zero byte and the one after it. Were the data cut at the zero,
    // only 13 bytes would be checked and the genuine signature would fail.
    const std::string data = std::string("to be signed \x00\x01", 15);
    const std::string sig = qxtest::sm2Sign(signer.key.get(), data);
    auto verify = [&](const std::string& certB64, const std::string& d, const std::string& s) {
        return QX_SheMiHolderVerifyData(certB64.c_str(), reinterpret_cast<const unsigned char*>(d.data()), d.size(),
                                        reinterpret_cast<const unsigned char*>(s.data()), s.size());
    };
    EXPECT_EQ(verify(signer.b64(), data, sig), 0);
    std::string bad = sig;
    // Flips a single bit in the middle of the signature and leaves its length as it was.
    bad[bad.size() / 2] ^= 0x01;
    EXPECT_EQ(verify(signer.b64(), data, bad), QX_ERR_WH_DEVICE);
    EXPECT_EQ(verify(signer.b64(), data + "x", sig), QX_ERR_WH_DEVICE);
    // The certificate is a good one but its key did not make the signature, so the check depends
    // on the certificate passed in and not just on data and signature matching each other.
    EXPECT_EQ(verify(ca.b64(), data, sig), QX_ERR_WH_DEVICE) << "another key";
    EXPECT_EQ(verify("bm90IGEgY2VydGlmaWNhdGU=", data, sig), QX_ERR_WH_DEVICE);
    // The certificate is freed after every check, parsed or not.
    EXPECT_EQ(vendor.CallCount("WHS_ParseCert"), 5);
    // One free for each of the five checks above: the good one, the altered signature, the longer
    // data, the other key and the text that is no certificate. A return path that skips the free
    // would leave this below the parse count.
    EXPECT_EQ(vendor.CallCount("WHS_FreeCert"), 5);
    EXPECT_EQ(vendor.LiveCertHandles(), 0);
    // Through the verifier's seam, on the one process-wide holder.
    EXPECT_EQ(qxverify::SheMiVerifyData(signer.b64(), data, sig), 0);
    EXPECT_EQ(qxverify::SheMiInit(), 0);
    // Still 1 after the direct calls, the seam and its Init: they all reach the same holder, and a
    // loaded library is not started again.
    EXPECT_EQ(vendor.CallCount("WHS_Initialize"), 1);
}

TEST_F(SheMiNoLibraryTest, WithoutTheLibraryVerificationGives35007) {
    const unsigned char d[1] = {1};
    EXPECT_EQ(QX_SheMiHolderInit(), QX_ERR_WH_LOAD);
    // The load error comes through as it is, so a caller can tell a missing library from a
    // signature that failed the check, which gives the device error.
    EXPECT_EQ(QX_SheMiHolderVerifyData("", d, 1, d, 1), QX_ERR_WH_LOAD);
    EXPECT_FALSE(CSheMiUkeyWH::Global().HasTable());
}

TEST_F(SheMiLibraryTest, ProcessWideHolderServesThreadsAndLeavesCleanlyAtExit) {
    qxtest::CertSpec spec;
    spec.keyType = qxtest::KeyType::SM2;
    qxtest::TestCert signer = qxtest::makeCert(spec, &ca);
    const std::string data = "shared by every verifying thread";
    const std::string sig = qxtest::sm2Sign(signer.key.get(), data);
    const std::string certB64 = signer.b64();
    std::vector<std::thread> threads;
    // One slot for each thread, so the threads never write to the same element and need no lock
    // for it.
    std::vector<int> failures(4, 0);
    for (size_t i = 0; i < failures.size(); ++i)
        threads.emplace_back([&, i] {
            for (int n = 0; n < 10; ++n)
                if (qxverify::SheMiVerifyData(certB64, data, sig) != 0) ++failures[i];
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failures, std::vector<int>(4, 0));
    // Four threads make 40 checks, and whichever comes first loads the library. More than one
    // initialisation would mean that two of them had raced through the load.
    EXPECT_EQ(vendor.CallCount("WHS_Initialize"), 1);
    EXPECT_EQ(vendor.LiveCertHandles(), 0);
    // At exit the holder terminates and releases the library; the sanitizer build reports a
    // crash or anything left behind as a non-zero exit.
    auto child = [] {
        // This runs in a process of its own, so the global holder's end can be observed without
        // ending the test program. Init makes sure there is a library to terminate.
        CSheMiUkeyWH::Global().Init(nullptr);
        WHS_BLOB blob = {4, static_cast<unsigned char*>(malloc(4))};
        CWHSECMethod::SEC_BlobFree(&blob);
        // exit runs the destructors of static objects, which is the step under test; _exit would
        // skip them.
        exit(0);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}
