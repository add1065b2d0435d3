// A fresh data root per test: QX_HOME points at a new temporary folder for the test's life,
// QX_MODULE_DIR at the build's module directory (unless a test moves it). The first data root
// of a process is made and exported before main, while no thread runs: the library's threads
// read the environment, and changing it under them is a data race.
#pragma once
#include <gtest/gtest.h>
#include <sys/types.h>

#include <json/json.h>

#include <functional>
#include <string>
#include <vector>

namespace qxtest {

class TempHome {
public:
    TempHome();
    ~TempHome();
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;
    // Ends in '/'.
    const std::string& path() const { return m_path; }
    // Writes text into a file under the home (folders created); returns the full path.
    std::string write(const std::string& rel, const std::string& text) const;
    // Appends "[section]\nkey=value" to config.ini and reloads the settings.
    void setConfig(const std::string& section, const std::string& key, const std::string& value) const;
    // The UI library's dialog events of one kind (ui/events.log), in order, and their number.
    std::vector<Json::Value> dialogEvents(const std::string& kind) const;
    int dialogsShown(const std::string& kind) const { return static_cast<int>(dialogEvents(kind).size()); }

private:
    std::string m_path;
    std::string m_oldHome, m_oldModuleDir;
    bool m_hadHome = false, m_hadModuleDir = false;
    bool m_processHome = false;  // the one exported before main: the environment stays
};

// The build's module directory (where the .so stand-ins are), ending in '/'.
std::string moduleDir();
// Runs a shell command, returns its exit status; stdout into *out when given.
int run(const std::string& cmd, std::string* out = nullptr);
// A new temporary folder (not under the home), removed by nobody but the OS's tmp cleaner;
// use for scratch files passed to the openssl command line.
std::string scratchDir();

// Polls cond until it holds or about ms have passed; its last answer. A bound against hangs,
// never a speed check: waits on the condition itself, not on time.
bool waitUntil(const std::function<bool()>& cond, int ms = 30000);
// The calling thread's kernel id, and whether a thread of this process sleeps in the kernel
// (blocked on a lock, a condition or a wait): what a test waits for before it checks that a
// blocked call has not come back.
pid_t threadId();
bool threadSleeps(pid_t tid);

// Pins the local time zone (TZ) for the life of the object.
class PinnedTz {
public:
    explicit PinnedTz(const char* tz);
    ~PinnedTz();
    PinnedTz(const PinnedTz&) = delete;
    PinnedTz& operator=(const PinnedTz&) = delete;

private:
    bool m_had = false;
    std::string m_old;
};

class HomeTest : public ::testing::Test {
protected:
    TempHome home;
};

}  // namespace qxtest
