// Signing from several threads at once through QX_SignData (raw SM2, 256 bytes, PIN cached),
// with 8 software SKF tokens present: one thread against 8 threads on 8 tokens (one each) and
// 16 threads on one token. A token signs one thing at a time, so the figure to beat on one
// token is the single thread; on 8 tokens the signatures can run side by side.
//
// Figures are signatures per second of all threads together, compared with one thread in
// the same run; the OpenSSL row is one thread signing with an OpenSSL key of its own. Each
// setting (default, and the driver's keep-open switch) runs its own rows.
//
// Every signature of the timed loops is checked once beforehand with OpenSSL.
#include <atomic>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "QXCertBase.h"
#include "QXUtils.h"

namespace {

using qxbench::fail;

const int kTokens = 8;
const size_t kDataSize = 256;

struct Fixture {
    std::vector<qxtest::TestCert> certs;  // one per token
    std::string data, dataB64;
    qxtest::PKeyPtr opensslKey;
};
Fixture* g = nullptr;
qxbench::BenchHome* g_home = nullptr;
std::map<bool, double> g_oneThreadNs;  // ns per signature of one thread, by keep-open switch
std::atomic<int> g_failures{0};

int signWith(const qxtest::TestCert& cert, std::string* out = nullptr) {
    std::vector<char> buf(512);
    ULONG len = static_cast<ULONG>(buf.size());
    int rc = QX_SignData(cert.serialHex().c_str(), g->dataB64.c_str(), QX_EXT_SIGN_RAW, "", buf.data(), &len);
    if (rc == 0 && out) out->assign(buf.data());
    return rc;
}

void BM_OpenSSL_SM2Sign(benchmark::State& st) {
    qxbench::LoopClock clock;
    for (auto _ : st) {
        std::string sig = qxbench::opensslSm2Sign(g->opensslKey.get(), g->data);
        if (sig.empty()) {
            st.SkipWithError("OpenSSL SM2 sign failed");
            break;
        }
        benchmark::DoNotOptimize(sig.data());
    }
    qxbench::recordRow("OpenSSL SM2 sign, 1 thread", clock.nsPerIteration(st), "");
}

// mode 0: one thread on token 0; 1: thread i on token i; 2: every thread on token 0.
void BM_Threads(benchmark::State& st, bool keepOpen, int mode) {
    if (st.thread_index() == 0) {
        g_home->configure(qxbench::kUserPin, keepOpen);
        std::vector<std::string> serials;
        QX_GetAllCert(serials);  // the first pass after a change files the objects again
        if (serials.size() != static_cast<size_t>(kTokens)) fail("QX_GetAllCert does not list the 8 tokens");
    }
    const qxtest::TestCert& cert = g->certs[mode == 1 ? st.thread_index() % kTokens : 0];
    qxbench::LoopClock clock;
    for (auto _ : st) {
        if (signWith(cert) != 0) {
            ++g_failures;
            st.SkipWithError("QX_SignData failed");
            break;
        }
    }
    if (st.thread_index() != 0) return;
    // All threads ran the same number of iterations over the same wall time.
    const double nsPerSignature = clock.nsPerIteration(st) / st.threads();
    const std::string setting = keepOpen ? "keep-open" : "default settings";
    std::string name;
    std::string ratio;
    if (mode == 0) {
        g_oneThreadNs[keepOpen] = nsPerSignature;
        name = "QX_SignData, 1 thread, " + setting;
        ratio = "1.0x one thread";
    } else {
        name = mode == 1 ? "QX_SignData, 8 threads on 8 tokens, " + setting
                         : "QX_SignData, 16 threads on 1 token, " + setting;
        auto one = g_oneThreadNs.find(keepOpen);
        if (one != g_oneThreadNs.end() && nsPerSignature > 0) {
            char buf[64];
            snprintf(buf, sizeof buf, "%.2fx one thread's signatures/s", one->second / nsPerSignature);
            ratio = buf;
            st.counters["x_1thread"] = one->second / nsPerSignature;
        } else {
            ratio = "(1-thread row not run)";
        }
    }
    st.counters["signatures_per_s"] = 1e9 / nsPerSignature;
    qxbench::recordRow(name, nsPerSignature, ratio);
}

}  // namespace

int main(int argc, char** argv) {
    qxbench::BenchHome home;  // before the first library call
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    Fixture fixture;
    g = &fixture;
    g_home = &home;
    home.configure(qxbench::kUserPin, false);
    qxtest::TestCert ca = qxtest::makeCA(qxtest::KeyType::SM2, "QX Bench CA");
    qxbench::trustCA(ca);
    for (int i = 0; i < kTokens; ++i) {
        char serial[32];
        snprintf(serial, sizeof serial, "QXTHREADS%02d", i + 1);
        fixture.certs.push_back(qxbench::provisionToken(serial, ca));
    }
    fixture.data = qxbench::payload(kDataSize);
    fixture.dataB64 = WRX_Base64Encode(fixture.data);
    fixture.opensslKey = qxtest::makeKey(qxtest::KeyType::SM2);

    int rc = QX_SetIsUseCachePin(1);
    if (rc) fail("QX_SetIsUseCachePin(1)", rc);
    for (bool keepOpen : {false, true}) {
        home.configure(qxbench::kUserPin, keepOpen);
        for (const qxtest::TestCert& cert : fixture.certs) {
            std::string sig;
            if ((rc = signWith(cert, &sig))) fail("QX_SignData on " + cert.serialHex(), rc);
            if (!qxbench::opensslSm2Verify(cert.key.get(), fixture.data, qxbench::rawSigToDer(WRX_Base64Decode(sig))))
                fail("OpenSSL rejects the signature of " + cert.serialHex());
        }
    }
    printf("Checks passed: a signature on each of the %d tokens verifies with OpenSSL (both settings)\n", kTokens);
    fflush(stdout);

    benchmark::RegisterBenchmark("OpenSSL_SM2Sign", BM_OpenSSL_SM2Sign)->UseRealTime()->Unit(benchmark::kMicrosecond);
    for (bool keepOpen : {false, true}) {
        const std::string suffix = keepOpen ? "_KeepOpen" : "";
        benchmark::RegisterBenchmark(("QX_SignData_1Thread" + suffix).c_str(), BM_Threads, keepOpen, 0)
            ->Threads(1)
            ->UseRealTime()
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("QX_SignData_8Threads8Tokens" + suffix).c_str(), BM_Threads, keepOpen, 1)
            ->Threads(8)
            ->UseRealTime()
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("QX_SignData_16Threads1Token" + suffix).c_str(), BM_Threads, keepOpen, 2)
            ->Threads(16)
            ->UseRealTime()
            ->Unit(benchmark::kMicrosecond);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    qxbench::printSummary("Signing from several threads (wall time per signature, all threads together):");
    int dialogs = home.pinDialogs();
    printf("PIN dialogs: %d (one per token and setting is the least there can be)\n", dialogs);
    QX_CleanCertCache();
    return g_failures.load() ? 1 : 0;
}
