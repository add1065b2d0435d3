// A certificate-renewal service for tests: listens on 127.0.0.1 and speaks the renewal
// protocol of the server library (QXServerProtocol.h, /v3/cert-expand/...). For every
// request it receives it issues real certificates from its CA: a signing certificate for the
// request's key and subject, and an encryption certificate for a key pair it makes, which it
// hands back escrowed to the request's key (the session key enciphered to that key with RSA
// PKCS#1 v1.5, the PKCS#1 private key under it in DES-EDE3-CBC).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <json/json.h>

#include "CertFactory.h"

namespace qxtest {

class RenewalService {
public:
    explicit RenewalService(const TestCert& ca);
    ~RenewalService();
    RenewalService(const RenewalService&) = delete;
    RenewalService& operator=(const RenewalService&) = delete;

    bool start();
    int port() const;
    std::string baseUrl() const;   // "http://127.0.0.1:<port>"

    // What the service answers.
    void setAvailable(bool available);
    // A request is refused with this errCode (0: requests are served).
    void setRefuseRequests(int errCode);
    // The result of a request is pending for this many polls first (-1: for ever).
    void setPendingPolls(int polls);
    // Validity of the signing certificates it issues, seconds from now.
    void setValidity(int64_t seconds);

    struct Issued {
        std::string ukeySN;
        std::string csrB64;
        TestCert sign, enc;
        long taskNo = 0, requestNo = 0;
    };
    std::vector<Issued> issued() const;
    // Bodies of the completion uploads, parsed.
    std::vector<Json::Value> finishes() const;
    // Paths requested, in order of arrival.
    std::vector<std::string> paths() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m;
};

}  // namespace qxtest
