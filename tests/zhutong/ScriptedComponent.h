// A stand-in for the CA component, registered for the component's CLSID in the running
// process: answers as scripted, records every call and what the data file held during it.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "WinCom.h"
#include "ZhuTongVoZirCert.h"

namespace zttest {

struct Script {
    HRESULT hr = S_OK;            // what every scripted method returns
    std::string keyInfo;
    std::string serial = "ZT-SCRIPT-1";
    std::string signCert, encCert;
    std::string signature;        // Base64 answer of the sign slot
    bool pinOk = true;
    LONG retryAfter = 5;
    bool decryptOk = true;
    std::string plain;            // written to the output file by the decrypt slot
    std::string sealXml;
    bool assignOk = true;
};

struct Record {
    std::vector<std::string> calls;
    std::string dataFileContent;  // what the data file held during the sign slot
    std::string dataFilePath;
    std::string pinSeen;
    std::string indexSeen;
    std::string inFileContent;    // cipher text file during the decrypt slot
    std::string inFilePath, outFilePath;
    std::string encKeySeen;
    std::string clientSeen;
    int releasedToZero = 0;
    std::atomic<int> created{0};    // objects the factory made
};

class ScriptedComponent : public IMulTiCAVerify {
public:
    ScriptedComponent(Script& s, Record& r) : m_s(s), m_r(r) {}
    virtual ~ScriptedComponent() = default;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* n) override {
        *n = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Reserved7() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved8() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetStringProperty(BSTR* keyInfo) override;
    HRESULT STDMETHODCALLTYPE GetKeySN(BSTR keyIndex, BSTR* serial) override;
    HRESULT STDMETHODCALLTYPE GetCert(VARIANT_BOOL signing, BSTR keyIndex, BSTR* certB64) override;
    HRESULT STDMETHODCALLTYPE Reserved12() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved13() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SignFile(BSTR dataFile, BSTR keyIndex, BSTR pin, BSTR* signature) override;
    HRESULT STDMETHODCALLTYPE Reserved15() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved16() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved17() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved18() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE DecryptFile(BSTR outFile, BSTR inFile, BSTR encKeyB64, BSTR keyIndex, BSTR pin,
                                              VARIANT_BOOL* success) override;
    HRESULT STDMETHODCALLTYPE Reserved20() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE VerifyPin(BSTR pin, LONG* retryCount, BSTR keyIndex, VARIANT_BOOL* success) override;
    HRESULT STDMETHODCALLTYPE GetSealXml(BSTR keyIndex, BSTR* xml) override;
    HRESULT STDMETHODCALLTYPE AssignClient(BSTR clientCode, VARIANT_BOOL* success) override;

private:
    Script& m_s;
    Record& m_r;
    ULONG m_refs = 1;
};

// Registers a factory of ScriptedComponent for the component's CLSID for the object's life.
class ScriptedRegistration {
public:
    ScriptedRegistration(Script& s, Record& r);
    ~ScriptedRegistration();
    bool ok() const { return m_cookie != 0; }

private:
    IClassFactory* m_factory = nullptr;
    DWORD m_cookie = 0;
};

std::string Utf8(BSTR b);
BSTR MakeBstr(const std::string& utf8);

}  // namespace zttest
