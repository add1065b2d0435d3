// The token's state on disk as untrusted input: damaged records answer error codes (no
// allocation or derivation sized by a record), leftovers of killed writers go when the
// device is connected; and what the token keeps in memory (records, unsealed keys) follows
// every change another process makes, at the next call.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include <json/json.h>

#include "KillChild.h"
#include "SoftSkfFixture.h"

using namespace skftest;

namespace {

// Names go to disk in hex, so "App" becomes the folder 417070 and a name cannot add a slash or a
// dot to a path. The path helpers and the searches for leftovers below rely on the same spelling.
std::string hexName(const std::string& s) { return hex(s.data(), s.size()); }

bool pathExists(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

// Runs body in a child process (another process on the same token); its exit code.
int inChild(const std::function<int()>& body) {
    // Output still buffered in stdio would be copied into the child and could then be printed
    // twice.
    fflush(nullptr);
    pid_t pid = fork();
    // _exit skips exit handlers and static destructors, and keeps the child from returning into
    // the test, where it would run the fixture's cleanup on the parent's token. A gtest failure
    // inside body would stay in the child, so the bodies report by number instead.
    if (pid == 0) _exit(body());
    int status = 0;
    // -1 stands for a failed fork or wait and for a child ended by a signal. An exit status is 0
    // to 255, so it cannot be mistaken for a result of body.
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

Json::Value readJson(const std::string& path) {
    Json::Value v;
    Json::CharReaderBuilder b;
    std::string err, text = readAll(path);
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    r->parse(text.data(), text.data() + text.size(), &v, &err);
    return v;
}

// An empty indentation puts the whole document on one line. Tests read a record, change one member
// and write it back, so the other members keep their values and the answer can be put down to that
// one change.
void writeJson(const std::string& path, const Json::Value& v) {
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    writeAll(path, Json::writeString(b, v));
}

// Adds to the fixture the layout of a token on disk, so that tests can change records behind the
// driver's back, and short forms of the calls they repeat. A device folder holds device.json and
// apps/; an application folder holds app.json, files/ and containers/; a container folder holds
// container.json.
class StoreTest : public TokenTest {
protected:
    // Handles of its own on the token, logged in as the user (for another process).
    struct Session {
        DEVHANDLE dev = nullptr;
        HAPPLICATION app = nullptr;
        HCONTAINER con = nullptr;
    };
    // The order matters: each step needs the handle from the one before, and && stops at the first
    // call that answers nonzero. Handles opened before a failure stay in s; the children that call
    // this exit at once in that case.
    bool openSession(Session& s) {
        ULONG retry = 0;
        return !a.SKF_ConnectDev(serial.c_str(), &s.dev) && !a.SKF_OpenApplication(s.dev, "App", &s.app) &&
               !a.SKF_VerifyPIN(s.app, USER_TYPE, kUserPin, &retry) && !a.SKF_OpenContainer(s.app, "Con", &s.con);
    }
    // The three folder helpers end in a slash, so callers append a name directly. Code that needs
    // the folder's own name has to cut the slash off first.
    std::string devDir() const { return home.path() + "/tokens/" + hexName(serial) + "/"; }
    std::string appDir() const { return devDir() + "apps/" + hexName("App") + "/"; }
    std::string conDir() const { return appDir() + "containers/" + hexName("Con") + "/"; }
    // A file is two parts: this record, which holds its size among other things, and the .dat
    // beside it with the bytes. The damage tests set the two against each other.
    std::string fileRec(const std::string& name) const { return appDir() + "files/" + hexName(name) + ".json"; }
    std::string fileDat(const std::string& name) const { return appDir() + "files/" + hexName(name) + ".dat"; }

    // A token file of that content, written through the driver.
    void putFile(const std::string& name, const std::string& data) {
        // The file is created at exactly the length of data, so the write that follows fills it
        // completely. An ASSERT here leaves this helper but not the calling test.
        ASSERT_EQ(a.SKF_CreateFile(app, name.c_str(), static_cast<ULONG>(data.size()), SECURE_ANYONE_ACCOUNT,
                                   SECURE_ANYONE_ACCOUNT),
                  SAR_OK);
        ASSERT_EQ(a.SKF_WriteFile(app, name.c_str(), 0, reinterpret_cast<const BYTE*>(data.data()),
                                  static_cast<ULONG>(data.size())),
                  SAR_OK);
    }
    // Takes at most 64 bytes, enough for the short contents read through it; the 1 MiB file is
    // read directly. On an error out keeps its former value.
    ULONG readFile(const std::string& name, std::string& out) {
        std::vector<BYTE> buf(64);
        ULONG len = static_cast<ULONG>(buf.size());
        ULONG rv = a.SKF_ReadFile(app, name.c_str(), 0, 64, buf.data(), &len);
        if (rv == SAR_OK) out.assign(reinterpret_cast<char*>(buf.data()), len);
        return rv;
    }
    // Signs a fixed digest, 7, 7, 7 and then 29 zero bytes, with the fixture's container. The
    // result code goes through rv because the signature is the return value, and the blob is
    // cleared first so that a failed call does not hand back uninitialised memory.
    ECCSIGNATUREBLOB sign(ULONG* rv) {
        BYTE digest[32] = {7, 7, 7};
        ECCSIGNATUREBLOB sig;
        std::memset(&sig, 0, sizeof sig);
        *rv = a.SKF_ECCSignData(con, digest, 32, &sig);
        return sig;
    }
    // Must use the same digest as sign(). The key comes from the caller, not from the container,
    // so this tells which key pair made a signature. An error code also counts as not verified.
    bool verifies(const ECCSIGNATUREBLOB& sig, const ECCPUBLICKEYBLOB& pub) {
        BYTE digest[32] = {7, 7, 7};
        return a.SKF_ECCVerify(dev, &pub, digest, 32, &sig) == SAR_OK;
    }
};

}  // namespace

// ---------------------------------------------------------------------------------------
// Damaged records

TEST_F(StoreTest, DamagedFileRecordsAnswerAnError) {
    putFile("f", "12345678");
    struct Case {
        const char* what;
        std::function<void()> damage;
    } cases[] = {
        {"size of 4 GiB", [&] {
             // 4294967295 is the largest unsigned 32-bit value. The content stays at 8 bytes, so
             // only the record makes the claim.
             Json::Value r = readJson(fileRec("f"));
             r["size"] = 4294967295u;
             writeJson(fileRec("f"), r);
         }},
        {"size over what a file holds", [&] {
             Json::Value r = readJson(fileRec("f"));
             // 4 MiB plus one byte, 4194305: the first size past the limit, to catch a bound that
             // is off by one.
             r["size"] = 4u * 1024 * 1024 + 1;
             writeJson(fileRec("f"), r);
         }},
        {"size of another type", [&] {
             Json::Value r = readJson(fileRec("f"));
             // The text "8" names the right length but is no number, so an answer of SAR_OK would
             // mean the record had been converted instead of refused.
             r["size"] = "8";
             writeJson(fileRec("f"), r);
         }},
        {"content shorter than its record", [&] { writeAll(fileDat("f"), "1234"); }},
        {"content longer than its record", [&] { writeAll(fileDat("f"), "1234567890"); }},
    };
    const std::string good = readAll(fileRec("f"));
    // Each round starts from the good record and content, so damage does not add up and the answer
    // belongs to the case named in the trace.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeAll(fileRec("f"), good);
        writeAll(fileDat("f"), "12345678");
        c.damage();
        std::string data;
        EXPECT_EQ(readFile("f", data), SAR_FILEERR);
        // A write of part of the file needs the old content.
        EXPECT_EQ(a.SKF_WriteFile(app, "f", 1, reinterpret_cast<const BYTE*>("ab"), 2), SAR_FILEERR);
    }
    // Record and content as they were: readable again, and a write of the whole file
    // replaces damaged content.
    writeAll(fileRec("f"), good);
    writeAll(fileDat("f"), "12345678");
    std::string data;
    ASSERT_EQ(readFile("f", data), SAR_OK);
    EXPECT_EQ(data, "12345678");
    // The content is now 2 bytes while the record says 8. A write of 8 bytes at offset 0 covers
    // the whole file and needs nothing of the old content, unlike the 2 bytes at offset 1 above,
    // which would have to keep bytes 0 and 3 to 7.
    writeAll(fileDat("f"), "xy");
    ASSERT_EQ(a.SKF_WriteFile(app, "f", 0, reinterpret_cast<const BYTE*>("abcdefgh"), 8), SAR_OK);
    ASSERT_EQ(readFile("f", data), SAR_OK);
    EXPECT_EQ(data, "abcdefgh");

    // The file's attributes: the same bound.
    Json::Value r = readJson(fileRec("f"));
    // The content is whole at this point, so the refusal has to come from the size in the record.
    r["size"] = 4294967295u;
    writeJson(fileRec("f"), r);
    FILEATTRIBUTE info;
    EXPECT_EQ(a.SKF_GetFileInfo(app, "f", &info), SAR_FILEERR);
}

TEST_F(StoreTest, DamagedPinRecordsAnswerAnErrorWithoutDerivingOrCounting) {
    const std::string good = readAll(appDir() + "app.json");
    struct Case {
        const char* what;
        // Gets the user's part of the record by reference, so a case changes the document in place
        // and the administrator's part is left alone. The user has 10 tries in this fixture, which
        // makes a remain of 11 one too many.
        std::function<void(Json::Value&)> damage;
    } cases[] = {
        {"iteration count of 2000000000", [](Json::Value& u) { u["iter"] = 2000000000u; }},
        {"iteration count of 0", [](Json::Value& u) { u["iter"] = 0u; }},
        {"more tries left than allowed", [](Json::Value& u) { u["remain"] = 11u; }},
        {"no tries allowed", [](Json::Value& u) { u["max"] = 0u; }},
        {"counter of another type", [](Json::Value& u) { u["remain"] = "ten"; }},
        {"short salt", [](Json::Value& u) { u["salt"] = "AAAA"; }},
        {"no verifier", [](Json::Value& u) { u.removeMember("verifier"); }},
        {"not an object", [](Json::Value& u) { u = Json::Value("user"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeAll(appDir() + "app.json", good);
        Json::Value rec = readJson(appDir() + "app.json");
        c.damage(rec["user"]);
        writeJson(appDir() + "app.json", rec);
        // Taken after the damage and before the calls. The comparison further down is byte for
        // byte, so even a record rewritten with equal values in another layout would show.
        const std::string damaged = readAll(appDir() + "app.json");
        // A steady clock does not jump when the system time is set. The 30 seconds cover both
        // calls together and leave room for a slow machine, yet are far too short for a derivation
        // of 2000000000 iterations.
        auto t0 = std::chrono::steady_clock::now();
        ULONG retry = 77;
        EXPECT_EQ(a.SKF_VerifyPIN(app, USER_TYPE, kUserPin, &retry), SAR_FILEERR);
        // The right and the wrong PIN have to get the same answer: with a damaged record the token
        // cannot tell them apart, and neither may cost a try.
        EXPECT_EQ(a.SKF_VerifyPIN(app, USER_TYPE, "wrong", &retry), SAR_FILEERR);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30)) << "a derivation ran";
        EXPECT_EQ(readAll(appDir() + "app.json"), damaged) << "counters were written";
        ULONG max = 0, remain = 0;
        BOOL def = FALSE;
        EXPECT_EQ(a.SKF_GetPINInfo(app, USER_TYPE, &max, &remain, &def), SAR_FILEERR);
        // The administrator's record is whole and still works.
        EXPECT_EQ(a.SKF_VerifyPIN(app, ADMIN_TYPE, kAdminPin, &retry), SAR_OK);
    }
    writeAll(appDir() + "app.json", good);
    ULONG retry = 0;
    EXPECT_EQ(a.SKF_VerifyPIN(app, USER_TYPE, kUserPin, &retry), SAR_OK);
    // All 10 tries are there again, because the good copy was saved before any wrong PIN was
    // given.
    EXPECT_EQ(retry, 10u);
}

TEST_F(StoreTest, DamagedContainerAndApplicationRecordsAnswerAnError) {
    ECCPUBLICKEYBLOB pub;
    genSm2(con, &pub);
    ASSERT_EQ(a.SKF_ImportCertificate(con, TRUE, reinterpret_cast<const BYTE*>("cert"), 4), SAR_OK);
    const std::string good = readAll(conDir() + "container.json");
    Json::Value rec = readJson(conDir() + "container.json");

    // A certificate longer than the token takes.
    rec["signCert"] = std::string(4 * 30000, 'A');
    writeJson(conDir() + "container.json", rec);
    BYTE buf[16];
    ULONG len = sizeof buf;
    // A null buffer asks for the length alone. The error has to come at this step already, before
    // a caller sizes a buffer by what the record claims.
    EXPECT_EQ(a.SKF_ExportCertificate(con, TRUE, nullptr, &len), SAR_FILEERR);

    // An RSA slot of a key size the token never makes.
    writeAll(conDir() + "container.json", good);
    rec = readJson(conDir() + "container.json");
    rec["sign"]["alg"] = "RSA";
    // At 4000000000 bits a signature would take 500000000 bytes. The call below again asks only
    // for the length, which must not be worked out from this number.
    rec["sign"]["bits"] = 4000000000u;
    writeJson(conDir() + "container.json", rec);
    len = 0;
    EXPECT_EQ(a.SKF_RSASignData(con, buf, 16, nullptr, &len), SAR_FILEERR);

    // A public key that is not the private key's: no signature with it.
    writeAll(conDir() + "container.json", good);
    rec = readJson(conDir() + "container.json");
    ECCPUBLICKEYBLOB other;
    // A second container supplies a genuine public key. Swapped into the first record it passes as
    // a key in itself, so just the mismatch with the private key is left to find.
    HCONTAINER con2 = nullptr;
    ASSERT_EQ(a.SKF_CreateContainer(app, "Con2", &con2), SAR_OK);
    genSm2(con2, &other);
    rec["sign"]["pub"] = readJson(appDir() + "containers/" + hexName("Con2") + "/container.json")["sign"]["pub"];
    writeJson(conDir() + "container.json", rec);
    ULONG rv = 0;
    sign(&rv);
    // SAR_FAIL and not SAR_FILEERR: the record reads well, and it is the signing that fails.
    EXPECT_EQ(rv, SAR_FAIL);
    a.SKF_CloseContainer(con2);

    // Whole again: signs.
    writeAll(conDir() + "container.json", good);
    // No new login or container handle is needed once the record is restored.
    ECCSIGNATUREBLOB sig = sign(&rv);
    ASSERT_EQ(rv, SAR_OK);
    EXPECT_TRUE(verifies(sig, pub));

    // An application record larger than any the token writes is no application.
    Json::Value app0 = readJson(appDir() + "app.json");
    // The record stays valid JSON with its PIN entries untouched; 2 MiB of padding makes it too
    // large. The step comes last because the test does not put the record back.
    app0["padding"] = std::string(2 * 1024 * 1024, 'x');
    writeJson(appDir() + "app.json", app0);
    ULONG max = 0, remain = 0;
    BOOL def = FALSE;
    EXPECT_EQ(a.SKF_GetPINInfo(app, USER_TYPE, &max, &remain, &def), SAR_APPLICATION_NOT_EXISTS);
}

// ---------------------------------------------------------------------------------------
// Leftovers of killed writers

TEST_F(StoreTest, LeftoversOfKilledWritersGoWhenTheDeviceIsConnected) {
    putFile("kept", "content");
    ECCPUBLICKEYBLOB pub;
    genSm2(con, &pub);
    // One leftover for each place a writer may stop: temporary files beside the four kinds of
    // target, content without a record, and removed folders under a .gone- name. The first entry
    // is also checked by its index below, so it has to stay first or that check must change.
    const std::vector<std::string> leftovers = {
        devDir() + "device.json.tmp.1a2b3c4d",
        appDir() + "app.json.tmp.00000000",   // may hold a copy of the PIN verifiers
        appDir() + "files/" + hexName("kept") + ".dat.tmp.deadbeef",
        appDir() + "files/" + hexName("gone") + ".dat",   // content whose record never came
        conDir() + "container.json.tmp.0badf00d",
        appDir() + "containers/.gone-0123/container.json",
        devDir() + "apps/.gone-4567/app.json",
    };
    for (const std::string& f : leftovers) {
        std::string dir = f.substr(0, f.rfind('/'));
        // Creates the two .gone- folders. For the other entries the folder exists already and
        // mkdir just fails, which is harmless here.
        mkdir(dir.c_str(), 0700);
        writeAll(f, "left over");
    }
    // This process has connected already: only the mark of an unfinished call makes the
    // connection look again.
    DEVHANDLE dev2 = nullptr;
    ASSERT_EQ(a.SKF_ConnectDev(serial.c_str(), &dev2), SAR_OK);
    a.SKF_DisConnectDev(dev2);
    // The second connection of the same process did not clean up, which shows that the mark
    // written next is what sets it off.
    EXPECT_TRUE(pathExists(leftovers[0]));
    // Stands in for a writer killed in the middle of a call, which leaves this mark in the
    // device's folder.
    writeAll(devDir() + ".changing", "");
    ASSERT_EQ(a.SKF_ConnectDev(serial.c_str(), &dev2), SAR_OK);
    for (const std::string& f : filesUnder(devDir())) {
        EXPECT_EQ(f.find(".tmp."), std::string::npos) << f;
        EXPECT_EQ(f.find(".gone-"), std::string::npos) << f;
        // Catches the .dat without a record. The file "kept" has another hex name and does not
        // match.
        EXPECT_EQ(f.find(hexName("gone")), std::string::npos) << f;
    }
    // What is whole stays.
    std::string data;
    ASSERT_EQ(readFile("kept", data), SAR_OK);
    EXPECT_EQ(data, "content");
    ULONG rv = 0;
    EXPECT_TRUE(verifies(sign(&rv), pub));
    EXPECT_EQ(rv, SAR_OK);
    a.SKF_DisConnectDev(dev2);
}

TEST_F(StoreTest, WritersKilledMidCallLeaveNothingAfterTheNextConnection) {
    ECCPUBLICKEYBLOB pub;
    genSm2(con, &pub);
    // 1 MiB makes the file write long enough for a kill to land inside it.
    const std::string big(1024 * 1024, 'x');
    putFile("big", big);
    int leftBehind = 0;
    // The last argument given to killMidway runs through 0, 2000 and so on up to 18000, each value
    // four times in 40 rounds, so the kills fall at different points of the loop.
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Writes of every kind until killed: a file's content, PIN counters, a container's
        // certificate, a container made and deleted.
        bool killed = qxtest::killMidway(
            [&](const std::function<void()>& ready) {
                Session s;
                if (!openSession(s)) _exit(1);
                // Called once the session is open, so that a kill after it hits the writes and not
                // the login.
                ready();
                // Has no end of its own; the kill ends it. The certificate's length moves between
                // 1000 and 1099 bytes with k, so the container record differs from one pass to the
                // next.
                for (unsigned k = 0;; ++k) {
                    a.SKF_WriteFile(s.app, "big", 0, reinterpret_cast<const BYTE*>(big.data()),
                                    static_cast<ULONG>(big.size()));
                    a.SKF_ImportCertificate(s.con, TRUE, reinterpret_cast<const BYTE*>(big.data()), 1000 + k % 100);
                    HCONTAINER t = nullptr;
                    // A child killed between making and deleting leaves "Tmp" behind. The next
                    // child's create then fails and t stays null, but the delete still runs and
                    // clears the way for the following pass.
                    if (a.SKF_CreateContainer(s.app, "Tmp", &t) == SAR_OK) a.SKF_CloseContainer(t);
                    a.SKF_DeleteContainer(s.app, "Tmp");
                }
            },
            (round % 10) * 2000L);
        ASSERT_TRUE(killed);
        // Counted before the parent connects, since that connection removes what is counted. The
        // number is printed for information and decides nothing.
        for (const std::string& f : filesUnder(devDir()))
            if (f.find(".tmp.") != std::string::npos || f.find(".gone-") != std::string::npos) ++leftBehind;
        DEVHANDLE d2 = nullptr;
        ASSERT_EQ(a.SKF_ConnectDev(serial.c_str(), &d2), SAR_OK);
        for (const std::string& f : filesUnder(devDir())) {
            ASSERT_EQ(f.find(".tmp."), std::string::npos) << f;
            ASSERT_EQ(f.find(".gone-"), std::string::npos) << f;
            // The mark has to go as well, or later connections would keep looking for leftovers.
            ASSERT_EQ(f.find(".changing"), std::string::npos) << f;
        }
        a.SKF_DisConnectDev(d2);
        // And the token is whole: the file reads, the key signs.
        std::vector<BYTE> buf(big.size());
        // len goes in as the room in buf and comes back as the bytes read, so the check below
        // tells a short read from a full one.
        ULONG len = static_cast<ULONG>(buf.size());
        ASSERT_EQ(a.SKF_ReadFile(app, "big", 0, len, buf.data(), &len), SAR_OK);
        ASSERT_EQ(len, big.size());
        ULONG rv = 0;
        ASSERT_TRUE(verifies(sign(&rv), pub));
    }
    std::printf("kills that left temporary files behind: %d of 40\n", leftBehind);
}

// ---------------------------------------------------------------------------------------
// What the token keeps in memory follows other processes

TEST_F(StoreTest, AKeyReplacedByAnotherProcessSignsAtTheNextCall) {
    ECCPUBLICKEYBLOB oldPub, newPub;
    genSm2(con, &oldPub);
    ULONG rv = 0;
    // The signature before the change matters: it gives this process the chance to hold the old
    // key in memory, which is the state the test is about.
    ASSERT_TRUE(verifies(sign(&rv), oldPub));
    int rc = inChild([&]() -> int {
        Session s;
        if (!openSession(s)) return 1;
        ECCPUBLICKEYBLOB p;
        if (a.SKF_GenECCKeyPair(s.con, SGD_SM2_1, &p)) return 2;
        // Memory is separate after the fork, so the child hands its new public key over in a file
        // under the test's home folder.
        writeAll(home.path() + "/newpub", std::string(reinterpret_cast<char*>(&p), sizeof p));
        return 0;
    });
    ASSERT_EQ(rc, 0);
    std::string p = readAll(home.path() + "/newpub");
    ASSERT_EQ(p.size(), sizeof newPub);
    std::memcpy(&newPub, p.data(), sizeof newPub);
    // Uses the handle and the login from before the change; nothing is opened again.
    ECCSIGNATUREBLOB sig = sign(&rv);
    ASSERT_EQ(rv, SAR_OK);
    EXPECT_TRUE(verifies(sig, newPub));
    EXPECT_FALSE(verifies(sig, oldPub));
}

TEST_F(StoreTest, PinChangesAndCountersOfAnotherProcessAreSeenAtTheNextCall) {
    ECCPUBLICKEYBLOB pub;
    genSm2(con, &pub);
    ULONG max = 0, remain = 0, retry = 0;
    BOOL def = FALSE;
    // Reads the counters once before the child runs, so a copy kept in memory would still say 10
    // afterwards.
    ASSERT_EQ(a.SKF_GetPINInfo(app, USER_TYPE, &max, &remain, &def), SAR_OK);
    ASSERT_EQ(remain, 10u);
    int rc = inChild([&]() -> int {
        DEVHANDLE d = nullptr;
        HAPPLICATION ap = nullptr;
        ULONG r = 0;
        if (a.SKF_ConnectDev(serial.c_str(), &d) || a.SKF_OpenApplication(d, "App", &ap)) return 1;
        // Two wrong tries take the count from 10 to 8. The child opens handles of its own and does
        // not log in.
        if (a.SKF_VerifyPIN(ap, USER_TYPE, "wrong-1", &r) != SAR_PIN_INCORRECT) return 2;
        if (a.SKF_VerifyPIN(ap, USER_TYPE, "wrong-2", &r) != SAR_PIN_INCORRECT) return 3;
        return 0;
    });
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(a.SKF_GetPINInfo(app, USER_TYPE, &max, &remain, &def), SAR_OK);
    EXPECT_EQ(remain, 8u);

    rc = inChild([&]() -> int {
        DEVHANDLE d = nullptr;
        HAPPLICATION ap = nullptr;
        ULONG r = 0;
        if (a.SKF_ConnectDev(serial.c_str(), &d) || a.SKF_OpenApplication(d, "App", &ap)) return 1;
        return a.SKF_ChangePIN(ap, USER_TYPE, kUserPin, "changed-pin", &r) == SAR_OK ? 0 : 2;
    });
    ASSERT_EQ(rc, 0);
    // The old PIN is refused at once (and counted); the new one opens the keys.
    EXPECT_EQ(a.SKF_VerifyPIN(app, USER_TYPE, kUserPin, &retry), SAR_PIN_INCORRECT);
    // 9, not 7: the change with the right old PIN had set the count from 8 back to 10, and the
    // refused try then took one.
    EXPECT_EQ(retry, 9u);
    ULONG rv = 0;
    sign(&rv);
    EXPECT_EQ(rv, SAR_USER_NOT_LOGGED_IN) << "the refused PIN logged the user out";
    ASSERT_EQ(a.SKF_VerifyPIN(app, USER_TYPE, "changed-pin", &retry), SAR_OK);
    EXPECT_TRUE(verifies(sign(&rv), pub));
    EXPECT_EQ(rv, SAR_OK);
}

// Callers counting failed PIN tries at once lose none: threads of one process, a child
// forked from it (it shares the parent's open files), and another process after the
// device's folder was removed and made again (a new lock file).
TEST_F(StoreTest, ConcurrentCallersOfEveryKindLoseNoFailedTry) {
    struct Case {
        const char* name;
        int threads;      // in this process
        bool child;       // a forked child counting too
        bool remade;      // the device's folder made again first
    };
    const Case cases[] = {
        {"threads of one process", 4, false, false},
        {"threads and a forked child", 2, true, false},
        {"a forked child after the folder was made again", 2, true, true},
    };
    // At most 4 callers with 12 tries each make 48, well under the 200 allowed. The PIN is
    // therefore not locked during a case, and each try has to answer SAR_PIN_INCORRECT.
    const int kTries = 12;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An application with room for every try of the case.
        if (con) a.SKF_CloseContainer(con);
        // Cleared because the application is deleted next and its containers go with it. From the
        // second case on there is no container to close.
        con = nullptr;
        ASSERT_EQ(a.SKF_CloseApplication(app), SAR_OK);
        app = nullptr;
        ASSERT_EQ(a.SKF_DeleteApplication(dev, "App"), SAR_OK);
        ASSERT_EQ(a.SKF_CreateApplication(dev, "App", kAdminPin, 10, kUserPin, 200, SECURE_ANYONE_ACCOUNT, &app),
                  SAR_OK);
        if (c.remade) {
            // Without the slash cut off, ".copy" would name an entry inside the folder. Copying
            // and renaming gives the same content in new files, so a lock on an old, still open
            // file would no longer keep out a process that opens the new one.
            const std::string d = devDir().substr(0, devDir().size() - 1);
            ASSERT_EQ(qxtest::run("cp -a '" + d + "' '" + d + ".copy' && rm -rf '" + d + "' && mv '" + d +
                                  ".copy' '" + d + "'"),
                      0);
        }
        // Run by the threads and by the child alike. Each caller connects and opens the
        // application itself, so they share the token's state but no handles.
        auto hammer = [&]() -> int {
            DEVHANDLE d = nullptr;
            HAPPLICATION ap = nullptr;
            if (a.SKF_ConnectDev(serial.c_str(), &d) || a.SKF_OpenApplication(d, "App", &ap)) return 1;
            for (int i = 0; i < kTries; ++i) {
                ULONG r = 0;
                if (a.SKF_VerifyPIN(ap, USER_TYPE, "wrong", &r) != SAR_PIN_INCORRECT) return 2;
            }
            a.SKF_CloseApplication(ap);
            a.SKF_DisConnectDev(d);
            return 0;
        };
        fflush(nullptr);
        // The fork comes before the threads start: a child forked while they run could inherit a
        // lock held by a thread it does not have. Without a child pid is -1, so the parent does
        // not take the child's branch.
        pid_t pid = c.child ? fork() : -1;
        if (pid == 0) _exit(hammer());
        // Sized before the threads start, so each one writes its own element and the vector does
        // not move. The index is captured by value because the loop goes on changing it.
        std::vector<int> results(c.threads, -1);
        std::vector<std::thread> threads;
        for (int i = 0; i < c.threads; ++i) threads.emplace_back([&, i] { results[i] = hammer(); });
        for (std::thread& t : threads) t.join();
        for (int r : results) EXPECT_EQ(r, 0);
        int callers = c.threads;
        if (c.child) {
            int status = 0;
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            ASSERT_TRUE(WIFEXITED(status));
            EXPECT_EQ(WEXITSTATUS(status), 0);
            ++callers;
        }
        ULONG max = 0, remain = 0;
        BOOL def = FALSE;
        ASSERT_EQ(a.SKF_GetPINInfo(app, USER_TYPE, &max, &remain, &def), SAR_OK);
        // Four threads leave 200 - 48 = 152; two threads and a child leave 200 - 36 = 164. Two
        // callers that read the same count and both write it back less one would leave a higher
        // number.
        EXPECT_EQ(remain, 200u - static_cast<ULONG>(callers * kTries));
    }
}

TEST_F(StoreTest, LogoutAndRemovalTakeTheKeysAlong) {
    ECCPUBLICKEYBLOB pub;
    genSm2(con, &pub);
    ULONG rv = 0, retry = 0;
    ASSERT_TRUE(verifies(sign(&rv), pub));
    ASSERT_EQ(a.SKF_ClearSecureState(app), SAR_OK);
    sign(&rv);
    EXPECT_EQ(rv, SAR_USER_NOT_LOGGED_IN);
    ASSERT_EQ(a.SKF_VerifyPIN(app, USER_TYPE, kUserPin, &retry), SAR_OK);
    // The same container handle signs again after the login, so logging out had not closed it.
    ASSERT_TRUE(verifies(sign(&rv), pub));

    // Removed by another process, then a device of the same serial with other keys: the
    // old handles stay gone, a new connection has to log in and signs with the new key.
    int rc = inChild([&]() -> int {
        // Each step has its own exit code, so a failed run tells where the child stopped. The new
        // device needs devAuth before an application can be created on it.
        if (a.RemoveDevice(serial.c_str())) return 1;
        if (a.CreateDevice(serial.c_str(), "Token", kDevKey)) return 2;
        DEVHANDLE d = nullptr;
        HAPPLICATION ap = nullptr;
        HCONTAINER c = nullptr;
        ULONG r = 0;
        if (a.SKF_ConnectDev(serial.c_str(), &d) || devAuth(a, d)) return 3;
        if (a.SKF_CreateApplication(d, "App", kAdminPin, 10, kUserPin, 10, SECURE_ANYONE_ACCOUNT, &ap)) return 4;
        if (a.SKF_VerifyPIN(ap, USER_TYPE, kUserPin, &r) || a.SKF_CreateContainer(ap, "Con", &c)) return 5;
        ECCPUBLICKEYBLOB p;
        return a.SKF_GenECCKeyPair(c, SGD_SM2_1, &p) ? 6 : 0;
    });
    ASSERT_EQ(rc, 0);
    sign(&rv);
    // A device of this serial exists again, yet the old handle does not move over to it. The
    // answer also differs from SAR_USER_NOT_LOGGED_IN, so a caller knows that a new login will not
    // help.
    EXPECT_EQ(rv, SAR_DEVICE_REMOVED);
    DEVHANDLE d2 = nullptr;
    HAPPLICATION app2 = nullptr;
    HCONTAINER con2 = nullptr;
    ASSERT_EQ(a.SKF_ConnectDev(serial.c_str(), &d2), SAR_OK);
    ASSERT_EQ(a.SKF_OpenApplication(d2, "App", &app2), SAR_OK);
    ASSERT_EQ(a.SKF_OpenContainer(app2, "Con", &con2), SAR_OK);
    BYTE digest[32] = {7, 7, 7};
    ECCSIGNATUREBLOB sig;
    // The child's login counted for its own process and does not carry over to this one.
    EXPECT_EQ(a.SKF_ECCSignData(con2, digest, 32, &sig), SAR_USER_NOT_LOGGED_IN);
    ASSERT_EQ(a.SKF_VerifyPIN(app2, USER_TYPE, kUserPin, &retry), SAR_OK);
    ASSERT_EQ(a.SKF_ECCSignData(con2, digest, 32, &sig), SAR_OK);
    ECCPUBLICKEYBLOB newPub;
    ULONG len = sizeof newPub;
    // The child did not pass its key on, so it is read from the container here.
    ASSERT_EQ(a.SKF_ExportPublicKey(con2, TRUE, reinterpret_cast<BYTE*>(&newPub), &len), SAR_OK);
    EXPECT_TRUE(a.SKF_ECCVerify(d2, &newPub, digest, 32, &sig) == SAR_OK);
    // Checks that the first device's key did not survive in memory and sign for the new one.
    EXPECT_FALSE(a.SKF_ECCVerify(d2, &pub, digest, 32, &sig) == SAR_OK);

    // Pulled out here: the handles answer that the device is gone, a new one cannot be had.
    ASSERT_EQ(a.RemoveDevice(serial.c_str()), SAR_OK);
    EXPECT_EQ(a.SKF_ECCSignData(con2, digest, 32, &sig), SAR_DEVICE_REMOVED);
    DEVHANDLE d3 = nullptr;
    EXPECT_EQ(a.SKF_ConnectDev(serial.c_str(), &d3), SAR_DEVICE_REMOVED);
    a.SKF_CloseContainer(con2);
    a.SKF_CloseApplication(app2);
    a.SKF_DisConnectDev(d2);
}

TEST_F(StoreTest, RecordsChangedInPlaceAreReadAgain) {
    DEVINFO info;
    // The first read gives the token a record to keep, so the later reads show whether it notices
    // the change.
    ASSERT_EQ(a.SKF_GetDevInfo(dev, &info), SAR_OK);
    EXPECT_STREQ(info.Label, "Token");
    int rc = inChild([&]() -> int {
        DEVHANDLE d = nullptr;
        if (a.SKF_ConnectDev(serial.c_str(), &d)) return 1;
        return a.SKF_SetLabel(d, "Relabelled") ? 2 : 0;
    });
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(a.SKF_GetDevInfo(dev, &info), SAR_OK);
    EXPECT_STREQ(info.Label, "Relabelled");
    // Edited in place, same length: still seen.
    Json::Value rec = readJson(devDir() + "device.json");
    // Both labels have 10 letters, so a check of the record's length alone could miss the edit.
    rec["label"] = "Relabelles";
    writeJson(devDir() + "device.json", rec);
    ASSERT_EQ(a.SKF_GetDevInfo(dev, &info), SAR_OK);
    EXPECT_STREQ(info.Label, "Relabelles");
    // Damaged in place: the device is gone for its handles.
    writeAll(devDir() + "device.json", "{\"serial\":");
    // The record now breaks off inside its object. The label read a moment ago must not be served
    // from memory in its place.
    EXPECT_EQ(a.SKF_GetDevInfo(dev, &info), SAR_DEVICE_REMOVED);
}

// The lists of applications and containers follow another process's changes at the next
// call, also after the same lists were asked for just before.
TEST_F(StoreTest, ApplicationsAndContainersOfAnotherProcessAreListedAtTheNextCall) {
    // Returns the raw list with its zero bytes: each name ends in one and the list in another, so
    // "App" gives 3 + 1 + 1 = 5 bytes. An error becomes a text that matches no expected list and
    // shows the code in the failure message.
    auto list = [&](bool apps) {
        char buf[256];
        ULONG size = sizeof buf;
        ULONG rv = apps ? a.SKF_EnumApplication(dev, buf, &size) : a.SKF_EnumContainer(app, buf, &size);
        return rv == SAR_OK ? std::string(buf, size) : "error " + std::to_string(rv);
    };
    struct Case {
        const char* what;
        std::function<ULONG(Session&)> change;
        // The lists expected after the change. The cases build on each other, so their order
        // matters: "Two" comes from the first and is still listed in the later ones. Lengths are
        // given outright because a plain literal would end at its first zero byte.
        std::string apps, containers;
    } cases[] = {
        {"a container made", [&](Session& s) {
             HCONTAINER c = nullptr;
             ULONG rv = a.SKF_CreateContainer(s.app, "Two", &c);
             if (c) a.SKF_CloseContainer(c);
             return rv;
         }, std::string("App\0\0", 5), std::string("Con\0Two\0\0", 9)},
        {"a container deleted", [&](Session& s) {
             a.SKF_CloseContainer(s.con);
             // Set to null so that the closed handle is not used again.
             s.con = nullptr;
             return a.SKF_DeleteContainer(s.app, "Con");
         }, std::string("App\0\0", 5), std::string("Two\0\0", 5)},
        {"an application made", [&](Session& s) {
             HAPPLICATION other = nullptr;
             // The child's connection is new, so it authenticates to the device itself before
             // creating an application.
             ULONG rv = devAuth(a, s.dev);
             if (!rv) rv = a.SKF_CreateApplication(s.dev, "App2", kAdminPin, 10, kUserPin, 10, SECURE_ANYONE_ACCOUNT,
                                                   &other);
             if (other) a.SKF_CloseApplication(other);
             return rv;
         }, std::string("App\0App2\0\0", 10), std::string("Two\0\0", 5)},
        {"an application deleted", [&](Session& s) {
             ULONG rv = devAuth(a, s.dev);
             return rv ? rv : a.SKF_DeleteApplication(s.dev, "App2");
         }, std::string("App\0\0", 5), std::string("Two\0\0", 5)},
    };
    std::string apps = list(true), containers = list(false);
    ASSERT_EQ(apps, std::string("App\0\0", 5));
    ASSERT_EQ(containers, std::string("Con\0\0", 5));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Asked again right before the child runs, so that any list kept in memory is fresh when
        // the change comes.
        EXPECT_EQ(list(true), apps);
        EXPECT_EQ(list(false), containers);
        int rc = inChild([&]() -> int {
            Session s;
            ULONG retry = 0;
            // Does the steps of openSession by hand, because "Con" is gone from the third case on.
            // Opening it may fail there, which is why that result is not checked.
            if (a.SKF_ConnectDev(serial.c_str(), &s.dev) || a.SKF_OpenApplication(s.dev, "App", &s.app) ||
                a.SKF_VerifyPIN(s.app, USER_TYPE, kUserPin, &retry))
                return 100;
            a.SKF_OpenContainer(s.app, "Con", &s.con);
            return static_cast<int>(c.change(s) & 0x7f);
        });
        ASSERT_EQ(rc, 0);
        // Kept as the starting point that the next case checks before its own change.
        apps = list(true);
        containers = list(false);
        EXPECT_EQ(apps, c.apps);
        EXPECT_EQ(containers, c.containers);
    }
}
