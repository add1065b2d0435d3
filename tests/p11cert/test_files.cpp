// Token files as PKCS#11 data objects: listing, writing with the read-back check, reading
// through the cache, deleting; what the token holds is checked on a session of the test's own.
#include "P11Fixture.h"

#include "QXErrorCodes.h"
#include "QXUtils.h"

using namespace p11cert;

namespace {

template <class Base>
class FilesFixture : public Base {
protected:
    void SetUp() override {
        Base::SetUp();
        if (this->IsSkipped() || this->HasFatalFailure()) return;
        this->provisionPair();
        c = this->openCert();
        this->dialogPin(kUserPin);
    }
    // The data objects labelled title.
    std::vector<DataObject> objects(const std::string& title, bool login = true) {
        std::vector<DataObject> out;
        for (const DataObject& o : this->dataObjects(login))
            if (o.label == title) out.push_back(o);
        return out;
    }
    std::unique_ptr<ProbeCert> c;
};

using FileTest = FilesFixture<P11Test>;
using FileShimTest = FilesFixture<P11ShimTest>;

const std::string kBinary("seal\0data\xff\x01 with zero bytes", 28);

}  // namespace

TEST_F(FileTest, EmptyTokenHasNoFiles) {
    std::vector<std::string> titles{"kept"};
    EXPECT_EQ(c->EnumUkeyFile(titles), QX_ERR_NO_TOKEN_FILE);
    EXPECT_EQ(titles, std::vector<std::string>{"kept"});
    std::string content = "untouched";
    EXPECT_EQ(c->GetUkeyFile("seal", content), QX_ERR_NO_TOKEN_FILE);
    EXPECT_EQ(content, "untouched");
    // Deleting a title that no object carries is no failure.
    EXPECT_EQ(c->DeleteUkeyFile("seal"), 0);
    EXPECT_EQ(dialogsShown(), 0);
}

TEST_F(FileTest, WriteListReadDelete) {
    ASSERT_EQ(c->SetUkeyFile("seal", kBinary, 0), 0);
    ASSERT_EQ(c->SetUkeyFile("b-notes", "abc", 7), 0);
    createData("a-other-app", "written elsewhere", false);

    std::vector<DataObject> seal = objects("seal", false);
    ASSERT_EQ(seal.size(), 1u);
    EXPECT_EQ(seal[0].value, kBinary);
    EXPECT_FALSE(seal[0].isPrivate);
    ASSERT_EQ(objects("b-notes", false).size(), 1u);
    EXPECT_FALSE(objects("b-notes", false)[0].isPrivate);

    std::vector<std::string> titles{"x"};
    EXPECT_EQ(c->EnumUkeyFile(titles), 0);
    EXPECT_EQ(titles, (std::vector<std::string>{"x", "a-other-app", "b-notes", "seal"}));
    std::string content;
    EXPECT_EQ(c->GetUkeyFile("seal", content), 0);
    EXPECT_EQ(content, kBinary);
    EXPECT_EQ(c->GetUkeyFile("a-other-app", content), 0);
    EXPECT_EQ(content, "written elsewhere");

    EXPECT_EQ(c->DeleteUkeyFile("seal"), 0);
    EXPECT_TRUE(objects("seal", false).empty());
    EXPECT_EQ(objects("b-notes", false).size(), 1u);
    EXPECT_EQ(c->GetUkeyFile("seal", content), QX_ERR_NO_TOKEN_FILE);
    EXPECT_EQ(c->GetUkeyFile("b-notes", content), 0);
    EXPECT_EQ(content, "abc");
    // Public files need no PIN.
    EXPECT_EQ(dialogsShown(), 0);
}

TEST_F(FileTest, DeletingTheLastFileIsNoFailure) {
    ASSERT_EQ(c->SetUkeyFile("only", "1", 0), 0);
    EXPECT_EQ(c->DeleteUkeyFile("only"), 0);
    EXPECT_TRUE(dataObjects(true).empty());
    std::vector<std::string> titles;
    EXPECT_EQ(c->EnumUkeyFile(titles), QX_ERR_NO_TOKEN_FILE);
}

TEST_F(FileTest, PrivateFileAsksForThePinOnce) {
    // Creating a private object before a login: CKR_USER_NOT_LOGGED_IN, the dialog, again.
    ASSERT_EQ(c->SetUkeyFile("secret", "s3cr3t", 1), 0);
    EXPECT_EQ(dialogsShown(), 1);
    std::vector<DataObject> o = objects("secret");
    ASSERT_EQ(o.size(), 1u);
    EXPECT_TRUE(o[0].isPrivate);
    EXPECT_EQ(o[0].value, "s3cr3t");
    // The read-back logged in again with the PIN typed.
    EXPECT_TRUE(c->verified());

    // Private objects are invisible before a login: a fresh object does not see the file.
    auto fresh = openCert();
    std::string content;
    EXPECT_EQ(fresh->GetUkeyFile("secret", content), QX_ERR_NO_TOKEN_FILE);
    ULONG retry = 0;
    ASSERT_EQ(fresh->VerifyPin(kUserPin, &retry), 0);
    EXPECT_EQ(fresh->GetUkeyFile("secret", content), 0);
    EXPECT_EQ(content, "s3cr3t");
}

TEST_F(FileTest, SecondWriteReplacesTheFirst) {
    for (const char* check : {"1", "0"}) {
        SCOPED_TRACE(std::string("CheckWriteFile=") + check);
        home.setConfig("QXCertBase", "CheckWriteFile", check);
        ASSERT_EQ(c->SetUkeyFile("t", "one", 0), 0);
        ASSERT_EQ(c->SetUkeyFile("t", "two", 0), 0);
        std::vector<DataObject> o = objects("t");
        ASSERT_EQ(o.size(), 1u);
        EXPECT_EQ(o[0].value, "two");
        std::string content;
        EXPECT_EQ(c->GetUkeyFile("t", content), 0);
        EXPECT_EQ(content, "two");
        ASSERT_EQ(c->DeleteUkeyFile("t"), 0);
    }
}

TEST_F(FileTest, ArgumentsAndSizeLimit) {
    std::string out;
    EXPECT_EQ(c->SetUkeyFile("", "x", 0), QX_ERR_EMPTY_PARAM);
    EXPECT_EQ(c->SetUkeyFile("x", "", 0), QX_ERR_EMPTY_PARAM);
    EXPECT_EQ(c->GetUkeyFile("", out), QX_ERR_EMPTY_PARAM);
    EXPECT_EQ(c->DeleteUkeyFile(""), QX_ERR_EMPTY_PARAM);

    // One object holds at most 0xFFFFFF bytes: a longer content is refused, not cut.
    std::string big(0xFFFFFF + 1, 'b');
    EXPECT_EQ(c->SetUkeyFile("big", big, 0), QX_ERR_FILE_DIFFERS);
    EXPECT_TRUE(dataObjects(true).empty());
    big.pop_back();
    big.back() = 'e';
    EXPECT_EQ(c->SetUkeyFile("big", big, 0), 0);
    std::vector<DataObject> o = objects("big");
    ASSERT_EQ(o.size(), 1u);
    EXPECT_EQ(o[0].value.size(), 0xFFFFFFu);
    EXPECT_EQ(o[0].value.back(), 'e');
}

TEST_F(FileTest, ContentNeverReachesTheLog) {
    const std::string content = "Qv9 token file marker, seal data";
    ASSERT_EQ(c->SetUkeyFile("seal", content, 0), 0);
    std::string back;
    EXPECT_EQ(c->GetUkeyFile("seal", back), 0);
    std::string log = logText();
    EXPECT_NE(log.find("title:seal, contentb64:<32 bytes>, rights:0"), std::string::npos);
    EXPECT_EQ(log.find("Qv9 token file marker"), std::string::npos);
    EXPECT_EQ(log.find(WRX_Base64Encode(content).substr(0, 20)), std::string::npos);
}

TEST_F(FileShimTest, ReadBackOnAFreshSessionOnlyWhenChecking) {
    struct Case {
        const char* check;
        int openSessions;
    } cases[] = {{"0", 0}, {"1", 1}};
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.check);
        home.setConfig("QXCertBase", "CheckWriteFile", tc.check);
        shim.ClearCalls();
        EXPECT_EQ(c->SetUkeyFile(std::string("f") + tc.check, "content", 0), 0);
        EXPECT_EQ(shim.Calls("C_OpenSession"), tc.openSessions);
        EXPECT_TRUE(c->fileCache().empty());
    }
}

TEST_F(FileShimTest, CachedTitlesAreServedWithoutTheToken) {
    createData("seal", "cached content", false);
    std::vector<std::string> titles;
    ASSERT_EQ(c->EnumUkeyFile(titles), 0);
    // Gone from the token behind the object's back.
    CK_SESSION_HANDLE s = 0;
    ASSERT_EQ(fl->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s), CKR_OK);
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}};
    ASSERT_EQ(fl->C_FindObjectsInit(s, t, 1), CKR_OK);
    CK_OBJECT_HANDLE h = 0;
    CK_ULONG n = 0;
    ASSERT_EQ(fl->C_FindObjects(s, &h, 1, &n), CKR_OK);
    fl->C_FindObjectsFinal(s);
    ASSERT_EQ(n, 1u);
    ASSERT_EQ(fl->C_DestroyObject(s, h), CKR_OK);
    fl->C_CloseSession(s);

    shim.ClearCalls();
    std::string content;
    EXPECT_EQ(c->GetUkeyFile("seal", content), 0);
    EXPECT_EQ(content, "cached content");
    EXPECT_EQ(shim.Calls("C_FindObjectsInit"), 0);
    // A title not cached is looked for on the token.
    EXPECT_EQ(c->GetUkeyFile("other", content), QX_ERR_NO_TOKEN_FILE);
    EXPECT_EQ(shim.Calls("C_FindObjectsInit"), 1);
}

TEST_F(FileShimTest, WriteFailures) {
    struct Case {
        const char* name;
        const char* fn;
        CK_RV rv;
        int count;
        int skip;
        int expect;
        size_t objectsLeft;
        int dialogs;
    } cases[] = {
        {"create refused", "C_CreateObject", CKR_DEVICE_MEMORY, 1, 0, 25217, 0, 0},
        {"set refused", "C_SetAttributeValue", CKR_DEVICE_ERROR, 1, 0, 25216, 1, 0},
        // The third search is the read-back's (after the replaced objects' and the reopening's).
        {"read-back fails", "C_FindObjectsInit", CKR_DEVICE_ERROR, 1, 2, QX_ERR_FILE_DIFFERS, 1, 0},
        // The PIN is asked for once; a token that still refuses is not asked again.
        {"not logged in twice", "C_CreateObject", CKR_USER_NOT_LOGGED_IN, 2, 0, 25263, 0, 1},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        int before = dialogsShown();
        ASSERT_EQ(shim.Fault(tc.fn, tc.rv, tc.count, tc.skip), 0);
        EXPECT_EQ(c->SetUkeyFile("w", "content", 0), tc.expect);
        EXPECT_EQ(objects("w").size(), tc.objectsLeft);
        EXPECT_EQ(dialogsShown() - before, tc.dialogs);
        EXPECT_TRUE(c->fileCache().empty());
        EXPECT_TRUE(PKCS11Cert::RetryFlag(P11_PIN_OP_SET_FILE).load());
        shim.Fault(tc.fn, 0, 0, 0);
        c->DeleteUkeyFile("w");
    }
}

TEST_F(FileShimTest, EnumerationFailuresAndItsLoginRetry) {
    createData("a", "1", false);
    createData("b", "2", false);
    std::vector<std::string> titles;
    std::string content;
    ASSERT_EQ(shim.Fault("C_FindObjectsInit", CKR_DEVICE_ERROR, 2, 0), 0);
    EXPECT_EQ(c->EnumUkeyFile(titles), 25216);
    EXPECT_TRUE(titles.empty());
    EXPECT_EQ(c->GetUkeyFile("a", content), QX_ERR_NO_TOKEN_FILE);

    // A failing attribute read ends the walk with its code.
    ASSERT_EQ(shim.Fault("C_GetAttributeValue", CKR_DEVICE_ERROR, 1, 0), 0);
    EXPECT_EQ(c->EnumUkeyFile(titles), 25216);
    ASSERT_EQ(shim.Fault("C_DestroyObject", CKR_DEVICE_ERROR, 1, 0), 0);
    EXPECT_EQ(c->DeleteUkeyFile("a"), 25216);
    EXPECT_EQ(objects("a").size(), 1u);

    // The token asks for a login: the dialog once, then the listing.
    titles.clear();
    ASSERT_EQ(shim.Fault("C_FindObjectsInit", CKR_USER_NOT_LOGGED_IN, 1, 0), 0);
    EXPECT_EQ(c->EnumUkeyFile(titles), 0);
    EXPECT_EQ(titles, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(dialogsShown(), 1);
    EXPECT_TRUE(PKCS11Cert::RetryFlag(P11_PIN_OP_ENUM_FILE).load());

    // The dialog cancelled after the token's refusal: its code, nothing deleted.
    dialogCancels();
    ASSERT_EQ(shim.Fault("C_FindObjectsInit", CKR_USER_NOT_LOGGED_IN, 1, 0), 0);
    EXPECT_EQ(c->DeleteUkeyFile("a"), QX_ERR_CANCELLED);
    EXPECT_EQ(objects("a").size(), 1u);
    EXPECT_FALSE(PKCS11Cert::RetryFlag(P11_PIN_OP_ENUM_FILE).load());
    // The permission stays spent until an enumeration reaches the token: the next one asks.
    dialogPin(kUserPin);
    EXPECT_EQ(c->DeleteUkeyFile("a"), 0);
    EXPECT_EQ(dialogsShown(), 3);
    EXPECT_TRUE(objects("a").empty());
    EXPECT_TRUE(PKCS11Cert::RetryFlag(P11_PIN_OP_ENUM_FILE).load());
}
