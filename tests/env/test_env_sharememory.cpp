// Share-memory mode end to end: the repair tool as a child process, its framed answers, a
// child that dies, hangs or answers nothing, and this process as the serving child.
#include "EnvTestUtil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "QXShareMemoryMgr.h"
#include "WinShm.h"

using namespace envtest;

namespace {

// Group 10 and extInfo "e" are what answeredByChild looks for. One test waits for the word
// checkList in the mapping, and another puts this text between single quotes in a shell command,
// so it must not contain a single quote.
const char kRequest[] = "{\"appName\":\"t\",\"checkList\":[{\"groupID\":\"10\",\"extInfo\":\"e\"}]}";

// Linux ends each argument in this file with a NUL byte, so the text is split there. Callers rely
// on getting no empty piece after the last one: five arguments give size 5.
std::vector<std::string> cmdlineOf(pid_t pid) {
    std::string raw = WRX_ReadAll("/proc/" + std::to_string(pid) + "/cmdline");
    return WRX_Split(raw, std::string(1, '\0'), false);
}

std::string exeOf(pid_t pid) {
    char exe[4096] = {0};
    ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe, sizeof exe - 1);
    return n > 0 ? std::string(exe, (size_t)n) : std::string();
}

// Runs the mode against real child processes through the one manager that Global() returns. The
// mode and that manager outlive a single test, so they have to be switched off between tests.
class EnvShareMemory : public qxtest::HomeTest {
protected:
    EnvShareMemory() {
        // The parent's own group 10 marks the process it ran in; the tool's table does not
        // have it, so an answer without the mark came from the child.
        groups.set("10", stubCheck, stubRepair);
    }
    // Also runs when an ASSERT has left the test early, so neither the child nor the mode carries
    // over into the next test.
    ~EnvShareMemory() override { QX_AppEnvironmentUseShareMemory(false, false, 0, nullptr, nullptr); }

    static QXShareMemoryMgr& mgr() { return QXShareMemoryMgr::Global(); }

    // Returns the full path, which the tests pass as the program to start instead of the repair
    // tool. The script then gets the tool's arguments: $2 is the parent's process id and $4 the
    // channel name.
    std::string script(const char* file, const std::string& body) {
        std::string path = home.write(file, "#!/bin/sh\n" + body + "\n");
        chmod(path.c_str(), 0700);
        return path;
    }

    // True when the answer names group 10 and was not produced in this process.
    static bool answeredByChild(const std::string& out) {
        Json::Value doc = parse(out);
        const Json::Value& r = doc["checkResult"][0];
        return r["groupID"].asString() == "10" && r["extInfo"].asString() == "e" && !r.isMember("ranInPid");
    }

    static bool answeredHere(const std::string& out) {
        Json::Value doc = parse(out);
        // Compares the process id instead of only looking for the mark, because in the serving
        // test the answer travels through another process before it is examined.
        return doc["checkResult"][0]["ranInPid"].asInt() == (int)getpid();
    }

    GroupOverride groups;
};

}  // namespace

TEST_F(EnvShareMemory, StartsTheToolHiddenAndHandsItTheCheck) {
    ASSERT_EQ(0, QX_AppEnvironmentUseShareMemory(true, false, 0, nullptr, nullptr));
    pid_t child = (pid_t)mgr().GetPeerProcessId();
    ASSERT_GT(child, 0);
    std::string name = mgr().GetName();
    EXPECT_EQ(36u, name.size());  // a GUID

    // The start returns once the child is on its way into the tool; the kernel shows the
    // tool's program and arguments only when that exec has set them up.
    const std::string tool = qxtest::moduleDir() + "ZelmoraRepairTool";
    EXPECT_TRUE(eventually([&] { return exeOf(child) == tool && !cmdlineOf(child).empty(); }, 30000));
    std::vector<std::string> argv = cmdlineOf(child);
    ASSERT_EQ(5u, argv.size());
    EXPECT_EQ("ZelmoraRepairTool.exe", argv[0]);  // the program word as the command line gives it
    EXPECT_EQ(tool, exeOf(child));
    EXPECT_EQ("/sub", argv[1]);
    EXPECT_EQ(std::to_string(getpid()), argv[2]);
    EXPECT_EQ("/sharememory", argv[3]);
    EXPECT_EQ(name, argv[4]);

    std::string out;
    ASSERT_EQ(0, QX_AppEnvironmentCheck(kRequest, out));
    EXPECT_TRUE(answeredByChild(out)) << out;
    EXPECT_TRUE(calls().empty());
    // The child logged the request under its own process id.
    std::string log = WRX_ReadAll(QX_GetLogFilePath());
    EXPECT_NE(std::string::npos, log.find("[" + std::to_string(child) + "] [1] ")) << log;
    // Repairs always run here.
    ASSERT_EQ(0, QX_AppEnvironmentRepair("{\"checkResult\":[{\"groupID\":\"10\",\"isSupportRepair\":1}]}", out));
    ASSERT_EQ(1u, calls().size());
    EXPECT_EQ("repair", calls()[0].kind);
}

TEST_F(EnvShareMemory, ToolAnswersWithAFramedDocument) {
    ASSERT_EQ(0, QX_AppEnvironmentUseShareMemory(true, false, 0, nullptr, nullptr));
    std::string name = mgr().GetName();
    // The test opens the channel's own objects by name so that it can take the place of the
    // parent's read and look at the raw bytes.
    HANDLE readParent = OpenSemaphoreA(SEMAPHORE_ALL_ACCESS, FALSE, (name + "_readParent").c_str());
    HANDLE writeSub = OpenSemaphoreA(SEMAPHORE_ALL_ACCESS, FALSE, (name + "_writeSub").c_str());
    HANDLE mapping = OpenFileMappingA(FILE_MAP_READ, FALSE, name.c_str());
    ASSERT_TRUE(readParent && writeSub && mapping);
    auto* view = static_cast<const unsigned char*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0));
    ASSERT_NE(nullptr, view);

    // The 17 bytes around the text are a 4-byte mark, a 4-byte length, a NUL, the length again and
    // the 4-byte "$QX$". This request has 60 characters, so 77 is expected.
    ASSERT_EQ((long)strlen(kRequest) + 17, mgr().WriteShareMemory(kRequest));
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(readParent, 30000));
    // Joins single bytes because 9 + n need not be a multiple of four, and widens them first so
    // that the top byte is not shifted into an int's sign bit.
    auto le32 = [&](size_t at) {
        return (uint32_t)view[at] | (uint32_t)view[at + 1] << 8 | (uint32_t)view[at + 2] << 16 |
               (uint32_t)view[at + 3] << 24;
    };
    EXPECT_EQ(0xFFFEFFFEu, le32(0));
    uint32_t L = le32(4);
    // Keeps the unsigned subtraction below from wrapping round to a huge size.
    ASSERT_GE(L, 9u);
    // The length counts all that follows the first length field: text, NUL, second length and end
    // mark. A text of 60 bytes gives 69, with the second length at offset 69 and the end mark at
    // 73.
    size_t n = L - 9;
    // 17 + n is the highest offset read below, so it has to lie inside the view before any of
    // those bytes are touched.
    ASSERT_LT(n + 17, QXShareMemoryMgr::kViewSize);
    std::string payload(reinterpret_cast<const char*>(view) + 8, n);
    EXPECT_EQ(0, view[8 + n]);
    EXPECT_EQ(L, le32(9 + n));
    EXPECT_EQ(0, memcmp(view + 13 + n, "$QX$", 4));
    EXPECT_EQ(0, view[17 + n]);
    EXPECT_EQ(std::string::npos, payload.find('\0'));
    EXPECT_TRUE(answeredByChild(payload)) << payload;
    // Taking readParent by hand leaves the matching release of writeSub to the test as well;
    // without it the two sides would be out of step for the next check.
    ASSERT_TRUE(ReleaseSemaphore(writeSub, 1, nullptr));

    // The channel is in step again: the next check goes through the ordinary path.
    std::string out;
    ASSERT_EQ(0, QX_AppEnvironmentCheck(kRequest, out));
    EXPECT_TRUE(answeredByChild(out));
    UnmapViewOfFile(view);
    for (HANDLE h : {readParent, writeSub, mapping}) CloseHandle(h);
}

TEST_F(EnvShareMemory, EmptyAnswerMakesTheParentCheckItself) {
    ASSERT_EQ(0, QX_AppEnvironmentUseShareMemory(true, false, 0, nullptr, nullptr));
    pid_t child = (pid_t)mgr().GetPeerProcessId();
    std::string out = "stale";
    // The child has nothing to run and sends back an empty answer, and the parent's own attempt
    // ends in the same code. The caller sees no difference from a check without the mode, so the
    // log line is what proves the path taken.
    EXPECT_EQ(QX_ERR_PARAM, QX_AppEnvironmentCheck("{\"appName\":\"x\",\"checkList\":[]}", out));
    EXPECT_EQ("", out);
    EXPECT_NE(std::string::npos, WRX_ReadAll(QX_GetLogFilePath()).find("the child answered nothing"));
    // Nothing was torn down: the same child answers the next check.
    ASSERT_EQ(0, QX_AppEnvironmentCheck(kRequest, out));
    EXPECT_TRUE(answeredByChild(out));
    EXPECT_EQ(child, (pid_t)mgr().GetPeerProcessId());
}

TEST_F(EnvShareMemory, DeadChildIsReplacedUnderANewName) {
    ASSERT_EQ(0, QX_AppEnvironmentUseShareMemory(true, false, 0, nullptr, nullptr));
    pid_t first = (pid_t)mgr().GetPeerProcessId();
    std::string firstName = mgr().GetName();
    ASSERT_EQ(0, kill(first, SIGKILL));
    // kill only sends the signal. Waiting makes sure the next check meets a child that has ended
    // and not one that is still ending.
    ASSERT_TRUE(eventually([&] { return processEnded(first); }));

    std::string out;
    ASSERT_EQ(0, QX_AppEnvironmentCheck(kRequest, out));
    EXPECT_TRUE(answeredByChild(out)) << out;
    EXPECT_NE(first, (pid_t)mgr().GetPeerProcessId());
    EXPECT_NE(firstName, mgr().GetName());
    // The old channel has to leave nothing behind, while a live one has five entries.
    EXPECT_TRUE(shmEntries(firstName).empty());
    EXPECT_EQ(5u, shmEntries(mgr().GetName()).size());
}

TEST_F(EnvShareMemory, SwitchingOffEndsTheChildAndChecksRunHere) {
    ASSERT_EQ(0, QX_AppEnvironmentUseShareMemory(true, false, 0, nullptr, nullptr));
    pid_t child = (pid_t)mgr().GetPeerProcessId();
    std::string name = mgr().GetName();
    ASSERT_EQ(0, QX_AppEnvironmentUseShareMemory(false, false, 0, nullptr, nullptr));
    // Tested without waiting: the child must have ended by the time the switching-off call
    // returns.
    EXPECT_TRUE(processEnded(child));
    EXPECT_TRUE(shmEntries(name).empty());
    EXPECT_EQ(0u, mgr().GetPeerProcessId());
    std::string out;
    ASSERT_EQ(0, QX_AppEnvironmentCheck(kRequest, out));
    EXPECT_TRUE(answeredHere(out));
    // Switching off twice is harmless.
    EXPECT_EQ(0, QX_AppEnvironmentUseShareMemory(false, false, 0, nullptr, nullptr));
}

TEST_F(EnvShareMemory, ChildThatNeverAnswersTimesOutAndIsEnded) {
    // Given in seconds and logged in milliseconds, hence the "1000 ms" looked for below. It is set
    // before the mode is switched on.
    home.setConfig("QXCertBase", "ShareMemoryTimeout", "1");
    // exec turns the shell into the sleep, so the process id the manager holds is that of the
    // sleep and no second process is left when it is ended.
    std::string hang = script("hang.sh", "exec sleep 60");
    ASSERT_EQ(0, QX_AppEnvironmentUseShareMemory(true, false, 0, nullptr, hang.c_str()));
    pid_t child = (pid_t)mgr().GetPeerProcessId();
    ASSERT_GT(child, 0);
    std::string out;
    ASSERT_EQ(0, QX_AppEnvironmentCheck(kRequest, out));
    EXPECT_TRUE(answeredHere(out)) << out;
    EXPECT_TRUE(processEnded(child));
    EXPECT_NE(std::string::npos, WRX_ReadAll(QX_GetLogFilePath()).find("no answer within 1000 ms"));
    // Share-memory mode stays on: the next check starts the repair tool afresh.
    ASSERT_EQ(0, QX_AppEnvironmentCheck(kRequest, out));
    // Had the restart used hang.sh again, this check would have timed out and been answered here.
    EXPECT_TRUE(answeredByChild(out)) << out;
}

TEST_F(EnvShareMemory, ChildEndingWhileTheParentWaitsFallsBackToThisProcess) {
    // Ends as soon as the request is in the mapping, without answering.
    std::string quit = script("quit.sh",
                              "f=/dev/shm/qxw.$(id -u).m.$4\n"
                              "while ! grep -q -a checkList \"$f\" 2>/dev/null; do sleep 0.02; done\n"
                              "exit 3");
    ASSERT_EQ(0, QX_AppEnvironmentUseShareMemory(true, false, 0, nullptr, quit.c_str()));
    pid_t child = (pid_t)mgr().GetPeerProcessId();
    std::string out;
    ASSERT_EQ(0, QX_AppEnvironmentCheck(kRequest, out));
    EXPECT_TRUE(answeredHere(out)) << out;
    EXPECT_TRUE(processEnded(child));
    EXPECT_NE(std::string::npos, WRX_ReadAll(QX_GetLogFilePath()).find("peer process gone"));
}

TEST_F(EnvShareMemory, StartFailuresLeaveChecksInProcess) {
    // An empty guid or app is passed as null below, so each row departs from the defaults in one
    // argument only. The "sh" row shows that a bare program name is looked for in the module
    // directory and not on the search path.
    struct {
        const char* what;
        std::string guid;
        std::string app;
    } cases[] = {
        {"program not in the module directory", "", "NoSuchRepairTool.exe"},
        {"program found only on the search path", "", "sh"},
        {"name does not fit", std::string(116, 'g'), ""},
        {"quote in the program name", "", "Zelmora\"RepairTool.exe"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(QX_ERR_NOT_LOADED,
                  QX_AppEnvironmentUseShareMemory(true, false, 0, c.guid.empty() ? nullptr : c.guid.c_str(),
                                                  c.app.empty() ? nullptr : c.app.c_str()))
            << c.what;
        // A failed start must not leave the mode on, or the check below would try to reach a child
        // that does not exist.
        EXPECT_FALSE(QXEnvIsShareMemoryMode()) << c.what;
        std::string out;
        ASSERT_EQ(0, QX_AppEnvironmentCheck(kRequest, out)) << c.what;
        EXPECT_TRUE(answeredHere(out)) << c.what;
    }
}

TEST_F(EnvShareMemory, ConcurrentChecksEachGetTheirOwnAnswer) {
    ASSERT_EQ(0, QX_AppEnvironmentUseShareMemory(true, false, 0, nullptr, nullptr));
    std::atomic<int> wrong{0};
    auto worker = [&](const std::string& tag) {
        for (int i = 0; i < 5; ++i) {
            // The tags run from a0 to a4 and b0 to b4, so an answer handed to the wrong thread or
            // left from an earlier round does not match.
            std::string ext = tag + std::to_string(i), out;
            std::string req = "{\"checkList\":[{\"groupID\":\"3\",\"extInfo\":\"" + ext + "\"}]}";
            if (QX_AppEnvironmentCheck(req, out) != 0 || parse(out)["checkResult"][0]["extInfo"].asString() != ext)
                ++wrong;
        }
    };
    std::thread a(worker, "a"), b(worker, "b");
    a.join();
    b.join();
    EXPECT_EQ(0, wrong.load());
}

TEST_F(EnvShareMemory, GroupEndingTheChildMakesTheNextCheckStartAnother) {
    ASSERT_EQ(0, QX_AppEnvironmentUseShareMemory(true, false, 0, nullptr, nullptr));
    pid_t child = (pid_t)mgr().GetPeerProcessId();
    // Ends the child but not the mode, unlike a call that switches the mode off, so the next check
    // has to start another one.
    QXEnvEndShareMemoryChild();
    EXPECT_TRUE(processEnded(child));
    EXPECT_TRUE(QXEnvIsShareMemoryMode());
    std::string out;
    ASSERT_EQ(0, QX_AppEnvironmentCheck(kRequest, out));
    EXPECT_TRUE(answeredByChild(out));
    EXPECT_NE(child, (pid_t)mgr().GetPeerProcessId());
}

// This process as the child: it serves requests until its parent ends, then answers 36002.
TEST_F(EnvShareMemory, ServingEndsWith36002WhenTheParentGoes) {
    std::string name = uniqueName("serve");
    int ready[2], result[2];
    ASSERT_EQ(0, pipe(ready));
    ASSERT_EQ(0, pipe(result));
    // The forked process plays the parent and this one stays the serving child, because the answer
    // must carry this process's id.
    pid_t parent = fork();
    ASSERT_GE(parent, 0);
    if (parent == 0) {
        auto* p = new QXShareMemoryMgr;  // left to _exit
        int ok = p->OpenChannel(name, false);
        p->SetPeerProcessId((uint32_t)getppid());
        p->SetWaitLimit(30000);
        if (write(ready[1], &ok, sizeof ok) != (ssize_t)sizeof ok || ok != 0) _exit(1);
        std::string reply;
        long w = p->WriteShareMemory(kRequest);
        long r = p->ReadShareMemory(reply);
        if (w <= 0 || r <= 0) reply = "failed";
        if (write(result[1], reply.data(), reply.size()) != (ssize_t)reply.size()) _exit(1);
        close(result[1]);
        p->StopShareMemory();
        _exit(0);
    }
    // The read loop further down stops only at end of file, which does not come while this process
    // still holds a write end of its own.
    close(ready[1]);
    close(result[1]);
    int ok = -1;
    // Waits until the channel exists, since the child side refuses a name that nobody has opened.
    ASSERT_EQ((ssize_t)sizeof ok, read(ready[0], &ok, sizeof ok));
    ASSERT_EQ(0, ok);

    // Blocks until the other side is done. Nobody reads the result pipe in the meantime, so the
    // reply has to fit into the pipe's buffer.
    EXPECT_EQ(QX_ERR_SHM_SERVING, QX_AppEnvironmentUseShareMemory(true, true, (unsigned long)parent, name.c_str(), nullptr));

    std::string reply;
    char buf[4096];
    ssize_t n;
    while ((n = read(result[0], buf, sizeof buf)) > 0) reply.append(buf, (size_t)n);
    close(ready[0]);
    close(result[0]);
    int status = 0;
    // Gets the process id back only if the serving call has not already collected the ended
    // process itself.
    ASSERT_EQ(parent, waitpid(parent, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The request was checked here, in the serving process.
    EXPECT_TRUE(answeredHere(reply)) << reply;
    EXPECT_FALSE(mgr().IsOpen());
    EXPECT_TRUE(shmEntries(name).empty());
}

TEST_F(EnvShareMemory, ChildSideRefusesAMissingParentOrChannel) {
    std::string name = uniqueName("orphan");
    QXShareMemoryMgr parentSide;
    // A real channel is open under this name, so the refusals that use it come from the process id
    // alone.
    ASSERT_EQ(0, parentSide.OpenChannel(name, false));
    pid_t gone = fork();
    ASSERT_GE(gone, 0);
    if (gone == 0) _exit(0);
    // Collecting the process frees its id, so it names no process any more, not even a zombie.
    ASSERT_EQ(gone, waitpid(gone, nullptr, 0));

    EXPECT_EQ(QX_ERR_NOT_LOADED, QX_AppEnvironmentUseShareMemory(true, true, (unsigned long)gone, name.c_str(), nullptr));
    EXPECT_EQ(QX_ERR_NOT_LOADED, QX_AppEnvironmentUseShareMemory(true, true, 0, name.c_str(), nullptr));
    // Now the other way round: the process exists, but no channel has this name.
    EXPECT_EQ(QX_ERR_NOT_LOADED,
              QX_AppEnvironmentUseShareMemory(true, true, (unsigned long)getpid(), uniqueName("none").c_str(), nullptr));
    EXPECT_EQ(QX_ERR_NOT_LOADED, QX_AppEnvironmentUseShareMemory(true, true, (unsigned long)getpid(), nullptr, nullptr));
    // Process ids are kept in 32 bits, and this value would be cut down to 0, so it has to be
    // refused and not shortened.
    EXPECT_EQ(QX_ERR_NOT_LOADED, QX_AppEnvironmentUseShareMemory(true, true, 1ul << 40, name.c_str(), nullptr));
    EXPECT_FALSE(QXEnvIsShareMemoryMode());
}

TEST_F(EnvShareMemory, RepairToolRunsOneCheckFromItsCommandLine) {
    std::string out;
    // The tool runs as a separate process and prints the document, so the missing ranInPid mark
    // means its own table answered.
    int rc = qxtest::run("'" + qxtest::moduleDir() + "ZelmoraRepairTool' /check '" + std::string(kRequest) + "'", &out);
    EXPECT_EQ(0, rc);
    EXPECT_TRUE(answeredByChild(out)) << out;
    // The exit codes differ by cause: 3 when the request gives no document, 1 when the command
    // line is incomplete and 2 when the channel cannot be joined.
    EXPECT_EQ(3, qxtest::run("'" + qxtest::moduleDir() + "ZelmoraRepairTool' /check '{}' 2>/dev/null"));
    EXPECT_EQ(1, qxtest::run("'" + qxtest::moduleDir() + "ZelmoraRepairTool' /sub 2>/dev/null"));
    EXPECT_EQ(2, qxtest::run("'" + qxtest::moduleDir() + "ZelmoraRepairTool' /sub 1 /sharememory " + uniqueName("no")));
}
