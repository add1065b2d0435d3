#include "TestHome.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <ftw.h>

#include "QXUtils.h"

namespace qxtest {
namespace {
int rmEntry(const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }
void rmTree(const std::string& p) { nftw(p.c_str(), rmEntry, 16, FTW_DEPTH | FTW_PHYS); }
std::string makeTemp(const char* tag) {
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + tag + "XXXXXX";
    std::string buf = tmpl;
    if (!mkdtemp(&buf[0])) return std::string();
    return buf + "/";
}
}  // namespace

std::string moduleDir() { return std::string(QX_TEST_BIN_DIR) + "/"; }

TempHome::TempHome() {
    m_path = makeTemp("qxhome.");
    if (const char* h = getenv("QX_HOME")) { m_hadHome = true; m_oldHome = h; }
    if (const char* m = getenv("QX_MODULE_DIR")) { m_hadModuleDir = true; m_oldModuleDir = m; }
    setenv("QX_HOME", m_path.c_str(), 1);
    setenv("QX_MODULE_DIR", moduleDir().c_str(), 1);
    WRX_ReloadConfig();
}

TempHome::~TempHome() {
    if (m_hadHome) setenv("QX_HOME", m_oldHome.c_str(), 1); else unsetenv("QX_HOME");
    if (m_hadModuleDir) setenv("QX_MODULE_DIR", m_oldModuleDir.c_str(), 1); else unsetenv("QX_MODULE_DIR");
    WRX_ReloadConfig();
    if (!m_path.empty() && getenv("QX_KEEP_HOME") == nullptr) rmTree(m_path);
}

std::string TempHome::write(const std::string& rel, const std::string& text) const {
    std::string full = m_path + rel;
    WRX_MakeDirs(full.substr(0, full.find_last_of('/')));
    std::ofstream f(full, std::ios::binary | std::ios::trunc);
    f << text;
    return full;
}

void TempHome::setConfig(const std::string& section, const std::string& key, const std::string& value) const {
    std::ofstream f(m_path + "config.ini", std::ios::app);
    f << "\n[" << section << "]\n" << key << "=" << value << "\n";
    f.close();
    WRX_ReloadConfig();
}

int run(const std::string& cmd, std::string* out) {
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return -1;
    char buf[4096];
    size_t n;
    std::string text;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    int st = pclose(p);
    if (out) *out = text;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::string scratchDir() { return makeTemp("qxscratch."); }

}  // namespace qxtest
