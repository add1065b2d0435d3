// The same features the packaged cpp-httplib library was built with (its pkg-config flags
// name them too).
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#ifndef CPPHTTPLIB_ZLIB_SUPPORT
#define CPPHTTPLIB_ZLIB_SUPPORT
#endif
#ifndef CPPHTTPLIB_BROTLI_SUPPORT
#define CPPHTTPLIB_BROTLI_SUPPORT
#endif
#include <httplib.h>

#include "RenewalService.h"

#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

namespace qxtest {

namespace {

// Error codes of the service.
const int kBadRequest = 40001;
const int kUnknownRequest = 40004;

std::string Bytes(const unsigned char* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

std::string Random(size_t n) {
    std::string out(n, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(&out[0]), static_cast<int>(n));
    return out;
}

std::string TripleDesCbc(const std::string& key, const std::string& iv, const std::string& plain) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    std::string out(plain.size() + 16, '\0');
    int n1 = 0, n2 = 0;
    bool ok = ctx &&
              EVP_EncryptInit_ex(ctx, EVP_des_ede3_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                                 reinterpret_cast<const unsigned char*>(iv.data())) == 1 &&
              EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(&out[0]), &n1,
                                reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size())) == 1 &&
              EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(&out[0]) + n1, &n2) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) return std::string();
    out.resize(static_cast<size_t>(n1 + n2));
    return out;
}

// The subject entries of a name, in order.
std::vector<std::pair<std::string, std::string>> Entries(const X509_NAME* name) {
    std::vector<std::pair<std::string, std::string>> out;
    for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
        const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
        int nid = OBJ_obj2nid(X509_NAME_ENTRY_get_object(e));
        unsigned char* utf8 = nullptr;
        int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(e));
        if (n >= 0 && nid != NID_undef) out.emplace_back(OBJ_nid2sn(nid), Bytes(utf8, static_cast<size_t>(n)));
        OPENSSL_free(utf8);
    }
    return out;
}

Json::Value Reply(int errCode, const Json::Value& data = Json::Value(Json::objectValue)) {
    Json::Value r(Json::objectValue);
    r["errCode"] = errCode;
    r["msg"] = errCode ? "refused" : "ok";
    r["data"] = data;
    return r;
}

}  // namespace

struct RenewalService::Impl {
    TestCert ca;
    httplib::Server server;
    std::thread thread;
    int port = -1;
    mutable std::mutex lock;
    bool available = true;
    int refuse = 0;
    int pending = 0;
    int64_t validity = 2 * 365 * 86400LL;
    long next = 100;
    std::vector<Issued> issued;
    std::map<long, int> polls;   // requestNo -> polls answered
    std::vector<Json::Value> finishes;
    std::vector<std::string> paths;

    // The certificates for a request, or a reason.
    int Issue(const std::string& ukeySN, const Json::Value& request, Issued& out) {
        if (!request.isObject() || !request["csrB64"].isString() || !request["pkB64"].isString()) return kBadRequest;
        std::string csrB64 = request["csrB64"].asString();
        std::string der = unb64(csrB64);
        const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
        X509_REQ* req = d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size()));
        EVP_PKEY* key = req ? X509_REQ_get_pubkey(req) : nullptr;
        bool good = key && X509_REQ_verify(req, key) == 1;
        // The key the client names must be the request's.
        if (good) {
            const unsigned char* pk = nullptr;
            int pkLen = 0;
            X509_PUBKEY_get0_param(nullptr, &pk, &pkLen, nullptr, X509_REQ_get_X509_PUBKEY(req));
            good = Bytes(pk, static_cast<size_t>(pkLen)) == unb64(request["pkB64"].asString());
        }
        if (!good) {
            EVP_PKEY_free(key);
            X509_REQ_free(req);
            return kBadRequest;
        }
        CertSpec sign;
        sign.key = PKeyPtr(key, PKeyFree());
        sign.subject = Entries(X509_REQ_get_subject_name(req));
        sign.notAfterOffset = validity;
        sign.keyUsage = "critical,digitalSignature,nonRepudiation";
        X509_REQ_free(req);
        CertSpec enc;
        enc.keyType = KeyType::RSA2048;
        enc.subject = sign.subject;
        enc.notAfterOffset = validity;
        enc.keyUsage = "critical,keyEncipherment,dataEncipherment";
        out.ukeySN = ukeySN;
        out.csrB64 = csrB64;
        out.sign = makeCert(sign, &ca);
        out.enc = makeCert(enc, &ca);
        out.taskNo = next++;
        out.requestNo = next++;
        return 0;
    }

    // The escrowed encryption key pair for the signing key.
    static std::string Escrow(const Issued& is) {
        std::string key = Random(24), iv = Random(8);
        unsigned char* d = nullptr;
        int n = i2d_PrivateKey(is.enc.key.get(), &d);   // PKCS#1 RSAPrivateKey
        std::string plain = n > 0 ? Bytes(d, static_cast<size_t>(n)) : std::string();
        OPENSSL_clear_free(d, n > 0 ? static_cast<size_t>(n) : 0);
        Json::Value doc(Json::objectValue);
        doc["symAlg"] = 8;
        doc["encSymKey"] = b64(pkeyEncrypt(is.sign.key.get(), key));
        doc["encKeyData"] = b64(TripleDesCbc(key, iv, plain));
        doc["iv"] = b64(iv);
        Json::StreamWriterBuilder w;
        w["indentation"] = "";
        return Json::writeString(w, doc);
    }

    Json::Value Handle(const std::string& path, const Json::Value& body) {
        std::lock_guard<std::mutex> g(lock);
        paths.push_back(path);
        if (!body.isObject()) return Reply(kBadRequest);
        if (path == "/v3/cert-expand/check") {
            Json::Value data(Json::objectValue);
            data["available"] = available;
            return Reply(0, data);
        }
        if (path == "/v3/cert-expand/request") {
            if (refuse) return Reply(refuse);
            Issued is;
            int rc = Issue(body["ukeySN"].isString() ? body["ukeySN"].asString() : std::string(), body["request"], is);
            if (rc) return Reply(rc);
            issued.push_back(is);
            Json::Value data(Json::objectValue);
            data["taskNo"] = static_cast<Json::Int64>(is.taskNo);
            data["requestNo"] = static_cast<Json::Int64>(is.requestNo);
            return Reply(0, data);
        }
        if (path == "/v3/cert-expand/result") {
            long requestNo = body["requestNo"].isIntegral() ? static_cast<long>(body["requestNo"].asInt64()) : -1;
            for (const Issued& is : issued) {
                if (is.requestNo != requestNo) continue;
                int answered = polls[requestNo]++;
                Json::Value data(Json::objectValue);
                if (pending < 0 || answered < pending) {
                    data["status"] = 0;
                    return Reply(0, data);
                }
                data["status"] = 1;
                data["signCert"] = is.sign.b64();
                data["encCert"] = is.enc.b64();
                data["encKeyPair"] = Escrow(is);
                return Reply(0, data);
            }
            return Reply(kUnknownRequest);
        }
        if (path == "/v3/cert-expand/finish") {
            finishes.push_back(body);
            return Reply(0);
        }
        return Reply(kBadRequest);
    }
};

RenewalService::RenewalService(const TestCert& ca) : m(new Impl) {
    m->ca = ca;
    m->server.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
        Json::Value body;
        Json::CharReaderBuilder b;
        std::string errs;
        std::unique_ptr<Json::CharReader> r(b.newCharReader());
        if (!r->parse(req.body.data(), req.body.data() + req.body.size(), &body, &errs)) body = Json::Value();
        Json::StreamWriterBuilder w;
        res.set_content(Json::writeString(w, m->Handle(req.path, body)), "application/json");
    });
}

RenewalService::~RenewalService() {
    if (m->thread.joinable()) {
        m->server.stop();
        m->thread.join();
    }
}

bool RenewalService::start() {
    if (m->thread.joinable()) return true;
    m->port = m->server.bind_to_any_port("127.0.0.1");
    if (m->port <= 0) return false;
    httplib::Server* s = &m->server;
    m->thread = std::thread([s] { s->listen_after_bind(); });
    for (int i = 0; i < 500 && !s->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return s->is_running();
}

int RenewalService::port() const { return m->port; }

std::string RenewalService::baseUrl() const { return "http://127.0.0.1:" + std::to_string(m->port); }

void RenewalService::setAvailable(bool available) {
    std::lock_guard<std::mutex> g(m->lock);
    m->available = available;
}

void RenewalService::setRefuseRequests(int errCode) {
    std::lock_guard<std::mutex> g(m->lock);
    m->refuse = errCode;
}

void RenewalService::setPendingPolls(int polls) {
    std::lock_guard<std::mutex> g(m->lock);
    m->pending = polls;
}

void RenewalService::setValidity(int64_t seconds) {
    std::lock_guard<std::mutex> g(m->lock);
    m->validity = seconds;
}

std::vector<RenewalService::Issued> RenewalService::issued() const {
    std::lock_guard<std::mutex> g(m->lock);
    return m->issued;
}

std::vector<Json::Value> RenewalService::finishes() const {
    std::lock_guard<std::mutex> g(m->lock);
    return m->finishes;
}

std::vector<std::string> RenewalService::paths() const {
    std::lock_guard<std::mutex> g(m->lock);
    return m->paths;
}

}  // namespace qxtest
