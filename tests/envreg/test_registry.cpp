// The registry layer: value types and sizes, Windows error codes, access, the 32-bit view,
// where keys are kept, and writers that are killed or run side by side.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "EnvHelper.h"
#include "QXUtils.h"
#include "TestHome.h"
#include "WinReg.h"

namespace {

// Thin wrappers over the registry calls. They hand back the Windows result where a test needs it,
// and the caller closes the handles.
class Registry : public qxtest::HomeTest {
protected:
    void TearDown() override { envhelper::endAll(home); }

    // Also opens a key that already exists. A failure is recorded without stopping the test, and
    // null is returned in that case.
    HKEY create(HKEY hive, const wchar_t* sub, REGSAM sam = KEY_ALL_ACCESS) {
        HKEY k = nullptr;
        DWORD disp = 0;
        EXPECT_EQ(0, RegCreateKeyExW(hive, sub, 0, nullptr, 0, sam, nullptr, &k, &disp));
        return k;
    }
    // Clears k first, so after a failed open it does not still hold the handle of an earlier one.
    LONG open(HKEY hive, const wchar_t* sub, REGSAM sam, HKEY& k) {
        k = nullptr;
        return RegOpenKeyExW(hive, sub, 0, sam, &k);
    }
    // The value's type and bytes; the Windows result.
    LONG query(HKEY k, const wchar_t* name, DWORD& type, std::string& data) {
        // Asks for the size with a null buffer first, then reads into a buffer of that size. The
        // final resize keeps just the bytes that the second call reported. An empty value passes
        // through the same two calls with size 0.
        DWORD size = 0;
        LONG r = RegQueryValueExW(k, name, nullptr, &type, nullptr, &size);
        if (r != 0) return r;
        data.assign(size, '\0');
        r = RegQueryValueExW(k, name, nullptr, &type, reinterpret_cast<BYTE*>(&data[0]), &size);
        data.resize(size);
        return r;
    }
    // Stores the bytes exactly as given; a terminator has to be part of data already, which is
    // what sz is for.
    LONG set(HKEY k, const wchar_t* name, DWORD type, const std::string& data) {
        return RegSetValueExW(k, name, 0, type, reinterpret_cast<const BYTE*>(data.data()), (DWORD)data.size());
    }
};

// UTF-16LE bytes including the two-byte terminator, the form in which REG_SZ data is stored:
// "abcdef" gives 14 bytes.
std::string sz(const std::wstring& s) { return QXWin_ToUtf16(s + L'\0'); }

}  // namespace

TEST_F(Registry, ValuesOfEveryTypeComeBackByteForByte) {
    HKEY k = create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\QX\\Types");
    // 0x8000002A in little-endian order: zero bytes inside and the top bit set, so cutting at a
    // zero or mishandling the sign would show. The explicit length keeps the zeros.
    std::string dword("\x2A\x00\x00\x80", 4);
    // Two strings, each with its terminator, and the closing empty one: 6 characters, 12 bytes.
    std::string multi = QXWin_ToUtf16(std::wstring(L"a\0\u6D77\u6CF0\0\0", 6));
    struct Case {
        const wchar_t* name;
        DWORD type;
        std::string data;
    } cases[] = {
        {L"Text", REG_SZ, sz(L"C:\\Program Files\\ZJCA\\unins000.exe")},
        {L"Chinese", REG_SZ, sz(L"海泰30079")},
        {L"Expand", REG_EXPAND_SZ, sz(L"%ProgramFiles%\\x")},
        {L"Multi", REG_MULTI_SZ, multi},
        {L"Number", REG_DWORD, dword},
        {L"Bytes", REG_BINARY, std::string("\x00\x01\x00\xFF", 4)},
        {L"Empty", REG_BINARY, std::string()},
        {L"", REG_SZ, sz(L"default value")},
    };
    for (const auto& c : cases) ASSERT_EQ(0, set(k, c.name, c.type, c.data));
    // Closing and reopening with read access makes the values come from the store and not from the
    // handle that wrote them.
    ASSERT_EQ(0, RegCloseKey(k));

    ASSERT_EQ(0, open(HKEY_LOCAL_MACHINE, L"SOFTWARE\\QX\\Types", KEY_READ, k));
    for (const auto& c : cases) {
        // 99 is a marker that none of the cases uses, so a type left unset by the query is
        // noticed.
        DWORD type = 99;
        std::string data;
        EXPECT_EQ(0, query(k, c.name, type, data)) << WRX_WideCharToUtf8(c.name);
        EXPECT_EQ(c.type, type);
        EXPECT_EQ(c.data, data);
    }
    // REG_SZ data is UTF-16LE: two bytes per character and the terminator.
    DWORD type = 0;
    std::string data;
    ASSERT_EQ(0, query(k, L"Chinese", type, data));
    // Seven characters and the terminator make 16 bytes. The literal is split so that the digits
    // do not become part of the hex or octal escapes before them.
    EXPECT_EQ(std::string("\x77\x6D\xF0\x6C" "3\0" "0\0" "0\0" "7\0" "9\0" "\0\0", 16), data);
    EXPECT_EQ(0, RegCloseKey(k));
}

TEST_F(Registry, BufferSizesAndMissingThingsGiveWindowsCodes) {
    HKEY k = create(HKEY_CURRENT_USER, L"Software\\QX");
    ASSERT_EQ(0, set(k, L"Path", REG_SZ, sz(L"abcdef")));  // 14 bytes
    BYTE buf[32];
    // One byte too few: the call must fail with ERROR_MORE_DATA and still report the 14 bytes
    // needed.
    DWORD type = 0, size = 13;
    EXPECT_EQ((LONG)ERROR_MORE_DATA, RegQueryValueExW(k, L"Path", nullptr, &type, buf, &size));
    EXPECT_EQ(14u, size);
    size = 14;
    EXPECT_EQ(0, RegQueryValueExW(k, L"Path", nullptr, &type, buf, &size));
    // 12 of the 14 bytes, leaving out the terminator.
    EXPECT_EQ(L"abcdef", QXWin_FromUtf16(buf, 12));
    // A data buffer without a size has no known limit, so it is refused.
    EXPECT_EQ((LONG)ERROR_INVALID_PARAMETER, RegQueryValueExW(k, L"Path", nullptr, &type, buf, nullptr));
    // Names compare without regard to case.
    size = sizeof buf;
    EXPECT_EQ(0, RegQueryValueExW(k, L"PATH", nullptr, &type, buf, &size));
    HKEY same = nullptr;
    // Case is ignored in key names as well as in value names.
    EXPECT_EQ(0, open(HKEY_CURRENT_USER, L"SOFTWARE\\qx", KEY_READ, same));
    EXPECT_EQ(0, RegCloseKey(same));

    size = sizeof buf;
    EXPECT_EQ((LONG)ERROR_FILE_NOT_FOUND, RegQueryValueExW(k, L"Other", nullptr, &type, buf, &size));
    // Deleted under another spelling; the original name must then be gone too.
    EXPECT_EQ(0, RegDeleteValueW(k, L"path"));
    EXPECT_EQ((LONG)ERROR_FILE_NOT_FOUND, RegQueryValueExW(k, L"Path", nullptr, &type, buf, &size));
    EXPECT_EQ((LONG)ERROR_FILE_NOT_FOUND, RegDeleteValueW(k, L"Path"));
    HKEY none = nullptr;
    EXPECT_EQ((LONG)ERROR_FILE_NOT_FOUND, open(HKEY_CURRENT_USER, L"Software\\QX\\Absent", KEY_READ, none));
    EXPECT_EQ(nullptr, none);
    // The hives are apart.
    EXPECT_EQ((LONG)ERROR_FILE_NOT_FOUND, open(HKEY_LOCAL_MACHINE, L"Software\\QX", KEY_READ, none));
    EXPECT_EQ(0, RegCloseKey(k));

    // Closed and made-up handles are refused.
    EXPECT_EQ((LONG)ERROR_INVALID_HANDLE, RegCloseKey(k));
    // A valid address that is not a key: the layer has to recognise its own handles instead of
    // using whatever the pointer leads to.
    int junk = 0;
    EXPECT_EQ((LONG)ERROR_INVALID_HANDLE, RegQueryValueExW(&junk, L"Path", nullptr, &type, buf, &size));
    EXPECT_EQ((LONG)ERROR_INVALID_HANDLE, set(k, L"x", REG_SZ, sz(L"x")));
}

TEST_F(Registry, AccessFollowsTheHandleAndTheTestSettings) {
    HKEY k = create(HKEY_LOCAL_MACHINE, L"System\\CurrentControlSet\\Control\\Session Manager");
    ASSERT_EQ(0, set(k, L"v", REG_DWORD, std::string(4, '\0')));
    RegCloseKey(k);

    // Rights are fixed when the handle is opened. A read handle can neither set nor delete, and
    // the handle opened below with KEY_SET_VALUE alone cannot query.
    ASSERT_EQ(0, open(HKEY_LOCAL_MACHINE, L"System\\CurrentControlSet\\Control\\Session Manager", KEY_READ, k));
    EXPECT_EQ((LONG)ERROR_ACCESS_DENIED, set(k, L"v", REG_DWORD, std::string(4, '\1')));
    EXPECT_EQ((LONG)ERROR_ACCESS_DENIED, RegDeleteValueW(k, L"v"));
    RegCloseKey(k);
    ASSERT_EQ(0, open(HKEY_LOCAL_MACHINE, L"System\\CurrentControlSet\\Control\\Session Manager", KEY_SET_VALUE, k));
    DWORD type = 0;
    std::string data;
    EXPECT_EQ((LONG)ERROR_ACCESS_DENIED, query(k, L"v", type, data));
    RegCloseKey(k);

    // A semicolon-separated list, matched without regard to case and accepting the short hive
    // names. An entry covers the keys below it, which is why Session Manager is affected.
    home.setConfig("Windows", "RegistryReadOnlyKeys", "HKLM\\SYSTEM\\CurrentControlSet\\Control; HKCU\\x");
    EXPECT_EQ((LONG)ERROR_ACCESS_DENIED,
              open(HKEY_LOCAL_MACHINE, L"System\\CurrentControlSet\\Control\\Session Manager", KEY_WRITE, k));
    // Read access is all that is requested, but making a new key changes the protected branch and
    // is refused anyway.
    EXPECT_EQ((LONG)ERROR_ACCESS_DENIED, RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"System\\CurrentControlSet\\Control\\New",
                                                         0, nullptr, 0, KEY_READ, nullptr, &k, nullptr));
    EXPECT_EQ((LONG)ERROR_ACCESS_DENIED,
              RegDeleteKeyW(HKEY_LOCAL_MACHINE, L"System\\CurrentControlSet\\Control\\Session Manager"));
    // Read-only keys can still be opened and queried for reading.
    ASSERT_EQ(0, open(HKEY_LOCAL_MACHINE, L"System\\CurrentControlSet\\Control\\Session Manager", KEY_READ, k));
    EXPECT_EQ(0, query(k, L"v", type, data));
    RegCloseKey(k);
    // A name that only begins like a listed key is not below it.
    HKEY other = create(HKEY_LOCAL_MACHINE, L"System\\CurrentControlSet\\ControlSet", KEY_WRITE);
    // ControlSet starts with the listed name Control, so the match must end at a key separator and
    // not just compare the beginning of the text.
    EXPECT_NE(nullptr, other);
    RegCloseKey(other);

    // The denied list is the stronger one: even KEY_READ fails. The long hive name is accepted
    // here.
    home.setConfig("Windows", "RegistryDeniedKeys", "HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Control");
    EXPECT_EQ((LONG)ERROR_ACCESS_DENIED,
              open(HKEY_LOCAL_MACHINE, L"System\\CurrentControlSet\\Control\\Session Manager", KEY_READ, k));
}

TEST_F(Registry, ThirtyTwoBitViewOfSoftware) {
    // With the 32-bit flag, a key under SOFTWARE is kept under SOFTWARE\WOW6432Node. The opens
    // below reach it by that explicit path and by the flag, while the plain 64-bit path must not
    // find it.
    HKEY k = create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Vendor\\App", KEY_WRITE | KEY_WOW64_32KEY);
    ASSERT_EQ(0, set(k, L"DisplayVersion", REG_SZ, sz(L"1.4.5.0")));
    RegCloseKey(k);
    ASSERT_EQ(0, open(HKEY_LOCAL_MACHINE, L"SOFTWARE\\WOW6432Node\\Vendor\\App", KEY_READ, k));
    DWORD type = 0;
    std::string data;
    EXPECT_EQ(0, query(k, L"DisplayVersion", type, data));
    EXPECT_EQ(sz(L"1.4.5.0"), data);
    RegCloseKey(k);
    EXPECT_EQ(0, open(HKEY_LOCAL_MACHINE, L"Software\\Vendor\\App", KEY_READ | KEY_WOW64_32KEY, k));
    RegCloseKey(k);
    EXPECT_EQ((LONG)ERROR_FILE_NOT_FOUND, open(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Vendor\\App", KEY_READ, k));
    // Already in the 32-bit view: not redirected twice.
    EXPECT_EQ(0, open(HKEY_LOCAL_MACHINE, L"SOFTWARE\\WOW6432Node\\Vendor\\App", KEY_READ | KEY_WOW64_32KEY, k));
    RegCloseKey(k);
}

// Key names are names, not paths: nothing lands outside the registry folder, and no key can
// pose as the files kept beside the subkeys.
TEST_F(Registry, KeyNamesStayInsideTheirFolder) {
    // Names that would be dangerous or ambiguous as file names: parent steps, forward slashes, the
    // names of the layer's own files, text that already looks percent-encoded, and control
    // characters. A backslash still separates keys, so the first entry makes nested keys, three of
    // them called "..".
    const wchar_t* names[] = {L"..\\..\\..\\escape", L"a/../../b", L".values", L".lock", L"%2E%2E", L"\x01\x7F"};
    for (const wchar_t* n : names) {
        HKEY k = create(HKEY_CURRENT_USER, (std::wstring(L"Software\\") + n).c_str());
        ASSERT_NE(nullptr, k);
        // The value is the name itself, so two names that ended up in the same folder would be
        // caught by the second loop.
        ASSERT_EQ(0, set(k, L"x", REG_SZ, sz(n)));
        RegCloseKey(k);
    }
    // A name that climbed out of the registry folder into the home would leave an additional entry
    // here.
    for (const auto& e : WRX_EnumDir(home.path())) EXPECT_TRUE(e == "registry" || e == "log") << e;
    // Each is its own key with its own value.
    for (const wchar_t* n : names) {
        // Read back after the whole list has been written, so a later name overwriting an earlier
        // one is noticed.
        HKEY k = nullptr;
        ASSERT_EQ(0, open(HKEY_CURRENT_USER, (std::wstring(L"Software\\") + n).c_str(), KEY_READ, k));
        DWORD type = 0;
        std::string data;
        EXPECT_EQ(0, query(k, L"x", type, data));
        EXPECT_EQ(sz(n), data);
        RegCloseKey(k);
    }
    // A very long name still makes a key.
    std::wstring longName(300, L'\u6D77');
    // 300 such characters take 900 bytes in UTF-8, above the 255 bytes that common Linux file
    // systems allow for one name, so the key name cannot simply serve as a folder name.
    HKEY k = create(HKEY_CURRENT_USER, (L"Software\\" + longName).c_str());
    ASSERT_NE(nullptr, k);
    EXPECT_EQ(0, set(k, L"x", REG_SZ, sz(L"long")));
    RegCloseKey(k);
}

TEST_F(Registry, KeysWithSubkeysStayAndEmptyOnesGo) {
    // Creating Sub makes the missing parents as well; the next create opens the Pkg made here.
    HKEY k = create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Uninstall\\Pkg\\Sub");
    RegCloseKey(k);
    k = create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Uninstall\\Pkg");
    ASSERT_EQ(0, set(k, L"UninstallString", REG_SZ, sz(L"u")));
    RegCloseKey(k);
    // A key that has subkeys is refused, so deletion works from the bottom up. Values do not hold
    // a key back: Pkg goes although UninstallString is still in it.
    EXPECT_EQ((LONG)ERROR_ACCESS_DENIED, RegDeleteKeyW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Uninstall\\Pkg"));
    EXPECT_EQ(0, RegDeleteKeyW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Uninstall\\Pkg\\Sub"));
    EXPECT_EQ(0, RegDeleteKeyW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Uninstall\\Pkg"));
    EXPECT_EQ((LONG)ERROR_FILE_NOT_FOUND, open(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Uninstall\\Pkg", KEY_READ, k));
    EXPECT_EQ((LONG)ERROR_FILE_NOT_FOUND, RegDeleteKeyW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Uninstall\\Pkg"));
    EXPECT_EQ((LONG)ERROR_ACCESS_DENIED, RegDeleteKeyW(HKEY_LOCAL_MACHINE, L""));
    // A handle to a deleted key fails cleanly.
    k = create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Gone");
    // k is still open during the deletion. The write must report the deleted key and not bring it
    // back, and the handle is closed as usual.
    ASSERT_EQ(0, RegDeleteKeyW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Gone"));
    EXPECT_EQ((LONG)ERROR_KEY_DELETED, set(k, L"x", REG_SZ, sz(L"x")));
    RegCloseKey(k);
}

// A values file that is not ours is reported and left as it is.
TEST_F(Registry, DamagedValuesFileIsReportedAndKept) {
    HKEY k = create(HKEY_CURRENT_USER, L"Software\\Broken");
    ASSERT_EQ(0, set(k, L"x", REG_SZ, sz(L"x")));
    // On disk a key is a folder with its name in lower case, below the short hive name; the values
    // share one file in it.
    std::string file = home.path() + "registry/HKCU/software/broken/.values";
    std::string good = WRX_ReadAll(file);
    ASSERT_FALSE(good.empty());
    // Three bytes are missing at the end while the beginning is intact, so checking just the start
    // of the file would miss the damage.
    std::string cut = good.substr(0, good.size() - 3);
    ASSERT_TRUE(WRX_WriteAll(file, cut));
    DWORD type = 0;
    std::string data;
    EXPECT_EQ(1009, query(k, L"x", type, data));
    // Writes are refused with the same code as reads. Rewriting the file from what could still be
    // parsed would lose the rest, hence the byte comparison that follows.
    EXPECT_EQ(1009, set(k, L"y", REG_SZ, sz(L"y")));
    EXPECT_EQ(cut, WRX_ReadAll(file));
    RegCloseKey(k);
}

TEST_F(Registry, FilesAreTheOwnersAloneWhateverTheUmask) {
    // With a umask of 0 nothing is masked off, so the restricted modes must come from the registry
    // layer itself.
    mode_t old = umask(0);
    HKEY k = create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Modes");
    LONG r = set(k, L"x", REG_SZ, sz(L"x"));
    // The umask belongs to the whole process, so it is restored before the first ASSERT, which
    // could leave the test early.
    umask(old);
    ASSERT_EQ(0, r);
    RegCloseKey(k);
    struct stat st;
    ASSERT_EQ(0, stat((home.path() + "registry/HKLM/software/modes/.values").c_str(), &st));
    // The mask drops the file type bits and keeps the permissions.
    EXPECT_EQ(0600u, st.st_mode & 0777);
    ASSERT_EQ(0, stat((home.path() + "registry/HKLM/software/modes").c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 0777);
}

TEST_F(Registry, Utf16Conversions) {
    // The last character lies outside the 16-bit range: one wchar_t here but a surrogate pair in
    // UTF-16. U+1F600 becomes D83D DE00, stored as 3D D8 00 DE, which makes 2 + 2 + 4 = 8 bytes in
    // total.
    std::wstring text = L"a\u6D77\U0001F600";
    std::string bytes = QXWin_ToUtf16(text);
    EXPECT_EQ(std::string("a\0\x77\x6D\x3D\xD8\x00\xDE", 8), bytes);
    EXPECT_EQ(text, QXWin_FromUtf16(bytes.data(), bytes.size()));
    EXPECT_EQ(L"a", QXWin_FromUtf16(bytes.data(), 3));  // an odd last byte is dropped
    // A high surrogate with no partner. It becomes U+FFFD and the "b" after it must survive as a
    // character of its own. The literal is split because b is a hex digit.
    std::string lone("\x3D\xD8" "b\0", 4);
    EXPECT_EQ(L"\uFFFDb", QXWin_FromUtf16(lone.data(), lone.size()));
    // The conversion goes by the length given, so a zero character in the middle does not end it.
    EXPECT_EQ(std::wstring(L"x\0y", 3), QXWin_FromUtf16("x\0\0\0y\0", 6));
}

// A writer killed at any moment leaves every value whole: the old value or the new one.
TEST_F(Registry, KilledWritersLeaveEveryValueWhole) {
    const int kValues = 8, kBytes = 3000, kKills = 40;
    // The fixed seed gives the same series of delays on each run, although the moment at which a
    // kill lands still varies.
    std::mt19937 rng(12345);
    // The completed round found after the previous kill; the next writer has to get past it before
    // it is killed.
    uint64_t lastRound = 0;
    for (int i = 0; i < kKills; ++i) {
        // args holds pointers into these strings, so argv must stay alive and unchanged until the
        // spawn. The list ends with a null pointer.
        std::vector<std::string> argv{envhelper::helperBinary(), "regwrite", "Software\\Load", std::to_string(kValues),
                                      std::to_string(kBytes)};
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(&a[0]);
        args.push_back(nullptr);
        pid_t pid = 0;
        ASSERT_EQ(0, posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ));
        // Killed after its next round at the earliest, at a random point of the rounds after.
        ASSERT_TRUE(envhelper::eventually([&] {
            HKEY k = nullptr;
            if (RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Load", 0, KEY_READ, &k) != 0) return false;
            uint64_t round = 0;
            DWORD size = 8;
            LONG r = RegQueryValueExW(k, L"round", nullptr, nullptr, reinterpret_cast<BYTE*>(&round), &size);
            RegCloseKey(k);
            // Waiting for a newer round proves that this writer is in its writing loop, so the
            // kill does not merely hit its start-up. Before the first round is stored, the open or
            // the query fails and polling goes on.
            return r == 0 && round > lastRound;
        }));
        // A delay of 0 to 19999 microseconds, just under 20 ms.
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
        kill(pid, SIGKILL);
        int st = 0;
        // Once the child has been reaped nothing writes any more, so the reads below see a settled
        // state. Ending by a signal shows that it did not stop by itself.
        ASSERT_EQ(pid, waitpid(pid, &st, 0));
        ASSERT_TRUE(WIFSIGNALED(st));

        HKEY k = nullptr;
        ASSERT_EQ(0, RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Load", 0, KEY_READ, &k));
        DWORD type = 0;
        std::string data;
        ASSERT_EQ(0, query(k, L"round", type, data)) << "kill " << i;
        ASSERT_EQ(8u, data.size());
        // The round is stored as eight raw bytes, copied because the string's data is not a
        // uint64_t object.
        memcpy(&lastRound, data.data(), 8);
        for (int v = 0; v < kValues; ++v) {
            ASSERT_EQ(0, query(k, (L"v" + std::to_wstring(v)).c_str(), type, data)) << "kill " << i << " value " << v;
            ASSERT_EQ((size_t)kBytes, data.size());
            EXPECT_EQ(REG_BINARY, type);
            uint64_t round = 0;
            // The first eight bytes serve as the reference; 3000 bytes hold 375 copies of the
            // round number. A mix of old and new data would differ from it somewhere.
            memcpy(&round, data.data(), 8);
            // One round's value throughout, never older than the last completed round.
            for (size_t off = 0; off + 8 <= data.size(); off += 8)
                ASSERT_EQ(0, memcmp(data.data() + off, &round, 8)) << "kill " << i << " value " << v;
            EXPECT_GE(round, lastRound);
            // A kill in the middle of a round may leave some values one ahead: if round 12 was the
            // last completed, each value holds 12 or 13, never 11 or 14.
            EXPECT_LE(round, lastRound + 1);
        }
        RegCloseKey(k);
    }
    // Temporary files of killed writers do not pile up.
    size_t temporaries = 0;
    for (const auto& e : WRX_EnumDir(home.path() + "registry/HKCU/software/load"))
        if (e.find(".tmp.") != std::string::npos) ++temporaries;
    // The last kill can leave one temporary file behind, but 40 kills must not leave more than
    // that, so later writers have to clear up after earlier ones.
    EXPECT_LE(temporaries, 1u);
}

// Two processes writing one key at once lose none of each other's values.
TEST_F(Registry, ConcurrentWritersLoseNothing) {
    const int kCount = 150;
    std::vector<pid_t> pids;
    // Both children are started before either is waited for, so their writes can overlap. Their
    // value names differ, so a missing value means that one process wrote the shared file back
    // from a stale copy.
    for (const char* prefix : {"first", "second"}) {
        std::vector<std::string> argv{envhelper::helperBinary(), "regfill", "Software\\Shared", prefix,
                                      std::to_string(kCount)};
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(&a[0]);
        args.push_back(nullptr);
        pid_t pid = 0;
        ASSERT_EQ(0, posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ));
        pids.push_back(pid);
    }
    for (pid_t p : pids) {
        int st = 0;
        ASSERT_EQ(p, waitpid(p, &st, 0));
        // A writer that failed by itself would also leave gaps, so a normal exit with status 0 is
        // required before values are counted as lost.
        ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }
    HKEY k = nullptr;
    ASSERT_EQ(0, RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Shared", 0, KEY_READ, &k));
    for (const wchar_t* prefix : {L"first", L"second"}) {
        for (int i = 0; i < kCount; ++i) {
            // Each value holds its own name, such as "first0", so data stored under the wrong name
            // is caught too.
            std::wstring name = prefix + std::to_wstring(i);
            DWORD type = 0;
            std::string data;
            ASSERT_EQ(0, query(k, name.c_str(), type, data)) << WRX_WideCharToUtf8(name);
            EXPECT_EQ(sz(name), data);
        }
    }
    RegCloseKey(k);
}

// A write that waits for the key's lock while the key is deleted finds it deleted: it
// neither goes into a key of the same name made meanwhile nor runs beside that key's writers.
TEST_F(Registry, WriteWaitingWhileItsKeyIsDeletedGoesNowhere) {
    HKEY k = create(HKEY_CURRENT_USER, L"Software\\Gone");
    // This write puts the key's files in place for the steps below. The temporary string lives
    // until the call returns, and one character plus the terminator is 4 bytes.
    ASSERT_EQ(0, RegSetValueExW(k, L"old", 0, REG_SZ, reinterpret_cast<const BYTE*>(sz(L"o").data()), 4));
    std::string dir = home.path() + "registry/HKCU/software/gone/";
    // Held as a deleting process holds it.
    int held = ::open((dir + ".lock").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    // A flock lock belongs to the open file description, so it blocks the writer thread even
    // within the same process, provided that thread opens the lock file itself.
    ASSERT_EQ(0, flock(held, LOCK_EX));
    // Atomic because the main thread polls it while t sets it; late can be a plain LONG, as it is
    // read after the join.
    std::atomic<pid_t> writer{0};
    LONG late = -1;
    std::thread t([&] {
        writer = qxtest::threadId();
        late = RegSetValueExW(k, L"late", 0, REG_SZ, reinterpret_cast<const BYTE*>(sz(L"l").data()), 4);
    });
    // The deletion must not start before the writer has announced its thread and gone to sleep,
    // which is taken as waiting for the lock.
    ASSERT_TRUE(qxtest::waitUntil([&] { return writer != 0 && qxtest::threadSleeps(writer); }));
    // The deletion, then a new key of the same name with a value of its own.
    ASSERT_EQ(0, unlink((dir + ".values").c_str()));
    // Both files go first because rmdir needs an empty folder. The open descriptor keeps the
    // unlinked lock file and its lock alive, so the writer stays blocked.
    ASSERT_EQ(0, unlink((dir + ".lock").c_str()));
    ASSERT_EQ(0, rmdir(dir.c_str()));
    // The new key gets a lock file of its own, so the write below succeeds while the old lock is
    // still held here.
    HKEY fresh = create(HKEY_CURRENT_USER, L"Software\\Gone");
    ASSERT_EQ(0, RegSetValueExW(fresh, L"new", 0, REG_SZ, reinterpret_cast<const BYTE*>(sz(L"n").data()), 4));
    // Releases the old lock. The writer now obtains it on a file that no longer belongs to any
    // key, and has to notice this before it writes.
    close(held);
    t.join();
    // The waiting write must report the deletion, not success: the new key has no "late" value,
    // and its own "new" is untouched.
    EXPECT_EQ((LONG)ERROR_KEY_DELETED, late);
    DWORD type = 0;
    std::string data;
    EXPECT_EQ((LONG)ERROR_FILE_NOT_FOUND, query(fresh, L"late", type, data));
    EXPECT_EQ(0, query(fresh, L"new", type, data));
    RegCloseKey(fresh);
    // The handle to the deleted key is still open and has to be closed as well.
    RegCloseKey(k);
}
