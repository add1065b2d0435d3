// A fresh data root per test: QX_HOME points at a new temporary folder for the test's life,
// QX_MODULE_DIR at the build's module directory (unless a test moves it).
#pragma once
#include <gtest/gtest.h>
#include <string>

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

private:
    std::string m_path;
    std::string m_oldHome, m_oldModuleDir;
    bool m_hadHome = false, m_hadModuleDir = false;
};

// The build's module directory (where the .so stand-ins are), ending in '/'.
std::string moduleDir();
// Runs a shell command, returns its exit status; stdout into *out when given.
int run(const std::string& cmd, std::string* out = nullptr);
// A new temporary folder (not under the home), removed by nobody but the OS's tmp cleaner;
// use for scratch files passed to the openssl command line.
std::string scratchDir();

class HomeTest : public ::testing::Test {
protected:
    TempHome home;
};

}  // namespace qxtest
