// Token files: writing, reading, listing and deleting through the library, the file cache,
// the first try without a login and its one repeat through the PIN dialog, names that are
// no paths, contents too long for the library, a library without the file calls.
#include <dirent.h>

#include "ShemiFixture.h"
#include "QXErrorCodes.h"
#include "QXUtils.h"

using namespace shemi;

namespace {

// Files travel from the certificate object through the holder to the library, and two kinds of
// state decide what a call does: the login, which the library keeps, and the cache of read
// contents, which each object keeps for itself. Tests count dialogs and library calls to tell
// which of the two answered, and build a second object on the same token when a read must not come
// from the first one's cache. Every test here starts initialised, with a dialog ready to enter the
// user PIN but no login made yet.
class SheMiFileTest : public CertTest {
protected:
    void SetUp() override {
        CertTest::SetUp();
        // A failed ASSERT in the base SetUp only returns from that function. Without this check
        // the next line could use an object that was never created.
        if (HasFatalFailure()) return;
        ASSERT_EQ(c->Init(), 0);
        c->SetIsUseCachePin(1, false);
        dialogPin(kUserPin);
    }
    // Names in the token's folder.
    std::vector<std::string> tokenFolder() const { return WRX_EnumDir(home.path() + "tokens_wh/" + token.serial); }
};

// The explicit length of 16 keeps the zero byte and what follows it; built from the bare literal,
// the string would end after the 5 characters before the zero. A path that treats contents as a C
// string therefore fails the comparison.
const std::string kContent = std::string("file \x00 content \xff", 16);

}  // namespace

TEST_F(SheMiFileTest, WriteReadListDelete) {
    EXPECT_EQ(c->SetUkeyFile("seal.dat", kContent, 1), 0);
    EXPECT_EQ(c->SetUkeyFile("second", "2", 0), 0);
    std::string back;
    EXPECT_EQ(c->GetUkeyFile("seal.dat", back), 0);
    EXPECT_EQ(back, kContent);
    // The entry placed here must be gone afterwards: the listing replaces the vector's contents
    // and does not append.
    std::vector<std::string> titles = {"stale"};
    EXPECT_EQ(c->EnumUkeyFile(titles), 0);
    // Sorted first, so the test does not depend on the order in which the library lists files.
    std::sort(titles.begin(), titles.end());
    EXPECT_EQ(titles, (std::vector<std::string>{"seal.dat", "second"}));
    EXPECT_EQ(c->DeleteUkeyFile("seal.dat"), 0);
    // Reading seal.dat had put it in the cache and the delete took it out. Zero entries also shows
    // that writing \"second\" did not cache it, so the next read has to ask the token.
    EXPECT_EQ(c->fileCacheSize(), 0u);
    EXPECT_EQ(c->GetUkeyFile("seal.dat", back), QX_ERR_SAR_READFILEERR);
    EXPECT_EQ(c->DeleteUkeyFile("seal.dat"), QX_ERR_SAR_READFILEERR);
    EXPECT_EQ(c->EnumUkeyFile(titles), 0);
    EXPECT_EQ(titles, (std::vector<std::string>{"second"}));
    EXPECT_EQ(blobsOutstanding(), 0);
    // The first call found no login, asked once; the login served all the others.
    EXPECT_EQ(dialogsShown(), 1);
}

TEST_F(SheMiFileTest, EmptyTokenListsNothing) {
    std::vector<std::string> titles = {"stale"};
    EXPECT_EQ(c->EnumUkeyFile(titles), 0);
    EXPECT_TRUE(titles.empty());
}

TEST_F(SheMiFileTest, EmptyArguments) {
    std::string out;
    EXPECT_EQ(c->SetUkeyFile("", "x", 0), QX_ERR_EMPTY_PARAM);
    // Empty content is refused like an empty title, so a file of length 0 cannot be written this
    // way.
    EXPECT_EQ(c->SetUkeyFile("t", "", 0), QX_ERR_EMPTY_PARAM);
    EXPECT_EQ(c->GetUkeyFile("", out), QX_ERR_EMPTY_PARAM);
    EXPECT_EQ(c->DeleteUkeyFile(""), QX_ERR_EMPTY_PARAM);
    // The arguments are checked before the token is tried, so a bad call never troubles the user
    // for a PIN.
    EXPECT_EQ(dialogsShown(), 0);
}

TEST_F(SheMiFileTest, ReadBeforeAnyLoginAsksOnceAndReadsAgain) {
    ASSERT_EQ(c->VerifyPin(kUserPin, nullptr), 0);
    ASSERT_EQ(c->SetUkeyFile("doc", kContent, 0), 0);
    // Ends the login that the write needed. The new object shares the holder but has an empty
    // cache, so its read must reach the token and be refused once.
    ASSERT_EQ(holder->WHS_Logout(), 0);
    auto fresh = newCert(token.id);
    ASSERT_EQ(fresh->Init(), 0);
    fresh->SetIsUseCachePin(1, false);
    std::string out;
    EXPECT_EQ(fresh->GetUkeyFile("doc", out), 0);
    EXPECT_EQ(out, kContent);
    EXPECT_EQ(dialogsShown(), 1);
    // The 4 are the signing and encryption labels read by two Inits, one for each object. The
    // remaining 2 are the refused attempt and the repeat after the dialog.
    EXPECT_EQ(vendor.CallCount("WHS_ReadFile") - 4, 2) << "Init's two label reads, then the file twice";
}

TEST_F(SheMiFileTest, TokenRefusingTheReadAgainGives10020) {
    // Two refusals cover the first try and its single repeat. The dialog in between succeeds, yet
    // the call still ends with the PIN error and does not ask a second time.
    vendor.FailNext("WHS_ReadFile", -402, 2);
    std::string out = "untouched";
    EXPECT_EQ(c->GetUkeyFile("doc", out), QX_ERR_PIN_NOT_VERIFIED);
    EXPECT_EQ(out, "untouched");
    EXPECT_EQ(dialogsShown(), 1);
    // The next operation tries the token first again.
    EXPECT_EQ(c->SetUkeyFile("doc", kContent, 0), 0);
    // Still 1: the login made by the earlier dialog stands, so this write passes at its first try.
    EXPECT_EQ(dialogsShown(), 1);
}

TEST_F(SheMiFileTest, CancelledDialogLeavesTheFileUnread) {
    dialogPin("");
    std::string out = "untouched";
    // A cancelled dialog has its own code, distinct from the one for a token that goes on
    // refusing.
    EXPECT_EQ(c->GetUkeyFile("doc", out), QX_ERR_CANCELLED);
    EXPECT_EQ(out, "untouched");
}

TEST_F(SheMiFileTest, ReadsComeFromTheCacheUntilTheTitleIsWritten) {
    ASSERT_EQ(c->SetUkeyFile("doc", "first", 0), 0);
    std::string out;
    ASSERT_EQ(c->GetUkeyFile("doc", out), 0);
    int reads = vendor.CallCount("WHS_ReadFile");
    ASSERT_EQ(c->GetUkeyFile("doc", out), 0);
    EXPECT_EQ(vendor.CallCount("WHS_ReadFile"), reads) << "answered from the cache";
    // A write under that title replaces what the cache held.
    ASSERT_EQ(c->SetUkeyFile("doc", "second", 0), 0);
    ASSERT_EQ(c->GetUkeyFile("doc", out), 0);
    EXPECT_EQ(out, "second");
    // Exactly one more library read: the write dropped the cached \"first\" without storing
    // \"second\" in its place, so the content came from the token.
    EXPECT_EQ(vendor.CallCount("WHS_ReadFile"), reads + 1);
}

TEST_F(SheMiFileTest, TitlesNeverBecomePaths) {
    const std::string titles[] = {"../../escape", "/tmp/x", "a/b", "..", "name with spaces"};
    for (const std::string& t : titles) {
        // The content contains the title, so two titles stored under one name would be noticed
        // when read back.
        ASSERT_EQ(c->SetUkeyFile(t, "x" + t, 0), 0) << t;
    }
    for (const std::string& t : titles) {
        std::string out;
        EXPECT_EQ(c->GetUkeyFile(t, out), 0);
    }
    // A second object starts with an empty cache, so these contents are read from the token
    // itself.
    auto other = newCert(token.id);
    ASSERT_EQ(other->Init(), 0);
    other->SetIsUseCachePin(1, false);
    ASSERT_EQ(other->VerifyPin(kUserPin, nullptr), 0);
    for (const std::string& t : titles) {
        std::string out;
        EXPECT_EQ(other->GetUkeyFile(t, out), 0);
        EXPECT_EQ(out, "x" + t);
    }
    // The token's folder holds its record and numbered contents only, nothing elsewhere.
    for (const std::string& name : tokenFolder())
        EXPECT_TRUE(name == "token.json" || (name[0] == 'f' && name.size() > 4 && name.substr(name.size() - 4) == ".bin"))
            << name;
    EXPECT_EQ(WRX_EnumDir(home.path() + "tokens_wh"), std::vector<std::string>{token.serial});
    // Taken as a path from the token's folder, \"../../escape\" would climb over the serial and
    // tokens_wh and land exactly here.
    EXPECT_FALSE(WRX_Exists(home.path() + "escape"));
}

TEST_F(SheMiFileTest, NameLongerThanTheLibraryTakes) {
    EXPECT_EQ(c->SetUkeyFile(std::string(64, 'n'), "x", 0), 0);
    // The limit is 64 characters: 64 are stored, 65 are refused with a parameter error and not cut
    // to fit.
    EXPECT_EQ(c->SetUkeyFile(std::string(65, 'n'), "x", 0), QX_ERR_PARAM);
    std::vector<std::string> titles;
    EXPECT_EQ(c->EnumUkeyFile(titles), 0);
    EXPECT_EQ(titles, std::vector<std::string>{std::string(64, 'n')});
}

TEST_F(SheMiFileTest, ContentLongerThanTheLibraryTakesIsRefusedWhole) {
    // 16,777,216 bytes, one more than the 0xFFFFFF that still fits.
    std::string big(0xFFFFFF + 1, 'b');
    EXPECT_EQ(c->SetUkeyFile("big", big, 0), QX_ERR_FILE_DIFFERS);
    // The length is checked before the library is called, so no shortened file can be left on the
    // token.
    EXPECT_EQ(vendor.CallCount("WHS_WriteFile"), 0);
    std::vector<std::string> titles;
    EXPECT_EQ(c->EnumUkeyFile(titles), 0);
    EXPECT_TRUE(titles.empty());
}

TEST_F(SheMiFileTest, ContentsStayOutOfTheLog) {
    const std::string secret = "TOKEN-FILE-SECRET-4711";
    ASSERT_EQ(c->SetUkeyFile("doc", secret, 0), 0);
    std::string out;
    ASSERT_EQ(c->GetUkeyFile("doc", out), 0);
    std::string log = logText();
    // Finding the title proves that these calls were logged; without it, the missing secret would
    // prove nothing.
    EXPECT_NE(log.find("doc"), std::string::npos);
    EXPECT_EQ(log.find(secret), std::string::npos);
}

TEST_F(SheMiFileTest, GoneTokenRefusesFileCalls) {
    // The token itself is still present in the library; the status alone makes all four calls
    // refuse.
    c->SetStatus(QX_CERT_STATUS_GONE);
    std::string out;
    std::vector<std::string> titles;
    EXPECT_EQ(c->SetUkeyFile("doc", "x", 0), QX_ERR_CERT_NOT_PRESENT);
    EXPECT_EQ(c->GetUkeyFile("doc", out), QX_ERR_CERT_NOT_PRESENT);
    EXPECT_EQ(c->DeleteUkeyFile("doc"), QX_ERR_CERT_NOT_PRESENT);
    EXPECT_EQ(c->EnumUkeyFile(titles), QX_ERR_CERT_NOT_PRESENT);
}

TEST_F(ShemiTest, LibraryWithoutTheFileCalls) {
    Token t = addToken();
    // This test uses the plain fixture because the holder has to load the smaller library. Init
    // still works with it, since labels are read through WHS_ReadFile, which that library does
    // have; for the same reason reading a file is not among the refused calls.
    ASSERT_EQ(holder->Init("whsmw_lite.dll"), 0);
    auto o = std::unique_ptr<TestSheMiCert>(new TestSheMiCert(holder.get(), t.id));
    ASSERT_EQ(o->Init(), 0);
    std::vector<std::string> titles;
    EXPECT_EQ(o->EnumUkeyFile(titles), QX_UNFULFILLED_FUNC);
    EXPECT_EQ(o->SetUkeyFile("doc", "x", 0), QX_UNFULFILLED_FUNC);
    EXPECT_EQ(o->DeleteUkeyFile("doc"), QX_UNFULFILLED_FUNC);
}

TEST_F(SheMiFileTest, AnotherDeviceDoesNotAnswerFromTheFirstOnesCache) {
    ASSERT_EQ(c->SetUkeyFile("doc", "on the first token", 0), 0);
    std::string out;
    ASSERT_EQ(c->GetUkeyFile("doc", out), 0);
    Token other = addToken();
    ASSERT_EQ(c->UpdateDevice(std::to_string(other.id), QX_DRIVE_SHEMI), 0);
    // Selecting another device needs a login of its own, made here and again after the switch
    // back.
    ASSERT_EQ(c->VerifyPin(kUserPin, nullptr), 0);
    // A successful write shows that file calls work on the second token, so the failure below
    // means only that the title is absent.
    ASSERT_EQ(c->SetUkeyFile("other", "x", 0), 0);
    EXPECT_EQ(c->GetUkeyFile("doc", out), QX_ERR_SAR_READFILEERR) << "the second token has no such file";
    // Back on the first token, its file is read from it again.
    ASSERT_EQ(c->UpdateDevice(std::to_string(token.id), QX_DRIVE_SHEMI), 0);
    ASSERT_EQ(c->VerifyPin(kUserPin, nullptr), 0);
    EXPECT_EQ(c->GetUkeyFile("doc", out), 0);
    EXPECT_EQ(out, "on the first token");
}
