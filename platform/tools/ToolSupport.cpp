/*
 * Runs a command-line tool made of named commands and gives those commands their common helpers.
 * toolMain() picks the command by the first argument, parses the rest and runs it inside
 * runTool(), which turns an ending by die() into the exit code. The helpers for files, secrets,
 * certificates and keys mostly report trouble by calling die() themselves, so callers need no
 * error paths, but they must run under runTool() or the exception goes uncaught. Secrets come from
 * a file or from the terminal, and temporary copies are wiped along the way.
 */
#include "ToolSupport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <iterator>

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>

namespace qxtool {

namespace {

// Only the pointer is kept, so the name given to setToolName() must live as long as messages are
// printed.
const char* g_tool = "tool";

// Thrown by die() and caught in runTool(). It is not derived from std::exception, so a command
// that catches std::exception does not swallow a request to exit.
struct ExitRequest {
    int code;
};

std::string firstLine(const std::string& text) {
    // Stops at either character, so "123456\r\n" gives "123456" with no stray carriage return in
    // the PIN.
    size_t end = text.find_first_of("\r\n");
    return end == std::string::npos ? text : text.substr(0, end);
}

// Reads one line from the terminal with echo off.
bool askTerminal(const std::string& prompt, std::string& out) {
    // Opening the terminal itself keeps the prompt out of a redirected standard output.
    int fd = open("/dev/tty", O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    struct termios old;
    bool haveTermios = tcgetattr(fd, &old) == 0;
    if (haveTermios) {
        struct termios quiet = old;
        // ECHONL is cleared too, so the typed line end is not shown; the newline written after
        // reading moves the cursor on instead.
        quiet.c_lflag &= ~(tcflag_t)(ECHO | ECHONL);
        tcsetattr(fd, TCSAFLUSH, &quiet);
    }
    if (write(fd, prompt.data(), prompt.size()) < 0) { /* the prompt is a courtesy */ }
    std::string line;
    char c;
    bool ok = false;
    // Input that ends before a line end leaves ok false, although the characters read so far are
    // still handed over.
    while (read(fd, &c, 1) == 1) {
        if (c == '\n' || c == '\r') {
            ok = true;
            break;
        }
        line += c;
    }
    if (haveTermios) tcsetattr(fd, TCSAFLUSH, &old);
    if (write(fd, "\n", 1) < 0) { /* as above */ }
    close(fd);
    // After the swap line holds the former content of out, and that is what gets wiped.
    out.swap(line);
    OPENSSL_cleanse(&line[0], line.size());
    return ok;
}

bool haveTerminal() {
    int fd = open("/dev/tty", O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    close(fd);
    // Standard input must be a terminal as well, so a script with piped input gets an error
    // instead of a prompt that waits.
    return isatty(STDIN_FILENO) == 1;
}

}  // namespace

Secret::~Secret() {
    if (!m_s.empty()) OPENSSL_cleanse(&m_s[0], m_s.size());
}

std::string Args::value(const std::string& name, const std::string& def) const {
    auto it = values.find(name);
    return it == values.end() ? def : it->second;
}

void setToolName(const char* name) { g_tool = name; }

void die(int code, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::fprintf(stderr, "%s: ", g_tool);
    std::vfprintf(stderr, fmt, ap);
    std::fprintf(stderr, "\n");
    va_end(ap);
    // Throwing rather than calling exit() lets destructors run, which close handles and wipe
    // secrets.
    throw ExitRequest{code};
}

int runTool(const std::function<int()>& command) {
    try {
        return command();
    } catch (const ExitRequest& e) {
        return e.code;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", g_tool, e.what());
        return kFailed;
    }
}

Args parseArgs(int argc, char** argv, int first, const std::set<std::string>& valueOptions,
               const std::set<std::string>& flagOptions, void (*usage)()) {
    Args a;
    for (int i = first; i < argc; ++i) {
        std::string s = argv[i];
        // A lone "-" and "--" are too short to be options and count as positional arguments.
        if (s.size() > 2 && s.compare(0, 2, "--") == 0) {
            std::string name = s.substr(2);
            if (valueOptions.count(name)) {
                if (i + 1 >= argc) {
                    usage();
                    die(kUsage, "--%s needs a value", name.c_str());
                }
                // The next argument is taken as it is, even if it starts with "--". When an option
                // is repeated, the last value wins.
                a.values[name] = argv[++i];
            } else if (flagOptions.count(name)) {
                a.flags.insert(name);
            } else {
                usage();
                die(kUsage, "unknown option --%s", name.c_str());
            }
        } else {
            a.positional.push_back(s);
        }
    }
    return a;
}

int toolMain(const char* tool, int argc, char** argv, void (*usage)(), const std::set<std::string>& valueOptions,
             const std::set<std::string>& flagOptions, const std::vector<Command>& commands) {
    setToolName(tool);
    // Files the tool creates are for their owner only: a requested mode of 0666 becomes 0600.
    umask(077);
    std::string name = argc > 1 ? argv[1] : "";
    for (const Command& c : commands)
        if (name == c.name)
            return runTool([&] { return c.run(parseArgs(argc, argv, 2, valueOptions, flagOptions, usage)); });
    usage();
    return kUsage;
}

bool readFile(const std::string& path, std::string& out) {
    if (path == "-") {
        // Standard input is read to its end, so only one option of a run can usefully name "-".
        out.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
        return !std::cin.bad();
    }
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    out.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    return !f.bad();
}

namespace {

Secret secretFrom(const Args& args, const std::string& option, const char* what, bool confirm) {
    if (args.values.count(option)) {
        std::string path = args.value(option);
        std::string text;
        if (!readFile(path, text)) die(kBadFile, "cannot read the %s from %s", what, path.c_str());
        // Only the first line is kept; the full text is wiped right after. A PIN from a file is
        // not confirmed, whatever confirm says.
        Secret s(firstLine(text));
        if (!text.empty()) OPENSSL_cleanse(&text[0], text.size());
        return s;
    }
    if (!haveTerminal())
        die(kUsage, "no %s given: name a file with --%s (\"-\" reads standard input)", what, option.c_str());
    std::string first;
    if (!askTerminal(std::string(what) + ": ", first)) die(kUsage, "no %s entered", what);
    Secret s(std::move(first));
    if (confirm) {
        std::string again;
        askTerminal(std::string(what) + " again: ", again);
        bool same = again == s.str();
        if (!again.empty()) OPENSSL_cleanse(&again[0], again.size());
        if (!same) die(kUsage, "the two entries of the %s differ", what);
    }
    return s;
}

}  // namespace

Secret readSecret(const Args& args, const std::string& option, const char* what, bool confirm) {
    Secret s = secretFrom(args, option, what, confirm);
    // Emptiness is refused here and not in secretFrom(), because readOptionalSecret() lets an
    // empty entry through.
    if (s.empty()) die(kUsage, "the %s is empty", what);
    return s;
}

Secret readOptionalSecret(const Args& args, const std::string& option, const char* what) {
    // With neither option nor terminal the answer is an empty Secret, not an error.
    if (!args.values.count(option) && !haveTerminal()) return Secret();
    return secretFrom(args, option, what, false);
}

X509Ptr loadCertificate(const std::string& path) {
    std::string data;
    if (!readFile(path, data)) die(kBadFile, "cannot read %s", path.c_str());
    BIO* b = BIO_new_mem_buf(data.data(), (int)data.size());
    // PEM is tried first and DER second. Of a PEM file with several certificates, the first is
    // used.
    X509* x = b ? PEM_read_bio_X509(b, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(b);
    if (!x) {
        const unsigned char* p = reinterpret_cast<const unsigned char*>(data.data());
        x = d2i_X509(nullptr, &p, (long)data.size());
    }
    if (!x) die(kBadFile, "%s holds no certificate (PEM or DER)", path.c_str());
    return X509Ptr(x);
}

PKeyPtr loadPrivateKey(const std::string& path) {
    std::string data;
    if (!readFile(path, data)) die(kBadFile, "cannot read %s", path.c_str());
    BIO* b = BIO_new_mem_buf(data.data(), (int)data.size());
    // No pass phrase prompt: an encrypted key file is refused rather than asked about.
    EVP_PKEY* k = b ? PEM_read_bio_PrivateKey(b, nullptr, [](char*, int, int, void*) { return 0; }, nullptr) : nullptr;
    BIO_free(b);
    if (!k) {
        const unsigned char* p = reinterpret_cast<const unsigned char*>(data.data());
        k = d2i_AutoPrivateKey(nullptr, &p, (long)data.size());
    }
    // The file's content is wiped before the check, so it is cleared on failure too.
    if (!data.empty()) OPENSSL_cleanse(&data[0], data.size());
    if (!k) die(kBadFile, "%s holds no unencrypted private key (PEM or DER)", path.c_str());
    return PKeyPtr(k);
}

std::string derOf(X509* cert) {
    unsigned char* p = nullptr;
    // With p null, i2d_X509 allocates the buffer, which has to be freed here. A failure yields an
    // empty string.
    int n = i2d_X509(cert, &p);
    std::string der = n > 0 ? std::string(reinterpret_cast<char*>(p), (size_t)n) : std::string();
    OPENSSL_free(p);
    return der;
}

std::string serialHex(X509* cert) {
    BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
    // Whole bytes are written in upper case, so serial number 10 reads "0A".
    char* hex = bn ? BN_bn2hex(bn) : nullptr;
    std::string s = hex ? hex : "";
    OPENSSL_free(hex);
    BN_free(bn);
    return s;
}

std::string commonName(X509_NAME* name) {
    // A name longer than 255 bytes is cut to fit; a missing one gives an empty string.
    char buf[256] = {0};
    if (!name || X509_NAME_get_text_by_NID(name, NID_commonName, buf, sizeof buf) < 0) return std::string();
    return buf;
}

}  // namespace qxtool
