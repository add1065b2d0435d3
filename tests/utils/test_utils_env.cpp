#include <gtest/gtest.h>

#include <csignal>
#include <cstddef>
#include <dlfcn.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

#include "QXUtils.h"
#include "TestHome.h"

extern char** environ;

class UtilsEnvTest : public qxtest::HomeTest {};

TEST_F(UtilsEnvTest, SettingsOverlayAndTypes) {
    home.write("config.ini", "[QXCertBase]\nisWaitSKFKeyEvent = 1\nname=machine\nbad=12x\n[Other]\nk=v\n");
    WRX_ReloadConfig();
    int n = -1;
    std::string s;
    EXPECT_NE(WRX_GetConfigByKey("QXCertBase", "isWaitSKFKeyEvent", n, 0), 0);
    EXPECT_EQ(n, 1);
    EXPECT_NE(WRX_GetConfigByKey("qxcertbase", "ISWAITSKFKEYEVENT", n, 0), 0);  // names ignore case
    // "12x" is not a whole number. The read counts as failed and gives the default 7, not the
    // leading 12.
    EXPECT_EQ(WRX_GetConfigByKey("QXCertBase", "bad", n, 7), 0);
    EXPECT_EQ(n, 7);
    EXPECT_EQ(WRX_GetConfigByKey("QXCertBase", "missing", s, "def"), 0);
    EXPECT_EQ(s, "def");
    // The user's value is laid over the one in config.ini and is visible without a reload.
    // Settings the user has not changed, such as k in Other, still come from config.ini.
    EXPECT_EQ(WRX_SetUserConfig("QXCertBase", "name", "user value"), 0);
    EXPECT_NE(WRX_GetConfigByKey("QXCertBase", "name", s, ""), 0);
    EXPECT_EQ(s, "user value");
    EXPECT_NE(WRX_GetConfigByKey("Other", "k", s, ""), 0);
    EXPECT_EQ(s, "v");
}

TEST_F(UtilsEnvTest, SetUserConfigRefusesWhatBreaksTheFile) {
    // Each entry would change the structure of the file. A line break could start a new section
    // such as Evil, and an equals sign in the key would move the point where key and value are
    // split.
    const std::pair<std::string, std::string> bad[] = {
        {"k\n[Evil]\nx", "1"}, {"k=v", "1"}, {"k]", "1"}, {"", "1"}, {"k", "a\nb=c"}, {"k", "line\r"},
    };
    for (const auto& b : bad) EXPECT_NE(WRX_SetUserConfig("QXCertBase", b.first, b.second), 0) << b.first;
    EXPECT_NE(WRX_SetUserConfig("Sec]tion", "k", "v"), 0);
    std::string s;
    EXPECT_EQ(WRX_GetConfigByKey("Evil", "x", s, ""), 0);
    // The refusal comes before any writing, so the user file is not even created.
    EXPECT_FALSE(WRX_Exists(home.path() + "user.ini"));
}

TEST_F(UtilsEnvTest, CorruptOrMissingSettingsFileGivesDefaults) {
    home.write("config.ini", std::string("\x01\x02[broken\nno equals\n=novalue\n[QXCertBase\nk=1\n", 41));
    WRX_ReloadConfig();
    int n = 0;
    // The damaged file gives no value for k, so the read returns 0 and n changes from 0 to the
    // default 5.
    EXPECT_EQ(WRX_GetConfigByKey("QXCertBase", "k", n, 5), 0);
    EXPECT_EQ(n, 5);
}

TEST_F(UtilsEnvTest, EncryptedSettingRoundTripsWithKeyFile) {
    std::string stored = WRX_EncryptConfigInfo("s3cret");
    // The prefix tells encrypted values from plain ones. Text without it decrypts to an empty
    // string, which tells the caller to use the stored text.
    ASSERT_EQ(stored.rfind("ENC:", 0), 0u);
    EXPECT_EQ(stored.find("s3cret"), std::string::npos);
    EXPECT_EQ(WRX_DecryptEncryptedConfigInfo(stored), "s3cret");
    EXPECT_EQ(WRX_DecryptEncryptedConfigInfo("plain text"), "");  // use as stored
    struct stat st;
    ASSERT_EQ(stat((home.path() + "config.key").c_str(), &st), 0);
    // Mask 077 covers all rights of group and others. Mode 0600 leaves 0 and passes; 0640 would
    // leave 040 and fail.
    EXPECT_EQ(st.st_mode & 077, 0u);
}

TEST_F(UtilsEnvTest, ReadProfileStringClampsToBuffer) {
    std::string ini = home.write("plugin/plugin.ini", "[plugin]\nGMSKFName=vendor_skf.dll\n");
    char buf[8];
    // Eight bytes hold seven characters and the terminator. The return value is the number of
    // characters copied, not the 14 of the full value.
    EXPECT_EQ(WRX_ReadProfileString("plugin", "GMSKFName", "", buf, sizeof buf, ini.c_str()), 7);
    EXPECT_STREQ(buf, "vendor_");
    char big[520];
    WRX_ReadProfileString("plugin", "GMSKFName", "", big, sizeof big, ini.c_str());
    EXPECT_STREQ(big, "vendor_skf.dll");
    WRX_ReadProfileString("plugin", "Missing", "dflt", big, sizeof big, ini.c_str());
    EXPECT_STREQ(big, "dflt");
}

TEST_F(UtilsEnvTest, ExpandPathStaysUnderDataRoot) {
    std::string p = WRX_ExpandPath("%ProgramFiles%\\Vendor\\skf.dll");
    // With no setting for the variable, the path is mapped below the home directory.
    EXPECT_EQ(p.rfind(home.path(), 0), 0u) << p;
    EXPECT_EQ(p.find('\\'), std::string::npos);
    // A setting in Paths replaces the variable's default folder, and the result may then lie
    // outside the home.
    home.setConfig("Paths", "ProgramFiles", "/opt/pf");
    EXPECT_EQ(WRX_ExpandPath("%ProgramFiles%\\Vendor\\skf.dll"), "/opt/pf/Vendor/skf.dll");
}

TEST_F(UtilsEnvTest, FilesWriteReadEnumDelete) {
    std::string d = home.path() + "a/b";
    // The explicit length keeps the zero byte in the content. The folders a and b do not exist yet
    // and are made by the write.
    EXPECT_TRUE(WRX_WriteAll(d + "/f2", std::string("x\0y", 3)));
    EXPECT_TRUE(WRX_WriteAll(d + "/f1", "1"));
    EXPECT_EQ(WRX_ReadAll(d + "/f2"), std::string("x\0y", 3));
    // f2 was written first, so this order shows that the listing is sorted by name.
    EXPECT_EQ(WRX_EnumDir(d), (std::vector<std::string>{"f1", "f2"}));
    std::string tmp = WRX_CreateFile("");
    EXPECT_TRUE(WRX_Exists(tmp));
    EXPECT_TRUE(WRX_DeleteFile(tmp));
    // Removes the folder with everything below it; a/b/f1 and a/b/f2 are still there at this
    // point.
    EXPECT_TRUE(WRX_DeleteFileEx(home.path() + "a"));
    EXPECT_FALSE(WRX_Exists(d));
    EXPECT_EQ(WRX_ReadAll(d + "/f1"), "");
}

TEST_F(UtilsEnvTest, LoadLibraryOnlyFromModuleDirWithDllFallback) {
    // The file on disk is qx_fixture_mod.so; the loader tries that name when given the .dll one.
    HMODULE h = WRX_LoadLibrary("qx_fixture_mod.dll");
    ASSERT_NE(h, nullptr);
    auto fn = (int (*)())GetProcAddress(h, "qx_fixture_answer");
    ASSERT_NE(fn, nullptr);
    EXPECT_EQ(fn(), 42);
    EXPECT_EQ(GetProcAddress(h, "missing_entry"), nullptr);
    EXPECT_EQ(WRX_GetModulePath(h), qxtest::moduleDir());
    EXPECT_TRUE(WRX_FreeLibrary(h));
    // Not in the module directory: not found, even when it is in the current directory.
    std::string dir = qxtest::scratchDir();
    qxtest::run("cp " + qxtest::moduleDir() + "qx_fixture_mod.so " + dir + "elsewhere.so");
    // Makes the copy reachable by its bare name for any loader that searches the current
    // directory. The null result below shows that this one does not.
    ASSERT_EQ(chdir(dir.c_str()), 0);
    EXPECT_EQ(WRX_LoadLibrary("elsewhere.dll"), nullptr);
    EXPECT_EQ(WRX_LoadLibrary("absent.dll"), nullptr);
    // The .dll name falls back to .so for absolute paths too, since the copy is called
    // elsewhere.so.
    HMODULE abs = WRX_LoadLibrary(dir + "elsewhere.dll");  // an absolute name loads as given
    EXPECT_NE(abs, nullptr);
    WRX_FreeLibrary(abs);
    std::string exe = WRX_GetModulePath(nullptr);
    EXPECT_EQ(exe.back(), '/');
    qxtest::run("rm -rf " + dir);
}

TEST_F(UtilsEnvTest, LogWritesLinesAtOrBelowThreshold) {
    home.setConfig("QXUtils", "LogLevel", "1");
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t)
        ts.emplace_back([t] {
            for (int i = 0; i < 50; ++i) QX_LOG(1, "thread %d line %d", t, i);
        });
    // All threads must have finished before the log is read, or lines could still be missing from
    // the count.
    for (auto& t : ts) t.join();
    QX_LOG(2, "too verbose");
    QX_WriteLog(0, L"wide %ls", L"\x8bc1");
    std::string log = WRX_ReadAll(QX_GetLogFilePath());
    // Four threads with 50 lines each make 200, and the wide line at level 0 is the last one. The
    // level 2 line is above the threshold of 1 and is not written.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 201);
    EXPECT_EQ(log.find("too verbose"), std::string::npos);
    EXPECT_NE(log.find("thread 3 line 49>"), std::string::npos);
    // Wide text is stored as UTF-8: the character U+8BC1 becomes the bytes e8 af 81.
    EXPECT_NE(log.find("wide \xe8\xaf\x81"), std::string::npos);
}

TEST_F(UtilsEnvTest, ProcessLaunchAndLookup) {
    std::string dir = qxtest::scratchDir();
    std::string prog = dir + "qxsleeper";
    // The redirections keep the sleeping child from holding the test's own input and output open.
    WRX_WriteAll(prog, "#!/bin/sh\nsleep 30 </dev/null >/dev/null 2>&1\n");
    chmod(prog.c_str(), 0755);
    // The program is found although the file has no .exe ending. A wait time of 0 returns without
    // waiting for the 30-second sleep.
    EXPECT_NE(WRX_LaunchFile(WRX_Utf8ToWideChar(prog + ".exe"), L"", L"runas", 0, 0), 0);
    uint32_t pid = 0;
    // The new process may not be visible at once, so the lookup is repeated up to 100 times with
    // 20 ms between tries, about two seconds. Case and the .exe ending do not matter for the
    // match.
    for (int i = 0; i < 100 && pid == 0; ++i) {
        WRX_GetProcessIDByName(L"QXSLEEPER.EXE", pid);
        if (!pid) usleep(20000);
    }
    EXPECT_NE(pid, 0u);
    EXPECT_TRUE(WRX_KillProcessByName(L"qxsleeper.exe"));
    EXPECT_EQ(WRX_LaunchFile(WRX_Utf8ToWideChar(dir + "absent"), L"", L"", 0, 0), 0);
    std::string ok = dir + "ok";
    // Exits with 0 only if the quoted text arrives as one argument, "a b", and with 3 otherwise.
    WRX_WriteAll(ok, "#!/bin/sh\n[ \"$1\" = \"a b\" ] && exit 0; exit 3\n");
    chmod(ok.c_str(), 0755);
    // 0xFFFFFFFF waits until the program ends, and its exit code then decides the result: 0 counts
    // as success, while the 3 from the next call gives 0.
    EXPECT_NE(WRX_LaunchFile(WRX_Utf8ToWideChar(ok), L"\"a b\"", L"", 0, 0xFFFFFFFF), 0);
    EXPECT_EQ(WRX_LaunchFile(WRX_Utf8ToWideChar(ok), L"x", L"", 0, 0xFFFFFFFF), 0);
    qxtest::run("rm -rf " + dir);
    // 32 hexadecimal digits and four hyphens, without braces.
    EXPECT_EQ(WRX_GetGUID().size(), 36u);
}

// A data root is a machine of its own: a program of the same name running under another
// one is neither reported nor ended by name, however many run side by side.
TEST_F(UtilsEnvTest, ProcessesAreSeenByNameUnderTheirOwnDataRootOnly) {
    std::string dir = qxtest::scratchDir();
    std::string prog = dir + "qxrootsleeper";
    ASSERT_EQ(0, qxtest::run("cp /bin/sleep " + prog));
    std::string otherRoot = home.path() + "other/";
    auto startUnder = [&](const std::string& root) {
        setenv("QX_HOME", root.c_str(), 1);
        std::string a0 = prog, a1 = "60";
        char* argv[] = {&a0[0], &a1[0], nullptr};
        pid_t pid = 0;
        EXPECT_EQ(0, posix_spawn(&pid, prog.c_str(), nullptr, nullptr, argv, environ));
        setenv("QX_HOME", home.path().c_str(), 1);
        return pid;
    };
    auto pidByName = [] {
        uint32_t pid = 0;
        EXPECT_TRUE(WRX_GetProcessIDByName(L"qxrootsleeper.exe", pid));
        return (pid_t)pid;
    };
    auto runs = [](pid_t pid) { return waitpid(pid, nullptr, WNOHANG) == 0; };
    pid_t other = startUnder(otherRoot);
    pid_t ours = startUnder(home.path());
    struct Reap {
        pid_t a, b;
        ~Reap() {
            for (pid_t p : {a, b})
                if (p > 0 && kill(p, SIGKILL) == 0) waitpid(p, nullptr, 0);
        }
    } reap{other, ours};
    ASSERT_GT(other, 0);
    ASSERT_GT(ours, 0);
    // Each is named as it is once it has started.
    ASSERT_TRUE(qxtest::waitUntil([&] { return pidByName() == ours; }));
    EXPECT_TRUE(WRX_KillProcessByName(L"qxrootsleeper.exe"));
    EXPECT_FALSE(runs(ours));  // ended and collected by then
    EXPECT_TRUE(runs(other));
    EXPECT_EQ(0, pidByName());

    setenv("QX_HOME", otherRoot.c_str(), 1);
    EXPECT_EQ(other, pidByName());
    EXPECT_TRUE(WRX_KillProcessByName(L"qxrootsleeper.exe"));
    setenv("QX_HOME", home.path().c_str(), 1);
    EXPECT_FALSE(runs(other));
    qxtest::run("rm -rf " + dir);
}

namespace {
// Makes pidfd_open fail with ENOSYS in this process, as older kernels and some sandboxes do.
bool refuseProcessDescriptors() {
    struct sock_filter f[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_open, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog prog = {(unsigned short)(sizeof f / sizeof f[0]), f};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}
}  // namespace

// Ending a program waits until it has ended, whether it stops at the first request or has
// to be killed, and also where process descriptors are refused.
TEST_F(UtilsEnvTest, EndedProcessesHaveEndedWhenTheCallReturns) {
    struct Case {
        bool refuseDescriptors;
        bool ignoresTerm;
    };
    for (Case c : {Case{false, false}, Case{false, true}, Case{true, false}, Case{true, true}}) {
        SCOPED_TRACE(std::string(c.refuseDescriptors ? "no descriptors" : "descriptors") +
                     (c.ignoresTerm ? ", ignores SIGTERM" : ", ends on SIGTERM"));
        pid_t tester = fork();
        ASSERT_GE(tester, 0);
        if (tester == 0) {
            if (c.refuseDescriptors &&
                (!refuseProcessDescriptors() || syscall(SYS_pidfd_open, getpid(), 0) != -1 || errno != ENOSYS))
                _exit(2);
            std::string a0 = "sh", a1 = "-c", a2 = c.ignoresTerm ? "trap '' TERM; exec sleep 60" : "exec sleep 60";
            char* argv[] = {&a0[0], &a1[0], &a2[0], nullptr};
            pid_t p = 0;
            if (posix_spawn(&p, "/bin/sh", nullptr, nullptr, argv, environ) != 0) _exit(3);
            // Asked to end only once it is the program (with its signal setting) it is to be.
            if (!qxtest::waitUntil([&] { return WRX_ReadAll("/proc/" + std::to_string(p) + "/comm") == "sleep\n"; }))
                _exit(4);
            if (!WRX_KillProcess((uint32_t)p)) _exit(5);
            _exit(kill(p, 0) != 0 && errno == ESRCH ? 0 : 6);
        }
        int status = 0;
        ASSERT_EQ(tester, waitpid(tester, &status, 0));
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(0, WEXITSTATUS(status));
    }
}

// dlsym on a module handle also searches the libraries that module depends on, so its answer alone
// would include malloc. The lookup must reject symbols that live in another library.
TEST_F(UtilsEnvTest, GetProcAddressFindsOnlyTheModulesOwnExports) {
    HMODULE h = WRX_LoadLibrary("qx_fixture_mod.dll");
    ASSERT_NE(h, nullptr);
    // The fixture links libc: a libc function is not the module's export.
    EXPECT_EQ(GetProcAddress(h, "malloc"), nullptr);
    // The module's own function is still found, so the null for malloc is not a general refusal.
    EXPECT_NE(GetProcAddress(h, "qx_fixture_answer"), nullptr);
    WRX_FreeLibrary(h);
}
