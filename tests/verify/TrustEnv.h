// A module directory of the test's own: the SM2 library linked in from the build, and the
// root bundle file the chain check reads beside the module. Construct after the TempHome
// (which points QX_MODULE_DIR at the build) and let it go first.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <ftw.h>
#include <unistd.h>

#include "CertFactory.h"
#include "TestHome.h"

namespace qxtest {

inline std::string makeTempDir(const char* tag) {
    const char* base = getenv("TMPDIR");
    std::string buf = std::string(base && *base ? base : "/tmp") + "/" + tag + "XXXXXX";
    if (!mkdtemp(&buf[0])) return std::string();
    return buf + "/";
}

inline void removeTree(const std::string& path) {
    if (path.empty()) return;
    nftw(
        path.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS);
}

inline void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << bytes;
}

inline std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

const int64_t kDay = 86400;
const int64_t kYear = 365 * kDay;

// A root valid from five years ago for ten years, so that past check times fall inside it.
inline TestCert makeOldRoot(KeyType type, const std::string& cn) {
    CertSpec s;
    s.keyType = type;
    s.subject = {{"C", "CN"}, {"O", "QX Test CA"}, {"CN", cn}};
    s.isCA = true;
    s.keyUsage = "critical,keyCertSign,cRLSign";
    s.notBeforeOffset = -5 * kYear;
    s.notAfterOffset = 5 * kYear;
    return makeCert(s, nullptr);
}

class TrustEnv {
public:
    explicit TrustEnv(bool withSm2Library = true) {
        m_dir = makeTempDir("qxmod.");
        if (const char* m = getenv("QX_MODULE_DIR")) { m_hadOld = true; m_old = m; }
        if (withSm2Library) {
            std::string lib = moduleDir() + "QX_SM2Api.so";
            if (symlink(lib.c_str(), (m_dir + "QX_SM2Api.so").c_str()) != 0) perror("symlink");
        }
        setenv("QX_MODULE_DIR", m_dir.c_str(), 1);
    }
    ~TrustEnv() {
        if (m_hadOld) setenv("QX_MODULE_DIR", m_old.c_str(), 1); else unsetenv("QX_MODULE_DIR");
        removeTree(m_dir);
    }
    TrustEnv(const TrustEnv&) = delete;
    TrustEnv& operator=(const TrustEnv&) = delete;

    const std::string& dir() const { return m_dir; }
    std::string bundlePath() const { return m_dir + "qx-tls-ca-bundle.pem"; }
    void setBundle(const std::string& pemText) const { writeFile(bundlePath(), pemText); }

private:
    std::string m_dir, m_old;
    bool m_hadOld = false;
};

}  // namespace qxtest
