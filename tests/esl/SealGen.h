// Seal and seal-signature fixtures made without the code under test: the DER comes from
// `openssl asn1parse -genconf`, the signatures from `openssl pkeyutl` (SM2 with the default
// user ID) and `openssl dgst` (RSA).
#pragma once

#include <ctime>
#include <stdexcept>
#include <string>
#include <vector>

#include "../verify/TrustEnv.h"
#include "CertFactory.h"
#include "TestHome.h"

namespace qxtest {

// Reads the bytes as unsigned, so 0x89 gives "89" rather than a negative index. Zero bytes are
// kept.
inline std::string hexOf(const std::string& bytes) {
    static const char d[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

// Two-digit year: 0 gives 700101000000Z. gmtime_r is needed because the Z claims UTC whatever the
// machine's time zone.
inline std::string utcText(int64_t t) {
    time_t tt = (time_t)t;
    struct tm tmv;
    gmtime_r(&tt, &tmv);
    char buf[32];
    strftime(buf, sizeof buf, "%y%m%d%H%M%SZ", &tmv);
    return buf;
}

// Four-digit year: 0 gives 19700101000000Z.
inline std::string genText(int64_t t) {
    time_t tt = (time_t)t;
    struct tm tmv;
    gmtime_r(&tt, &tmv);
    char buf[32];
    strftime(buf, sizeof buf, "%Y%m%d%H%M%SZ", &tmv);
    return buf;
}

// Owns one temporary directory and removes it on leaving scope. Copies are forbidden because two
// owners would delete the same tree. Names are joined straight to m_dir, so it must end in a
// slash.
class ScratchDir {
public:
    ScratchDir() : m_dir(makeTempDir("qxseal.")) {}
    ~ScratchDir() { removeTree(m_dir); }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    std::string put(const std::string& name, const std::string& bytes) const {
        writeFile(m_dir + name, bytes);
        return m_dir + name;
    }
    std::string path(const std::string& name) const { return m_dir + name; }

private:
    std::string m_dir;
};

// Sections of an asn1parse -genconf file; every item is "TYPE:value" text.
class Gen {
public:
    static std::string ia5(const std::string& s) { return "IA5STRING:" + s; }
    static std::string utf8(const std::string& s) { return "UTF8String:" + s; }
    static std::string integer(long v) { return "INTEGER:" + std::to_string(v); }
    // Hex carries zero bytes and newlines, which plain text in the configuration file would not.
    static std::string octets(const std::string& b) { return "FORMAT:HEX,OCTETSTRING:" + hexOf(b); }
    static std::string bits(const std::string& b) { return "FORMAT:HEX,BITSTRING:" + hexOf(b); }
    static std::string oid(const std::string& o) { return "OID:" + o; }
    static std::string utc(int64_t t) { return "UTCTIME:" + utcText(t); }
    static std::string gen(int64_t t) { return "GENTIME:" + genText(t); }
    static std::string boolean(bool b) { return b ? "BOOLEAN:TRUE" : "BOOLEAN:FALSE"; }

    // Stores the items as a section and returns a reference to it: a first call with two items
    // writes [s0] with f0 and f1 and returns SEQUENCE:s0. The reference has meaning only in this
    // Gen, which holds the section. No items give an empty SEQUENCE.
    std::string seq(const std::vector<std::string>& items) {
        std::string name = "s" + std::to_string(m_n++);
        m_sections += "[" + name + "]\n";
        for (size_t i = 0; i < items.size(); ++i) m_sections += "f" + std::to_string(i) + "=" + items[i] + "\n";
        return "SEQUENCE:" + name;
    }

    // DER of one item, made by the openssl command line.
    std::string der(const std::string& item) const {
        ScratchDir s;
        // The asn1 line has to come first: after a section header it would belong to that section
        // and not be found.
        std::string conf = s.put("g.cnf", "asn1=" + item + "\n" + m_sections);
        std::string out = s.path("g.der");
        // Throws, so that a fixture that was not built cannot be mistaken for a refused seal.
        if (run("openssl asn1parse -genconf " + conf + " -out " + out + " -noout >/dev/null 2>&1") != 0)
            throw std::runtime_error("asn1parse -genconf failed");
        return readFile(out);
    }

private:
    // Never cleared, so an item can be encoded alone and then again inside a larger one.
    std::string m_sections;
    int m_n = 0;
};

inline bool isSm2Key(const TestCert& c) { return EVP_PKEY_is_a(c.key.get(), "SM2"); }

// SM2 (DER signature, default user ID) or RSA PKCS#1 v1.5 with SHA-256.
inline std::string opensslSign(const TestCert& signer, const std::string& msg) {
    ScratchDir s;
    std::string key = s.put("k.pem", signer.keyPem());
    std::string in = s.put("m.bin", msg);
    // With -rawin openssl hashes the message itself, and for SM2 the distid enters that hash, so
    // signing and verifying must use the same ID.
    std::string cmd = isSm2Key(signer)
                          ? "openssl pkeyutl -sign -rawin -digest sm3 -pkeyopt distid:1234567812345678 -inkey " +
                                key + " -in " + in + " -out " + s.path("s.bin")
                          : "openssl dgst -sha256 -sign " + key + " -out " + s.path("s.bin") + " " + in;
    if (run(cmd + " >/dev/null 2>&1") != 0) throw std::runtime_error("openssl sign failed");
    return readFile(s.path("s.bin"));
}

inline bool opensslVerify(const TestCert& signer, const std::string& msg, const std::string& sig) {
    ScratchDir s;
    std::string cert = s.put("c.pem", signer.pem());
    std::string in = s.put("m.bin", msg);
    std::string sf = s.put("s.bin", sig);
    std::string cmd;
    if (isSm2Key(signer)) {
        cmd = "openssl pkeyutl -verify -certin -rawin -digest sm3 -pkeyopt distid:1234567812345678 -inkey " + cert +
              " -in " + in + " -sigfile " + sf;
    } else {
        // dgst -verify wants a bare public key, so it is first taken from the certificate.
        std::string pub = s.path("p.pem");
        if (run("openssl x509 -in " + cert + " -pubkey -noout > " + pub + " 2>/dev/null") != 0) return false;
        cmd = "openssl dgst -sha256 -verify " + pub + " -signature " + sf + " " + in;
    }
    return run(cmd + " >/dev/null 2>&1") == 0;
}

const char* const kSm2Oid = "1.2.156.10197.1.501";
const char* const kRsaOid = "1.2.840.113549.1.1.11";

struct SealSpec {
    bool gb = false;
    std::string esID = "ES-0001";
    std::vector<std::string> certList;  // DER entries
    int certListType = 1;               // _GB only
    int64_t createDate = 0, validStart = 0, validEnd = 0;
    bool extDatas = false;
    std::string algOid;                 // empty: by the maker's key
    bool signSealSignSrc = false;       // older layout: the maker signs SESealSignSrc
    bool corruptSignature = false;
};

// item refers to sections of the Gen that built it, so the seal can be embedded only through that
// same Gen.
struct Seal {
    std::string item;       // genconf item of the whole seal
    std::string der;
    std::string sealInfoDer;
    std::string signedBytes;
};

inline std::string sealAlg(const SealSpec& spec, const TestCert& maker) {
    return !spec.algOid.empty() ? spec.algOid : isSm2Key(maker) ? kSm2Oid : kRsaOid;
}

inline std::string extDatasItem(Gen& g) {
    // The second value starts with a zero byte, so its length is given; otherwise the string would
    // end up empty.
    return g.seq({g.seq({Gen::oid("1.2.156.1.8888.1"), Gen::boolean(false), Gen::octets("ext-value-1")}),
                  g.seq({Gen::oid("1.2.156.1.8888.2"), Gen::boolean(true), Gen::octets(std::string("\0\1", 2))})});
}

// Builds the parts from the inside out, encodes and signs the part to be covered, then wraps it
// with certificate, OID and signature. spec.gb adds the list type, writes dates as GENTIME and
// sets header version 4 instead of 2.
inline Seal makeSeal(Gen& g, const SealSpec& spec, const TestCert& maker) {
    std::vector<std::string> list;
    for (const std::string& c : spec.certList) list.push_back(Gen::octets(c));
    std::string certList = g.seq(list);
    std::vector<std::string> prop;
    if (spec.gb)
        prop = {Gen::integer(1), Gen::utf8("Test seal"), Gen::integer(spec.certListType), certList,
                Gen::gen(spec.createDate), Gen::gen(spec.validStart), Gen::gen(spec.validEnd)};
    else
        prop = {Gen::integer(1), Gen::utf8("Test seal"), certList, Gen::utc(spec.createDate),
                Gen::utc(spec.validStart), Gen::utc(spec.validEnd)};
    std::string header = g.seq({Gen::ia5("ES"), Gen::integer(spec.gb ? 4 : 2), Gen::ia5("QX Test")});
    std::string picture =
        g.seq({Gen::ia5("png"), Gen::octets(std::string("\x89PNG\r\n\x1a\n\0\0", 10)), Gen::integer(40),
               Gen::integer(40)});
    std::vector<std::string> info = {header, Gen::ia5(spec.esID), g.seq(prop), picture};
    if (spec.extDatas) info.push_back(extDatasItem(g));
    std::string sealInfo = g.seq(info);

    Seal s;
    std::string alg = sealAlg(spec, maker);
    s.sealInfoDer = g.der(sealInfo);
    // The same sealInfo item is encoded here and inside the finished seal, so the signed bytes
    // match the embedded ones.
    s.signedBytes = spec.signSealSignSrc ? g.der(g.seq({sealInfo, Gen::octets(maker.der()), Gen::oid(alg)}))
                                         : s.sealInfoDer;
    std::string sig = opensslSign(maker, s.signedBytes);
    // Flips one bit inside the BIT STRING and keeps its length, so the seal still parses and the
    // signature check is what fails.
    if (spec.corruptSignature) sig[sig.size() / 2] ^= 0x40;
    // With gb, certificate, OID and signature lie beside the info; in the older layout they form a
    // SEQUENCE of their own.
    if (spec.gb)
        s.item = g.seq({sealInfo, Gen::octets(maker.der()), Gen::oid(alg), Gen::bits(sig)});
    else
        s.item = g.seq({sealInfo, g.seq({Gen::octets(maker.der()), Gen::oid(alg), Gen::bits(sig)})});
    s.der = g.der(s.item);
    return s;
}

struct SigSpec {
    int64_t signTime = 0;
    // Code that trims zeros from a BIT STRING would be left with 11 22 33 and report a mismatch.
    std::string dataHash = std::string("\x11\x22\x33\x00\x00", 5);  // trailing zero bytes on purpose
    std::string propertyInfo = "doc-property";
    std::string algOid;  // empty: by the signer's key
    std::string olderTimeText;  // older layout: timeInfo characters; empty: UTCTime of signTime
    bool timeStamp = false;     // _GB only
};

struct Signature {
    std::string der;
    std::string tbsDer;
};

// g must be the Gen that built the seal, and gb must match the seal's layout. With gb the
// certificate and OID stand outside the signed part; in the older layout they are inside it.
inline Signature makeSignature(Gen& g, bool gb, const SigSpec& spec, const TestCert& signer, const Seal& seal) {
    std::string alg = !spec.algOid.empty() ? spec.algOid : isSm2Key(signer) ? kSm2Oid : kRsaOid;
    std::string tbs;
    if (gb) {
        tbs = g.seq({Gen::integer(4), seal.item, Gen::gen(spec.signTime), Gen::bits(spec.dataHash),
                     Gen::ia5(spec.propertyInfo)});
    } else {
        // The older layout holds the time as characters in a BIT STRING, so either time format
        // fits.
        std::string timeChars = !spec.olderTimeText.empty() ? spec.olderTimeText : utcText(spec.signTime);
        tbs = g.seq({Gen::integer(4), seal.item, Gen::bits(timeChars), Gen::bits(spec.dataHash),
                     Gen::ia5(spec.propertyInfo), Gen::octets(signer.der()), Gen::oid(alg)});
    }
    Signature out;
    out.tbsDer = g.der(tbs);
    std::string sig = opensslSign(signer, out.tbsDer);
    std::string top;
    if (gb) {
        std::vector<std::string> items = {tbs, Gen::octets(signer.der()), Gen::oid(alg), Gen::bits(sig)};
        if (spec.timeStamp) items.push_back(Gen::bits("time-stamp-token"));
        top = g.seq(items);
    } else {
        top = g.seq({tbs, Gen::bits(sig)});
    }
    out.der = g.der(top);
    return out;
}

}  // namespace qxtest
