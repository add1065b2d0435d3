// The window table (windows of this user's programs, their titles and posted messages) and
// the headless message box, shell open and command interpreter.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <string>
#include <vector>

#include <sys/wait.h>

#include "EnvHelper.h"
#include "QXUtils.h"
#include "TestHome.h"
#include "WinUser.h"

namespace {

class Desktop : public qxtest::HomeTest {
protected:
    // Runs after a failed assertion too, so helper programs that a test left waiting do not
    // outlive it.
    void TearDown() override { envhelper::endAll(home); }

    std::vector<Json::Value> events(const std::string& kind) const { return home.dialogEvents(kind); }
};

// max counts the terminator, as in the API. The text is cut at the returned length, so a result of
// 0 gives an empty string and the '?' filling shows up if the length is larger than what was
// written.
std::wstring title(HWND h, int max = 1024) {
    std::vector<wchar_t> buf((size_t)max, L'?');
    int n = GetWindowTextW(h, buf.data(), max);
    return std::wstring(buf.data(), (size_t)n);
}

}  // namespace

TEST_F(Desktop, WindowsOfThisProcessWithTitlesAndMessages) {
    EXPECT_TRUE(WRX_GetHWndsByProcessID((uint32_t)getpid()).empty());
    HWND a = CreateWindowExW(0, L"#32770", L"HaiKeyCSP 5.0 卸载", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    HWND b = CreateWindowExW(0, nullptr, nullptr, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(nullptr, a);
    ASSERT_NE(nullptr, b);
    EXPECT_NE(a, b);
    // The vectors are compared in order, so windows must be listed as they were created.
    EXPECT_EQ((std::vector<HWND>{a, b}), WRX_GetHWndsByProcessID((uint32_t)getpid()));
    EXPECT_TRUE(WRX_GetHWndsByProcessID((uint32_t)getppid()).empty());
    // The window created last is the foreground one.
    EXPECT_EQ(b, GetForegroundWindow());
    DWORD pid = 0;
    EXPECT_EQ((DWORD)getpid(), GetWindowThreadProcessId(a, &pid));
    EXPECT_EQ((DWORD)getpid(), pid);

    EXPECT_EQ(L"HaiKeyCSP 5.0 卸载", title(a));
    EXPECT_EQ(L"Hai", title(a, 4));  // at most maxCount - 1 characters and the terminator
    EXPECT_EQ(L"", title(b));
    ASSERT_TRUE(SetWindowTextW(b, L"second"));
    EXPECT_EQ(L"second", title(b));

    // Two messages for a and one for b let the peeks below tell filtering by window from filtering
    // by message.
    ASSERT_TRUE(PostMessageW(a, WM_COMMAND, IDYES, 0));
    ASSERT_TRUE(PostMessageW(a, WM_CLOSE, 0, 0));
    ASSERT_TRUE(PostMessageW(b, WM_COMMAND, IDNO, 7));
    MSG m;
    // Filtered, and left in place without PM_REMOVE.
    ASSERT_TRUE(PeekMessageW(&m, nullptr, WM_CLOSE, WM_CLOSE, PM_NOREMOVE));
    EXPECT_EQ(WM_CLOSE, m.message);
    EXPECT_EQ(a, m.hwnd);
    // A message range of 0 to 0 means no filter. WM_COMMAND still comes first, so the earlier peek
    // at WM_CLOSE neither removed nor reordered anything.
    ASSERT_TRUE(PeekMessageW(&m, a, 0, 0, PM_REMOVE));
    EXPECT_EQ(WM_COMMAND, m.message);
    EXPECT_EQ((WPARAM)IDYES, m.wParam);
    ASSERT_TRUE(PeekMessageW(&m, a, 0, 0, PM_REMOVE));
    EXPECT_EQ(WM_CLOSE, m.message);
    // The message for b is still waiting at this point, so the window filter is what makes this
    // peek come back empty.
    EXPECT_FALSE(PeekMessageW(&m, a, 0, 0, PM_REMOVE));
    ASSERT_TRUE(PeekMessageW(&m, b, 0, 0, PM_REMOVE));
    EXPECT_EQ((LPARAM)7, m.lParam);

    // From here the handle of a is stale: it has no title, takes no messages and is gone from the
    // list, while b is unaffected.
    ASSERT_TRUE(DestroyWindow(a));
    EXPECT_FALSE(IsWindow(a));
    EXPECT_EQ(L"", title(a));
    EXPECT_FALSE(PostMessageW(a, WM_CLOSE, 0, 0));
    EXPECT_EQ(std::vector<HWND>{b}, WRX_GetHWndsByProcessID((uint32_t)getpid()));
    EXPECT_FALSE(IsWindow(nullptr));
    EXPECT_EQ(0u, GetWindowThreadProcessId(nullptr, &pid));
}

// Another program's dialog: found by its process, read, answered, and gone with it.
TEST_F(Desktop, DialogOfAnotherProgramIsAnsweredAndGoesWithIt) {
    std::string dir = home.path() + "bin/";
    std::string prog = envhelper::installHelper(dir, "QXDialogProbe.exe");
    Json::Value s;
    // The probe opens one window and then stays alive. Because of the second step, the window's
    // disappearance after the answer cannot be explained by the program's exit.
    Json::Value w = envhelper::step("window");
    w["title"] = "HaiKeyCSP 5.0 卸载";
    s["steps"].append(w);
    s["steps"].append(envhelper::step("stay"));
    envhelper::script(home, "QXDialogProbe.exe", s);
    ASSERT_EQ(1, WRX_LaunchFile(WRX_Utf8ToWideChar(prog), L"", L"", 0, 0));
    uint32_t pid = 0;
    std::vector<HWND> wins;
    // The process can be visible before it has made its window, so both lookups are repeated until
    // a window turns up.
    ASSERT_TRUE(envhelper::eventually([&] {
        WRX_GetProcessIDByName(L"QXDialogProbe.exe", pid);
        if (pid) wins = WRX_GetHWndsByProcessID(pid);
        return !wins.empty();
    }));
    ASSERT_EQ(1u, wins.size());
    EXPECT_EQ(L"HaiKeyCSP 5.0 卸载", title(wins[0]));
    // Only its own program reads or destroys the window.
    MSG m;
    // Posting crosses the process border, destroying does not.
    EXPECT_FALSE(DestroyWindow(wins[0]));
    ASSERT_TRUE(PostMessageW(wins[0], WM_COMMAND, IDYES, 0));
    // With no window given, the peek covers this process's windows, so it must not pick up the
    // message just posted to the probe.
    EXPECT_FALSE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));
    ASSERT_TRUE(envhelper::eventually([&] { return WRX_GetHWndsByProcessID(pid).empty(); }));
    std::vector<envhelper::Run> runs = envhelper::runsOf(home, "QXDialogProbe.exe");
    ASSERT_EQ(1u, runs.size());
    bool answered = false;
    // The probe logs the messages it receives. Finding IDYES in its log proves that the answer
    // arrived, and not merely that the window closed.
    for (const auto& e : runs[0].events)
        answered = answered || (e["event"] == "message" && e["wParam"].asUInt() == (unsigned)IDYES);
    EXPECT_TRUE(answered);
    // This must succeed, which also shows that the probe outlived its dialog.
    ASSERT_TRUE(WRX_KillProcess(pid));

    // A program that is ended takes its windows with it.
    envhelper::script(home, "QXDialogProbe.exe", s);
    ASSERT_EQ(1, WRX_LaunchFile(WRX_Utf8ToWideChar(prog), L"", L"", 0, 0));
    // This time no answer is posted, so the window is still open when the program is killed.
    ASSERT_TRUE(envhelper::eventually([&] {
        WRX_GetProcessIDByName(L"QXDialogProbe.exe", pid);
        return pid && !WRX_GetHWndsByProcessID(pid).empty();
    }));
    ASSERT_TRUE(WRX_KillProcess(pid));
    // Checked without polling: once the kill has returned, the dead program's window must no
    // longer be listed or reported as foreground.
    EXPECT_TRUE(WRX_GetHWndsByProcessID(pid).empty());
    EXPECT_EQ(nullptr, GetForegroundWindow());
}

TEST_F(Desktop, MessageBoxAnswersTheSettingOrCloses) {
    // The setting persists from case to case and a null one changes nothing, so the rows without a
    // setting must stay first. Unset, the box answers as if closed: Cancel for OK/Cancel, OK for a
    // lone OK, No for Yes/No. A configured 6 is IDYES, so a Yes/No box takes it while an OK/Cancel
    // box falls back to IDCANCEL.
    struct Case {
        const char* setting;  // nullptr: none
        UINT type;
        int answer;
    } cases[] = {
        {nullptr, MB_OKCANCEL | MB_ICONINFORMATION, IDCANCEL},
        {nullptr, MB_OK, IDOK},
        {nullptr, MB_YESNO, IDNO},
        {"1", MB_OKCANCEL | MB_ICONINFORMATION, IDOK},
        {"6", MB_OKCANCEL, IDCANCEL},  // not a button of this box
        {"6", MB_YESNO, IDYES},
    };
    int n = 0;
    for (const auto& c : cases) {
        if (c.setting) home.setConfig("Windows", "MessageBoxAnswer", c.setting);
        EXPECT_EQ(c.answer, MessageBoxW(nullptr, L"重启电脑?", L"Information", c.type)) << n;
        ++n;
    }
    // One event is recorded per box, in call order, so ev[3] belongs to the first row that has a
    // setting.
    std::vector<Json::Value> ev = events("messageBox");
    ASSERT_EQ((size_t)n, ev.size());
    EXPECT_EQ("重启电脑?", ev[0]["text"].asString());
    EXPECT_EQ("Information", ev[0]["caption"].asString());
    EXPECT_EQ(IDCANCEL, ev[0]["answer"].asInt());
    EXPECT_EQ(IDOK, ev[3]["answer"].asInt());
}

TEST_F(Desktop, ShellOpensAddressesWithTheConfiguredBrowser) {
    // No browser: recorded, and taken as opened.
    HINSTANCE r = ShellExecuteW(nullptr, L"open", L"https://127.0.0.1:7688/index.html/?file=//tmp/a.pdf", nullptr,
                                nullptr, SW_SHOW);
    // ShellExecuteW returns a number dressed as a handle; values above 32 mean success.
    EXPECT_GT((intptr_t)r, 32);
    ASSERT_EQ(1u, events("shellExecute").size());
    EXPECT_EQ("https://127.0.0.1:7688/index.html/?file=//tmp/a.pdf", events("shellExecute")[0]["file"].asString());

    std::string browser = envhelper::installHelper(home.path() + "bin/", "browser");
    home.setConfig("Windows", "BrowserCommand", browser);
    // The space would split the address if it went through a shell or were cut into words, and the
    // quote could end a quoted argument early.
    const std::string url = "https://127.0.0.1:7688/index.html/?file=/x y\"z";
    r = ShellExecuteW(nullptr, L"open", WRX_Utf8ToWideChar(url).c_str(), nullptr, nullptr, SW_SHOW);
    EXPECT_GT((intptr_t)r, 32);
    // The browser runs as a separate process, so its record is read after it is marked as exited.
    ASSERT_TRUE(envhelper::eventually([&] {
        auto runs = envhelper::runsOf(home, "browser");
        return !runs.empty() && runs[0].exited;
    }));
    std::vector<envhelper::Run> runs = envhelper::runsOf(home, "browser");
    ASSERT_EQ(1u, runs.size());
    // The address is the browser's one argument, its quote escaped.
    EXPECT_EQ(std::vector<std::string>{"https://127.0.0.1:7688/index.html/?file=/x y%22z"}, runs[0].args);

    // Verbs other than open are not mapped to the browser; print is refused as having no
    // association.
    EXPECT_EQ((intptr_t)SE_ERR_NOASSOC,
              (intptr_t)ShellExecuteW(nullptr, L"print", WRX_Utf8ToWideChar(url).c_str(), nullptr, nullptr, SW_SHOW));
    home.setConfig("Windows", "BrowserCommand", home.path() + "bin/absent");
    // A configured browser that cannot be started is a failure, unlike having none configured.
    EXPECT_LE((intptr_t)ShellExecuteW(nullptr, L"open", L"http://x/", nullptr, nullptr, SW_SHOW), 32);
}

// Restarting the computer is asked for, recorded, and never done; nothing else is run.
TEST_F(Desktop, CommandInterpreterRecordsAndRunsNothing) {
    // The caller sees 0, as if the restart had been accepted, while the event says it was not
    // carried out.
    EXPECT_EQ(0, _wsystem(L"shutdown -r -t 1"));
    std::vector<Json::Value> restart = events("restart");
    ASSERT_EQ(1u, restart.size());
    EXPECT_EQ("shutdown -r -t 1", restart[0]["command"].asString());
    EXPECT_FALSE(restart[0]["carriedOut"].asBool());

    // The command would create this file if it were run, so its absence proves that nothing was
    // executed. The refusal is still recorded as an event.
    std::string marker = home.path() + "ran";
    EXPECT_EQ(-1, _wsystem(WRX_Utf8ToWideChar("touch " + marker).c_str()));
    EXPECT_FALSE(WRX_Exists(marker));
    EXPECT_EQ(1u, events("command").size());
}
