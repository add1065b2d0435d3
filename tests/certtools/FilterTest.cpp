// Certificate filters: validity window, issuer filters, owner check without a service, and
// the sign / encrypt usability checks.
#include <gtest/gtest.h>

#include "CertToolsTestUtil.h"
#include "QXCertTools.h"
#include "QXUtils.h"

using namespace qxtest;
using namespace certtools_test;

namespace {

// Runs certificates with different issuers and validity windows through the filters, from the
// single checks on time and issuer up to the combined certificate filter and the sign and encrypt
// checks. makeIssued supplies one set of certificates per test, and the tables pair them with
// filter texts and the time switch. Configuration changed through home applies to the calls after
// it, so several tests repeat a call before and after a setting to show its effect.
struct Issued {
    TestCert ca, valid, expired, future, other;
};

// One spec is reused and changed on the way, so the order matters: valid and other need the
// default window and are made before the offsets are set. Expired then runs from ten days ago to
// one day ago, future from one day to ten days ahead (86400 seconds are a day).
Issued makeIssued() {
    Issued s;
    s.ca = makeCA(KeyType::EC_P256, "CA One");
    TestCert otherCa = makeCA(KeyType::EC_P256, "Second Authority");
    CertSpec spec;
    spec.keyType = KeyType::EC_P256;
    s.valid = makeCert(spec, &s.ca);
    s.other = makeCert(spec, &otherCa);
    spec.notBeforeOffset = -10 * 86400;
    spec.notAfterOffset = -86400;
    s.expired = makeCert(spec, &s.ca);
    spec.notBeforeOffset = 86400;
    spec.notAfterOffset = 10 * 86400;
    s.future = makeCert(spec, &s.ca);
    return s;
}

// Passing null makes OpenSSL allocate the value, so the caller has to release it with
// ASN1_TIME_free.
ASN1_TIME* at(int64_t t) { return ASN1_TIME_set(nullptr, (time_t)t); }

}  // namespace

class FilterTest : public HomeTest {};

TEST_F(FilterTest, ValidityWindowOnTheLocalClock) {
    // The bounds lie an hour or more away from this moment, so the time the test itself takes
    // cannot change a result.
    const int64_t now = WRX_GetCurTime();
    struct Row {
        int64_t nb, na;
        bool want;
    } rows[] = {
        {now - 3600, now + 3600, true},
        {now - 7200, now - 3600, false},
        {now + 3600, now + 7200, false},
    };
    for (const Row& r : rows) {
        ASN1_TIME* nb = at(r.nb);
        ASN1_TIME* na = at(r.na);
        EXPECT_EQ(r.want, QXCertTools::ValidTimeFilter(nb, na));
        ASN1_TIME_free(nb);
        ASN1_TIME_free(na);
    }
    // Missing bounds fail the check; they do not count as an open window.
    EXPECT_FALSE(QXCertTools::ValidTimeFilter(nullptr, nullptr));
}

TEST_F(FilterTest, IssuerFilterTable) {
    const std::string utf8Issuer = "C=CN, O=\xE6\xB5\x99\xE6\xB1\x9F CA, CN=ZJCA OCA1";  // O=<Zhejiang> CA
    // The GBK form has 4 bytes and the UTF-8 form 6, so a plain byte search would find nothing.
    // The match depends on the filter being converted to the issuer's encoding, while a filter
    // already in UTF-8 has to keep working.
    const std::string gbkZhejiang = "\xD5\xE3\xBD\xAD";                                   // the same word in GBK
    const std::string gbkOther = "\xB1\xB1\xBE\xA9";
    // An empty list accepts any issuer, even a null one, but a list with entries rejects null. One
    // matching entry is enough, and it may be a part of the issuer in different letter case, as
    // "oca1" is of "CN=ZJCA OCA1".
    struct Row {
        std::vector<std::string> filters;
        const char* issuer;
        bool want;
    } rows[] = {
        {{}, nullptr, true},
        {{}, "CN=Anything", true},
        {{"zjca"}, nullptr, false},
        {{"zjca"}, utf8Issuer.c_str(), true},
        {{"nomatch", "oca1"}, utf8Issuer.c_str(), true},
        {{"nomatch"}, utf8Issuer.c_str(), false},
        {{gbkZhejiang}, utf8Issuer.c_str(), true},
        {{gbkOther}, utf8Issuer.c_str(), false},
        {{"\xE6\xB5\x99\xE6\xB1\x9F"}, utf8Issuer.c_str(), true},
    };
    int i = 0;
    for (const Row& r : rows) EXPECT_EQ(r.want, QXCertTools::IssuerFilter(r.filters, r.issuer)) << "row " << i++;
}

TEST_F(FilterTest, CertificateFilterTable) {
    Issued s = makeIssued();
    // The filter text is split at semicolons and empty parts are dropped, so ";;" means no filter
    // at all. The expired certificate passes once the time check is off, which shows that the
    // window is what rejected it.
    struct Row {
        const TestCert* cert;
        const char* filter;
        bool checkTime;
        bool want;
    } rows[] = {
        {&s.valid, "", true, true},
        {&s.expired, "", true, false},
        {&s.expired, "", false, true},
        {&s.future, "", true, false},
        {&s.valid, "ca one", true, true},
        {&s.valid, "nothing;CA ONE", true, true},
        {&s.other, "CA One", true, false},
        {&s.other, "CA One;second", true, true},
        {&s.valid, ";;", true, true},
    };
    int i = 0;
    for (const Row& r : rows) {
        EXPECT_EQ(r.want, QXCertTools::CertB64Filter(r.cert->b64(), r.filter, r.checkTime, "")) << "row " << i;
        // The exported form has to give the same verdict as 1 or 0.
        EXPECT_EQ(r.want ? 1 : 0, QX_CertB64Filter(r.cert->b64(), r.filter, r.checkTime, "")) << "row " << i;
        ++i;
    }
    EXPECT_FALSE(QXCertTools::CertB64Filter("", "", false, ""));
    EXPECT_FALSE(QXCertTools::CertB64Filter("bm8gY2VydA==", "", false, ""));
    EXPECT_EQ(0, QX_CertB64Filter("garbage", "", false, ""));
}

TEST_F(FilterTest, ConfiguredIssuerFilterAppliesWhenTheCallerGivesNone) {
    Issued s = makeIssued();
    home.setConfig("QXCertBase", "CertIssueFilter", "second authority;Third");
    EXPECT_FALSE(QXCertTools::CertB64Filter(s.valid.b64(), "", false, ""));
    EXPECT_TRUE(QXCertTools::CertB64Filter(s.other.b64(), "", false, ""));
    // The caller's filter replaces the configured one.
    EXPECT_TRUE(QXCertTools::CertB64Filter(s.valid.b64(), "CA One", false, ""));
    // The sign check takes no filter argument, so the configured issuer list decides here,
    // although both certificates are within their validity.
    EXPECT_FALSE(QXCertTools::CheckSignCertValid(s.valid.b64()));
    EXPECT_TRUE(QXCertTools::CheckSignCertValid(s.other.b64()));
}

TEST_F(FilterTest, OwnerCheckTextThatIsNotJsonPasses) {
    Issued s = makeIssued();
    // Text that does not parse as JSON skips the owner check. Valid JSON without a usable server
    // type, such as "{}", is treated differently and fails.
    for (const char* text : {"", "not json", "{"}) {
        WRX_SetLastError(0);
        EXPECT_TRUE(QXCertTools::CertB64Filter(s.valid.b64(), "", true, text)) << text;
    }
}

TEST_F(FilterTest, SignAndEncryptSettingsAllowExpiredCertificates) {
    Issued s = makeIssued();
    EXPECT_TRUE(QXCertTools::CheckSignCertValid(s.valid.b64()));
    EXPECT_TRUE(QXCertTools::CheckEncCertValid(s.valid.b64()));
    EXPECT_FALSE(QXCertTools::CheckSignCertValid(s.expired.b64()));
    EXPECT_FALSE(QXCertTools::CheckEncCertValid(s.expired.b64()));
    EXPECT_FALSE(QXCertTools::CheckSignCertValid("garbage"));

    // The two settings are independent: allowing expired certificates for signing leaves the
    // encrypt check strict until its own setting is switched on.
    home.setConfig("QXCertBase", "AllowExpiredCertSign", "1");
    EXPECT_TRUE(QXCertTools::CheckSignCertValid(s.expired.b64()));
    EXPECT_FALSE(QXCertTools::CheckEncCertValid(s.expired.b64()));

    home.setConfig("QXCertBase", "AllowExpiredCertEnc", "1");
    EXPECT_TRUE(QXCertTools::CheckEncCertValid(s.expired.b64()));
}
