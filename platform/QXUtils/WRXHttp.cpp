// CWRXHttp over libcurl: http and https only, TLS peers always verified (system store plus the
// CA file of [QXUtils] HttpCAFile), request bodies and secrets never logged.
#include "QXUtils.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace {

// No exchange took place (connection, name lookup, TLS, timeout, cancelled by the caller).
constexpr int32_t kErrHttpTransport = 10022;
// The downloaded body could not be written into the named file.
constexpr int32_t kErrFileWrite = 10011;

// The request types perform accepts: the plain one keeps the reply in memory, the download one
// streams a 2xx body to disk.
constexpr int kReqPlain = 1;
constexpr int kReqDownload = 3;

// Runs the process-wide curl setup once, even when several threads send their first request
// together.
void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Zero and negative settings fall back to the default, because curl reads a zero total timeout as
// no limit at all.
int settingSeconds(const char* key, int def) {
    int v = def;
    WRX_GetConfigByKey("QXUtils", key, v, def);
    return v > 0 ? v : def;
}

// "http" or "https" before "://"; anything else is refused before a request is made.
bool schemeAllowed(const std::string& url) {
    size_t p = url.find("://");
    if (p == std::string::npos || p == 0) return false;
    std::string s = WRX_Lower(url.substr(0, p));
    return s == "http" || s == "https";
}

// The address without its query and fragment, for the log (queries may carry tokens).
std::string urlForLog(const std::string& url) {
    size_t q = url.find_first_of("?#");
    return q == std::string::npos ? url : url.substr(0, q) + "?...";
}

// Frees the whole chain from its head, so a unique_ptr to the first node owns every header line.
struct SlistFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Header lines separated by CR LF or LF; each needs a name and a colon. Lines that would break
// the request framing are refused.
bool parseHeaderLines(const std::string& text, std::vector<std::string>& out) {
    size_t i = 0;
    // The bound includes size() so that text ending in a line break still terminates normally: the
    // last pass sees an empty line and moves i past the end.
    while (i <= text.size()) {
        size_t e = text.find('\n', i);
        if (e == std::string::npos) e = text.size();
        std::string line = text.substr(i, e - i);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        i = e + 1;
        if (line.empty()) continue;
        // The explicit length 2 is needed to get the zero byte into the search set. A CR that
        // belongs to the line ending is already gone here, so one found now lies inside the line.
        if (line.find_first_of(std::string("\r\0", 2)) != std::string::npos) return false;
        size_t colon = line.find(':');
        if (colon == 0 || colon == std::string::npos) return false;
        // Lines are added as they are checked, so after a false return out may hold the earlier
        // ones; perform then gives up the request.
        out.push_back(line);
    }
    return true;
}

// Null marks an unknown code, which perform refuses. The empty text of code 0 is valid and means
// that no Content-Type line is added.
const char* contentTypeText(int code) {
    switch (code) {
        case 0: return "";
        case 1: return "application/x-www-form-urlencoded";
        case 2: return "text/plain";
        case 3: return "application/xml";
        case 4: return "application/octet-stream";
        case 8: return "application/json";
        default: return nullptr;
    }
}

// State of one request, handed to the curl callbacks as their user pointer. It lives on the stack
// of perform and owns the temporary file, so each way out of perform, an exception included, runs
// dropPart.
struct Exchange {
    CURL* curl = nullptr;
    std::string body;
    std::string headers;
    // Download: the body of a 2xx reply goes into a private file beside the target, renamed
    // onto the target only when the whole exchange succeeded; other replies stay in memory.
    bool download = false;
    // Set once the first body chunk has settled where the body goes; toFile then holds for the
    // rest of the exchange.
    bool decided = false;
    bool toFile = false;
    // Tells perform that a callback stopped the transfer because of the disk and not the network.
    bool fileError = false;
    std::string target;
    std::string part;
    FILE* file = nullptr;
    std::string caFile;
    WRXHttpProgress progress = nullptr;

    ~Exchange() { dropPart(); }
    // Can be called repeatedly, since both members are reset after use. After a successful rename
    // part must already be empty, or this would unlink a name that is no longer in use.
    void dropPart() {
        if (file) {
            fclose(file);
            file = nullptr;
        }
        if (!part.empty()) {
            unlink(part.c_str());
            part.clear();
        }
    }
    // Creates missing directories, then the temporary file. For "/a/b.bin" the directory is "/a",
    // for "/b.bin" it is "/", and for a bare name it is the current one.
    bool openPart() {
        std::string dir = ".";
        size_t slash = target.find_last_of('/');
        if (slash != std::string::npos) dir = slash == 0 ? "/" : target.substr(0, slash);
        WRX_MakeDirs(dir);
        // The temporary name sits in the target's own directory, so the later rename stays on one
        // file system and replaces the target in one step.
        std::string tmpl = target + ".partXXXXXX";
        int fd = mkstemp(&tmpl[0]);
        if (fd < 0) return false;
        // Recorded as soon as the file exists, so that dropPart also removes it when fdopen fails
        // below.
        part = tmpl;
        file = fdopen(fd, "wb");
        if (!file) {
            close(fd);
            return false;
        }
        return true;
    }
};

// curl treats any return value other than the chunk length as a write error and ends the transfer.
// The status is known when the first chunk arrives, so the choice between file and memory is made
// there: a 404 page for a download goes into body and leaves the target untouched.
size_t onBody(char* data, size_t size, size_t n, void* user) {
    auto* x = static_cast<Exchange*>(user);
    size_t len = size * n;
    if (x->download && !x->decided) {
        long status = 0;
        curl_easy_getinfo(x->curl, CURLINFO_RESPONSE_CODE, &status);
        x->decided = true;
        x->toFile = status >= 200 && status < 300;
        if (x->toFile && !x->openPart()) {
            x->fileError = true;
            return 0;
        }
    }
    if (x->toFile) {
        if (fwrite(data, 1, len, x->file) != len) {
            x->fileError = true;
            return 0;
        }
        return len;
    }
    x->body.append(data, len);
    return len;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
    auto* x = static_cast<Exchange*>(user);
    size_t len = size * n;
    // A new status line starts the headers of the next reply (redirects, 100 Continue).
    if (len >= 5 && memcmp(data, "HTTP/", 5) == 0) x->headers.clear();
    x->headers.append(data, len);
    return len;
}

// A non-zero result makes curl abort the transfer, which perform then reports as a transport
// error. Exceptions from the caller's function end here as an abort, because they must not pass
// through curl's C frames.
int onProgress(void* user, curl_off_t dlTotal, curl_off_t dlNow, curl_off_t, curl_off_t) {
    auto* x = static_cast<Exchange*>(user);
    if (!x->progress) return 0;
    try {
        return x->progress(static_cast<double>(dlTotal), static_cast<double>(dlNow), nullptr) != 0 ? 1 : 0;
    } catch (...) {
        return 1;
    }
}

// Adds the trust anchors of the configured CA file to those curl loaded from the system store.
CURLcode onSslCtx(CURL*, void* sslCtx, void* user) {
    auto* x = static_cast<Exchange*>(user);
    if (x->caFile.empty()) return CURLE_OK;
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslCtx));
    if (!store || X509_STORE_load_file(store, x->caFile.c_str()) != 1) {
        // Entries left in the thread's OpenSSL error queue could be taken for a failure of a later
        // TLS call. A CA file that does not load is only logged; the handshake goes on with the
        // system anchors alone.
        ERR_clear_error();
        QX_LOG(1, "HttpCAFile not loaded:%s", x->caFile.c_str());
    }
    return CURLE_OK;
}

// Hands the code back so callers can write "return fail(...)". It needs a non-null result.
int fail(QXReqResult* result, int32_t code, const std::string& text) {
    result->code = code;
    result->text1 = text;
    return code;
}

// Returns 0 whenever an HTTP exchange completed, even with an error status; that status is then in
// result->code. A 404 gives return value 0 and code 404, a 204 gives 0 and 0. Non-zero return
// values mean bad input, a transport failure or a file that could not be written, and are repeated
// in result->code if there is a result. text1 and text3 carry the body, text2 the headers of the
// last reply.
int perform(const char* method, const std::string& url, const std::string* postBody, const char* contentType,
            const std::string& options, const std::string& headerText, QXReqResult* result, int reqType,
            WRXHttpProgress progress) {
    if (!result) {
        QX_LOG(0, "result is null");
        return QX_ERR_PARAM;
    }
    // Clears what an earlier call left, so a reused result cannot mix two replies.
    result->code = 0;
    result->text1.clear();
    result->text2.clear();
    result->text3.clear();

    // The length 4 keeps the zero byte in the set. Such a byte would cut the address short at
    // c_str(), so the checked and the requested address would differ.
    if (url.empty() || url.find_first_of(std::string("\r\n\0 ", 4)) != std::string::npos) {
        QX_LOG(0, "bad url");
        return fail(result, QX_ERR_PARAM, "bad address");
    }
    if (!schemeAllowed(url)) {
        QX_LOG(0, "scheme not allowed, url:%s", urlForLog(url).c_str());
        return fail(result, QX_ERR_PARAM, "only http and https addresses are accepted");
    }
    if (reqType != kReqPlain && reqType != kReqDownload) {
        QX_LOG(0, "reqType:%d", reqType);
        return fail(result, QX_ERR_PARAM, "unknown request type");
    }
    if (!contentType) {
        QX_LOG(0, "unknown content type");
        return fail(result, QX_ERR_PARAM, "unknown content type");
    }

    // Starts as an empty object, so omitted options read as defaults below.
    Json::Value opts(Json::objectValue);
    if (!options.empty() && (!WRX_ParseJson(options, opts) || !opts.isObject())) {
        QX_LOG(0, "request options are not a JSON object");
        return fail(result, QX_ERR_PARAM, "request options are not a JSON object");
    }
    std::vector<std::string> lines;
    std::string optHeader;
    WRX_GetJsonValue(opts, "header", optHeader, "");
    // Lines from the header argument come first, then those of the "header" option; both lists are
    // sent.
    if (!parseHeaderLines(headerText, lines) || !parseHeaderLines(optHeader, lines)) {
        QX_LOG(0, "bad header lines");
        return fail(result, QX_ERR_PARAM, "bad header lines");
    }

    // Declared before the curl handle and so destroyed after it, which keeps the callbacks' user
    // pointer valid for the handle's whole life.
    Exchange x;
    x.progress = progress;
    if (reqType == kReqDownload) {
        WRX_GetJsonValue(opts, "fileName", x.target, "");
        if (x.target.empty()) {
            QX_LOG(0, "download without fileName");
            return fail(result, QX_ERR_PARAM, "download needs {\"fileName\"}");
        }
        x.download = true;
    }
    std::string ca;
    WRX_GetConfigByKey("QXUtils", "HttpCAFile", ca, "");
    if (!ca.empty()) x.caFile = WRX_ExpandPath(ca);

    globalInit();
    std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return fail(result, kErrHttpTransport, "curl_easy_init failed");
    x.curl = curl.get();
    CURL* c = curl.get();

    std::unique_ptr<curl_slist, SlistFree> hdrs;
    auto addHeader = [&hdrs](const std::string& line) {
        curl_slist* n = curl_slist_append(hdrs.get(), line.c_str());
        if (n) {
            // curl_slist_append returns the head, which is the same pointer once the list is not
            // empty. Releasing first keeps reset from freeing the list it is about to own. On
            // failure the old list stays with hdrs.
            hdrs.release();
            hdrs.reset(n);
        }
        return n != nullptr;
    };
    bool ok = true;
    if (postBody && *contentType) ok = addHeader(std::string("Content-Type: ") + contentType);
    // A header name without a value removes the line curl would add itself, so larger bodies are
    // sent without waiting for a 100 Continue reply.
    if (postBody) ok = ok && addHeader("Expect:");
    for (const auto& l : lines) ok = ok && addHeader(l);
    if (!ok) return fail(result, kErrHttpTransport, "out of memory");

    char errbuf[CURL_ERROR_SIZE] = {0};
    int connectTimeout = settingSeconds("HttpConnectTimeout", 10);
    int timeout = x.download ? settingSeconds("HttpDownloadTimeout", 600) : settingSeconds("HttpTimeout", 30);

    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    // schemeAllowed has seen only the first address; these two options hold redirect targets to
    // the same schemes.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
    // Keeps curl from using signals for its timeouts, which would disturb a program with several
    // threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, onSslCtx);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &x);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, (long)connectTimeout);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, (long)timeout);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &x);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &x);
    curl_easy_setopt(c, CURLOPT_USERAGENT, "QXCertBase/1.0");
    // The empty text offers every compression this curl supports and turns on decoding, so onBody
    // receives unpacked data.
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
    if (progress) {
        // Progress calls are off by default, and setting the function alone does not start them.
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, &x);
    }
    if (postBody) {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        // curl keeps this pointer without copying, so the caller's string must outlive the
        // transfer. The explicit size below lets bodies contain zero bytes.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, postBody->data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, (curl_off_t)postBody->size());
    } else {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    }
    if (hdrs) curl_easy_setopt(c, CURLOPT_HTTPHEADER, hdrs.get());

    QX_LOG(2, "%s url:%s, reqType:%d", method, urlForLog(url).c_str(), reqType);
    CURLcode rc = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);

    // Checked before rc, because a stop by onBody also comes back as a curl error and would
    // otherwise be reported as a transport failure.
    if (x.fileError) {
        x.dropPart();
        QX_LOG(0, "download not written, file:%s", x.target.c_str());
        return fail(result, kErrFileWrite, "the downloaded body could not be written: " + x.target);
    }
    if (rc != CURLE_OK) {
        x.dropPart();
        // curl's own message is more specific when present; the generic text for the code stands
        // in when the buffer stayed empty.
        std::string msg = errbuf[0] ? errbuf : curl_easy_strerror(rc);
        // Address faults count as bad parameters. That includes a redirect to a scheme that is not
        // allowed, since curl reports it as an unsupported protocol.
        int32_t code = (rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL) ? (int32_t)QX_ERR_PARAM
                                                                                       : kErrHttpTransport;
        QX_LOG(1, "curl:%d, %s, url:%s", (int)rc, msg.c_str(), urlForLog(url).c_str());
        result->text2 = x.headers;
        return fail(result, code, msg);
    }

    result->text2 = x.headers;
    bool success = status >= 200 && status < 300;
    // Success is folded to 0, so 200 and 204 look alike to the caller.
    result->code = success ? 0 : (int32_t)status;
    if (x.download && success) {
        if (!x.file && !x.openPart()) {  // an empty body still makes an (empty) file
            x.dropPart();
            return fail(result, kErrFileWrite, "the downloaded body could not be written: " + x.target);
        }
        // The data is forced to disk before the rename, so the target name does not come to stand
        // for content that was still only buffered.
        bool flushed = fflush(x.file) == 0 && fsync(fileno(x.file)) == 0;
        // fclose stands first in the condition so that it runs even after a failed flush; the
        // other order would leave the file open.
        flushed = fclose(x.file) == 0 && flushed;
        x.file = nullptr;
        if (!flushed || rename(x.part.c_str(), x.target.c_str()) != 0) {
            x.dropPart();
            return fail(result, kErrFileWrite, "the downloaded body could not be written: " + x.target);
        }
        // The temporary name no longer exists after the rename, so the destructor has nothing left
        // to remove.
        x.part.clear();
    } else {
        // Also the path of a failed download, whose reply was kept in memory. After a successful
        // download text1 and text3 stay empty.
        result->text1 = x.body;
        result->text3 = x.body;
        if (!success && result->text1.empty()) result->text1 = "HTTP status " + std::to_string(status);
    }
    QX_LOG(2, "lRes:0, httpCode:%ld", status);
    return 0;
}

}  // namespace

CWRXHttp::CWRXHttp() = default;
CWRXHttp::~CWRXHttp() = default;

// text2 is the JSON options object and header holds raw header lines. Exceptions turn into the
// transport code, so none reaches the caller.
int CWRXHttp::Get(const std::string& url, const std::string& text2, const std::string& header, QXReqResult* result,
                  int reqType, WRXHttpProgress progress) {
    try {
        // The empty content type is there only to pass the null check; without a body no such line
        // is sent.
        return perform("GET", url, nullptr, "", text2, header, result, reqType, progress);
    } catch (...) {
        QX_LOG(0, "exception");
        if (result) fail(result, kErrHttpTransport, "internal error");
        return kErrHttpTransport;
    }
}

// Has no header argument of its own, so extra lines go into the "header" field of the options in
// text2. An unknown contentType is refused inside perform.
int CWRXHttp::Post(const std::string& url, const std::string& body, const std::string& text2, QXReqResult* result,
                   int contentType, int reqType, WRXHttpProgress progress) {
    try {
        return perform("POST", url, &body, contentTypeText(contentType), text2, "", result, reqType, progress);
    } catch (...) {
        QX_LOG(0, "exception");
        if (result) fail(result, kErrHttpTransport, "internal error");
        return kErrHttpTransport;
    }
}

namespace {

// Path and query of an address ("/" when it has none).
std::string requestTarget(const std::string& url) {
    size_t p = url.find("://");
    size_t start = p == std::string::npos ? 0 : p + 3;
    size_t slash = url.find('/', start);
    if (slash == std::string::npos) return "/";
    size_t frag = url.find('#', slash);
    return url.substr(slash, frag == std::string::npos ? std::string::npos : frag - slash);
}

// Gives "" when the HMAC cannot be computed, which GetSignatureHead passes on as its own failure.
std::string hmacSha256B64(const std::string& key, const std::string& msg) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!HMAC(EVP_sha256(), key.data(), (int)key.size(), reinterpret_cast<const unsigned char*>(msg.data()),
              msg.size(), mac, &len))
        return std::string();
    std::string out = WRX_Base64Encode(mac, len);
    OPENSSL_cleanse(mac, sizeof mac);
    return out;
}

}  // namespace

// Header lines authenticating a request to the maker's services: the signature is the Base64
// HMAC-SHA256, keyed with appSecret, over
//   METHOD "\n" path-and-query "\n" server "\n" timestamp "\n" nonce [ "\n" extra line ]...
// funcType: 0 GET, 1 POST, 2 PUT, 3 DELETE. Lines are joined with CR LF; "" on bad input.
std::string CWRXHttp::GetSignatureHead(int funcType, const std::string& url, const std::string& server,
                                       const std::string& appId, const std::string& appSecret,
                                       const std::vector<std::string>& extra, const std::string& contentType) {
    try {
        static const char* const kMethods[] = {"GET", "POST", "PUT", "DELETE"};
        // funcType indexes kMethods directly, so this range and the table must change together.
        if (funcType < 0 || funcType > 3) {
            QX_LOG(0, "funcType:%d", funcType);
            return std::string();
        }
        // Line breaks separate the fields of both the signed text and the header block, so one
        // inside a value would shift the fields behind it.
        auto clean = [](const std::string& s) { return s.find_first_of(std::string("\r\n\0", 3)) == std::string::npos; };
        if (!clean(url) || !clean(server) || !clean(appId) || !clean(contentType)) {
            QX_LOG(0, "bad header input");
            return std::string();
        }
        for (const auto& l : extra)
            if (!clean(l)) {
                QX_LOG(0, "bad extra header line");
                return std::string();
            }
        long long ts = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
        std::string timestamp = std::to_string(ts);
        // 16 random bytes written as 32 hex digits.
        std::string nonce = WRX_CharToHex(WRX_GenRand(16));
        // The receiver must rebuild exactly this text, so order, separators and the millisecond
        // timestamp have to match the header values sent below.
        std::string msg = std::string(kMethods[funcType]) + "\n" + requestTarget(url) + "\n" + server + "\n" +
                          timestamp + "\n" + nonce;
        for (const auto& l : extra) msg += "\n" + l;
        std::string sig = hmacSha256B64(appSecret, msg);
        if (sig.empty()) return std::string();

        std::string out;
        if (!contentType.empty()) out += "Content-Type: " + contentType + "\r\n";
        out += "X-QX-AppId: " + appId + "\r\n";
        out += "X-QX-Timestamp: " + timestamp + "\r\n";
        out += "X-QX-Nonce: " + nonce + "\r\n";
        // No CR LF at the end: each extra line brings its own in front. The result fits the header
        // argument of Get, which splits it again in parseHeaderLines.
        out += "X-QX-Signature: " + sig;
        for (const auto& l : extra) out += "\r\n" + l;
        return out;
    } catch (...) {
        QX_LOG(0, "exception");
        return std::string();
    }
}

// uri: a path ("/v1/time") or a whole address (returned as it is). host: "name", "name:port"
// or an address with a scheme (and maybe a path prefix). port: decimal text; "" or "0" adds
// none, nor does a host that names its own port. https chooses the scheme for a bare host.
std::string CWRXHttp::GetCompleteUrl(const std::string& uri, const std::string& host, const std::string& port,
                                     bool https) {
    try {
        // A whole address wins over host, port and https, which are then ignored.
        if (uri.find("://") != std::string::npos) return uri;
        std::string h = host;
        size_t b = h.find_first_not_of(" \t");
        size_t e = h.find_last_not_of(" \t");
        // A host of nothing but blanks gives "", as does one with no name in front of its path.
        if (b == std::string::npos) return std::string();
        h = h.substr(b, e - b + 1);
        std::string scheme, rest;
        size_t p = h.find("://");
        if (p == std::string::npos) {
            scheme = https ? "https" : "http";
            rest = h;
        } else {
            scheme = h.substr(0, p);
            rest = h.substr(p + 3);
        }
        size_t slash = rest.find('/');
        std::string authority = rest.substr(0, slash);
        std::string prefix = slash == std::string::npos ? std::string() : rest.substr(slash);
        while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
        if (authority.empty()) return std::string();
        // An IPv6 address has colons of its own: "[::1]" ends in a bracket and so has no port,
        // while "[::1]:8443" does.
        bool hasPort = authority.back() != ']' && authority.find(':') != std::string::npos;
        if (!hasPort && !port.empty() && port != "0") authority += ":" + port;
        std::string path = uri;
        // An empty uri stays empty, so the result is the bare host and prefix without a slash at
        // the end.
        if (!path.empty() && path[0] != '/') path = "/" + path;
        return scheme + "://" + authority + prefix + path;
    } catch (...) {
        return std::string();
    }
}
