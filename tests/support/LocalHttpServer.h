// A local HTTP(S) server for tests: listens on 127.0.0.1 on a free port, serves canned replies
// per path and records every request it receives.
#pragma once
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qxtest {

struct RecordedRequest {
    std::string method;
    std::string path;    // without the query
    std::string query;   // raw query text, "" when none
    std::multimap<std::string, std::string> headers;  // names in lower case
    std::string body;
    // First value of a header (name in any case), "" when absent.
    std::string header(const std::string& name) const;
};

struct CannedReply {
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
};

class LocalHttpServer {
public:
    // Plain HTTP.
    LocalHttpServer();
    // TLS with the given PEM certificate (chain) and key files.
    LocalHttpServer(const std::string& certPemPath, const std::string& keyPemPath);
    ~LocalHttpServer();
    LocalHttpServer(const LocalHttpServer&) = delete;
    LocalHttpServer& operator=(const LocalHttpServer&) = delete;

    // Binds a free port and starts serving; false when the server cannot start.
    bool start();
    void stop();
    int port() const;
    // "http://127.0.0.1:<port>" (https for TLS).
    std::string baseUrl() const;
    std::string url(const std::string& path) const { return baseUrl() + path; }

    // Reply for a path (any method). Paths without a reply get 404 "no reply for <path>".
    void reply(const std::string& path, const CannedReply& r);
    void reply(const std::string& path, int status, const std::string& body,
               const std::string& contentType = "application/json");

    std::vector<RecordedRequest> requests() const;
    // Requests to one path, in arrival order.
    std::vector<RecordedRequest> requestsTo(const std::string& path) const;
    size_t requestCount() const;
    void clearRequests();

    // A port on 127.0.0.1 on which nothing listens (connections are refused).
    static int closedPort();

private:
    struct Impl;
    std::unique_ptr<Impl> m;
};

}  // namespace qxtest
