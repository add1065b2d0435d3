// Token files of the SKF object: pieces of a long content, read-back check, failures that
// must leave nothing half-written, the per-object cache, deletion, and other processes.
#include "SkfFileFixture.h"

#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "QXErrorCodes.h"
#include "QXUtils.h"

using namespace skffile;
using skfcert::kUserPin;

namespace {

const size_t kPiece = 32764;

class FileTest : public SkfFileTest {
protected:
    // The token has to be provisioned before openVerified, which opens it by the same serial.
    void SetUp() override {
        SkfFileTest::SetUp();
        provisionToken("FILES-1");
        c = openVerified("FILES-1");
    }
    // GoogleTest builds a new fixture for each test, so what this object has cached does not reach
    // the next test.
    std::unique_ptr<ProbeCert> c;
};

}  // namespace

TEST_F(FileTest, ContentIsStoredInPiecesAndReadBackWhole) {
    // With splitting on, a piece holds up to 32764 bytes: 70000 = 2 * 32764 + 4472, and 98292 = 3
    // * 32764 fills three pieces exactly. A content of 32764 bytes must not leave an empty second
    // piece. With splitting off, all 70000 bytes go into one file.
    struct Case {
        const char* title;
        const char* split;
        size_t size;
        std::vector<size_t> pieces;
    } cases[] = {
        {"t70k", "1", 70000, {32764, 32764, 4472}},
        {"tmax", "1", 98292, {32764, 32764, 32764}},
        {"tone", "1", 32764, {32764}},
        {"tsmall", "1", 1, {1}},
        {"tnosplit", "0", 70000, {70000}},
    };
    // A new seed for each case gives it bytes of its own, so data left from the case before cannot
    // pass for its content.
    unsigned seed = 1;
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.title);
        setting("nFileSplit", tc.split);
        std::string content = pattern(tc.size, seed++);
        ASSERT_EQ(c->SetUkeyFile(tc.title, content, 0), 0);

        // The driver holds the pieces under the title, title_1 and title_2.
        std::string joined;
        // Looks at three names whatever the case expects, so a surplus piece is noticed too: for
        // "tone", both tone_1 and tone_2 must be missing.
        for (size_t i = 0; i < 3; ++i) {
            TokenFile f = tokenFile("FILES-1", i == 0 ? tc.title : std::string(tc.title) + "_" + std::to_string(i));
            if (i < tc.pieces.size()) {
                ASSERT_TRUE(f.exists) << i;
                EXPECT_EQ(f.data.size(), tc.pieces[i]) << i;
                EXPECT_EQ(f.readRights, SECURE_ANYONE_ACCOUNT);
                joined += f.data;
            } else {
                EXPECT_FALSE(f.exists) << i;
            }
        }
        EXPECT_EQ(joined, content);

        // A fresh object (no cache) reads the whole content.
        auto other = openVerified("FILES-1");
        std::string back;
        ASSERT_EQ(other->GetUkeyFile(tc.title, back), 0);
        EXPECT_EQ(back, content);
    }
}

// The last argument of SetUkeyFile picks the rights: 1 limits reading and writing to the user
// account, while 7, like the 0 used elsewhere, leaves the file readable by anyone.
TEST_F(FileTest, RightsOneMakesAUserFile) {
    ASSERT_EQ(c->SetUkeyFile("private", "user only", 1), 0);
    TokenFile f = tokenFile("FILES-1", "private");
    EXPECT_EQ(f.readRights, SECURE_USER_ACCOUNT);
    EXPECT_EQ(f.writeRights, SECURE_USER_ACCOUNT);
    ASSERT_EQ(c->SetUkeyFile("public", "anyone", 7), 0);
    EXPECT_EQ(tokenFile("FILES-1", "public").readRights, SECURE_ANYONE_ACCOUNT);
}

TEST_F(FileTest, OversizedContentIsRefusedWithoutWriting) {
    // The failed read-back check returns the same QX_ERR_FILE_DIFFERS, so the code alone does not
    // tell when the refusal came. That no SKF_CreateFile was called shows it came before the first
    // write, with the check on or off.
    for (const char* check : {"1", "0"}) {
        SCOPED_TRACE(check);
        setting("CheckWriteFile", check);
        clearCalls();
        // 100000 is 1708 bytes more than the 98292 that three pieces can hold.
        EXPECT_EQ(c->SetUkeyFile("big", pattern(100000, 3), 0), QX_ERR_FILE_DIFFERS);
        EXPECT_EQ(calls("SKF_CreateFile"), 0);
        EXPECT_TRUE(tokenFiles("FILES-1").empty());
    }
    // Without splitting one file takes it all.
    setting("nFileSplit", "0");
    std::string big = pattern(100000, 4);
    // The limit belongs to the split form; the same 100000 bytes pass as one file.
    ASSERT_EQ(c->SetUkeyFile("big", big, 0), 0);
    EXPECT_EQ(tokenFile("FILES-1", "big").data, big);
}

TEST_F(FileTest, FailedWritesLeaveTheTokenAsItWas) {
    // An existing title: the driver's "file exists", and the file keeps its content.
    putTokenFile("FILES-1", "taken", "old content");
    EXPECT_EQ(c->SetUkeyFile("taken", "new content", 0), QX_ERR_SAR_FILE_ALREADY_EXIST);
    EXPECT_EQ(tokenFile("FILES-1", "taken").data, "old content");

    // The second piece cannot be written: no piece remains, and no mark.
    fault("SKF_WriteFile", SAR_FAIL, 1, 1);
    EXPECT_EQ(c->SetUkeyFile("broken", pattern(70000, 6), 0), skf_err_to_qx_err(SAR_FAIL, true));
    EXPECT_EQ(tokenFiles("FILES-1"), std::vector<std::string>{"taken"});
    // The mark cannot be removed at the end: the pieces go, and then the mark.
    fault("SKF_DeleteFile", SAR_FAIL, 1, 2);
    EXPECT_EQ(c->SetUkeyFile("broken", pattern(70000, 6), 0), skf_err_to_qx_err(SAR_FAIL, true));
    EXPECT_EQ(tokenFiles("FILES-1"), std::vector<std::string>{"taken"});
    // Nothing can be removed: the mark stays with the pieces, which read as unfinished.
    fault("SKF_DeleteFile", SAR_FAIL, -1, 2);
    EXPECT_EQ(c->SetUkeyFile("broken", pattern(70000, 6), 0), skf_err_to_qx_err(SAR_FAIL, true));
    d.Control("{\"clearFaults\": true}");
    std::vector<std::string> left = tokenFiles("FILES-1");
    EXPECT_EQ(std::set<std::string>(left.begin(), left.end()),
              (std::set<std::string>{"taken", "broken", "broken_1", "broken_2", "broken_w"}));
    std::string v;
    EXPECT_EQ(c->GetUkeyFile("broken", v), QX_ERR_FILE_INCOMPLETE);
    ASSERT_EQ(c->SetUkeyFile("broken", "whole at last", 0), 0);
    ASSERT_EQ(c->GetUkeyFile("broken", v), 0);
    EXPECT_EQ(v, "whole at last");
}

// What an interrupted write or deletion leaves, made by hand: never read as a content,
// removed by a deletion of the title, and no obstacle to a new write.
TEST_F(FileTest, CutWritesAndDeletionsAreToldFromWholeContents) {
    const std::string full = pattern(kPiece, 20), tail = pattern(500, 21);
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;   // suffix, content
        int readResult;
    } cases[] = {
        // A deletion cut after the first piece.
        {"later pieces only", {{"_1", full}, {"_2", tail}}, QX_ERR_SAR_FILE_NOT_EXIST},
        {"third piece only", {{"_2", tail}}, QX_ERR_SAR_FILE_NOT_EXIST},
        // A write cut after its mark, while creating or writing a piece.
        {"mark only", {{"_w", std::string(1, '\0')}}, QX_ERR_SAR_FILE_NOT_EXIST},
        {"first piece created, not written", {{"_w", std::string(1, '\0')}, {"", std::string(kPiece, '\0')}},
         QX_ERR_FILE_INCOMPLETE},
        {"first piece of three", {{"_w", std::string(1, '\0')}, {"", full}}, QX_ERR_FILE_INCOMPLETE},
        {"all pieces, mark still there", {{"_w", std::string(1, '\0')}, {"", full}, {"_1", full}, {"_2", tail}},
         QX_ERR_FILE_INCOMPLETE},
        // A deletion cut before its last step.
        {"mark left by a deletion", {{"_w", std::string(1, '\0')}, {"_2", tail}}, QX_ERR_SAR_FILE_NOT_EXIST},
    };
    int n = 0;
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        for (int action = 0; action < 2; ++action) {
            std::string title = "cut" + std::to_string(n++);
            for (const auto& f : tc.files) putTokenFile("FILES-1", title + f.first, f.second);
            auto reader = openVerified("FILES-1");
            std::string v = "untouched";
            EXPECT_EQ(reader->GetUkeyFile(title, v), tc.readResult);
            EXPECT_EQ(v, "untouched");
            std::string content = pattern(80000, n);
            if (action == 0) {
                // Deleting the title removes every file of it, the first piece there or not.
                EXPECT_EQ(c->DeleteUkeyFile(title), 0);
                EXPECT_TRUE(tokenFiles("FILES-1").empty());
            }
            // Written anew over what is left: the content and nothing else.
            ASSERT_EQ(c->SetUkeyFile(title, content, 0), 0);
            std::vector<std::string> files = tokenFiles("FILES-1");
            EXPECT_EQ(std::set<std::string>(files.begin(), files.end()),
                      (std::set<std::string>{title, title + "_1", title + "_2"}));
            ASSERT_EQ(openVerified("FILES-1")->GetUkeyFile(title, v), 0);
            EXPECT_EQ(v, content);
            ASSERT_EQ(c->DeleteUkeyFile(title), 0);
            EXPECT_TRUE(tokenFiles("FILES-1").empty());
        }
    }
}

TEST_F(FileTest, PieceSizesSayWhereAContentEnds) {
    // Whole pieces and no further one: a content of whole pieces (a peer writes it so too).
    const std::string a = pattern(kPiece, 30), b = pattern(kPiece, 31);
    putTokenFile("FILES-1", "whole", a);
    putTokenFile("FILES-1", "whole_1", b);
    std::string v;
    ASSERT_EQ(c->GetUkeyFile("whole", v), 0);
    EXPECT_EQ(v, a + b);
    // A short piece is the last one: a file under the next name is not part of it.
    putTokenFile("FILES-1", "short", "just this");
    putTokenFile("FILES-1", "short_1", "another title");
    ASSERT_EQ(c->GetUkeyFile("short", v), 0);
    EXPECT_EQ(v, "just this");
    // A content written whole (no splitting) ends with its only file.
    putTokenFile("FILES-1", "single", pattern(40000, 32));
    putTokenFile("FILES-1", "single_1", "another title");
    ASSERT_EQ(c->GetUkeyFile("single", v), 0);
    EXPECT_EQ(v, pattern(40000, 32));
}

TEST_F(FileTest, LongTitlesGetMarksOfTheirOwn) {
    // Two titles that share their first 29 bytes: a cut write of one does not touch the other.
    std::string one = std::string(29, 'L') + "a", two = std::string(29, 'L') + "b";
    ASSERT_EQ(c->SetUkeyFile(one, "first", 0), 0);
    fault("SKF_DeleteFile", SAR_FAIL, -1, 2);
    EXPECT_NE(c->SetUkeyFile(two, "second", 0), 0);
    d.Control("{\"clearFaults\": true}");
    std::string v;
    ASSERT_EQ(openVerified("FILES-1")->GetUkeyFile(one, v), 0);
    EXPECT_EQ(v, "first");
    EXPECT_EQ(openVerified("FILES-1")->GetUkeyFile(two, v), QX_ERR_FILE_INCOMPLETE);
    for (const std::string& f : tokenFiles("FILES-1")) EXPECT_LE(f.size(), 31u);
    ASSERT_EQ(c->DeleteUkeyFile(two), 0);
    ASSERT_EQ(c->SetUkeyFile(two, "second", 0), 0);
    ASSERT_EQ(openVerified("FILES-1")->GetUkeyFile(two, v), 0);
    EXPECT_EQ(v, "second");
}

TEST_F(FileTest, ReadBackThatFailsRemovesWhatWasWritten) {
    setting("CheckWriteFile", "1");
    // Every read of the check fails.
    fault("SKF_ReadFile", SAR_FAIL, -1);
    // 50000 bytes make two pieces, and both must go. The caller sees the code of the check, not
    // that of the driver's read.
    EXPECT_EQ(c->SetUkeyFile("checked", pattern(50000, 7), 0), QX_ERR_FILE_DIFFERS);
    // A count of -1 keeps the fault active until it is cleared, so it is lifted before the test
    // goes on.
    d.Control("{\"clearFaults\": true}");
    EXPECT_TRUE(tokenFiles("FILES-1").empty());

    // Without the check the write is taken as done.
    setting("CheckWriteFile", "0");
    fault("SKF_ReadFile", SAR_FAIL, -1);
    // This succeeds although a read would fail, so the result does not depend on reading the file
    // back.
    EXPECT_EQ(c->SetUkeyFile("unchecked", "abc", 0), 0);
    d.Control("{\"clearFaults\": true}");
    EXPECT_EQ(tokenFile("FILES-1", "unchecked").data, "abc");
}

TEST_F(FileTest, AFailedLaterPieceFailsTheRead) {
    std::string content = pattern(70000, 8);
    ASSERT_EQ(c->SetUkeyFile("multi", content, 0), 0);
    // A second object starts without cached content, so its read has to reach the driver and meet
    // the fault.
    auto other = openVerified("FILES-1");
    // The second piece's read fails once: no cut content, nothing cached.
    fault("SKF_ReadFile", SAR_FAIL, 1, 1);
    std::string back = "untouched";
    EXPECT_EQ(other->GetUkeyFile("multi", back), skf_err_to_qx_err(SAR_FAIL, true));
    // The output is set only once all pieces are in; a failure in the second one must not leave
    // the first 32764 bytes in it.
    EXPECT_EQ(back, "untouched");
    // The fault is used up by now. Had the failed call cached a partial content, this read would
    // return it instead of all 70000 bytes.
    ASSERT_EQ(other->GetUkeyFile("multi", back), 0);
    EXPECT_EQ(back, content);
}

TEST_F(FileTest, CacheAnswersRepeatsAndIsDroppedByWritesAndDeletes) {
    putTokenFile("FILES-1", "cached", "first");
    std::string v;
    // The first read goes to the token and fills the cache. The calls are cleared after it, so the
    // zero counts below speak of the second read alone.
    ASSERT_EQ(c->GetUkeyFile("cached", v), 0);
    clearCalls();
    ASSERT_EQ(c->GetUkeyFile("cached", v), 0);
    EXPECT_EQ(v, "first");
    EXPECT_EQ(calls("SKF_ReadFile"), 0);
    EXPECT_EQ(calls("SKF_GetFileInfo"), 0);

    ASSERT_EQ(c->DeleteUkeyFile("cached"), 0);
    // The deletion must drop the cached text as well, or "first" would still be returned for a
    // file that is gone.
    EXPECT_EQ(c->GetUkeyFile("cached", v), QX_ERR_SAR_FILE_NOT_EXIST);

    // Written anew (without the check, which would clear the cache anyway): the new content.
    setting("CheckWriteFile", "0");
    ASSERT_EQ(c->SetUkeyFile("cached", "second", 0), 0);
    ASSERT_EQ(c->GetUkeyFile("cached", v), 0);
    EXPECT_EQ(v, "second");
}

TEST_F(FileTest, DeleteRemovesEveryPiece) {
    std::string content = pattern(70000, 9);
    ASSERT_EQ(c->SetUkeyFile("gone", content, 0), 0);
    ASSERT_EQ(c->SetUkeyFile("kept", "stays", 0), 0);
    ASSERT_EQ(c->DeleteUkeyFile("gone"), 0);
    // The three pieces of "gone" are removed by one call with the bare title, and the other file
    // is not touched.
    EXPECT_EQ(tokenFiles("FILES-1"), std::vector<std::string>{"kept"});
    EXPECT_EQ(c->DeleteUkeyFile("gone"), QX_ERR_SAR_FILE_NOT_EXIST);
    // The title is free again, and the object still works after its reopening.
    ASSERT_EQ(c->SetUkeyFile("gone", content, 0), 0);
    std::string back;
    ASSERT_EQ(c->GetUkeyFile("gone", back), 0);
    EXPECT_EQ(back, content);
}

TEST_F(FileTest, ListingNamesEveryFile) {
    // Starts with an entry to show that the list is emptied even when the token has no files.
    std::vector<std::string> titles{"stale"};
    ASSERT_EQ(c->EnumUkeyFile(titles), 0);
    EXPECT_TRUE(titles.empty());
    ASSERT_EQ(c->SetUkeyFile("a", pattern(40000, 10), 0), 0);
    ASSERT_EQ(c->SetUkeyFile("b", "x", 0), 0);
    ASSERT_EQ(c->EnumUkeyFile(titles), 0);
    // The listing gives the token's file names, not the titles as written: "a" with its 40000
    // bytes shows up as "a" and "a_1".
    EXPECT_EQ(std::set<std::string>(titles.begin(), titles.end()), (std::set<std::string>{"a", "a_1", "b"}));
}

TEST_F(FileTest, BadArgumentsAndUnusableObjects) {
    std::string v;
    EXPECT_EQ(c->SetUkeyFile("", "x", 0), QX_ERR_EMPTY_PARAM);
    EXPECT_EQ(c->SetUkeyFile("t", "", 0), QX_ERR_EMPTY_PARAM);
    EXPECT_EQ(c->GetUkeyFile("", v), QX_ERR_EMPTY_PARAM);
    EXPECT_EQ(c->DeleteUkeyFile(""), QX_ERR_EMPTY_PARAM);
    // This object is never initialised. The four file calls must report that before they try the
    // token.
    auto fresh = makeCert("FILES-1");
    std::vector<std::string> titles;
    EXPECT_EQ(fresh->EnumUkeyFile(titles), QX_ERR_NOT_INIT);
    EXPECT_EQ(fresh->SetUkeyFile("t", "x", 0), QX_ERR_NOT_INIT);
    EXPECT_EQ(fresh->GetUkeyFile("t", v), QX_ERR_NOT_INIT);
    EXPECT_EQ(fresh->DeleteUkeyFile("t"), QX_ERR_NOT_INIT);
    c->SetStatus(QX_CERT_STATUS_GONE);
    // The object was usable until now. The changed status decides the result before the missing
    // file "t" could.
    EXPECT_EQ(c->GetUkeyFile("t", v), QX_ERR_CERT_NOT_PRESENT);
}

TEST_F(FileTest, UserFileWrittenBeforeThePinIsKnown) {
    // A fresh object: the token is tried first, refuses, and the PIN dialog follows once.
    auto fresh = makeCert("FILES-1");
    // VerifyPin is left out on purpose, so the write of a user file is what brings up the dialog.
    ASSERT_EQ(fresh->Init(), 0);
    dialogPin(kUserPin);
    std::string content = pattern(40000, 11);
    ASSERT_EQ(fresh->SetUkeyFile("secret", content, 1), 0);
    // One PIN entry has to serve both pieces, 32764 and 7236 bytes.
    EXPECT_EQ(dialogsShown(), 1);
    // Nothing left over from the refused attempt: just the two pieces, with the content.
    std::vector<std::string> files = tokenFiles("FILES-1");
    EXPECT_EQ(std::set<std::string>(files.begin(), files.end()), (std::set<std::string>{"secret", "secret_1"}));
    EXPECT_EQ(tokenFile("FILES-1", "secret").data + tokenFile("FILES-1", "secret_1").data, content);
}

TEST_F(FileTest, ContentsAndPinStayOutOfTheLog) {
    std::string marker = "file-marker-7d1c3a";
    ASSERT_EQ(c->SetUkeyFile("logged", marker, 1), 0);
    auto other = openVerified("FILES-1");
    std::string back;
    ASSERT_EQ(other->GetUkeyFile("logged", back), 0);
    ASSERT_EQ(other->GetUkeyFile("logged", back), 0);   // from the cache
    EXPECT_EQ(back, marker);
    // Shows that the log is written and can be searched; without this, the two checks below would
    // also pass on an empty log.
    EXPECT_NE(logText().find("logged"), std::string::npos) << "the title is logged";
    EXPECT_FALSE(logHolds(marker));
    EXPECT_FALSE(logHolds(kUserPin));
}

TEST_F(FileTest, FilesAreSharedWithOtherProcesses) {
    std::string mine = pattern(70000, 12);
    std::string theirs = pattern(33000, 13);
    ASSERT_EQ(c->SetUkeyFile("parent", mine, 1), 0);

    // Empties the stdio buffers before the fork, so the child does not inherit pending output that
    // could be written twice.
    fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // A failed assertion in the child would be recorded in its own copy of the test state, so it
    // reports by exit code: 10 for the driver, 11 for opening or PIN, 12 for reading, 13 for
    // writing.
    if (pid == 0) {
        // The child: its own driver holder and object on the same token.
        int rc = 0;
        {
            // The inner block lets the certificate object and then the driver holder be destroyed
            // before _exit, which runs no destructors.
            CSKFMethod m;
            if (m.Load("softskf.so") != SAR_OK) _exit(10);
            CSKFCert cert(&m, "FILES-1", "", "");
            cert.SetIsUseCachePin(1, false);
            ULONG retry = 0;
            std::string back;
            if (cert.Init() != 0 || cert.VerifyPin(kUserPin, &retry) != 0) rc = 11;
            else if (cert.GetUkeyFile("parent", back) != 0 || back != mine) rc = 12;
            else if (cert.SetUkeyFile("child", theirs, 1) != 0) rc = 13;
        }
        // Unlike exit, _exit skips the exit handlers and static destructors inherited from the
        // test program.
        _exit(rc);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The exit code has a meaning only after a normal exit; a child ended by a signal stops the
    // test here.
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);

    // Reads through a new object, so the 33000 bytes (32764 + 236) come from the token and not
    // from a cache of the parent.
    auto other = openVerified("FILES-1");
    std::string back;
    ASSERT_EQ(other->GetUkeyFile("child", back), 0);
    EXPECT_EQ(back, theirs);
}
