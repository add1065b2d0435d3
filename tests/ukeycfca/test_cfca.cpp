// Token type 3 through the QXUkey_* exports: the CFCA token class over its PKCS#11 library
// (forwarding to SoftHSM2) and its CSP's key containers.
#include <gtest/gtest.h>

#include <unistd.h>

#include "CFCAUkey.h"
#include "CfcaFixture.h"
#include "QXUkeyBase.h"
#include "QXUkeyCom.h"
#include "QXUtils.h"
#include "WinCom.h"

using namespace cfcatest;

namespace {

std::wstring W(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// Key specs of the CSP.
const DWORD kSignatureKey = 2, kExchangeKey = 1;

class CfcaClassTest : public CfcaTest {
protected:
    void SetUp() override {
        CfcaTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_EQ(QXUkey_Init(QXUKEY_TYPE_CFCA, L"", L""), 1);
    }
    std::wstring list(uint32_t size = 1024) {
        std::vector<wchar_t> buf(size + 1, L'#');
        uint32_t len = size;
        if (QXUkey_GetSerialNum(0, buf.data(), &len) != 1) return L"<failed>";
        return buf.data();
    }
    int unlock(const std::string& serial, const char* so, const char* pin) {
        return QXUkey_Unlocked(W(serial).c_str(), so, pin);
    }
    qxtest::TestCert cert(const std::string& serialHex) {
        qxtest::CertSpec spec;
        spec.keyType = qxtest::KeyType::RSA1024;
        spec.serialHex = serialHex;
        return qxtest::makeCert(spec, &ca);
    }
    void moduleDirWith(const std::string& linkTo) {
        std::string dir = home.path() + "modules/";
        WRX_MakeDirs(dir);
        if (!linkTo.empty()) {
            ASSERT_EQ(symlink((qxtest::moduleDir() + linkTo).c_str(), (dir + "ShuttleCsp11_3003.so").c_str()), 0);
        }
        setenv("QX_MODULE_DIR", dir.c_str(), 1);
    }
};

}  // namespace

TEST_F(CfcaClassTest, FactoryKeepsTheObjectAndSaysWhatItLacks) {
    EXPECT_EQ(code(), 10013);
    ASSERT_NE(GetCurrentUkeyDevice(), nullptr);
    EXPECT_EQ(GetCurrentUkeyDevice()->type, QXUKEY_TYPE_CFCA);
}

TEST_F(CfcaClassTest, ListsEveryTokenWithTheBlanksOfItsSerial) {
    std::wstring expected;
    for (const std::string& s : allSerials()) expected += W(s) + L";";
    // The free slot of SoftHSM2 carries a token too, whose serial is all blanks.
    EXPECT_NE(expected.find(std::wstring(16, L' ') + L";"), std::wstring::npos);
    EXPECT_EQ(list(), expected);
    EXPECT_EQ(code(), 0);
    // The current-only flag is not read.
    std::vector<wchar_t> buf(1024);
    uint32_t len = 1024;
    ASSERT_EQ(QXUkey_GetSerialNum(1, buf.data(), &len), 1);
    EXPECT_EQ(std::wstring(buf.data()), expected);
    // A buffer of exactly the list's length receives nothing.
    EXPECT_EQ(list(static_cast<uint32_t>(expected.size())), L"<failed>");
    EXPECT_EQ(code(), 10012);
}

TEST_F(CfcaClassTest, UnlockSetsTheUserPinOfThatTokenWithTheSoPin) {
    const char* newPin = "new-user-8642";
    ASSERT_EQ(unlock(serials[1], kSoPin, newPin), 1) << code();
    EXPECT_EQ(userLogin(serials[1], newPin), static_cast<CK_RV>(CKR_OK));
    EXPECT_EQ(userLogin(serials[1], kUserPin), static_cast<CK_RV>(CKR_PIN_INCORRECT));
    EXPECT_EQ(userLogin(serials[0], kUserPin), static_cast<CK_RV>(CKR_OK));
    // The library stays initialised after the unlock: the next call still works.
    ASSERT_EQ(unlock(serials[0], kSoPin, newPin), 1) << code();
    EXPECT_EQ(userLogin(serials[0], newPin), static_cast<CK_RV>(CKR_OK));
}

TEST_F(CfcaClassTest, UnlockFailures) {
    EXPECT_EQ(unlock(serials[0], "wrong-so", "x1234567"), 0);
    EXPECT_EQ(code(), 20012);
    EXPECT_EQ(lastErrorText(), WRX_GetErrorMsg(20012));
    EXPECT_EQ(userLogin(serials[0], kUserPin), static_cast<CK_RV>(CKR_OK));

    EXPECT_EQ(unlock(serials[0], nullptr, "x1234567"), 0);
    EXPECT_EQ(code(), 10005);
    EXPECT_EQ(unlock(serials[0], kSoPin, nullptr), 0);
    EXPECT_EQ(code(), 10005);

    // The serial is the 16-character field as it stands.
    for (const std::string& s : {std::string("nosuch"), serials[0].substr(0, 15), serials[0] + " "}) {
        SCOPED_TRACE("[" + s + "]");
        EXPECT_EQ(unlock(s, kSoPin, "x1234567"), 0);
        EXPECT_EQ(code(), 24026);
    }
}

TEST_F(CfcaClassTest, ClearDeletesTheContainersOfTheTokensCertificates) {
    // One serial with its top bit set: both sides write the sign byte.
    qxtest::TestCert a = cert("8F0102"), b = cert("0203"), other = cert("0304");
    addCertObject(serials[0], a);
    addCertObject(serials[0], b);
    cspContainer("ConA", kSignatureKey, a);
    cspContainer("ConB", kExchangeKey, b);
    cspContainer("ConOther", kSignatureKey, other);

    // A token without certificates clears with nothing to delete.
    EXPECT_EQ(QXUkey_ClearUkey(W(serials[1]).c_str()), 1);
    EXPECT_EQ(code(), 0);
    EXPECT_TRUE(cspHas("ConA") && cspHas("ConB") && cspHas("ConOther"));

    EXPECT_EQ(QXUkey_ClearUkey(W(serials[0]).c_str()), 1);
    EXPECT_EQ(code(), 0);
    EXPECT_FALSE(cspHas("ConA"));
    EXPECT_FALSE(cspHas("ConB"));
    EXPECT_TRUE(cspHas("ConOther"));

    EXPECT_EQ(QXUkey_ClearUkey(L"nosuch"), 0);
    EXPECT_EQ(code(), 24026);
    EXPECT_TRUE(cspHas("ConOther"));
}

TEST_F(CfcaClassTest, WhatThisTokenFamilyDoesNotOffer) {
    std::vector<wchar_t> buf(64, L'#');
    uint32_t len = 64;
    // No request is made, so none is reported.
    EXPECT_EQ(QXUkey_GenCertRequest(L"CN=x", 1, buf.data(), &len), 0);
    EXPECT_EQ(code(), 10013);
    EXPECT_EQ(buf[0], L'#');
    EXPECT_EQ(QXUkey_ImportDualCert(1, L"MIIB", L"MIIC", L""), 0);
    EXPECT_EQ(code(), 10013);
    EXPECT_EQ(QXUkey_ImportCert(1, L"MIIB", nullptr, 0), 0);
    EXPECT_EQ(code(), 10013);
    EXPECT_EQ(QXUkey_ImportKeyPair(L"k", L"1.2.840.113549.3.7", L"s", nullptr, L""), 0);
    EXPECT_EQ(code(), 10013);
    EXPECT_EQ(QXUkey_DecodeCsr(L"MIIB", 1, buf.data(), &len), 0);
    EXPECT_EQ(code(), 10013);
    cert_info_s head;
    EXPECT_EQ(QXUkey_GetCert(&head), 0);
    EXPECT_EQ(code(), 10013);
    // Nothing is ever selected.
    EXPECT_EQ(QXUkey_SetCurrentSN(W(serials[0]).c_str(), nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(QXUkey_SetCurrentSN(L"", nullptr, nullptr, nullptr), 1);
    // The key of a request is kept, for no request.
    EXPECT_EQ(QXUkey_SetCertInfo(2, 256, nullptr, 0, 0), 1);
    EXPECT_EQ(QXUkey_SetCertInfo(1, 512, nullptr, 0, 0), 0);
    EXPECT_EQ(code(), 0);
    EXPECT_EQ(QXUkey_SetCertInfo(7, 2048, nullptr, 0, 0), 0);
    EXPECT_EQ(code(), 10001);
}

TEST_F(CfcaClassTest, LibraryMissingOrWithoutAnEntryPoint) {
    QXUkey_Release();
    moduleDirWith("ShuttleCsp11_3003_noinitpin.so");
    ASSERT_EQ(QXUkey_Init(QXUKEY_TYPE_CFCA, L"", L""), 1);
    EXPECT_EQ(list(), L"<failed>");
    EXPECT_EQ(code(), 24003);
    EXPECT_EQ(unlock(serials[0], kSoPin, "x1234567"), 0);
    EXPECT_EQ(code(), 24003);
    QXUkey_Release();
    unlink((home.path() + "modules/ShuttleCsp11_3003.so").c_str());
    ASSERT_EQ(QXUkey_Init(QXUKEY_TYPE_CFCA, L"", L""), 1);
    EXPECT_EQ(QXUkey_ClearUkey(W(serials[0]).c_str()), 0);
    EXPECT_EQ(code(), 24003);
}

namespace {

// An enrolment control of the test's own, registered for the running process.
struct Enroll : IDispatch {
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** ppv) override {
        *ppv = this;
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return E_NOTIMPL;
    }
    ULONG refs = 0;
};

struct EnrollFactory : IClassFactory {
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** ppv) override {
        *ppv = this;
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown*, REFIID riid, void** ppv) override {
        iid = riid;
        return object.QueryInterface(riid, ppv);
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
    Enroll object;
    IID iid = GUID_NULL;
};

}  // namespace

TEST_F(CfcaClassTest, InitEnrollCreatesTheEnrolmentControl) {
    auto* cfca = dynamic_cast<CCFCAUkey*>(GetCurrentUkeyDevice());
    ASSERT_NE(cfca, nullptr);
    int inits = QXUkeyComInitCount();
    EXPECT_EQ(cfca->InitEnroll(), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(QXUkeyComInitCount(), inits) << "the object keeps its one initialisation";

    EnrollFactory factory;
    CLSID clsid;
    ASSERT_EQ(CLSIDFromString(L"{43F8F289-7A20-11D0-8F06-00C04FC295E1}", &clsid), S_OK);
    DWORD cookie = 0;
    ASSERT_EQ(CoRegisterClassObject(clsid, &factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie), S_OK);
    EXPECT_EQ(cfca->InitEnroll(), S_OK);
    IID want;
    ASSERT_EQ(IIDFromString(L"{C1F1188A-2EB5-4A80-841B-7E729A356D90}", &want), S_OK);
    EXPECT_TRUE(factory.iid == want);
    EXPECT_EQ(factory.object.refs, 1u);
    QXUkey_Release();
    EXPECT_EQ(factory.object.refs, 0u) << "released with the token object";
    EXPECT_EQ(QXUkeyComInitCount(), inits - 1);
    CoRevokeClassObject(cookie);
}
