// The CA's token-management component as a COM server: its classes, interfaces and slots,
// and what only a direct caller reaches.
#include <gtest/gtest.h>

#include <memory>

#include "QXUtils.h"
#include "WinCom.h"
#include "ZjcaFixture.h"

using namespace zjcatest;

namespace {

const DWORD kContext = 23;   // in-process server, in-process handler, local server, remote server

template <class T>
struct ComPtr {
    T* p = nullptr;
    ~ComPtr() { reset(); }
    void reset() {
        if (p) p->Release();
        p = nullptr;
    }
    void** out() { return reinterpret_cast<void**>(&p); }
    T* operator->() const { return p; }
};

std::string Text(BSTR b) {
    std::string s = b ? WRX_WideCharToUtf8(std::wstring(b, SysStringLen(b))) : std::string();
    SysFreeString(b);
    return s;
}

class ZjcaComponentTest : public ZjcaTest {
protected:
    void SetUp() override {
        ZjcaTest::SetUp();
        if (HasFatalFailure()) return;
        CoInitialize(nullptr);
        ASSERT_EQ(CoCreateInstance(CLSID_ZJCADevEnum, nullptr, kContext, IID_IZJCADevEnum, devEnum.out()), S_OK);
        ASSERT_EQ(CoCreateInstance(CLSID_ZJCADevice, nullptr, kContext, IID_IZJCADevice, dev.out()), S_OK);
    }
    void TearDown() override {
        devEnum.reset();
        dev.reset();
        CoUninitialize();
        ZjcaTest::TearDown();
    }
    ComPtr<IZJCADevEnum> devEnum;
    ComPtr<IZJCADevice> dev;
};

// A device object that is not the component's own.
struct ForeignDevice : IZJCADevice {
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** ppv) override {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return E_NOTIMPL;
    }
#define R(n) \
    HRESULT STDMETHODCALLTYPE Reserved##n() override { return E_NOTIMPL; }
    R(7) R(8) R(9) R(11) R(12) R(13) R(14) R(15) R(16) R(18) R(23)
#undef R
    HRESULT STDMETHODCALLTYPE get_SN(BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GenCertRequest(LONG, VARIANT_BOOL, LONG, BSTR, BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE ImportDualCert(LONG, BSTR, BSTR, BSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE ImportCert(LONG, VARIANT_BOOL, BSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE ImportPfxCert(LONG, VARIANT_BOOL, BSTR, BSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE ImportKeyPair(LONG, BSTR, LONG, BSTR, BSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_CertificateCount(LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Certificate(LONG, IZJCACert*) override { return E_NOTIMPL; }
};

}  // namespace

TEST_F(ZjcaComponentTest, ClassesAndInterfaces) {
    ComPtr<IZJCACert> cert;
    ASSERT_EQ(CoCreateInstance(CLSID_ZJCACert, nullptr, kContext, IID_IZJCACert, cert.out()), S_OK);
    // Each class offers its own interface (and IDispatch), not another class's.
    ComPtr<IUnknown> other;
    EXPECT_EQ(devEnum->QueryInterface(IID_IZJCADevice, other.out()), E_NOINTERFACE);
    EXPECT_EQ(dev->QueryInterface(IID_IZJCACert, other.out()), E_NOINTERFACE);
    ComPtr<IDispatch> disp;
    EXPECT_EQ(cert->QueryInterface(IID_IDispatch, disp.out()), S_OK);
    // The registration names the classes' module.
    std::string reg = WRX_ReadAll(home.path() + "registry/CLSID/{E61038CB-1CD4-43CD-954C-EFB639FB18CF}.ini");
    EXPECT_NE(reg.find("ZJCAUkeyMgr.so"), std::string::npos) << reg;
    // An empty certificate object has nothing to give.
    BSTR text = nullptr;
    EXPECT_EQ(cert->ToString(&text), E_UNEXPECTED);
    EXPECT_EQ(text, nullptr);
}

TEST_F(ZjcaComponentTest, DeviceObjectStandsForTheTokenOfAnIndex) {
    token("ZJ01");
    token("ZJ02");
    BSTR sn = nullptr;
    EXPECT_EQ(dev->get_SN(&sn), E_UNEXPECTED) << "bound to no token yet";
    LONG count = 0;
    ASSERT_EQ(devEnum->get_Count(&count), S_OK);
    ASSERT_EQ(count, 2);
    ASSERT_EQ(devEnum->get_Item(1, dev.p), S_OK);
    ASSERT_EQ(dev->get_SN(&sn), S_OK);
    EXPECT_EQ(Text(sn), "ZJ02");
    EXPECT_EQ(devEnum->get_Item(2, dev.p), (HRESULT)0x8002000BL);
    EXPECT_EQ(devEnum->get_Item(-1, dev.p), (HRESULT)0x8002000BL);
    ForeignDevice foreign;
    EXPECT_EQ(devEnum->get_Item(0, &foreign), E_INVALIDARG);
    EXPECT_EQ(devEnum->get_Item(0, nullptr), E_POINTER);

    // A token pulled out after the list was read: the device no longer answers.
    ASSERT_EQ(skf().RemoveDevice("ZJ02"), SAR_OK);
    sn = nullptr;
    EXPECT_EQ(dev->get_SN(&sn), (HRESULT)(0x80000000u | SAR_DEVICE_REMOVED));
    ASSERT_EQ(devEnum->get_Count(&count), S_OK);
    EXPECT_EQ(count, 1);
}

TEST_F(ZjcaComponentTest, TheClassSkipsATokenWhoseSerialCannotBeRead) {
    token("ZJ01");
    token("ZJ02");
    ASSERT_EQ(initZjca(), 1);
    // The second token's presence check fails once.
    ASSERT_EQ(skf().Control("{\"faults\":[{\"fn\":\"SKF_ConnectDev\",\"code\":167772161,\"count\":1,\"skip\":1}]}"),
              SAR_OK);
    EXPECT_EQ(serials(0), L"ZJ01");
    EXPECT_EQ(QXUkey_GetDetailErrorMsg(), L"m_ZJCADev->get_SN:0x8a000001");
}

TEST_F(ZjcaComponentTest, Sm2RequestAndEnvelopedEncryptionKeyPair) {
    token("ZJ01");
    LONG count = 0;
    ASSERT_EQ(devEnum->get_Count(&count), S_OK);
    ASSERT_EQ(devEnum->get_Item(0, dev.p), S_OK);
    BSTR subject = SysAllocString(L"C=CN, CN=SM2 Holder");
    BSTR req = nullptr;
    ASSERT_EQ(dev->GenCertRequest(2, VARIANT_TRUE, 256, subject, &req), S_OK);
    SysFreeString(subject);
    std::string csr = Text(req);
    std::string out;
    EXPECT_TRUE(ukeyreq::opensslVerifiesReq(csr, true, &out)) << out;
    qxtest::PKeyPtr signKey = ukeyreq::reqKey(csr);
    qxtest::TestCert sign = certFor(signKey, "2001");
    qxtest::CertSpec encSpec;
    encSpec.keyType = qxtest::KeyType::SM2;
    encSpec.keyUsage = "critical,keyEncipherment,dataEncipherment";
    encSpec.serialHex = "2002";
    qxtest::TestCert enc = qxtest::makeCert(encSpec, &ca);

    Json::Value escrowDoc(Json::objectValue);
    escrowDoc["symAlg"] = ZJCA_SYM_ENVELOPE;
    escrowDoc["encKeyData"] = sm2Envelope(signKey.get(), enc.key.get());
    BSTR s = SysAllocString(ukeytest::W(sign.b64()).c_str());
    BSTR e = SysAllocString(ukeytest::W(enc.b64()).c_str());
    BSTR f = SysAllocString(ukeytest::W(WRX_JsonWrite(escrowDoc)).c_str());
    // The key type must be the certificates'.
    EXPECT_EQ(dev->ImportDualCert(1, s, e, f), E_INVALIDARG);
    EXPECT_EQ(dev->ImportDualCert(2, s, e, f), S_OK);
    SysFreeString(s);
    SysFreeString(e);
    SysFreeString(f);
    EXPECT_EQ(tokenCerts("ZJ01"), (std::vector<std::string>{sign.der(), enc.der()}));
    // Read back through the component.
    ASSERT_EQ(dev->get_CertificateCount(&count), S_OK);
    EXPECT_EQ(count, 2);
    ComPtr<IZJCACert> cert;
    ASSERT_EQ(CoCreateInstance(CLSID_ZJCACert, nullptr, kContext, IID_IZJCACert, cert.out()), S_OK);
    ASSERT_EQ(dev->get_Certificate(1, cert.p), S_OK);
    BSTR text = nullptr;
    ASSERT_EQ(cert->ToString(&text), S_OK);
    EXPECT_EQ(Text(text), enc.b64());
    EXPECT_EQ(dev->get_Certificate(2, cert.p), (HRESULT)0x8002000BL);
}
