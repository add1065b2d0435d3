// The component object, its class factory and the server entry points.
#include "MulTiCAVerify.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>

#include <dlfcn.h>

#include "QXUtils.h"
#include "WinComServer.h"
#include "ZtKeyStore.h"


namespace {

const wchar_t kProgId[] = L"ZhuTong.MulTiCAVerify";

qxcom::ServerCounts g_counts;

// A BSTR carries its own length, so SysStringLen keeps text after an embedded zero character. A
// null BSTR becomes the empty string.
std::string ToUtf8(BSTR b) { return b ? WRX_WideCharToUtf8(std::wstring(b, SysStringLen(b))) : std::string(); }

// A BSTR out value; E_OUTOFMEMORY when it cannot be made.
HRESULT Answer(const std::string& utf8, BSTR* out) {
    std::wstring wide = WRX_Utf8ToWideChar(utf8);
    *out = SysAllocStringLen(wide.data(), (UINT)wide.size());
    // An empty text still gives a non-null BSTR of length 0 and S_OK, so callers see "nothing
    // found" as an empty string and not as a failure code.
    return *out ? S_OK : E_OUTOFMEMORY;
}

// A PIN argument, overwritten when done.
struct PinText {
    std::string text;
    // A null PIN gives an empty text, which the key store counts as a wrong PIN and not as a
    // missing argument. The caller's own BSTR is left as it is.
    explicit PinText(BSTR b) {
        if (!b) return;
        std::wstring wide(b, SysStringLen(b));
        text = WRX_WideCharToUtf8(wide);
        std::fill(wide.begin(), wide.end(), L'\0');
    }
    ~PinText() { zt::Wipe(text); }
};

// No C++ exception leaves a method of the component.
template <class F>
HRESULT Guarded(F body) {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}

// True means that the path exists; the content may still be empty. An empty path argument is
// treated like a missing file.
bool ReadFileArg(BSTR path, std::string& content) {
    std::string p = ToUtf8(path);
    if (p.empty() || !WRX_Exists(p)) return false;
    content = WRX_ReadAll(p);
    return true;
}

// Thin COM layer over the zt functions. No PIN or opened key is kept between calls: SignFile and
// DecryptFile take the PIN again, so a successful VerifyPin does not unlock them. Methods that
// look up, sign or decrypt report a refusal as an empty string or VARIANT_FALSE with S_OK; failing
// HRESULTs are for bad arguments, missing files and exceptions.
class CMulTiCAVerify : public qxcom::EarlyBound<IMulTiCAVerify> {
public:
    // Counted from construction to destruction, so that DllCanUnloadNow can take living objects
    // into account.
    CMulTiCAVerify() { ++g_counts.objects; }
    virtual ~CMulTiCAVerify() { --g_counts.objects; }

    // IUnknown
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        // One pointer serves all three interface ids. The reference added here belongs to the
        // caller.
        if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_IMulTiCAVerify) {
            *ppv = static_cast<IMulTiCAVerify*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
    ULONG STDMETHODCALLTYPE Release() override {
        // The new count is copied first, because m_refs is gone once the object has deleted
        // itself.
        ULONG n = --m_refs;
        if (n == 0) delete this;
        return n;
    }

    // The interface declares the Reserved methods, so they must be implemented; each just answers
    // E_NOTIMPL.
    HRESULT STDMETHODCALLTYPE Reserved7() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved8() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved12() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved13() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved15() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved16() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved17() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved18() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved20() override { return E_NOTIMPL; }

    // Every key present: <KeyList><Key><索引>index</索引><序列号>serial</序列号></Key>...</KeyList>.
    HRESULT STDMETHODCALLTYPE GetStringProperty(BSTR* keyInfo) override {
        return Guarded([&]() -> HRESULT {
            if (!keyInfo) return E_POINTER;
            *keyInfo = nullptr;
            // With no keys the answer is an empty KeyList element and S_OK. The index goes in
            // unescaped, since ValidIndex admits just letters, digits, '_', '-' and '.'; the
            // serial passes through Escape.
            std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><KeyList>";
            // Indexes and serials hold no markup characters (checked when provisioned).
            for (const std::string& index : zt::KeyIndexes())
                xml += "<Key><索引>" + index + "</索引><序列号>" + Escape(zt::KeySerial(index)) + "</序列号></Key>";
            xml += "</KeyList>";
            return Answer(xml, keyInfo);
        });
    }

    HRESULT STDMETHODCALLTYPE GetKeySN(BSTR keyIndex, BSTR* serial) override {
        return Guarded([&]() -> HRESULT {
            if (!serial) return E_POINTER;
            *serial = nullptr;
            // An unknown or malformed index gives an empty serial with S_OK.
            return Answer(zt::KeySerial(ToUtf8(keyIndex)), serial);
        });
    }

    HRESULT STDMETHODCALLTYPE GetCert(VARIANT_BOOL signing, BSTR keyIndex, BSTR* certB64) override {
        return Guarded([&]() -> HRESULT {
            if (!certB64) return E_POINTER;
            *certB64 = nullptr;
            // Compared with VARIANT_FALSE, so a caller passing 1 instead of VARIANT_TRUE (-1) also
            // gets the signing certificate.
            return Answer(zt::KeyCert(ToUtf8(keyIndex), signing != VARIANT_FALSE), certB64);
        });
    }

    HRESULT STDMETHODCALLTYPE SignFile(BSTR dataFile, BSTR keyIndex, BSTR pin, BSTR* signature) override {
        return Guarded([&]() -> HRESULT {
            if (!signature) return E_POINTER;
            *signature = nullptr;
            std::string b64;
            if (!ReadFileArg(dataFile, b64)) return HRESULT_FROM_WIN32(2);  // ERROR_FILE_NOT_FOUND
            std::string data = WRX_Base64Decode(b64);
            // An empty result from non-empty text is taken as broken Base64. An empty data file
            // passes this test and the signature covers zero bytes. The check comes before the PIN
            // is used, so bad input costs no try.
            if (data.empty() && !b64.empty()) return E_INVALIDARG;
            PinText pinText(pin);
            zt::PinResult result = zt::PinResult::NoKey;
            std::string blob = zt::SignData(ToUtf8(keyIndex), pinText.text, data, result);
            if (result != zt::PinResult::Ok)
                QX_WriteLog(2, "<%s [%d] - %s> <sign refused, pin result:%d>", __FILE__, __LINE__, __func__, (int)result);
            // A refusal is an empty signature.
            return Answer(blob.empty() ? std::string() : WRX_Base64Encode(blob), signature);
        });
    }

    // The output path comes before the input path. The input file holds the raw cipher text,
    // unlike SignFile, whose data file is Base64.
    HRESULT STDMETHODCALLTYPE DecryptFile(BSTR outFile, BSTR inFile, BSTR encKeyB64, BSTR keyIndex, BSTR pin,
                                          VARIANT_BOOL* success) override {
        return Guarded([&]() -> HRESULT {
            if (!success) return E_POINTER;
            *success = VARIANT_FALSE;
            std::string out = ToUtf8(outFile);
            std::string cipher;
            if (out.empty() || !ReadFileArg(inFile, cipher)) return HRESULT_FROM_WIN32(2);
            std::string key = WRX_Base64Decode(ToUtf8(encKeyB64));
            // An undecodable session key is a refusal (success stays VARIANT_FALSE) and ends
            // before the PIN is tried, so retryLeft is untouched.
            if (key.empty()) return S_OK;
            PinText pinText(pin);
            zt::PinResult result = zt::PinResult::NoKey;
            std::string plain;
            bool ok = zt::Decrypt(ToUtf8(keyIndex), pinText.text, key, cipher, plain, result);
            // The output file is written after the whole content has been decrypted, so a refused
            // decryption leaves an existing file there unchanged.
            if (ok) ok = WRX_WriteAll(out, plain);
            zt::Wipe(plain);
            if (!ok)
                QX_WriteLog(2, "<%s [%d] - %s> <decryption refused, pin result:%d>", __FILE__, __LINE__, __func__,
                            (int)result);
            *success = ok ? VARIANT_TRUE : VARIANT_FALSE;
            return S_OK;
        });
    }

    // A wrong PIN uses up a try, so this is no free query. With 3 tries left, a wrong PIN gives
    // retryCount 2 and VARIANT_FALSE.
    HRESULT STDMETHODCALLTYPE VerifyPin(BSTR pin, LONG* retryCount, BSTR keyIndex, VARIANT_BOOL* success) override {
        return Guarded([&]() -> HRESULT {
            if (!success || !retryCount) return E_POINTER;
            *success = VARIANT_FALSE;
            PinText pinText(pin);
            // The store reports -1 for a key that does not exist, which goes out as 0. A count of
            // 0 can therefore mean a locked key or an unknown index.
            long left = 0;
            zt::PinResult result = zt::CheckPin(ToUtf8(keyIndex), pinText.text, left);
            *retryCount = (LONG)(left < 0 ? 0 : left);
            *success = result == zt::PinResult::Ok ? VARIANT_TRUE : VARIANT_FALSE;
            return S_OK;
        });
    }

    HRESULT STDMETHODCALLTYPE GetSealXml(BSTR keyIndex, BSTR* xml) override {
        return Guarded([&]() -> HRESULT {
            if (!xml) return E_POINTER;
            *xml = nullptr;
            return Answer(zt::KeySealXml(ToUtf8(keyIndex)), xml);
        });
    }

    HRESULT STDMETHODCALLTYPE AssignClient(BSTR clientCode, VARIANT_BOOL* success) override {
        return Guarded([&]() -> HRESULT {
            if (!success) return E_POINTER;
            std::string code = ToUtf8(clientCode);
            bool ok = zt::ClientAllowed(code);
            // A refused code leaves the client set by an earlier call in place.
            if (ok) {
                std::lock_guard<std::mutex> guard(m_lock);
                m_client = code;
            }
            *success = ok ? VARIANT_TRUE : VARIANT_FALSE;
            return S_OK;
        });
    }

private:
    // Enough for element text. Quotes pass unchanged, so the result must not be put inside an
    // attribute value.
    static std::string Escape(const std::string& text) {
        std::string out;
        for (char c : text) {
            switch (c) {
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '&': out += "&amp;"; break;
            default: out += c; break;
            }
        }
        return out;
    }

    // Starts at 1: whoever constructs the object owns the first reference and has to release it.
    std::atomic<ULONG> m_refs{1};
    std::mutex m_lock;
    std::string m_client;
};

// Takes g_counts by reference, so it must stay defined after it.
qxcom::ClassFactory<CMulTiCAVerify> g_factory(g_counts);

// Asks the dynamic loader which module contains DllGetClassObject, which gives this library's path
// wherever it was installed. Empty when the loader cannot tell.
std::string OwnPath() {
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(&DllGetClassObject), &info) && info.dli_fname) return info.dli_fname;
    return std::string();
}

}  // namespace

extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // One class is served here. The requested interface is checked by the factory's
    // QueryInterface, not here.
    if (clsid != CLSID_MulTiCAVerify) return CLASS_E_CLASSNOTAVAILABLE;
    return g_factory.QueryInterface(riid, ppv);
}

extern "C" __attribute__((visibility("default"))) HRESULT DllCanUnloadNow(void) {
    return g_counts.CanUnloadNow();
}

extern "C" __attribute__((visibility("default"))) HRESULT DllRegisterServer(void) {
    std::string path = OwnPath();
    if (path.empty()) return SELFREG_E_CLASS;
    return QXComRegisterInprocServer(CLSID_MulTiCAVerify, kProgId, path.c_str(), "Apartment");
}

extern "C" __attribute__((visibility("default"))) HRESULT DllUnregisterServer(void) {
    HRESULT hr = QXComUnregisterInprocServer(CLSID_MulTiCAVerify);
    // Success codes other than S_OK are folded into S_OK; failures pass through.
    return FAILED(hr) ? hr : S_OK;
}

extern "C" __attribute__((visibility("default"))) HRESULT ZTMCA_ProvisionKey(const char* keyJson) {
    if (!keyJson) return E_INVALIDARG;
    try {
        // The store returns its HRESULT codes as long, hence the cast. An exception must not cross
        // this C entry point, so it becomes E_FAIL.
        return (HRESULT)zt::Provision(keyJson);
    } catch (...) {
        return E_FAIL;
    }
}

extern "C" __attribute__((visibility("default"))) HRESULT ZTMCA_RemoveKey(const char* keyIndex) {
    if (!keyIndex) return E_INVALIDARG;
    try {
        // S_FALSE for a missing folder counts as success under SUCCEEDED; compare with S_OK to
        // learn whether something was removed.
        return (HRESULT)zt::Remove(keyIndex);
    } catch (...) {
        return E_FAIL;
    }
}
