// Shared pieces of the benchmark programs: a throw-away data root, software SKF tokens
// provisioned through the driver's own calls, and the bookkeeping that turns a measured
// loop into a ratio against its OpenSSL baseline.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "CertFactory.h"
#include "SoftSkf.h"

namespace qxbench {

// A fresh data root under $TMPDIR (or /tmp), set as QX_HOME for the life of the object and
// removed with everything in it afterwards. Create it before the first library call.
class BenchHome {
public:
    BenchHome();
    ~BenchHome();
    BenchHome(const BenchHome&) = delete;
    BenchHome& operator=(const BenchHome&) = delete;
    const std::string& path() const { return m_path; }  // ends in '/'
    // Settings: the software SKF driver, no device-event threads, the PIN dialog answered
    // from a file only the owner can read. keepTokenOpen sets the driver's own switch
    // (key "softskf.dll"): an enumeration then matches a token to its filed object by token
    // serial instead of opening the token again, so the token's login (and with it a
    // cached PIN) survives the enumerations of the sign path.
    void configure(const std::string& userPin, bool keepTokenOpen) const;
    // How many PIN dialogs the headless UI library has recorded so far.
    int pinDialogs() const;

private:
    std::string m_path;
};

// Prints a message, removes the data root and ends the program with status 1.
[[noreturn]] void fail(const std::string& what, long code = 0);

// The software SKF driver, loaded from the module directory (the same module the library
// loads, so both see the same devices).
struct SkfDriver {
    void* module = nullptr;
#define QXBENCH_PFN(name, params) PFN_##name name = nullptr;
    SKF_API_FUNCTIONS(QXBENCH_PFN)
#undef QXBENCH_PFN
    PFN_SOFTSKF_CreateDevice CreateDevice = nullptr;
};
const SkfDriver& driver();

extern const char* const kUserPin;

// A present token with one application and one container holding an SM2 key pair made in
// the token and its signing certificate issued by ca; the CA goes into the ROOT store once.
qxtest::TestCert provisionToken(const std::string& serial, const qxtest::TestCert& ca);
void trustCA(const qxtest::TestCert& ca);

// A 64-byte r || s signature as the DER SEQUENCE of two INTEGERs that OpenSSL verifies.
std::string rawSigToDer(const std::string& rs);
// OpenSSL one-shot SM2 sign / verify with SM3 and the user ID 1234567812345678.
std::string opensslSm2Sign(EVP_PKEY* key, const std::string& msg);
bool opensslSm2Verify(EVP_PKEY* key, const std::string& msg, const std::string& derSig);

// Deterministic payload of a given size.
std::string payload(size_t size);

// Wall time of one benchmark loop: start before `for (auto _ : state)`, read after it.
class LoopClock {
public:
    LoopClock() : m_t0(std::chrono::steady_clock::now()) {}
    double nsPerIteration(const benchmark::State& st) const;

private:
    std::chrono::steady_clock::time_point m_t0;
};

// Baselines are recorded by the OpenSSL benchmarks (registered, and therefore run, before
// the system ones); a system benchmark then gets the counter "x_openssl" = its time / the
// baseline's and a row in the summary. Without a recorded baseline (filtered out) only the
// summary notes it.
void recordBaseline(const std::string& key, double ns);
void recordRatio(benchmark::State& st, const std::string& row, double ns, const std::string& baselineKey,
                 const std::string& note = "");
// A row without a baseline (for scaling figures).
void recordRow(const std::string& row, double ns, const std::string& ratioText);
void printSummary(const char* title);
// The time of a recorded row (0 when none), and a note added to it afterwards.
double rowNs(const std::string& row);
void setRowNote(const std::string& row, const std::string& note);

}  // namespace qxbench
