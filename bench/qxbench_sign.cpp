// Signing and verification through the exported interface, on a software SKF token with
// the PIN cached, each against the same SM2 operation done directly with OpenSSL in the same
// run: QX_SignData (raw SM2 0x10000 and national PKCS#7 0x20000) against an EVP SM2 signature
// (SM3, user ID 1234567812345678) over the same data, and QX_VerifySignedData (raw and
// PKCS#7) against an EVP verification of the token's raw signature with its certificate's key.
//
// OpenSSL cannot assemble PKCS#7 signed data around an SM2 signature, so the PKCS#7 rows
// are compared with the bare OpenSSL SM2 signature / verification of the same data.
//
// Every signature the loops produce or consume is checked once before anything is timed.
//
// "PIN cached": each QX_SignData enumerates twice; the main rows run with the driver's
// keep-open switch set, one more row (QX_SignData_Raw_DefaultSettings) with the default
// settings, where an open token that did not change is not opened again either, so that its
// login (and the cached PIN) survives; that row also shows its ratio to the keep-open row.
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <openssl/x509.h>

#include "BenchSupport.h"
#include "QXCertBase.h"
#include "QXUtils.h"

namespace {

using qxbench::fail;

const std::vector<int64_t> kSizes = {256, 64 * 1024};

struct Sample {
    std::string data;
    std::string dataB64;
    std::string rawSigB64;  // the token's r || s
    std::string p7B64;      // national-profile PKCS#7 from the token
};

struct Fixture {
    std::string certSN;
    std::string certB64;
    qxtest::PKeyPtr tokenPub;    // public key of the token's signing certificate
    qxtest::PKeyPtr opensslKey;  // a key pair of OpenSSL's own for the signing baseline
    std::map<int64_t, Sample> samples;
};
Fixture* g = nullptr;
qxbench::BenchHome* g_home = nullptr;
int g_dialogsBeforeDefault = -1;  // PIN dialogs when the default-settings row began

const char* kPkcs7Note = "(vs raw OpenSSL SM2: no SM2 PKCS#7 assembly in OpenSSL)";

std::string sizeText(int64_t n) { return n >= 1024 ? std::to_string(n / 1024) + " KiB" : std::to_string(n) + " B"; }

int signOnce(const std::string& dataB64, long type, std::string& out) {
    // Base64 of an attached PKCS#7 is about 4/3 of the data plus the certificate and the
    // signer information.
    std::vector<char> buf(dataB64.size() * 2 + 16384);
    ULONG len = static_cast<ULONG>(buf.size());
    int rc = QX_SignData(g->certSN.c_str(), dataB64.c_str(), type, "", buf.data(), &len);
    if (rc == 0) out.assign(buf.data());
    return rc;
}

void checkSample(int64_t size) {
    Sample s;
    s.data = qxbench::payload(static_cast<size_t>(size));
    s.dataB64 = WRX_Base64Encode(s.data);
    const std::string changed = s.data + "!";
    const std::string what = " (" + sizeText(size) + ")";

    int rc = signOnce(s.dataB64, QX_EXT_SIGN_RAW, s.rawSigB64);
    if (rc) fail("QX_SignData raw" + what, rc);
    std::string rs = WRX_Base64Decode(s.rawSigB64);
    if (rs.size() != 64) fail("raw signature is " + std::to_string(rs.size()) + " bytes, not r || s" + what);
    // Independent oracle: OpenSSL verifies the token's signature with the certificate's key.
    if (!qxbench::opensslSm2Verify(g->tokenPub.get(), s.data, qxbench::rawSigToDer(rs)))
        fail("OpenSSL rejects the raw signature of QX_SignData" + what);
    if (qxbench::opensslSm2Verify(g->tokenPub.get(), changed, qxbench::rawSigToDer(rs)))
        fail("OpenSSL accepts the raw signature over changed data" + what);
    if ((rc = QX_VerifySignedData(s.data, s.rawSigB64, g->certB64, QX_SIGN_RAW, "")))
        fail("QX_VerifySignedData raw" + what, rc);
    if (QX_VerifySignedData(changed, s.rawSigB64, g->certB64, QX_SIGN_RAW, "") == 0)
        fail("QX_VerifySignedData accepts a raw signature over changed data" + what);

    if ((rc = signOnce(s.dataB64, QX_EXT_SIGN_PKCS7_GM, s.p7B64))) fail("QX_SignData PKCS#7" + what, rc);
    if ((rc = QX_VerifySignedData(s.data, s.p7B64, "", QX_SIGN_PKCS7_GM, "")))
        fail("QX_VerifySignedData PKCS#7" + what, rc);
    if (QX_VerifySignedData(changed, s.p7B64, "", QX_SIGN_PKCS7_GM, "") == 0)
        fail("QX_VerifySignedData accepts PKCS#7 over changed data" + what);

    std::string ossl = qxbench::opensslSm2Sign(g->opensslKey.get(), s.data);
    if (ossl.empty() || !qxbench::opensslSm2Verify(g->opensslKey.get(), s.data, ossl))
        fail("OpenSSL SM2 baseline signature" + what);
    g->samples[size] = std::move(s);
}

// ---------------------------------------------------------------------------------------

void BM_OpenSSL_SM2Sign(benchmark::State& st) {
    const Sample& s = g->samples.at(st.range(0));
    qxbench::LoopClock clock;
    for (auto _ : st) {
        std::string sig = qxbench::opensslSm2Sign(g->opensslKey.get(), s.data);
        if (sig.empty()) {
            st.SkipWithError("OpenSSL SM2 sign failed");
            break;
        }
        benchmark::DoNotOptimize(sig.data());
    }
    qxbench::recordBaseline("sign/" + std::to_string(st.range(0)), clock.nsPerIteration(st));
}

void signLoop(benchmark::State& st, long type, const char* row, const char* note) {
    const Sample& s = g->samples.at(st.range(0));
    std::vector<char> buf(s.dataB64.size() * 2 + 16384);
    qxbench::LoopClock clock;
    for (auto _ : st) {
        ULONG len = static_cast<ULONG>(buf.size());
        int rc = QX_SignData(g->certSN.c_str(), s.dataB64.c_str(), type, "", buf.data(), &len);
        if (rc) {
            st.SkipWithError(("QX_SignData: " + std::to_string(rc)).c_str());
            break;
        }
        benchmark::DoNotOptimize(buf.data());
    }
    qxbench::recordRatio(st, std::string(row) + ", " + sizeText(st.range(0)), clock.nsPerIteration(st),
                         "sign/" + std::to_string(st.range(0)), note);
}

void BM_QX_SignData_Raw(benchmark::State& st) { signLoop(st, QX_EXT_SIGN_RAW, "QX_SignData raw 0x10000", ""); }
void BM_QX_SignData_PKCS7(benchmark::State& st) {
    signLoop(st, QX_EXT_SIGN_PKCS7_GM, "QX_SignData PKCS#7 0x20000", kPkcs7Note);
}

void BM_OpenSSL_SM2Verify(benchmark::State& st) {
    const Sample& s = g->samples.at(st.range(0));
    const std::string der = qxbench::rawSigToDer(WRX_Base64Decode(s.rawSigB64));
    qxbench::LoopClock clock;
    for (auto _ : st) {
        if (!qxbench::opensslSm2Verify(g->tokenPub.get(), s.data, der)) {
            st.SkipWithError("OpenSSL SM2 verify failed");
            break;
        }
    }
    qxbench::recordBaseline("verify/" + std::to_string(st.range(0)), clock.nsPerIteration(st));
}

void verifyLoop(benchmark::State& st, bool pkcs7) {
    const Sample& s = g->samples.at(st.range(0));
    const std::string& sig = pkcs7 ? s.p7B64 : s.rawSigB64;
    const std::string cert = pkcs7 ? "" : g->certB64;
    const QX_SignType type = pkcs7 ? QX_SIGN_PKCS7_GM : QX_SIGN_RAW;
    qxbench::LoopClock clock;
    for (auto _ : st) {
        int rc = QX_VerifySignedData(s.data, sig, cert, type, "");
        if (rc) {
            st.SkipWithError(("QX_VerifySignedData: " + std::to_string(rc)).c_str());
            break;
        }
    }
    std::string row = pkcs7 ? "QX_VerifySignedData PKCS#7 (2)" : "QX_VerifySignedData raw (1)";
    qxbench::recordRatio(st, row + ", " + sizeText(st.range(0)), clock.nsPerIteration(st),
                         "verify/" + std::to_string(st.range(0)), pkcs7 ? kPkcs7Note : "");
}

void BM_QX_VerifySignedData_Raw(benchmark::State& st) { verifyLoop(st, false); }
void BM_QX_VerifySignedData_PKCS7(benchmark::State& st) { verifyLoop(st, true); }

// The default settings: every enumeration of the sign path opens the token again, so each
// call logs in anew through the (headless) PIN dialog.
void BM_QX_SignData_Raw_DefaultSettings(benchmark::State& st) {
    int before = g_home->pinDialogs();
    if (g_dialogsBeforeDefault < 0) g_dialogsBeforeDefault = before;
    g_home->configure(qxbench::kUserPin, false);
    signLoop(st, QX_EXT_SIGN_RAW, "QX_SignData raw 0x10000, default settings", "");
    g_home->configure(qxbench::kUserPin, true);
    if (st.iterations()) {
        double dialogsPerCall =
            static_cast<double>(g_home->pinDialogs() - before) / static_cast<double>(st.iterations());
        st.counters["pin_dialogs_per_call"] = dialogsPerCall;
        // The same row measured with the keep-open switch ran first (QX_SignData_Raw).
        double ns = qxbench::rowNs("QX_SignData raw 0x10000, " + sizeText(st.range(0)));
        double mine = qxbench::rowNs("QX_SignData raw 0x10000, default settings, " + sizeText(st.range(0)));
        char note[96];
        if (ns > 0 && mine > 0)
            snprintf(note, sizeof note, "(%.2fx keep-open; %.2f PIN dialogs per call)", mine / ns, dialogsPerCall);
        else
            snprintf(note, sizeof note, "(%.2f PIN dialogs per call)", dialogsPerCall);
        qxbench::setRowNote("QX_SignData raw 0x10000, default settings, " + sizeText(st.range(0)), note);
    }
}

void registerAll() {
    using Fn = void (*)(benchmark::State&);
    const std::pair<const char*, Fn> benches[] = {
        {"OpenSSL_SM2Sign", BM_OpenSSL_SM2Sign},
        {"QX_SignData_Raw", BM_QX_SignData_Raw},
        {"QX_SignData_PKCS7", BM_QX_SignData_PKCS7},
        {"OpenSSL_SM2Verify", BM_OpenSSL_SM2Verify},
        {"QX_VerifySignedData_Raw", BM_QX_VerifySignedData_Raw},
        {"QX_VerifySignedData_PKCS7", BM_QX_VerifySignedData_PKCS7},
    };
    for (const auto& b : benches) {
        benchmark::internal::Benchmark* r = benchmark::RegisterBenchmark(b.first, b.second);
        for (int64_t n : kSizes) r->Arg(n);
        r->UseRealTime()->Unit(benchmark::kMicrosecond);
    }
    benchmark::RegisterBenchmark("QX_SignData_Raw_DefaultSettings", BM_QX_SignData_Raw_DefaultSettings)
        ->Arg(kSizes.front())
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
}

}  // namespace

int main(int argc, char** argv) {
    qxbench::BenchHome home;  // before the first library call
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    Fixture fixture;
    g = &fixture;
    g_home = &home;
    home.configure(qxbench::kUserPin, true);
    qxtest::TestCert ca = qxtest::makeCA(qxtest::KeyType::SM2, "QX Bench CA");
    qxbench::trustCA(ca);
    qxtest::TestCert cert = qxbench::provisionToken("QXBENCH0001", ca);
    fixture.certSN = cert.serialHex();
    fixture.certB64 = cert.b64();
    fixture.tokenPub = cert.key;
    fixture.opensslKey = qxtest::makeKey(qxtest::KeyType::SM2);

    int rc = QX_SetIsUseCachePin(1);
    if (rc) fail("QX_SetIsUseCachePin(1)", rc);
    std::vector<std::string> serials;
    rc = QX_GetAllCert(serials);
    bool found = false;
    for (const std::string& sn : serials) found = found || sn == fixture.certSN;
    if (!found) fail("QX_GetAllCert does not list the token's certificate " + fixture.certSN, rc);

    for (int64_t n : kSizes) checkSample(n);
    int dialogs = home.pinDialogs();
    printf("Checks passed: token signatures verify with OpenSSL and QX_VerifySignedData, changed data is "
           "rejected; PIN dialogs so far: %d\n",
           dialogs);
    fflush(stdout);

    registerAll();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    qxbench::printSummary("Ratios, system / OpenSSL (wall time per operation):");
    int cached = (g_dialogsBeforeDefault >= 0 ? g_dialogsBeforeDefault : home.pinDialogs()) - dialogs;
    printf("PIN dialogs during the PIN-cached loops: %d%s\n", cached,
           cached == 0 ? " (the PIN stayed cached)" : "  WARNING: the PIN was asked for again");
    QX_CleanCertCache();
    return 0;
}
