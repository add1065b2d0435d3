/*
 * Plays the CA component for the tests: each scripted slot writes its name and the inputs of
 * interest into the shared Record, then answers from the shared Script. The answer is read at the
 * moment of the call, so a test can change the Script between two calls on the same object. A
 * class factory, published under the component's CLSID by ScriptedRegistration, creates the
 * objects on request. Script and Record are held by reference throughout and must outlive the
 * registration and every object created through it.
 */
#include "ScriptedComponent.h"

#include "QXUtils.h"

namespace zttest {

std::string Utf8(BSTR b) { return b ? WRX_WideCharToUtf8(std::wstring(b, SysStringLen(b))) : std::string(); }

// The result is a fresh BSTR that passes to whoever receives it, as COM requires of string
// out-parameters; the slots keep no copy.
BSTR MakeBstr(const std::string& utf8) {
    std::wstring w = WRX_Utf8ToWideChar(utf8);
    return SysAllocStringLen(w.data(), (UINT)w.size());
}

HRESULT ScriptedComponent::QueryInterface(REFIID riid, void** ppv) {
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_IMulTiCAVerify) {
        *ppv = static_cast<IMulTiCAVerify*>(this);
        // The pointer handed out counts as a new reference, which the caller gives back with
        // Release.
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

// The count is copied to a local because m_refs no longer exists after the delete. The Record is
// not part of the object, so releasedToZero stays readable afterwards.
ULONG ScriptedComponent::Release() {
    ULONG n = --m_refs;
    if (n == 0) {
        ++m_r.releasedToZero;
        delete this;
    }
    return n;
}

// As in the other scripted slots, the call is recorded before the scripted HRESULT is looked at,
// so failing calls show up too. On failure the out-parameter stays untouched.
HRESULT ScriptedComponent::GetStringProperty(BSTR* keyInfo) {
    m_r.calls.push_back("GetStringProperty");
    if (FAILED(m_s.hr)) return m_s.hr;
    *keyInfo = MakeBstr(m_s.keyInfo);
    return S_OK;
}

HRESULT ScriptedComponent::GetKeySN(BSTR keyIndex, BSTR* serial) {
    m_r.calls.push_back("GetKeySN");
    m_r.indexSeen = Utf8(keyIndex);
    if (FAILED(m_s.hr)) return m_s.hr;
    *serial = MakeBstr(m_s.serial);
    return S_OK;
}

HRESULT ScriptedComponent::GetCert(VARIANT_BOOL signing, BSTR keyIndex, BSTR* certB64) {
    // The two names let a test check which certificate was asked for and in what order. The key
    // index is not recorded here, so indexSeen keeps the value of an earlier slot.
    m_r.calls.push_back(signing ? "GetCert(sign)" : "GetCert(enc)");
    if (FAILED(m_s.hr)) return m_s.hr;
    *certB64 = MakeBstr(signing ? m_s.signCert : m_s.encCert);
    return S_OK;
}

HRESULT ScriptedComponent::SignFile(BSTR dataFile, BSTR keyIndex, BSTR pin, BSTR* signature) {
    m_r.calls.push_back("SignFile");
    m_r.dataFilePath = Utf8(dataFile);
    // The file is read during the call because the caller may delete it as soon as the slot
    // returns; later only this copy can show what was handed over.
    m_r.dataFileContent = WRX_ReadAll(m_r.dataFilePath);
    m_r.pinSeen = Utf8(pin);
    m_r.indexSeen = Utf8(keyIndex);
    if (FAILED(m_s.hr)) return m_s.hr;
    *signature = MakeBstr(m_s.signature);
    return S_OK;
}

// The script allows three outcomes: a failing hr, S_OK with VARIANT_FALSE when decryptOk is false,
// and S_OK with VARIANT_TRUE. The output file is written in all three, so a caller cannot take its
// presence as success.
HRESULT ScriptedComponent::DecryptFile(BSTR outFile, BSTR inFile, BSTR encKeyB64, BSTR keyIndex, BSTR pin,
                                           VARIANT_BOOL* success) {
    m_r.calls.push_back("DecryptFile");
    m_r.outFilePath = Utf8(outFile);
    m_r.inFilePath = Utf8(inFile);
    m_r.inFileContent = WRX_ReadAll(m_r.inFilePath);
    m_r.encKeySeen = Utf8(encKeyB64);
    m_r.pinSeen = Utf8(pin);
    m_r.indexSeen = Utf8(keyIndex);
    // Like a component that fails after writing part of the result.
    WRX_WriteAll(m_r.outFilePath, m_s.plain);
    if (FAILED(m_s.hr)) return m_s.hr;
    *success = m_s.decryptOk ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
}

// The PIN is recorded but compared with nothing; pinOk alone decides. A refused PIN is still S_OK:
// with the default retryAfter the caller gets a retry count of 5 together with VARIANT_FALSE.
HRESULT ScriptedComponent::VerifyPin(BSTR pin, LONG* retryCount, BSTR keyIndex, VARIANT_BOOL* success) {
    m_r.calls.push_back("VerifyPin");
    m_r.pinSeen = Utf8(pin);
    m_r.indexSeen = Utf8(keyIndex);
    if (FAILED(m_s.hr)) return m_s.hr;
    *retryCount = m_s.retryAfter;
    *success = m_s.pinOk ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
}

HRESULT ScriptedComponent::GetSealXml(BSTR keyIndex, BSTR* xml) {
    m_r.calls.push_back("GetSealXml");
    m_r.indexSeen = Utf8(keyIndex);
    if (FAILED(m_s.hr)) return m_s.hr;
    *xml = MakeBstr(m_s.sealXml);
    return S_OK;
}

HRESULT ScriptedComponent::AssignClient(BSTR clientCode, VARIANT_BOOL* success) {
    m_r.calls.push_back("AssignClient");
    m_r.clientSeen = Utf8(clientCode);
    if (FAILED(m_s.hr)) return m_s.hr;
    *success = m_s.assignOk ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
}

namespace {

class Factory : public IClassFactory {
public:
    Factory(Script& s, Record& r) : m_s(s), m_r(r) {}
    virtual ~Factory() = default;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (riid == IID_IUnknown || riid == IID_IClassFactory) {
            *ppv = static_cast<IClassFactory*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
    ULONG STDMETHODCALLTYPE Release() override {
        ULONG n = --m_refs;
        if (n == 0) delete this;
        return n;
    }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (outer) return CLASS_E_NOAGGREGATION;
        // Counted before the interface query, so an object whose interface is refused is included.
        // The counter is atomic because several threads may ask for the component at once.
        ++m_r.created;
        ScriptedComponent* c = new ScriptedComponent(m_s, m_r);
        HRESULT hr = c->QueryInterface(riid, ppv);
        // Drops the creator's reference. On success the count goes from 1 to 2 in QueryInterface
        // and back to 1 here, which is the caller's; with an unsupported riid it falls from 1 to 0
        // and the object deletes itself.
        c->Release();
        return hr;
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }

private:
    Script& m_s;
    Record& m_r;
    ULONG m_refs = 1;
};

}  // namespace

// The factory starts with one reference, which belongs to this object. A failed registration
// leaves the cookie at 0, and that is what ok() reports.
ScriptedRegistration::ScriptedRegistration(Script& s, Record& r) : m_factory(new Factory(s, r)) {
    if (FAILED(CoRegisterClassObject(CLSID_MulTiCAVerify, m_factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE,
                                     &m_cookie)))
        m_cookie = 0;
}

// The class is withdrawn first, so that no new request can reach the factory, and then the own
// reference is dropped. Components already created live on, as they refer to the Script and Record
// and not to the factory.
ScriptedRegistration::~ScriptedRegistration() {
    if (m_cookie) CoRevokeClassObject(m_cookie);
    m_factory->Release();
}

}  // namespace zttest
