// Fuzz target: the server library's handling of replies. A local HTTP server answers every
// request with the input: its first byte picks the operation and the HTTP status, the rest
// is the body. Each operation must answer with a code whatever the service sends.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "QXServerApi.h"
#include "QXUtils.h"
#include "pkcs7_fuzz_common.h"

namespace {

std::mutex g_mu;
int g_status = 200;
std::string g_body;
std::string g_base;
httplib::Server* g_server = nullptr;

const int kStatuses[] = {200, 200, 200, 201, 404, 500};
const char kCert[] = "MIIBszCCAVmgAwIBAgIUXXXX";   // no certificate: the reply's are what is checked

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    QxFuzzQuietHome();
    g_server = new httplib::Server;   // lives as long as the process
    g_server->Post(".*", [](const httplib::Request&, httplib::Response& res) {
        std::lock_guard<std::mutex> g(g_mu);
        res.status = g_status;
        res.set_content(g_body, "application/json");
    });
    int port = g_server->bind_to_any_port("127.0.0.1");
    if (port <= 0) abort();
    std::thread([] { g_server->listen_after_bind(); }).detach();
    while (!g_server->is_running()) std::this_thread::yield();
    g_base = "http://127.0.0.1:" + std::to_string(port);
    std::string home = getenv("QX_HOME");
    if (home.back() != '/') home += '/';
    if (FILE* f = fopen((home + "config.ini").c_str(), "w")) {
        fprintf(f, "[QXUtils]\nLogLevel=0\n[QXServerApi]\nCertServiceQuery=%s\nSealService=%s\n", g_base.c_str(),
                g_base.c_str());
        fclose(f);
    }
    WRX_ReloadConfig();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    {
        std::lock_guard<std::mutex> g(g_mu);
        g_status = kStatuses[(data[0] >> 4) % (sizeof kStatuses / sizeof kStatuses[0])];
        g_body.assign(reinterpret_cast<const char*>(data + 1), size - 1);
    }
    _init_Info_s init;
    init.ip = g_base;
    init.appId = "fuzz";
    init.appSecret = "secret";
    std::vector<_seal_Info_s> seals;
    std::string reply, t1, t2, t3, t4;
    long taskNo = 0, requestNo = 0;
    int status = 0;
    bool available = false;
    switch (data[0] % 10) {
    case 0: QXSER_CertServiceQuery("01AB", "TOKEN", &reply); break;
    case 1: QX_GetSealListByCert_JMD(kCert, "TOKEN", 1, seals); break;
    case 2: QX_GetSealListByRDL(kCert, "TOKEN", "1.2.156.10197.1.501", "MTIz", "c2ln", 1, seals, true); break;
    case 3: QX_UKeyEventUpload("TOKEN", "01AB", "name", 1); break;
    case 4: QXSER_UploadRecord(1, "{\"a\":1}"); break;
    case 5: {
        CCloudCheckCert c;
        if (c.Init(init) == 0) c.CheckCert(kCert);
        break;
    }
    default: {
        CECertExpand c;
        if (c.Init(init) != 0) break;
        if (data[0] % 10 == 6) c.CheckServiceRequest("TOKEN", available);
        if (data[0] % 10 == 7) c.SendExpandRequest("TOKEN", "{\"csr\":\"x\"}", taskNo, requestNo);
        if (data[0] % 10 == 8) c.GetDoubleCertRequest(7, t1, t2, t3, t4, status);
        if (data[0] % 10 == 9) c.UploadFinish(1, 7, "ZW5j", "c2ln", "TOKEN");
        break;
    }
    }
    return 0;
}
