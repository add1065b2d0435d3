// Applications, PINs and files; persistence across processes and concurrent processes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "SoftSkfFixture.h"

using namespace skftest;

namespace {

// A failed query is recorded as a test failure and gives 0, which a caller expecting a locked PIN
// could not tell from a real 0 by the value alone.
ULONG remaining(const Api& a, HAPPLICATION app, ULONG type, BOOL* isDefault = nullptr) {
    ULONG max = 0, remain = 0;
    BOOL def = FALSE;
    EXPECT_EQ(a.SKF_GetPINInfo(app, type, &max, &remain, &def), SAR_OK);
    if (isDefault) *isDefault = def;
    return remain;
}

std::string selfPath() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    // readlink writes no terminating zero, so the string is built from the returned length.
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// This test program again, as the child side of a process test on the given home.
std::string selfCmd(const std::string& home, const std::string& mode, const std::string& arg = "") {
    // The values stand between single quotes for the shell, so they must not contain one; the
    // callers pass hex digits or a number. The extra flag is needed because gtest skips DISABLED_
    // tests even when the filter names them. Output is discarded, so the exit status is what the
    // parent learns.
    return "SOFTSKF_CHILD=" + mode + " SOFTSKF_ARG='" + arg + "' QX_HOME='" + home + "' '" + selfPath() +
           "' --gtest_filter=SoftSkfChild.DISABLED_Run --gtest_also_run_disabled_tests >/dev/null 2>&1";
}

}  // namespace

using SoftSkfPin = TokenTest;

// Walks one PIN counter down to zero, then shows what a locked PIN blocks and how the admin PIN
// lifts the lock.
TEST_F(SoftSkfPin, WrongPinsCountDownAndLockUntilUnblocked) {
    // One SKF_VerifyPIN call with its expected code and remaining tries. The rows share the
    // device's counters, so their order matters: after the correct PIN restores 10, nine bad tries
    // count down to 1 and the tenth reports SAR_PIN_LOCKED with 0.
    struct Step {
        ULONG type;
        const char* pin;
        ULONG rv;
        ULONG retry;
    };
    // User PIN: 10 tries. Admin PIN: 10 tries.
    const Step steps[] = {
        {USER_TYPE, "bad-1", SAR_PIN_INCORRECT, 9},
        {USER_TYPE, "bad-2", SAR_PIN_INCORRECT, 8},
        {USER_TYPE, kUserPin, SAR_OK, 10},   // a right PIN restores the count
        {USER_TYPE, "bad", SAR_PIN_INCORRECT, 9},
        {USER_TYPE, "bad", SAR_PIN_INCORRECT, 8},
        {USER_TYPE, "bad", SAR_PIN_INCORRECT, 7},
        {USER_TYPE, "bad", SAR_PIN_INCORRECT, 6},
        {USER_TYPE, "bad", SAR_PIN_INCORRECT, 5},
        {USER_TYPE, "bad", SAR_PIN_INCORRECT, 4},
        {USER_TYPE, "bad", SAR_PIN_INCORRECT, 3},
        {USER_TYPE, "bad", SAR_PIN_INCORRECT, 2},
        {USER_TYPE, "bad", SAR_PIN_INCORRECT, 1},
        {USER_TYPE, "bad", SAR_PIN_LOCKED, 0},
        {USER_TYPE, kUserPin, SAR_PIN_LOCKED, 0},   // locked: even the right PIN
        {ADMIN_TYPE, "bad", SAR_PIN_INCORRECT, 9},
        {ADMIN_TYPE, kAdminPin, SAR_OK, 10},
        {7, kUserPin, SAR_USER_TYPE_INVALID, 77},
    };
    for (const Step& s : steps) {
        // 77 marks an output that was not written: the row with the invalid user type expects it
        // to come back untouched.
        ULONG retry = 77;
        EXPECT_EQ(a.SKF_VerifyPIN(app, s.type, s.pin, &retry), s.rv) << s.pin;
        EXPECT_EQ(retry, s.retry) << s.pin;
    }
    EXPECT_EQ(remaining(a, app, USER_TYPE), 0u);

    // The lock holds for the private key as well: the failed tries logged the user out.
    ECCPUBLICKEYBLOB pub;
    // The last successful login in the table was the admin's, so this also shows that an admin
    // login does not give access to key generation.
    EXPECT_EQ(a.SKF_GenECCKeyPair(con, SGD_SM2_1, &pub), SAR_USER_NOT_LOGGED_IN);

    ULONG retry = 0;
    // The count reported here is the admin PIN's. The table left it restored at 10, so one wrong
    // try makes it 9.
    EXPECT_EQ(a.SKF_UnblockPIN(app, "wrong-admin", "new-user-pin", &retry), SAR_PIN_INCORRECT);
    EXPECT_EQ(retry, 9u);
    // An empty new PIN is refused for its length even though the admin PIN is right.
    EXPECT_EQ(a.SKF_UnblockPIN(app, kAdminPin, "", &retry), SAR_PIN_LEN_RANGE);
    ASSERT_EQ(a.SKF_UnblockPIN(app, kAdminPin, "new-user-pin", &retry), SAR_OK);
    BOOL def = TRUE;
    EXPECT_EQ(remaining(a, app, USER_TYPE, &def), 10u);
    EXPECT_FALSE(def);
    // The unblock replaced the user PIN, so the former one now counts as a wrong try; the correct
    // login after it restores the count.
    EXPECT_EQ(a.SKF_VerifyPIN(app, USER_TYPE, kUserPin, &retry), SAR_PIN_INCORRECT);
    ASSERT_EQ(a.SKF_VerifyPIN(app, USER_TYPE, "new-user-pin", &retry), SAR_OK);
    EXPECT_EQ(a.SKF_GenECCKeyPair(con, SGD_SM2_1, &pub), SAR_OK) << "the keys survive an unblock";
}

// The key pair is made under the first user PIN and must still sign after the PINs are replaced.
// The second half shows that login state hangs on the application handle and that a container
// handle follows the application it was opened from.
TEST_F(SoftSkfPin, ChangedPinKeepsTheKeysAndLoginIsPerHandle) {
    ECCPUBLICKEYBLOB pub;
    genSm2(con, &pub);
    BYTE digest[32] = {7};
    ECCSIGNATUREBLOB sig;
    ULONG retry = 0;
    // A wrong old PIN costs a try here just as it does in SKF_VerifyPIN.
    EXPECT_EQ(a.SKF_ChangePIN(app, USER_TYPE, "not-it", "whatever", &retry), SAR_PIN_INCORRECT);
    EXPECT_EQ(retry, 9u);
    ASSERT_EQ(a.SKF_ChangePIN(app, USER_TYPE, kUserPin, "changed-pin", &retry), SAR_OK);
    BOOL def = TRUE;
    remaining(a, app, USER_TYPE, &def);
    EXPECT_FALSE(def);

    // A second handle on the same application starts logged out.
    HAPPLICATION app2 = nullptr;
    HCONTAINER con2 = nullptr;
    ASSERT_EQ(a.SKF_OpenApplication(dev, "App", &app2), SAR_OK);
    ASSERT_EQ(a.SKF_OpenContainer(app2, "Con", &con2), SAR_OK);
    EXPECT_EQ(a.SKF_ECCSignData(con2, digest, 32, &sig), SAR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(a.SKF_VerifyPIN(app2, USER_TYPE, kUserPin, &retry), SAR_PIN_INCORRECT);
    ASSERT_EQ(a.SKF_VerifyPIN(app2, USER_TYPE, "changed-pin", &retry), SAR_OK);
    EXPECT_EQ(a.SKF_ECCSignData(con2, digest, 32, &sig), SAR_OK);
    ASSERT_EQ(a.SKF_ClearSecureState(app2), SAR_OK);
    EXPECT_EQ(a.SKF_ECCSignData(con2, digest, 32, &sig), SAR_USER_NOT_LOGGED_IN);
    // Closing the application ends its login for its containers too.
    ASSERT_EQ(a.SKF_VerifyPIN(app2, USER_TYPE, "changed-pin", &retry), SAR_OK);
    ASSERT_EQ(a.SKF_CloseApplication(app2), SAR_OK);
    // The container handle outlives its application handle: signing fails for the missing login
    // and not for a bad handle, and the close below still succeeds.
    EXPECT_EQ(a.SKF_ECCSignData(con2, digest, 32, &sig), SAR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(a.SKF_CloseContainer(con2), SAR_OK);

    // The admin PIN changes the same way and still unblocks.
    ASSERT_EQ(a.SKF_ChangePIN(app, ADMIN_TYPE, kAdminPin, "admin-new", &retry), SAR_OK);
    ASSERT_EQ(a.SKF_UnblockPIN(app, "admin-new", "third-pin", &retry), SAR_OK);
    ASSERT_EQ(a.SKF_VerifyPIN(app, USER_TYPE, "third-pin", &retry), SAR_OK);
    // The key from the start of the test has now outlived a PIN change, an admin PIN change and an
    // unblock.
    EXPECT_EQ(a.SKF_ECCSignData(con, digest, 32, &sig), SAR_OK);
}

// Joins all files below the token folder into one string and searches it for secrets. The PIN is
// changed first so that both a replaced PIN and the current one can be looked for.
TEST_F(SoftSkfPin, StoreHoldsNoPinsAndNoPlainPrivateKeys) {
    ULONG retry;
    ASSERT_EQ(a.SKF_ChangePIN(app, USER_TYPE, kUserPin, "Secret-PIN-4711", &retry), SAR_OK);
    ECCPUBLICKEYBLOB pub;
    genSm2(con, &pub);
    RSAPUBLICKEYBLOB rsa;
    // The RSA pair gets its own container because a container holds one key type.
    HCONTAINER rcon = nullptr;
    ASSERT_EQ(a.SKF_CreateContainer(app, "Rsa", &rcon), SAR_OK);
    ASSERT_EQ(a.SKF_GenRSAKeyPair(rcon, 1024, &rsa), SAR_OK);
    a.SKF_CloseContainer(rcon);
    std::string store;
    for (const std::string& f : filesUnder(home.path() + "tokens/")) store += readAll(f);
    // Each PIN is searched for as plain text and as the lower-case digits that hex() gives.
    for (std::string secret : {std::string("Secret-PIN-4711"), std::string(kUserPin), std::string(kAdminPin)}) {
        EXPECT_EQ(store.find(secret), std::string::npos) << secret;
        EXPECT_EQ(store.find(hex(secret.data(), secret.size())), std::string::npos) << secret;
    }
    // RSA private keys in DER start with SEQUENCE, INTEGER 0; no such plain key is stored.
    EXPECT_EQ(store.find("MIIC"), std::string::npos);
    // The MIIC above is the base64 form of the bytes 30 82 02, a DER SEQUENCE of 512 to 767 bytes,
    // which is the size range of a 1024-bit RSA private key. This line covers PEM headers.
    EXPECT_EQ(store.find("-----BEGIN"), std::string::npos);
}

// The injected fault has a count of 1, so the first SKF_VerifyPIN returns 154 although the PIN is
// right, and the second reaches the real check.
TEST_F(SoftSkfPin, CallLogRecordsLengthsNotPinsAndInjectsResults) {
    ASSERT_EQ(a.Control("{\"callLog\":true,\"clearLog\":true,"
                        "\"faults\":[{\"fn\":\"SKF_VerifyPIN\",\"code\":154,\"count\":1}]}"),
              SAR_OK);
    ULONG retry = 0;
    EXPECT_EQ(a.SKF_VerifyPIN(app, USER_TYPE, kUserPin, &retry), 154u);
    EXPECT_EQ(a.SKF_VerifyPIN(app, USER_TYPE, kUserPin, &retry), SAR_OK);
    ULONG len = 0;
    // A null buffer asks for the length, which then sizes the string for the second call.
    ASSERT_EQ(a.GetCallLog(nullptr, &len), SAR_OK);
    std::string log(len, '\0');
    ASSERT_EQ(a.GetCallLog(&log[0], &len), SAR_OK);
    // The module stays loaded between tests, so logging and faults are switched off again before
    // the checks; otherwise they would carry over into later tests.
    ASSERT_EQ(a.Control("{\"callLog\":false,\"clearLog\":true,\"clearFaults\":true}"), SAR_OK);
    EXPECT_EQ(log.find(kUserPin), std::string::npos);
    // The user PIN has 11 characters, so the log must hold "pinLen":11 while the PIN itself is
    // absent.
    EXPECT_NE(log.find("\"pinLen\":" + std::to_string(std::strlen(kUserPin))), std::string::npos) << log;
    EXPECT_NE(log.find("\"rv\":154"), std::string::npos) << log;
    // Both calls are counted, the one answered by the injected fault as well as the real one.
    EXPECT_NE(log.find("\"SKF_VerifyPIN\":2"), std::string::npos) << log;
    // A fault entry without a code is refused with the same error as text that is not JSON.
    EXPECT_EQ(a.Control("{\"faults\":[{\"fn\":\"x\"}]}"), SAR_INVALIDPARAMERR);
    EXPECT_EQ(a.Control("not json"), SAR_INVALIDPARAMERR);
}

// ---------------------------------------------------------------------------------------
// Files

using SoftSkfFile = TokenTest;

// Follows four files with different rights through creation, writing, reading, listing and
// deletion. The later expectations depend on the contents and login state left by the earlier
// steps.
TEST_F(SoftSkfFile, RightsSizesAndCodes) {
    DEVINFO before, after;
    ASSERT_EQ(a.SKF_GetDevInfo(dev, &before), SAR_OK);
    ASSERT_EQ(a.SKF_CreateFile(app, "Open", 16, SECURE_ANYONE_ACCOUNT, SECURE_ANYONE_ACCOUNT), SAR_OK);
    ASSERT_EQ(a.SKF_GetDevInfo(dev, &after), SAR_OK);
    // A file takes exactly its declared size from the free space as soon as it is created, before
    // anything is written.
    EXPECT_EQ(before.FreeSpace - after.FreeSpace, 16u);
    ASSERT_EQ(a.SKF_CreateFile(app, "Guarded", 8, SECURE_USER_ACCOUNT, SECURE_USER_ACCOUNT), SAR_OK);
    ASSERT_EQ(a.SKF_CreateFile(app, "ReadOnly", 4, SECURE_ANYONE_ACCOUNT, SECURE_NEVER_ACCOUNT), SAR_OK);
    EXPECT_EQ(a.SKF_CreateFile(app, "Open", 16, SECURE_ANYONE_ACCOUNT, SECURE_ANYONE_ACCOUNT), SAR_FILE_ALREADY_EXIST);
    // The longest file name is 31 characters: 32 are refused here and 31 pass on the next line.
    EXPECT_EQ(a.SKF_CreateFile(app, std::string(32, 'n').c_str(), 1, 0xFF, 0xFF), SAR_NAMELENERR);
    EXPECT_EQ(a.SKF_CreateFile(app, std::string(31, 'n').c_str(), 1, 0xFF, 0xFF), SAR_OK);
    EXPECT_EQ(a.SKF_CreateFile(app, "Huge", 64u * 1024 * 1024, 0xFF, 0xFF), SAR_NO_ROOM);

    const BYTE data[] = "0123456789ABCDEF";
    EXPECT_EQ(a.SKF_WriteFile(app, "Open", 0, data, 16), SAR_OK);
    // 10 + 7 = 17 exceeds the size of 16, and the write is refused as a whole: the read further
    // down still finds the old bytes from offset 10 on.
    EXPECT_EQ(a.SKF_WriteFile(app, "Open", 10, data, 7), SAR_INDATALENERR) << "past the end of the file";
    EXPECT_EQ(a.SKF_WriteFile(app, "Open", 4, reinterpret_cast<const BYTE*>("xy"), 2), SAR_OK);
    EXPECT_EQ(a.SKF_WriteFile(app, "Missing", 0, data, 1), SAR_FILE_NOT_EXIST);
    // The user is logged in at this point. SECURE_NEVER_ACCOUNT is reported with the same code as
    // a missing login.
    EXPECT_EQ(a.SKF_WriteFile(app, "ReadOnly", 0, data, 1), SAR_USER_NOT_LOGGED_IN);

    FILEATTRIBUTE fa;
    ASSERT_EQ(a.SKF_GetFileInfo(app, "Open", &fa), SAR_OK);
    EXPECT_STREQ(fa.FileName, "Open");
    EXPECT_EQ(fa.FileSize, 16u);
    EXPECT_EQ(fa.ReadRights, SECURE_ANYONE_ACCOUNT);
    EXPECT_EQ(a.SKF_GetFileInfo(app, "Missing", &fa), SAR_FILE_NOT_EXIST);

    BYTE out[32];
    ULONG outLen = 0;
    ASSERT_EQ(a.SKF_ReadFile(app, "Open", 0, 16, nullptr, &outLen), SAR_OK);
    EXPECT_EQ(outLen, 16u);
    outLen = 8;
    // A buffer that is too small gets no data, but outLen is set to the 16 bytes needed.
    EXPECT_EQ(a.SKF_ReadFile(app, "Open", 0, 16, out, &outLen), SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(outLen, 16u);
    outLen = sizeof out;
    // Unlike a write, a read that reaches past the end is cut to what is there: 100 requested
    // bytes become 16, and from offset 12 they become 4. A start beyond the end, such as 17, is an
    // error.
    ASSERT_EQ(a.SKF_ReadFile(app, "Open", 0, 100, out, &outLen), SAR_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), outLen), "0123xy6789ABCDEF");
    outLen = sizeof out;
    ASSERT_EQ(a.SKF_ReadFile(app, "Open", 12, 100, out, &outLen), SAR_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), outLen), "CDEF");
    outLen = sizeof out;
    EXPECT_EQ(a.SKF_ReadFile(app, "Open", 17, 1, out, &outLen), SAR_INDATALENERR);

    // User-rights files need the user PIN on this handle.
    ASSERT_EQ(a.SKF_ClearSecureState(app), SAR_OK);
    outLen = sizeof out;
    EXPECT_EQ(a.SKF_ReadFile(app, "Guarded", 0, 8, out, &outLen), SAR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(a.SKF_WriteFile(app, "Guarded", 0, data, 8), SAR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(a.SKF_DeleteFile(app, "Guarded"), SAR_USER_NOT_LOGGED_IN);
    ULONG retry;
    ASSERT_EQ(a.SKF_VerifyPIN(app, USER_TYPE, kUserPin, &retry), SAR_OK);
    EXPECT_EQ(a.SKF_WriteFile(app, "Guarded", 0, data, 8), SAR_OK);
    outLen = sizeof out;
    EXPECT_EQ(a.SKF_ReadFile(app, "Guarded", 0, 8, out, &outLen), SAR_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), outLen), "01234567");

    char list[256];
    ULONG size = sizeof list;
    ASSERT_EQ(a.SKF_EnumFiles(app, list, &size), SAR_OK);
    // Each name ends in a zero byte and one more zero ends the list: 5 + 8 + 9 = 22 bytes, then 31
    // + 2, so 55 in all. The explicit lengths keep the embedded zeros in the strings. The names
    // come in order of creation, and the refused "Huge" is absent.
    EXPECT_EQ(std::string(list, size),
              std::string("Open\0Guarded\0ReadOnly\0", 22) + std::string(31, 'n') + std::string("\0\0", 2));
    EXPECT_EQ(a.SKF_DeleteFile(app, "Guarded"), SAR_OK);
    EXPECT_EQ(a.SKF_DeleteFile(app, "Guarded"), SAR_FILE_NOT_EXIST);
    EXPECT_EQ(a.SKF_DeleteFile(app, "ReadOnly"), SAR_USER_NOT_LOGGED_IN) << "nobody may write it";
}

// Sets up its own device because the fixture's application lets anyone create files, while this
// one demands the user account.
TEST(SoftSkfFileRights, UserOnlyCreationNeedsTheUserPin) {
    qxtest::TempHome home;
    const Api& a = skf();
    ASSERT_EQ(a.CreateDevice("F", nullptr, kDevKey), SAR_OK);
    DEVHANDLE dev;
    HAPPLICATION app;
    ASSERT_EQ(a.SKF_ConnectDev("F", &dev), SAR_OK);
    ASSERT_EQ(devAuth(a, dev), SAR_OK);
    ASSERT_EQ(a.SKF_CreateApplication(dev, "U", kAdminPin, 3, kUserPin, 3, SECURE_USER_ACCOUNT, &app), SAR_OK);
    EXPECT_EQ(a.SKF_CreateFile(app, "f", 4, 0xFF, 0xFF), SAR_USER_NOT_LOGGED_IN);
    ULONG retry;
    ASSERT_EQ(a.SKF_VerifyPIN(app, ADMIN_TYPE, kAdminPin, &retry), SAR_OK);
    EXPECT_EQ(a.SKF_CreateFile(app, "f", 4, 0xFF, 0xFF), SAR_USER_NOT_LOGGED_IN) << "the admin is not the user";
    ASSERT_EQ(a.SKF_VerifyPIN(app, USER_TYPE, kUserPin, &retry), SAR_OK);
    EXPECT_EQ(a.SKF_CreateFile(app, "f", 4, 0xFF, 0xFF), SAR_OK);
    a.SKF_CloseApplication(app);
    a.SKF_DisConnectDev(dev);
}

// ---------------------------------------------------------------------------------------
// Other processes: a restart sees the same token, and concurrent processes keep exact
// PIN counters.

// Runs only as a child of the tests below (SOFTSKF_CHILD set), on their QX_HOME.
TEST(SoftSkfChild, DISABLED_Run) {  // run only by the process tests, as their child
    const char* mode = getenv("SOFTSKF_CHILD");
    // Without the variable there is no parent and no prepared device, so the test skips itself.
    if (!mode) GTEST_SKIP() << "child side of the process tests";
    const Api& a = skf();
    DEVHANDLE dev = nullptr;
    HAPPLICATION app = nullptr;
    // The child connects and opens the application without device authentication; the calls below
    // do not need it.
    ASSERT_EQ(a.SKF_ConnectDev("SN-0001", &dev), SAR_OK);
    ASSERT_EQ(a.SKF_OpenApplication(dev, "App", &app), SAR_OK);
    std::string m = mode;
    if (m == "reopen") {
        ULONG retry = 0;
        // A remaining count of 9 shows that the child started from the full 10 kept in the store.
        // The good PIN that follows restores it, which the parent checks afterwards.
        ASSERT_EQ(a.SKF_VerifyPIN(app, USER_TYPE, "wrong", &retry), SAR_PIN_INCORRECT);
        ASSERT_EQ(retry, 9u);
        ASSERT_EQ(a.SKF_VerifyPIN(app, USER_TYPE, kUserPin, &retry), SAR_OK);
        HCONTAINER con = nullptr;
        ASSERT_EQ(a.SKF_OpenContainer(app, "Con", &con), SAR_OK);
        ECCPUBLICKEYBLOB pub;
        ULONG len = sizeof pub;
        ASSERT_EQ(a.SKF_ExportPublicKey(con, TRUE, reinterpret_cast<BYTE*>(&pub), &len), SAR_OK);
        // The parent passes the public key it generated as hex digits, so equality means that this
        // process sees the same key pair.
        ASSERT_EQ(hex(&pub, sizeof pub), getenv("SOFTSKF_ARG"));
        BYTE digest[32] = {3};
        ECCSIGNATUREBLOB sig;
        ASSERT_EQ(a.SKF_ECCSignData(con, digest, 32, &sig), SAR_OK);
        ASSERT_EQ(a.SKF_ECCVerify(dev, &pub, digest, 32, &sig), SAR_OK);
        BYTE cert[16];
        len = sizeof cert;
        ASSERT_EQ(a.SKF_ExportCertificate(con, TRUE, cert, &len), SAR_OK);
        // These 15 bytes are no certificate: the driver stores and returns what it was given
        // without needing to parse it.
        ASSERT_EQ(std::string(reinterpret_cast<char*>(cert), len), "not-a-real-cert");
        BYTE data[8];
        len = sizeof data;
        ASSERT_EQ(a.SKF_ReadFile(app, "File", 0, 8, data, &len), SAR_OK);
        ASSERT_EQ(std::string(reinterpret_cast<char*>(data), len), "persist!");
        // Left for the parent to see.
        ASSERT_EQ(a.SKF_CreateFile(app, "FromChild", 1, 0xFF, 0xFF), SAR_OK);
        a.SKF_CloseContainer(con);
    } else if (m == "hammer") {
        int n = std::atoi(getenv("SOFTSKF_ARG"));
        for (int i = 0; i < n; ++i) {
            ULONG retry;
            // Each try must still report SAR_PIN_INCORRECT, so the PIN limit must be larger than
            // the tries of all the children together.
            ASSERT_EQ(a.SKF_VerifyPIN(app, USER_TYPE, "wrong", &retry), SAR_PIN_INCORRECT);
        }
    } else {
        FAIL() << mode;
    }
    a.SKF_CloseApplication(app);
    a.SKF_DisConnectDev(dev);
}

using SoftSkfProcess = TokenTest;

TEST_F(SoftSkfProcess, AnotherProcessSeesKeysCertificatesFilesAndCounters) {
    ECCPUBLICKEYBLOB pub;
    genSm2(con, &pub);
    ASSERT_EQ(a.SKF_ImportCertificate(con, TRUE, reinterpret_cast<const BYTE*>("not-a-real-cert"), 15), SAR_OK);
    ASSERT_EQ(a.SKF_CreateFile(app, "File", 8, SECURE_ANYONE_ACCOUNT, SECURE_ANYONE_ACCOUNT), SAR_OK);
    ASSERT_EQ(a.SKF_WriteFile(app, "File", 0, reinterpret_cast<const BYTE*>("persist!"), 8), SAR_OK);
    // Waits for the child to finish; a failed assertion there shows up as a non-zero exit status.
    ASSERT_EQ(qxtest::run(selfCmd(home.path(), "reopen", hex(&pub, sizeof pub))), 0);
    FILEATTRIBUTE fa;
    // The parent opened its handle before the child ran, yet it sees the new file, so the handle
    // does not work from a copy taken when it was opened.
    EXPECT_EQ(a.SKF_GetFileInfo(app, "FromChild", &fa), SAR_OK);
    EXPECT_EQ(remaining(a, app, USER_TYPE), 10u) << "the child's good PIN restored the count";
}

TEST_F(SoftSkfProcess, ConcurrentProcessesLoseNoFailedTry) {
    // An application with room for many tries; three processes each fail 8 times at once.
    HAPPLICATION many = nullptr;
    ASSERT_EQ(a.SKF_CloseApplication(app), SAR_OK);
    // Keeps TearDown from closing this handle a second time. The application is replaced because
    // its 10 tries would lock long before the 24 made below.
    app = nullptr;
    ASSERT_EQ(a.SKF_DeleteApplication(dev, "App"), SAR_OK);
    ASSERT_EQ(a.SKF_CreateApplication(dev, "App", kAdminPin, 10, kUserPin, 100, SECURE_ANYONE_ACCOUNT, &many),
              SAR_OK);
    std::string one = selfCmd(home.path(), "hammer", "8");
    // Waiting for each process by its id yields that process's exit status, and the chain fails if
    // one of them did. A bare wait would report success regardless.
    std::string cmd = one + " & p1=$!; " + one + " & p2=$!; " + one + " & p3=$!; wait $p1 && wait $p2 && wait $p3";
    ASSERT_EQ(qxtest::run(cmd), 0);
    // 3 processes times 8 tries make 24, leaving 76. If two processes read the same count and both
    // wrote it back, a try would be lost and the result would be higher.
    EXPECT_EQ(remaining(a, many, USER_TYPE), 100u - 24u);
    a.SKF_CloseApplication(many);
}
