// The Windows layer under the channel: named mappings and semaphores, handle checks and
// processes.
#include "EnvTestUtil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "WinShm.h"

using namespace envtest;

// Exercises the Win32-style semaphore, mapping and process calls declared in WinShm.h on a POSIX
// system, checking return values and, where the reason for a failure matters, GetLastError
// straight after the call. The tests call the API directly; the fixture only adds a way to write a
// shell script into the test's home and a way to run a command line to its end. Named objects get
// names from uniqueName so that tests do not meet on one object. Tests about crashed creators fork
// a child that ends without closing its handles, then look at the entries left in shared memory.
class WinShm : public qxtest::HomeTest {
protected:
    std::string script(const char* file, const std::string& body) {
        std::string path = home.write(file, "#!/bin/sh\n" + body + "\n");
        // The execute bit is needed because the script is started directly as a program; the #!
        // line then hands it to /bin/sh.
        chmod(path.c_str(), 0700);
        return path;
    }
    // Starts a command line and waits for its end; the exit code, or -1.
    long runToEnd(const std::wstring& cmd, const std::wstring& dir = L"") {
        // CreateProcessW takes a writable command line, so the text is copied. The iterator range
        // leaves out the terminator, hence the 0 added after it.
        std::vector<wchar_t> buf(cmd.begin(), cmd.end());
        buf.push_back(0);
        STARTUPINFOW si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        if (!CreateProcessW(nullptr, buf.data(), nullptr, nullptr, FALSE, 0, nullptr,
                            dir.empty() ? nullptr : dir.c_str(), &si, &pi))
            return -1;
        // The 30 second limit keeps a hung child from blocking the run. A timeout only records a
        // failure; the code read below is then not a real exit code.
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(pi.hProcess, 30000));
        DWORD code = 0;
        EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
        // Only the process handle needs closing, since hThread comes back null, as
        // ProcessHandleFollowsOneProcessToItsEnd checks.
        CloseHandle(pi.hProcess);
        return (long)code;
    }
};

TEST_F(WinShm, SemaphoreKeepsItsCountAndMaximumAcrossHandles) {
    std::string name = uniqueName("sem");
    HANDLE a = CreateSemaphoreA(nullptr, 0, 2, name.c_str());
    ASSERT_NE(nullptr, a);
    // Success here means the name was new. Creating a name that exists also returns a handle, and
    // only the last error tells the two apart.
    EXPECT_EQ(ERROR_SUCCESS, GetLastError());
    HANDLE b = OpenSemaphoreA(SEMAPHORE_ALL_ACCESS, FALSE, name.c_str());
    ASSERT_NE(nullptr, b);
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(b, 0));
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(b, 30));
    LONG prev = -1;
    // prev receives the count from before the release. It is 0 here and 1 for the next release
    // through b, which shows that both handles work on one count.
    EXPECT_TRUE(ReleaseSemaphore(a, 1, &prev));
    EXPECT_EQ(0, prev);
    EXPECT_TRUE(ReleaseSemaphore(b, 1, &prev));
    EXPECT_EQ(1, prev);
    // The count is 2, the maximum, so a third release is refused and adds nothing: exactly two of
    // the following waits succeed and the next one times out.
    EXPECT_FALSE(ReleaseSemaphore(a, 1, &prev));
    EXPECT_EQ(ERROR_TOO_MANY_POSTS, GetLastError());
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(b, 0));
    // An unlimited wait can be used because the second unit is still there; had it been lost, the
    // test would hang here.
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(a, INFINITE));
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(a, 0));
    // Creating an existing name gives that same object.
    HANDLE c = CreateSemaphoreA(nullptr, 1, 1, name.c_str());
    ASSERT_NE(nullptr, c);
    EXPECT_EQ(ERROR_ALREADY_EXISTS, GetLastError());
    // The initial count of 1 asked for with c is ignored: the existing count of 0 stands, so this
    // wait times out.
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(c, 0));
    // Adding 3 to a count of 0 would pass the maximum of 2, so the whole release is refused, not
    // cut down to what fits.
    EXPECT_FALSE(ReleaseSemaphore(c, 3, nullptr));
    // Closing the creator removes the name; the other handles still work.
    EXPECT_TRUE(CloseHandle(a));
    EXPECT_EQ(nullptr, OpenSemaphoreA(SEMAPHORE_ALL_ACCESS, FALSE, name.c_str()));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, GetLastError());
    // Released through b and taken through c, so both still share one object after its name is
    // gone.
    EXPECT_TRUE(ReleaseSemaphore(b, 1, nullptr));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(c, 0));
    CloseHandle(b);
    CloseHandle(c);
}

TEST_F(WinShm, SemaphoreWakesAWaiterInAnotherThread) {
    HANDLE s = CreateSemaphoreW(nullptr, 0, 1, nullptr);
    ASSERT_NE(nullptr, s);
    DWORD got = 0;
    std::thread t([&] { got = WaitForSingleObject(s, 10000); });
    // The release may come before or after the thread starts to wait. Both orders work, because
    // the semaphore keeps the unit until someone takes it.
    EXPECT_TRUE(ReleaseSemaphore(s, 1, nullptr));
    // got is written by the other thread, so it may be read only after the join.
    t.join();
    EXPECT_EQ(WAIT_OBJECT_0, got);
    CloseHandle(s);
}

TEST_F(WinShm, BadArgumentsAndHandlesFailCleanly) {
    // The initial count 2 lies above the maximum 1. The next call fails because a maximum must be
    // at least 1.
    EXPECT_EQ(nullptr, CreateSemaphoreA(nullptr, 2, 1, nullptr));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
    EXPECT_EQ(nullptr, CreateSemaphoreA(nullptr, 0, 0, nullptr));
    // INVALID_HANDLE_VALUE asks for a mapping with no file behind it, so there is no file size to
    // fall back on and a size of 0 is refused.
    EXPECT_EQ(nullptr, CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 0, nullptr));
    EXPECT_EQ(nullptr, OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, nullptr));
    EXPECT_EQ(nullptr, OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, uniqueName("absent").c_str()));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, GetLastError());

    // A value no call has returned. The functions below must recognise it as unknown and fail
    // instead of using it as a pointer.
    HANDLE bogus = reinterpret_cast<HANDLE>(0x7777);
    EXPECT_FALSE(CloseHandle(bogus));
    EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
    EXPECT_FALSE(CloseHandle(nullptr));
    EXPECT_EQ(WAIT_FAILED, WaitForSingleObject(bogus, 0));
    EXPECT_FALSE(ReleaseSemaphore(bogus, 1, nullptr));
    // A readable address, but not the start of a mapped view.
    EXPECT_FALSE(UnmapViewOfFile(&bogus));

    HANDLE m = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, nullptr);
    ASSERT_NE(nullptr, m);
    EXPECT_FALSE(ReleaseSemaphore(m, 1, nullptr));  // a mapping is no semaphore
    EXPECT_EQ(WAIT_FAILED, WaitForSingleObject(m, 0));
    EXPECT_EQ(nullptr, MapViewOfFile(m, FILE_MAP_ALL_ACCESS, 0, 0, 8192));  // beyond its end
    EXPECT_TRUE(CloseHandle(m));
    EXPECT_FALSE(CloseHandle(m));  // closed handles stay closed

    // Access rights asked for when opening are the rights the handle has.
    std::string name = uniqueName("rights");
    HANDLE s = CreateSemaphoreA(nullptr, 0, 1, name.c_str());
    HANDLE waitOnly = OpenSemaphoreA(SYNCHRONIZE, FALSE, name.c_str());
    HANDLE postOnly = OpenSemaphoreA(SEMAPHORE_MODIFY_STATE, FALSE, name.c_str());
    ASSERT_TRUE(s && waitOnly && postOnly);
    EXPECT_FALSE(ReleaseSemaphore(waitOnly, 1, nullptr));
    EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError());
    EXPECT_EQ(WAIT_FAILED, WaitForSingleObject(postOnly, 0));
    // This also shows that the refused release above left the count at 0: with a maximum of 1, a
    // second unit would not fit.
    EXPECT_TRUE(ReleaseSemaphore(postOnly, 1, nullptr));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(waitOnly, 0));
    for (HANDLE h : {s, waitOnly, postOnly}) CloseHandle(h);
}

TEST_F(WinShm, MappingIsSharedBetweenViews) {
    std::string name = uniqueName("map");
    // The size is passed as a high and a low half, so 0 and 409600 mean 409600 bytes.
    HANDLE m = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 409600, name.c_str());
    ASSERT_NE(nullptr, m);
    HANDLE o = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name.c_str());
    ASSERT_NE(nullptr, o);
    auto* v1 = static_cast<char*>(MapViewOfFile(m, FILE_MAP_ALL_ACCESS, 0, 0, 409600));
    // A size of 0 maps everything up to the end of the mapping, which makes index 409599, the last
    // byte, readable through v2.
    auto* v2 = static_cast<char*>(MapViewOfFile(o, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    ASSERT_TRUE(v1 && v2);
    EXPECT_EQ(0, v2[409599]);
    // The word and its terminator take 7 bytes, offsets 409590 to 409596, just inside the end.
    strcpy(v1 + 409590, "shared");
    EXPECT_STREQ("shared", v2 + 409590);
    // A second create of the name opens the same mapping.
    HANDLE again = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 16, name.c_str());
    ASSERT_NE(nullptr, again);
    EXPECT_EQ(ERROR_ALREADY_EXISTS, GetLastError());
    // The 16 bytes asked for with again do not shrink the mapping: this view still reaches offset
    // 409590.
    auto* v3 = static_cast<char*>(MapViewOfFile(again, FILE_MAP_READ, 0, 0, 0));
    ASSERT_NE(nullptr, v3);
    EXPECT_STREQ("shared", v3 + 409590);
    for (void* v : {(void*)v1, (void*)v2, (void*)v3}) EXPECT_TRUE(UnmapViewOfFile(v));
    for (HANDLE h : {m, o, again}) EXPECT_TRUE(CloseHandle(h));
}

TEST_F(WinShm, CallerNamesNeverReachTheFileSystemAsPaths) {
    // The names share one tag and differ in what follows. "/a" next to "%2Fa" catches an encoding
    // that would turn both into the same text, and the 300 letters exceed the 255 bytes Linux
    // allows for a file name.
    std::string tag = uniqueName("esc");
    // Different names stay different objects, whatever characters they hold.
    const std::string names[] = {tag + "/a",       tag + "%2Fa",        tag + "/../../../tmp/x", tag + " sp",
                                 tag + "\\back",   tag + "\xe4\xb8\xad", tag + std::string(300, 'L')};
    std::vector<HANDLE> handles;
    for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i) {
        // The initial count alternates 0, 1, 0, 1 and serves as a mark by which the loop below
        // recognises which object a name opens.
        HANDLE h = CreateSemaphoreA(nullptr, (LONG)i % 2, 1, names[i].c_str());
        ASSERT_NE(nullptr, h) << names[i];
        // ERROR_ALREADY_EXISTS here would mean that this name had fallen together with an earlier
        // one.
        EXPECT_EQ(ERROR_SUCCESS, GetLastError()) << names[i];
        handles.push_back(h);
    }
    for (size_t i = 0; i < handles.size(); ++i) {
        HANDLE o = OpenSemaphoreA(SEMAPHORE_ALL_ACCESS, FALSE, names[i].c_str());
        ASSERT_NE(nullptr, o);
        // Name 1 was created with one unit, so the wait takes it; name 2 has none and times out. A
        // mix-up between neighbours would swap the results.
        EXPECT_EQ(i % 2 ? WAIT_OBJECT_0 : WAIT_TIMEOUT, WaitForSingleObject(o, 0)) << names[i];
        CloseHandle(o);
    }
    // Everything lives directly in /dev/shm under the per-user prefix.
    std::string prefix = "qxw." + std::to_string(getuid()) + ".s.";
    size_t found = 0;
    for (const auto& e : WRX_EnumDir("/dev/shm")) {
        if (e.compare(0, prefix.size(), prefix) != 0) continue;
        found++;
        EXPECT_LE(e.size(), 255u);
        EXPECT_EQ(std::string::npos, e.find(' ')) << e;
    }
    // At least, not exactly: the same user may have other semaphores open at this moment.
    EXPECT_GE(found, handles.size());
    for (HANDLE h : handles) CloseHandle(h);
    for (const auto& n : names) EXPECT_EQ(nullptr, OpenSemaphoreA(SEMAPHORE_ALL_ACCESS, FALSE, n.c_str())) << n;
}

TEST_F(WinShm, ProcessStartsFromTheModuleDirectoryWithWindowsQuoting) {
    std::string out = home.path() + "args.txt";
    setenv("QX_ARGS_OUT", out.c_str(), 1);
    // The space in the file name makes quoting necessary. The script writes its directory first,
    // then one bracketed line per argument, so that empty arguments and wrong splits show up.
    std::string prog = script("args tool.sh", "pwd > \"$QX_ARGS_OUT\"; for a in \"$@\"; do printf '[%s]\\n' \"$a\" >> \"$QX_ARGS_OUT\"; done; exit 7");
    // Windows rules: \" is a literal quote, backslashes not followed by a quote stay as they are,
    // so c\\d keeps both, and the two before the closing quote of "e\\" give one. The final "" is
    // an empty argument.
    std::wstring cmd = L"\"" + WRX_Utf8ToWideChar(prog) + LR"(" plain "two words" a\"b c\\d "e\\" "")";
    std::wstring dir = WRX_Utf8ToWideChar(home.path());
    EXPECT_EQ(7, runToEnd(cmd, dir));
    std::string got = WRX_ReadAll(out);
    // home.path() ends with a slash, which pwd does not print.
    std::string cwd = home.path().substr(0, home.path().size() - 1);
    EXPECT_EQ(cwd + "\n[plain]\n[two words]\n[a\"b]\n[c\\\\d]\n[e\\]\n[]\n", got);
    unsetenv("QX_ARGS_OUT");
}

TEST_F(WinShm, RelativeProgramsComeFromTheModuleDirectoryOnly) {
    // "X.exe" is X in the module directory; the search path is never used.
    EXPECT_EQ(3, runToEnd(L"ZelmoraRepairTool.exe /check {}"));
    // A shell named sh is found on the usual search path, so failing here shows that the path was
    // not consulted.
    std::vector<wchar_t> buf = {L's', L'h', 0};
    STARTUPINFOW si{};
    PROCESS_INFORMATION pi{};
    EXPECT_FALSE(CreateProcessW(nullptr, buf.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, GetLastError());
}

TEST_F(WinShm, ChildInheritsNoDescriptors) {
    int fd = open(home.path().c_str(), O_RDONLY | O_DIRECTORY);  // deliberately without O_CLOEXEC
    ASSERT_GE(fd, 0);
    // The fixed number lets the script test for it. dup2 leaves the copy without close-on-exec
    // too, so it would reach the child unless the process layer prevents it.
    ASSERT_EQ(77, dup2(fd, 77));
    std::string prog = script("fds.sh", "[ -e /proc/$$/fd/77 ] && exit 1; exit 0");
    EXPECT_EQ(0, runToEnd(WRX_Utf8ToWideChar(prog)));
    close(77);
    close(fd);
}

TEST_F(WinShm, ProcessHandleFollowsOneProcessToItsEnd) {
    // exec replaces the shell with sleep under the same process id. Without it, ending the shell
    // would leave sleep running as a separate process.
    std::string prog = script("sleeper.sh", "exec sleep 60");
    std::wstring cmd = WRX_Utf8ToWideChar(prog);
    std::vector<wchar_t> buf(cmd.begin(), cmd.end());
    buf.push_back(0);
    STARTUPINFOW si{};
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(CreateProcessW(nullptr, buf.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    EXPECT_EQ(nullptr, pi.hThread);
    EXPECT_EQ(pi.dwProcessId, GetProcessId(pi.hProcess));
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(pi.hProcess, 0));
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
    EXPECT_EQ(STILL_ACTIVE, code);
    HANDLE other = OpenProcess(SYNCHRONIZE, FALSE, pi.dwProcessId);
    ASSERT_NE(nullptr, other);
    EXPECT_FALSE(TerminateProcess(other, 1));  // opened without the right to end it
    EXPECT_TRUE(TerminateProcess(pi.hProcess, 42));
    // The end is awaited before the exit code is read; until then the code could still be
    // STILL_ACTIVE.
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(pi.hProcess, 10000));
    EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
    EXPECT_EQ(42u, code);
    EXPECT_FALSE(TerminateProcess(pi.hProcess, 1));  // already ended
    // Collected: the id names no process any more, and the other handle still sees the end.
    EXPECT_TRUE(processEnded((pid_t)pi.dwProcessId));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(other, 0));
    CloseHandle(other);
    CloseHandle(pi.hProcess);

    pid_t gone = fork();
    if (gone == 0) _exit(0);
    // Reaping frees the id. An ended child that has not been waited for still occupies its id.
    waitpid(gone, nullptr, 0);
    EXPECT_EQ(nullptr, OpenProcess(SYNCHRONIZE, FALSE, (DWORD)gone));
    EXPECT_EQ(nullptr, OpenProcess(SYNCHRONIZE, FALSE, 0));
    EXPECT_EQ(GetCurrentProcessId(), (DWORD)getpid());
}

namespace {
// A process that creates a mapping and a semaphore under name and ends without closing them.
void crashAfterCreating(const std::string& name) {
    pid_t p = fork();
    // A failed ASSERT returns from this helper only, not from the test that called it.
    ASSERT_GE(p, 0);
    if (p == 0) {
        HANDLE m = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 409600, name.c_str());
        HANDLE s = CreateSemaphoreA(nullptr, 0, 1, (name + "_sem").c_str());
        // _exit runs no destructors or exit handlers, so nothing in the child gets to tidy up.
        // Status 0 reports that both objects were created.
        _exit(m && s ? 0 : 1);
    }
    int status = 0;
    // Waiting here makes sure the creator is gone when the helper returns, so its entries are
    // orphans from then on.
    ASSERT_EQ(p, waitpid(p, &status, 0));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}
}  // namespace

TEST_F(WinShm, NamesOfACrashedCreatorGoWithTheLastHandle) {
    std::string name = uniqueName("crash");
    pid_t p = fork();
    ASSERT_GE(p, 0);
    if (p == 0) {
        HANDLE m = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 409600, name.c_str());
        HANDLE s = CreateSemaphoreA(nullptr, 0, 1, (name + "_sem").c_str());
        if (!m || !s) _exit(1);
        pause();  // ended by the test, without closing anything
        _exit(0);
    }
    HANDLE m = nullptr, s = nullptr;
    ASSERT_TRUE(eventually([&] {
        if (!m) m = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name.c_str());
        if (!s) s = OpenSemaphoreA(SEMAPHORE_ALL_ACCESS, FALSE, (name + "_sem").c_str());
        return m && s;
    }));
    kill(p, SIGKILL);
    waitpid(p, nullptr, 0);
    // Still usable after the creator's end, and still there by name while a handle is open,
    // also when a mapping being created sweeps orphans meanwhile.
    HANDLE sweeper = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, uniqueName("new").c_str());
    ASSERT_NE(nullptr, sweeper);
    CloseHandle(sweeper);
    void* v = MapViewOfFile(m, FILE_MAP_ALL_ACCESS, 0, 0, 409600);
    ASSERT_NE(nullptr, v);
    EXPECT_TRUE(ReleaseSemaphore(s, 1, nullptr));
    EXPECT_EQ(2u, shmEntries(name).size());
    HANDLE m2 = OpenFileMappingA(FILE_MAP_READ, FALSE, name.c_str());
    HANDLE s2 = OpenSemaphoreA(SEMAPHORE_ALL_ACCESS, FALSE, (name + "_sem").c_str());
    ASSERT_NE(nullptr, m2);
    ASSERT_NE(nullptr, s2);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(s2, 0));
    // Not the first handle closed: the last one.
    UnmapViewOfFile(v);
    CloseHandle(m);
    CloseHandle(s);
    EXPECT_EQ(2u, shmEntries(name).size());
    CloseHandle(m2);
    CloseHandle(s2);
    EXPECT_TRUE(shmEntries(name).empty());
}

TEST_F(WinShm, CreatingANamedMappingSweepsOrphansOnly) {
    std::string live = uniqueName("live"), dead;
    HANDLE keep = CreateSemaphoreA(nullptr, 0, 1, live.c_str());
    ASSERT_NE(nullptr, keep);
    // Another process creating a mapping may sweep the orphan first: one is made until it is
    // seen here.
    ASSERT_TRUE(eventually([&] {
        dead = uniqueName("dead");
        crashAfterCreating(dead);
        return shmEntries(dead).size() == 2u;
    }));
    HANDLE m = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, uniqueName("new").c_str());
    ASSERT_NE(nullptr, m);
    EXPECT_TRUE(shmEntries(dead).empty());
    EXPECT_EQ(1u, shmEntries(live).size());
    CloseHandle(m);
    CloseHandle(keep);
}
