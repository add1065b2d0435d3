// Test side of the stand-in programs (qxenv_helper): copies under the names the checks look
// for, their scripts, what they recorded, and a client (a copy of the repair tool) whose
// folder is the test's client directory.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "CertFactory.h"
#include "QXUtils.h"
#include "TestHome.h"

extern char** environ;

namespace envhelper {

// Sets an environment variable for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : m_name(name) {
        if (const char* v = getenv(name)) {
            m_had = true;
            m_old = v;
        }
        setenv(name, value.c_str(), 1);
        WRX_ReloadConfig();
    }
    ~ScopedEnv() {
        if (m_had)
            setenv(m_name.c_str(), m_old.c_str(), 1);
        else
            unsetenv(m_name.c_str());
        WRX_ReloadConfig();
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string m_name, m_old;
    bool m_had = false;
};

inline std::string helperBinary() { return qxtest::moduleDir() + "qxenv_helper"; }
inline std::string repairToolBinary() { return qxtest::moduleDir() + "ZelmoraRepairTool"; }

// A copy of a program file at dir/name (folders made), executable by its owner.
inline std::string copyProgram(const std::string& binary, const std::string& dir, const std::string& name) {
    WRX_MakeDirs(dir);
    std::string to = dir + (dir.empty() || dir.back() == '/' ? "" : "/") + name;
    std::string data = WRX_ReadAll(binary);
    EXPECT_FALSE(data.empty()) << binary;
    EXPECT_TRUE(WRX_WriteAll(to, data)) << to;
    chmod(to.c_str(), 0700);
    // The repair tool finds the libraries beside itself, as where it is installed.
    if (binary == repairToolBinary())
        for (const char* lib : {"libQXCertBase.so.1", "libQXUtils.so.1", "libQXServerApi.so.1"})
            symlink((qxtest::moduleDir() + lib).c_str(), (to.substr(0, to.rfind('/') + 1) + lib).c_str());
    return to;
}

inline std::string installHelper(const std::string& dir, const std::string& name) {
    return copyProgram(helperBinary(), dir, name);
}

// What the copy named name does when it runs.
inline void script(const qxtest::TempHome& home, const std::string& name, const Json::Value& s) {
    ASSERT_TRUE(WRX_WriteAll(home.path() + "helpers/" + name + ".json", WRX_JsonWrite(s)));
}

inline Json::Value step(const char* op) {
    Json::Value v(Json::objectValue);
    v["op"] = op;
    return v;
}

// One run of a stand-in, as it recorded itself.
struct Run {
    std::string program, path;
    std::vector<std::string> args;
    int pid = 0;
    bool exited = false;
    int exitCode = -1;
    std::vector<Json::Value> events;  // the lines between start and exit
};

inline std::vector<Run> runs(const qxtest::TempHome& home) {
    std::vector<Run> out;
    std::map<int, size_t> byPid;
    std::string text = WRX_ReadAll(home.path() + "helpers/calls.log");
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? text.size() : nl + 1;
        Json::Value v;
        if (!WRX_ParseJson(line, v) || !v.isObject()) continue;
        int pid = v["pid"].asInt();
        std::string ev = v["event"].asString();
        if (ev == "start") {
            Run r;
            r.program = v["program"].asString();
            r.path = v["path"].asString();
            r.pid = pid;
            for (const auto& a : v["args"]) r.args.push_back(a.asString());
            byPid[pid] = out.size();
            out.push_back(r);
            continue;
        }
        auto it = byPid.find(pid);
        if (it == byPid.end()) continue;
        Run& r = out[it->second];
        if (ev == "exit") {
            r.exited = true;
            r.exitCode = v["code"].asInt();
        } else {
            r.events.push_back(v);
        }
    }
    return out;
}

inline std::vector<Run> runsOf(const qxtest::TempHome& home, const std::string& program) {
    std::vector<Run> out;
    for (auto& r : runs(home))
        if (r.program == program) out.push_back(r);
    return out;
}

inline bool processRuns(int pid) {
    if (pid <= 0 || kill(pid, 0) != 0) return false;
    std::string stat = WRX_ReadAll("/proc/" + std::to_string(pid) + "/stat");
    size_t p = stat.rfind(')');
    return !(p != std::string::npos && p + 2 < stat.size() && (stat[p + 2] == 'Z' || stat[p + 2] == 'X'));
}

// Polls until pred holds or about ms have passed; a bound against hangs, not a speed check.
inline bool eventually(const std::function<bool()>& pred, int ms = 20000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
}

// Ends every program of this home that still runs (stand-ins, clients; also those started
// too late to have recorded themselves), and collects the test's own children.
inline void endAll(const qxtest::TempHome& home) {
    for (const auto& e : WRX_EnumDir("/proc")) {
        if (e.find_first_not_of("0123456789") != std::string::npos) continue;
        char exe[4096];
        ssize_t n = readlink(("/proc/" + e + "/exe").c_str(), exe, sizeof exe - 1);
        if (n <= 0) continue;
        std::string path(exe, (size_t)n);
        if (path.compare(0, home.path().size(), home.path()) == 0) kill(std::stoi(e), SIGKILL);
    }
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

// Runs a program with these arguments (no shell) and waits for it; its exit status, and
// stdout into *out. Stdout goes through a file: programs it starts may keep it open.
inline int runProgram(const std::vector<std::string>& argv, std::string* out = nullptr) {
    std::string dir = qxtest::scratchDir();
    std::string outFile = dir + "stdout";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> copy = argv;
    std::vector<char*> args;
    for (auto& a : copy) args.push_back(&a[0]);
    args.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int st = 0;
    waitpid(pid, &st, 0);
    if (out) *out = WRX_ReadAll(outFile);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// A client installed in <home>client/: the folder the checks take for the client directory.
class Client {
public:
    explicit Client(const qxtest::TempHome& home) : m_dir(home.path() + "client/") {
        m_program = copyProgram(repairToolBinary(), m_dir, "ZelmoraRepairTool");
    }
    const std::string& dir() const { return m_dir; }
    // The document of a check or repair run by the client, null when it wrote none.
    Json::Value check(const std::string& request, int* exitCode = nullptr) const { return run("/check", request, exitCode); }
    Json::Value repair(const std::string& request, int* exitCode = nullptr) const { return run("/repair", request, exitCode); }

private:
    Json::Value run(const char* what, const std::string& request, int* exitCode) const {
        std::string out;
        int rc = runProgram({m_program, what, request}, &out);
        if (exitCode) *exitCode = rc;
        Json::Value doc;
        if (rc != 0 || !WRX_ParseJson(out, doc)) return Json::Value();
        return doc;
    }
    std::string m_dir, m_program;
};

// A signed program as the platform's code-signature check takes it: the bytes, a detached
// CMS signature over them made with the openssl command line, and the trailer.
inline std::string signProgram(const std::string& program, const qxtest::TestCert& signer) {
    std::string dir = qxtest::scratchDir();
    EXPECT_TRUE(WRX_WriteAll(dir + "program", program));
    signer.writePem(dir + "signer.pem");
    signer.writeKeyPem(dir + "signer.key");
    std::string log;
    EXPECT_EQ(0, qxtest::run("openssl cms -sign -binary -in " + dir + "program -signer " + dir + "signer.pem -inkey " +
                                 dir + "signer.key -outform DER -out " + dir + "sig.der 2>&1",
                             &log))
        << log;
    std::string sig = WRX_ReadAll(dir + "sig.der");
    EXPECT_FALSE(sig.empty());
    std::string trailer;
    for (int i = 0; i < 4; ++i) trailer += (char)((sig.size() >> (8 * i)) & 0xFF);
    trailer += "QXCMSSIG";
    return program + sig + trailer;
}

// A publisher: a root and the code-signing certificate it issued.
struct Publisher {
    qxtest::TestCert root, signer;
    explicit Publisher(const std::string& name) {
        root = qxtest::makeCA(qxtest::KeyType::RSA2048, name + " Root");
        qxtest::CertSpec spec;
        spec.subject = {{"C", "CN"}, {"O", name}, {"CN", name + " Code Signing"}};
        spec.keyUsage = "critical,digitalSignature";
        spec.extKeyUsage = "codeSigning";
        signer = qxtest::makeCert(spec, &root);
    }
};

}  // namespace envhelper
