// The log (threshold, file handling, what it shows of payloads) and the settings cache
// following edits made behind its back.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "QXUtils.h"
#include "TestHome.h"

namespace {

class LogTest : public qxtest::HomeTest {
protected:
    void TearDown() override { umask(m_umask); }
    std::string logText() const { return WRX_ReadAll(QX_GetLogFilePath()); }
    static mode_t modeOf(const std::string& path) {
        struct stat st;
        return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : (mode_t)-1;
    }
    // Writes a file in place (same inode), as an editor or a test helper does.
    static void overwrite(const std::string& path, const std::string& text) {
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        f << text;
    }
    mode_t m_umask = umask(022);
};

// Calls probe() until it holds or a generous deadline passes.
template <class F>
bool eventually(F probe) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until)
        if (probe()) return true;
    return false;
}

int g_evaluated = 0;
const char* counted(const char* s) {
    ++g_evaluated;
    return s;
}

}  // namespace

TEST_F(LogTest, FilesAreOwnerOnlyWhateverTheUmask) {
    umask(0);
    QX_LOG(0, "first line");
    ASSERT_NE(logText().find("first line"), std::string::npos);
    EXPECT_EQ(modeOf(QX_GetLogFilePath()), 0600u);

    // A file left readable by an older build is narrowed when it is next opened.
    std::string path = QX_GetLogFilePath();
    ASSERT_EQ(unlink(path.c_str()), 0);
    {
        std::ofstream f(path);
        f << "old line\n";
    }
    chmod(path.c_str(), 0644);
    QX_LOG(0, "second line");
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_NE(logText().find("old line\n"), std::string::npos);
    EXPECT_NE(logText().find("second line"), std::string::npos);

    std::string other = home.path() + "out/appended.txt";
    ASSERT_TRUE(WRX_AppendFile(other, "a\n"));
    ASSERT_TRUE(WRX_AppendFile(other, "b\n"));
    EXPECT_EQ(WRX_ReadAll(other), "a\nb\n");
    EXPECT_EQ(modeOf(other), 0600u);
}

TEST_F(LogTest, LinesFollowTheFileWhenItIsRemovedOrRotated) {
    std::string path = QX_GetLogFilePath();
    QX_LOG(0, "line A");
    ASSERT_EQ(unlink(path.c_str()), 0);
    QX_LOG(0, "line B");
    EXPECT_EQ(logText().find("line A"), std::string::npos);
    EXPECT_NE(logText().find("line B"), std::string::npos) << "a removed file is made again";

    ASSERT_EQ(rename(path.c_str(), (path + ".1").c_str()), 0);
    QX_LOG(0, "line C");
    EXPECT_NE(logText().find("line C"), std::string::npos);
    EXPECT_EQ(WRX_ReadAll(path + ".1").find("line C"), std::string::npos) << "the rotated file is left alone";
    EXPECT_EQ(modeOf(path), 0600u);
}

TEST_F(LogTest, LinesFollowTheDataRootWhenItMoves) {
    // Batched lines (not errors) before and after the data root moves, and back.
    const std::string first = home.path();
    const std::string second = first + "moved/";
    ASSERT_EQ(mkdir(second.c_str(), 0700), 0);
    const std::string firstLog = QX_GetLogFilePath();
    QX_LOG(2, "line at the first root");
    ASSERT_EQ(setenv("QX_HOME", second.c_str(), 1), 0);
    QX_LOG(2, "line at the second root");
    const std::string secondLog = QX_GetLogFilePath();
    ASSERT_EQ(setenv("QX_HOME", first.c_str(), 1), 0);
    QX_LOG(2, "line back at the first root");
    QX_FlushLog();

    EXPECT_EQ(secondLog.compare(0, second.size(), second), 0) << secondLog;
    const std::string a = WRX_ReadAll(firstLog), b = WRX_ReadAll(secondLog);
    EXPECT_NE(a.find("line at the first root"), std::string::npos);
    EXPECT_NE(a.find("line back at the first root"), std::string::npos);
    EXPECT_EQ(a.find("line at the second root"), std::string::npos);
    EXPECT_NE(b.find("line at the second root"), std::string::npos);
    EXPECT_EQ(b.find("first root"), std::string::npos);
}

TEST_F(LogTest, ArgumentsAreEvaluatedOnlyForLinesThatAreWritten) {
    home.setConfig("QXUtils", "LogLevel", "1");
    g_evaluated = 0;
    QX_LOG(2, "off %s", counted("x"));
    QX_LOG(4, "off %s", counted("x"));
    EXPECT_EQ(g_evaluated, 0);
    EXPECT_FALSE(QX_LogEnabled(2));
    QX_LOG(1, "on %s", counted("x"));
    EXPECT_EQ(g_evaluated, 1);
    EXPECT_TRUE(QX_LogEnabled(1));
    EXPECT_NE(logText().find("on x"), std::string::npos);
    EXPECT_EQ(logText().find("off x"), std::string::npos);
}

TEST_F(LogTest, ThresholdFollowsSettingsChanges) {
    home.setConfig("QXUtils", "LogLevel", "0");
    QX_LOG(2, "hidden");
    // Written by this process: seen at the next line.
    ASSERT_EQ(WRX_SetUserConfig("QXUtils", "LogLevel", "2"), 0);
    QX_LOG(2, "shown after user setting");
    EXPECT_NE(logText().find("shown after user setting"), std::string::npos);
    EXPECT_EQ(logText().find("hidden"), std::string::npos);

    // Edited by another process, with no reload in this one: seen within a second or so.
    ASSERT_EQ(qxtest::run("printf '[QXUtils]\\nLogLevel=4\\n' > '" + home.path() + "user.ini'"), 0);
    int n = 0;
    EXPECT_TRUE(eventually([&] {
        QX_LOG(4, "probe %d", n++);
        return logText().find("probe") != std::string::npos;
    }));
    ASSERT_EQ(qxtest::run("printf '[QXUtils]\\nLogLevel=0\\n' > '" + home.path() + "user.ini'"), 0);
    EXPECT_TRUE(eventually([&] { return !QX_LogEnabled(1); }));
}

TEST_F(LogTest, ExcerptShowsSizeAndPrefixOnly) {
    const std::string longText(5000, 'Q');
    const std::string bytes = std::string("\x01\x02\x03", 3) + std::string(997, 'z');
    struct Case {
        std::string value;
        bool raw;
        std::string want;
    } cases[] = {
        {"", false, ""},
        {"", true, ""},
        {"MEUCIQ==", false, "MEUCIQ== <8 chars>"},
        {"0123456789abcdef", false, "0123456789abcdef <16 chars>"},
        {"0123456789abcdefX", false, "0123456789abcdef... <17 chars>"},
        {longText, false, std::string(16, 'Q') + "... <5000 chars>"},
        {"CancelSign", true, "Q2FuY2VsU2lnbg== <10 bytes>"},
        {bytes, true, WRX_Base64Encode(bytes.substr(0, 12)) + "... <1000 bytes>"},
    };
    for (const Case& c : cases) EXPECT_EQ(WRX_LogExcerpt(c.value, c.raw), c.want) << c.value.substr(0, 20);
}

TEST_F(LogTest, SettingsEditedInPlaceWithinTheSameSecondAreSeen) {
    std::string machine = home.write("config.ini", "[S]\nk=1\n");
    WRX_ReloadConfig();
    int v = 0;
    ASSERT_NE(WRX_GetConfigByKey("S", "k", v, 0), 0);
    EXPECT_EQ(v, 1);
    // Same size, same inode, no reload: a stamp-only cache would keep answering 1.
    for (int i = 2; i <= 9; ++i) {
        overwrite(machine, "[S]\nk=" + std::to_string(i) + "\n");
        ASSERT_NE(WRX_GetConfigByKey("S", "k", v, 0), 0);
        EXPECT_EQ(v, i);
    }
    // The user overlay likewise, and its removal.
    std::string user = home.write("user.ini", "[S]\nk=u\n");
    std::string s;
    WRX_GetConfigByKey("S", "k", s, "");
    EXPECT_EQ(s, "u");
    overwrite(user, "[S]\nk=w\n");
    WRX_GetConfigByKey("S", "k", s, "");
    EXPECT_EQ(s, "w");
    ASSERT_EQ(unlink(user.c_str()), 0);
    WRX_GetConfigByKey("S", "k", s, "");
    EXPECT_EQ(s, "9");
    // Another process replaces the file.
    ASSERT_EQ(qxtest::run("printf '[S]\\nk=42\\n' > '" + machine + "'"), 0);
    ASSERT_NE(WRX_GetConfigByKey("S", "k", v, 0), 0);
    EXPECT_EQ(v, 42);
    ASSERT_EQ(unlink(machine.c_str()), 0);
    EXPECT_EQ(WRX_GetConfigByKey("S", "k", v, 7), 0);
    EXPECT_EQ(v, 7);
}

TEST_F(LogTest, SettingsSeenAfterTheFileHasSettled) {
    // A file older than the stamp granularity is trusted by its stamp; an edit still shows.
    std::string machine = home.write("config.ini", "[S]\nk=1\n");
    struct timespec old[2] = {{time(nullptr) - 60, 0}, {time(nullptr) - 60, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, machine.c_str(), old, 0), 0);
    WRX_ReloadConfig();
    int v = 0;
    WRX_GetConfigByKey("S", "k", v, 0);
    EXPECT_EQ(v, 1);
    overwrite(machine, "[S]\nk=2\n");
    WRX_GetConfigByKey("S", "k", v, 0);
    EXPECT_EQ(v, 2);
}

TEST_F(LogTest, EncryptedSettingsFollowTheKeyFile) {
    std::string stored = WRX_EncryptConfigInfo("first secret");
    ASSERT_FALSE(stored.empty());
    EXPECT_EQ(WRX_DecryptEncryptedConfigInfo(stored), "first secret");
    // Another key file in place of the first: the old text no longer opens, a new one does.
    std::string keyPath = home.path() + "config.key";
    overwrite(keyPath, std::string(16, '\x5a'));
    EXPECT_NE(WRX_DecryptEncryptedConfigInfo(stored), "first secret");
    std::string again = WRX_EncryptConfigInfo("second secret");
    EXPECT_EQ(WRX_DecryptEncryptedConfigInfo(again), "second secret");
    // The key file named by a setting.
    std::string other = home.write("keys/other.key", std::string(16, '\x11'));
    home.setConfig("QXUtils", "ConfigKeyFile", other);
    EXPECT_NE(WRX_DecryptEncryptedConfigInfo(again), "second secret");
    ASSERT_EQ(unlink(other.c_str()), 0);
    EXPECT_EQ(WRX_DecryptEncryptedConfigInfo(again), "") << "no key, nothing decrypted";
}

TEST_F(LogTest, ForkedChildAndParentEachSeeEdits) {
    std::string machine = home.write("config.ini", "[S]\nk=1\n");
    WRX_ReloadConfig();
    int v = 0;
    WRX_GetConfigByKey("S", "k", v, 0);
    ASSERT_EQ(v, 1);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int c = 0;
        WRX_GetConfigByKey("S", "k", c, 0);
        overwrite(machine, "[S]\nk=2\n");
        int d = 0;
        WRX_GetConfigByKey("S", "k", d, 0);
        _exit(c == 1 && d == 2 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child sees the file as it is";
    // The child's reads must not have taken the parent's notice of the change.
    WRX_GetConfigByKey("S", "k", v, 0);
    EXPECT_EQ(v, 2);
}

// Batched lines reach the file by themselves, without a flush being asked for: the first
// line, lines that come while the flusher waits after a batch, a line after a pause longer
// than a batch's time, and the lines of several threads at once, each thread's in its order.
TEST_F(LogTest, BatchedLinesReachTheFileWithoutAFlush) {
    const std::string path = QX_GetLogFilePath();
    auto written = [&](const std::string& text) {
        return eventually([&] { return WRX_ReadAll(path).find(text) != std::string::npos; });
    };
    for (int i = 0; i < 5; ++i) {
        std::string text = "batched line " + std::to_string(i) + " end";
        QX_LOG(2, "%s", text.c_str());
        ASSERT_TRUE(written(text)) << text;
    }
    // A pause of more than a batch's time (50 ms): the flusher has gone to sleep.
    auto resume = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    ASSERT_TRUE(eventually([&] { return std::chrono::steady_clock::now() >= resume; }));
    QX_LOG(2, "line after a pause");
    ASSERT_TRUE(written("line after a pause"));

    const int kThreads = 4, kLines = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) QX_LOG(2, "thread %d line %d end", t, i);
        });
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t)
        ASSERT_TRUE(written("thread " + std::to_string(t) + " line " + std::to_string(kLines - 1) + " end"));
    const std::string text = WRX_ReadAll(path);
    for (int t = 0; t < kThreads; ++t) {
        size_t at = 0;
        for (int i = 0; i < kLines; ++i) {
            size_t next = text.find("thread " + std::to_string(t) + " line " + std::to_string(i) + " end", at);
            ASSERT_NE(next, std::string::npos) << "thread " << t << " line " << i;
            at = next;
        }
    }
}

// Without QX_HOME the data root is under HOME: lines follow HOME when it changes, and follow
// QX_HOME once it is set (HOME changing then moves nothing).
TEST_F(LogTest, LinesFollowHomeWhereNoDataRootIsSet) {
    const std::string first = home.path() + "h1", second = home.path() + "h2", root = home.path();
    ASSERT_EQ(mkdir(first.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(second.c_str(), 0700), 0);
    ASSERT_EQ(unsetenv("QX_HOME"), 0);
    ASSERT_EQ(setenv("HOME", first.c_str(), 1), 0);
    const std::string firstLog = QX_GetLogFilePath();
    QX_LOG(2, "line under the first home");
    ASSERT_EQ(setenv("HOME", second.c_str(), 1), 0);
    const std::string secondLog = QX_GetLogFilePath();
    QX_LOG(2, "line under the second home");
    ASSERT_EQ(setenv("QX_HOME", root.c_str(), 1), 0);
    ASSERT_EQ(setenv("HOME", first.c_str(), 1), 0);
    const std::string rootLog = QX_GetLogFilePath();
    QX_LOG(2, "line at the data root");
    QX_FlushLog();

    EXPECT_EQ(firstLog.compare(0, first.size(), first), 0) << firstLog;
    EXPECT_EQ(secondLog.compare(0, second.size(), second), 0) << secondLog;
    const std::string a = WRX_ReadAll(firstLog), b = WRX_ReadAll(secondLog), c = WRX_ReadAll(rootLog);
    EXPECT_NE(a.find("line under the first home"), std::string::npos);
    EXPECT_EQ(a.find("second home"), std::string::npos);
    EXPECT_EQ(a.find("data root"), std::string::npos);
    EXPECT_NE(b.find("line under the second home"), std::string::npos);
    EXPECT_NE(c.find("line at the data root"), std::string::npos);
    EXPECT_EQ(c.find("home"), std::string::npos);
}

// Lines kept by a thread while it holds them back reach the file in their order: before an
// error line (written at once), at a flush, once the thread has a batch of them, when the
// last of nested holds ends, and when the thread ends holding them.
TEST_F(LogTest, HeldLinesKeepTheirOrderAndAreNotLost) {
    const std::string path = QX_GetLogFilePath();
    auto read = [&] { return WRX_ReadAll(path); };
    auto inOrder = [](const std::string& text, const std::vector<std::string>& lines) {
        size_t at = 0;
        for (const std::string& line : lines) {
            size_t next = text.find(line, at);
            if (next == std::string::npos) return false;
            at = next + line.size();
        }
        return true;
    };
    auto written = [&](const std::vector<std::string>& lines) { return eventually([&] { return inOrder(read(), lines); }); };

    QX_LogHoldLines(true);
    QX_LogHoldLines(true);
    QX_LOG(2, "held a end");
    QX_LOG(4, "held b end");  // below the threshold: never written
    QX_LOG(1, "held c end");
    QX_LOG(0, "held error end");
    // The error is written before the call returns, after what the thread logged before it.
    EXPECT_TRUE(inOrder(read(), {"held a end", "held c end", "held error end"}));
    EXPECT_EQ(read().find("held b end"), std::string::npos);

    QX_LOG(2, "held d end");
    QX_FlushLog();
    EXPECT_TRUE(inOrder(read(), {"held error end", "held d end"}));

    // More than a batch while still held.
    const int kMany = 1500;
    const std::string pad(80, 'x');
    for (int i = 0; i < kMany; ++i) QX_LOG(2, "held many %d %s end", i, pad.c_str());
    EXPECT_TRUE(written({"held d end", "held many 0 " + pad + " end"}));

    QX_LOG(2, "held e end");
    QX_LogHoldLines(false);  // one hold left
    QX_LOG(2, "held f end");
    QX_LogHoldLines(false);
    QX_LogHoldLines(false);  // one too many: nothing
    std::vector<std::string> all = {"held d end"};
    for (int i = 0; i < kMany; ++i) all.push_back("held many " + std::to_string(i) + " " + pad + " end");
    all.push_back("held e end");
    all.push_back("held f end");
    EXPECT_TRUE(written(all));
    QX_LOG(2, "after holds end");
    EXPECT_TRUE(written({"held f end", "after holds end"}));

    // A long hold: its lines go on as a batch would once it is older than a batch waits.
    QX_LogHoldLines(true);
    QX_LOG(2, "long hold a end");
    std::this_thread::sleep_for(std::chrono::milliseconds(120));  // the hold's age is the input
    QX_LOG(2, "long hold b end");
    EXPECT_TRUE(written({"after holds end", "long hold a end", "long hold b end"}));
    QX_LogHoldLines(false);

    // A thread that ends with lines held.
    std::thread([] {
        QX_LogHoldLines(true);
        QX_LOG(2, "thread held g end");
        QX_LOG(2, "thread held h end");
    }).join();
    EXPECT_TRUE(written({"thread held g end", "thread held h end"}));
}
