// Certificate enumeration through the exported interface (QX_GetAllCert) with 1, 8, 32 and
// 64 software SKF tokens present, each holding one SM2 signing certificate. Tokens are added
// between the runs, outside the timed loops; each run first checks that the list holds
// exactly the certificates of the tokens present.
//
// Two settings: the default, where a token that is open and unchanged is asked only whether
// its applications, containers and certificates are still the ones it had, and
// QX_GetAllCert_KeepOpen with the driver's keep-open switch, where a token found again by its
// serial only has its certificates read back through its open handles. The last rows
// compare the time per token at 64 tokens with that at 32 (the same figure: the time grows
// with the number of tokens, not faster).
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "QXCertBase.h"
#include "QXUtils.h"

namespace {

using qxbench::fail;

qxtest::TestCert* g_ca = nullptr;
std::set<std::string> g_serials;  // certificate serials on the tokens present
double g_oneTokenNs[2] = {0, 0};  // by keep-open switch
std::map<int64_t, double> g_perTokenNs[2];  // by keep-open switch and token count
qxbench::BenchHome* g_home = nullptr;

void ensureTokens(size_t n) {
    while (g_serials.size() < n) {
        char name[32];
        snprintf(name, sizeof name, "QXBENCH%04zu", g_serials.size() + 1);
        g_serials.insert(qxbench::provisionToken(name, *g_ca).serialHex());
    }
}

void BM_QX_GetAllCert(benchmark::State& st, bool keepOpen) {
    const size_t tokens = static_cast<size_t>(st.range(0));
    ensureTokens(tokens);
    g_home->configure(qxbench::kUserPin, keepOpen);
    std::vector<std::string> serials;
    int rc = QX_GetAllCert(serials);  // the first pass after a change files the new objects
    std::set<std::string> listed(serials.begin(), serials.end());
    if (listed != g_serials || serials.size() != tokens) {
        st.SkipWithError(("QX_GetAllCert listed " + std::to_string(serials.size()) + " certificates for " +
                          std::to_string(tokens) + " tokens (result " + std::to_string(rc) + ")")
                             .c_str());
        return;
    }
    qxbench::LoopClock clock;
    for (auto _ : st) {
        serials.clear();
        QX_GetAllCert(serials);
        benchmark::DoNotOptimize(serials.data());
    }
    double ns = clock.nsPerIteration(st);
    st.counters["tokens"] = static_cast<double>(tokens);
    st.counters["ms_per_token"] = ns / 1e6 / static_cast<double>(tokens);
    if (tokens == 1) g_oneTokenNs[keepOpen] = ns;
    g_perTokenNs[keepOpen][static_cast<int64_t>(tokens)] = ns / static_cast<double>(tokens);
    std::string ratio;
    if (g_oneTokenNs[keepOpen] > 0) {
        double r = ns / g_oneTokenNs[keepOpen];
        st.counters["x_1token"] = r;
        char buf[48];
        snprintf(buf, sizeof buf, "%.1fx of 1 token", r);
        ratio = buf;
    }
    qxbench::recordRow(std::string("QX_GetAllCert") + (keepOpen ? " keep-open" : "") + ", " + std::to_string(tokens) +
                           (tokens == 1 ? " token" : " tokens"),
                       ns, ratio);
}

}  // namespace

int main(int argc, char** argv) {
    qxbench::BenchHome home;  // before the first library call
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    g_home = &home;
    home.configure(qxbench::kUserPin, false);
    qxtest::TestCert ca = qxtest::makeCA(qxtest::KeyType::SM2, "QX Bench CA");
    g_ca = &ca;

    // Ascending token counts, so that each run only adds tokens.
    for (int64_t n : {1, 8, 32, 64}) {
        for (bool keepOpen : {false, true}) {
            benchmark::RegisterBenchmark(keepOpen ? "QX_GetAllCert_KeepOpen" : "QX_GetAllCert", BM_QX_GetAllCert, keepOpen)
                ->Arg(n)
                ->UseRealTime()
                ->Unit(benchmark::kMicrosecond);
        }
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    for (bool keepOpen : {false, true}) {
        auto& perToken = g_perTokenNs[keepOpen];
        if (!perToken.count(32) || !perToken.count(64)) continue;
        char buf[64];
        snprintf(buf, sizeof buf, "%.2fx the time per token at 32", perToken[64] / perToken[32]);
        qxbench::recordRow(std::string("Time per token at 64 tokens") + (keepOpen ? ", keep-open" : ""),
                           perToken[64], buf);
    }

    qxbench::printSummary("Enumeration (wall time per call):");
    QX_CleanCertCache();
    return 0;
}
