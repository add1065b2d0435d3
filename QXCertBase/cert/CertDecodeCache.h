// Certificates decoded once. Decoding a certificate costs about a third of an SM2 signature
// (OpenSSL 3 decodes its public key through the provider decoders), and the same few
// certificates come back at every enumeration, signature and verification: those of the
// filed objects and those that callers hand in. A small cache keyed by the certificate's
// Base64 text keeps the parsed certificates; the same bytes always parse the same, so an
// entry never goes stale, it only gives way to newer ones.
#pragma once

#include <cstddef>
#include <string>

#include <openssl/x509.h>

// The certificate of that Base64 text (a new reference: free it with X509_free), or null
// when the text is not a certificate. The object is shared with other callers and threads:
// read it, never change it (no X509_set_*, no set0/set1 of its fields). A certificate signed
// with SM2-with-SM3 comes with the default distinguishing ID set, as its signature needs.
X509* QXCachedCertFromB64(const std::string& certB64);

// OpenSSL checks an SM2 signature over a certificate with the distinguishing ID set on that
// certificate (the empty ID when none is set), and certificates are signed with the default
// ID: sets the default ID on a certificate signed with SM2-with-SM3 that has none. Only on a
// certificate nobody else uses yet.
void QXSetDefaultSm2Id(X509* x509);

// How many certificates the cache holds, and how many decodes it has done since the
// process started (for tests).
size_t QXCertCacheSize();
size_t QXCertCacheDecodes();
