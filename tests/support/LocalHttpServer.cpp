// The same features the packaged cpp-httplib library was built with (its pkg-config flags).
#define CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_ZLIB_SUPPORT
#define CPPHTTPLIB_BROTLI_SUPPORT
#include <httplib.h>

#include "LocalHttpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <mutex>
#include <thread>

namespace qxtest {

// handle stores header names in lower case, so lowering the requested name makes the lookup ignore
// case. A missing header and an empty one both give "".
std::string RecordedRequest::header(const std::string& name) const {
    std::string n = name;
    std::transform(n.begin(), n.end(), n.begin(), [](unsigned char c) { return (char)std::tolower(c); });
    auto it = headers.find(n);
    return it == headers.end() ? std::string() : it->second;
}

// The lock guards replies and recorded, which the server's threads and the test use at the same
// time. The other members are set up and changed by the thread that owns the server object.
struct LocalHttpServer::Impl {
    std::unique_ptr<httplib::Server> server;
    bool tls = false;
    int port = -1;
    std::thread thread;
    mutable std::mutex lock;
    std::map<std::string, CannedReply> replies;
    std::vector<RecordedRequest> recorded;

    // Runs on a server thread for each request: records it, then answers with the reply set for
    // its path.
    void handle(const httplib::Request& req, httplib::Response& res) {
        RecordedRequest r;
        r.method = req.method;
        // The target still carries the query string, which req.path lacks. "/x?a=1" gives the
        // query "a=1" in its raw form.
        std::string target = req.target.empty() ? req.path : req.target;
        size_t q = target.find('?');
        r.path = req.path;
        r.query = q == std::string::npos ? std::string() : target.substr(q + 1);
        for (const auto& h : req.headers) {
            std::string n = h.first;
            std::transform(n.begin(), n.end(), n.begin(), [](unsigned char c) { return (char)std::tolower(c); });
            r.headers.emplace(n, h.second);
        }
        r.body = req.body;
        CannedReply reply;
        bool found = false;
        {
            std::lock_guard<std::mutex> g(lock);
            // Recorded before the reply is looked up, so requests that end in a 404 can be
            // inspected too.
            recorded.push_back(r);
            auto it = replies.find(req.path);
            if (it != replies.end()) {
                // Copied so that the lock can be released before the response is built, and so
                // that a later reply() call cannot change it halfway.
                reply = it->second;
                found = true;
            }
        }
        if (!found) {
            res.status = 404;
            res.set_content("no reply for " + req.path, "text/plain");
            return;
        }
        res.status = reply.status;
        for (const auto& h : reply.headers) res.set_header(h.first.c_str(), h.second);
        res.set_content(reply.body, reply.contentType.c_str());
    }

    void route() {
        auto h = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
        // The pattern matches any path, so the choice between a canned reply and a 404 is left to
        // handle.
        server->Get(".*", h);
        server->Post(".*", h);
        server->Put(".*", h);
        server->Delete(".*", h);
        server->Patch(".*", h);
    }
};

LocalHttpServer::LocalHttpServer() : m(new Impl) {
    m->server.reset(new httplib::Server);
    m->route();
}

LocalHttpServer::LocalHttpServer(const std::string& certPemPath, const std::string& keyPemPath) : m(new Impl) {
    // The certificate and key files are loaded here, but a failure only shows in start(), through
    // is_valid().
    m->server.reset(new httplib::SSLServer(certPemPath.c_str(), keyPemPath.c_str()));
    m->tls = true;
    m->route();
}

LocalHttpServer::~LocalHttpServer() { stop(); }

bool LocalHttpServer::start() {
    // A repeated start is harmless: the server is already up and keeps its port.
    if (m->thread.joinable()) return true;
    if (!m->server->is_valid()) return false;
    // Lets the system pick a free port. Binding happens before the thread starts, so the port is
    // known by the time start() returns.
    m->port = m->server->bind_to_any_port("127.0.0.1");
    if (m->port <= 0) return false;
    httplib::Server* s = m->server.get();
    m->thread = std::thread([s] { s->listen_after_bind(); });
    // Polls for at most 500 * 2 ms, about a second, until the server accepts requests; the return
    // value tells whether it got there.
    for (int i = 0; i < 500 && !s->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return s->is_running();
}

// Stopping makes the listening call return, and only then can the join finish. A second call finds
// no joinable thread, so the destructor may follow an explicit stop().
void LocalHttpServer::stop() {
    if (!m || !m->server) return;
    if (m->thread.joinable()) {
        m->server->stop();
        m->thread.join();
    }
}

int LocalHttpServer::port() const { return m->port; }

// Ends without a slash, so a path starting with "/" can be appended. The port is -1 until start()
// has bound one.
std::string LocalHttpServer::baseUrl() const {
    return std::string(m->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(m->port);
}

// The key is the path without a query. A second reply for the same path replaces the first, also
// while the server is running.
void LocalHttpServer::reply(const std::string& path, const CannedReply& r) {
    std::lock_guard<std::mutex> g(m->lock);
    m->replies[path] = r;
}

void LocalHttpServer::reply(const std::string& path, int status, const std::string& body,
                            const std::string& contentType) {
    CannedReply r;
    r.status = status;
    r.body = body;
    r.contentType = contentType;
    reply(path, r);
}

// Returns a copy taken under the lock, so the caller can walk it while more requests arrive.
std::vector<RecordedRequest> LocalHttpServer::requests() const {
    std::lock_guard<std::mutex> g(m->lock);
    return m->recorded;
}

std::vector<RecordedRequest> LocalHttpServer::requestsTo(const std::string& path) const {
    std::lock_guard<std::mutex> g(m->lock);
    std::vector<RecordedRequest> out;
    for (const auto& r : m->recorded)
        if (r.path == path) out.push_back(r);
    return out;
}

size_t LocalHttpServer::requestCount() const {
    std::lock_guard<std::mutex> g(m->lock);
    return m->recorded.size();
}

void LocalHttpServer::clearRequests() {
    std::lock_guard<std::mutex> g(m->lock);
    m->recorded.clear();
}

// Gives a port on which a connection should be refused. The system assigns a free one through port
// 0, getsockname reads it back, and the socket is closed. Returns -1 on failure. The number is not
// reserved afterwards, so use it soon.
int LocalHttpServer::closedPort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    int port = -1;
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);  // bound but never listened: nothing accepts on it now
    return port;
}

}  // namespace qxtest
