// What the set-up tools (softskf-tool, qxstore-tool) share: arguments, exit codes, secrets
// read from a file, standard input or the terminal (never from the command line, where other
// users could read them), and certificate and key files in PEM or DER.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace qxtool {

// Exit codes of the tools.
enum Exit : int {
    kOk = 0,
    kFailed = 1,     // the operation failed (the message says why)
    kUsage = 2,      // wrong arguments
    kWrongPin = 3,   // wrong PIN or password, or a locked PIN
    kExists = 4,     // the name is taken
    kNotFound = 5,   // no such token, application, container or certificate
    kBadFile = 6,    // a file that cannot be read or holds no usable certificate or key
};

// Text that is wiped when it goes.
class Secret {
public:
    Secret() = default;
    explicit Secret(std::string s) : m_s(std::move(s)) {}
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    Secret(Secret&& o) noexcept : m_s(std::move(o.m_s)) {}
    ~Secret();
    const std::string& str() const { return m_s; }
    const char* c_str() const { return m_s.c_str(); }
    bool empty() const { return m_s.empty(); }

private:
    std::string m_s;
};

struct Args {
    std::vector<std::string> positional;
    std::map<std::string, std::string> values;   // --name value
    std::set<std::string> flags;                 // --name
    bool has(const std::string& name) const { return values.count(name) || flags.count(name); }
    std::string value(const std::string& name, const std::string& def = std::string()) const;
};

// Splits argv[first..] into positionals and the options named (valueOptions take the next
// argument). Unknown options and a missing value end the tool with kUsage.
Args parseArgs(int argc, char** argv, int first, const std::set<std::string>& valueOptions,
               const std::set<std::string>& flagOptions, void (*usage)());

// Prints "<tool>: <message>" to standard error and ends the command with the code: the
// command's objects are destroyed on the way out (so that undo steps run), and runTool
// returns the code.
[[noreturn]] void die(int code, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void setToolName(const char* name);
int runTool(const std::function<int()>& command);

// A tool's main: the command named by the first argument runs with the rest split as
// parseArgs does; an unknown or missing command prints the usage (kUsage). Whatever the tool
// makes is its owner's only (umask 077).
struct Command {
    const char* name;
    std::function<int(const Args&)> run;
};
int toolMain(const char* tool, int argc, char** argv, void (*usage)(), const std::set<std::string>& valueOptions,
             const std::set<std::string>& flagOptions, const std::vector<Command>& commands);

// The whole file ("-": standard input); false when it cannot be read.
bool readFile(const std::string& path, std::string& out);

// A secret: the first line of the file named by option `option` ("-": standard input), or,
// without the option, asked on the terminal without echo (twice when confirm). Without the
// option and without a terminal the tool ends with kUsage, naming the option; an empty PIN
// ends it with kUsage too.
Secret readSecret(const Args& args, const std::string& option, const char* what, bool confirm = false);
// A password that may be empty: empty too when neither the option nor a terminal is there.
Secret readOptionalSecret(const Args& args, const std::string& option, const char* what);

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct PKeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;

// A certificate from a PEM or DER file; ends the tool with kBadFile when there is none.
X509Ptr loadCertificate(const std::string& path);
// A private key from a PEM (PKCS#8 or traditional) or DER file; kBadFile when there is none.
PKeyPtr loadPrivateKey(const std::string& path);

std::string derOf(X509* cert);
std::string serialHex(X509* cert);   // upper-case hexadecimal
std::string commonName(X509_NAME* name);

}  // namespace qxtool
