// The COM layer: apartments, activation from the class table and the file registry, OleRun,
// BSTR and VARIANT ownership.
#include <gtest/gtest.h>

#include <cstring>
#include <cwchar>
#include <sys/wait.h>
#include <unistd.h>

#include "QXUtils.h"
#include "TestHome.h"
#include "WinCom.h"

namespace {

// In text form the last eight bytes are split two and six, which gives the file name
// {11112222-3333-4444-5555-666677778888} used in the registry test.
const CLSID kTestClsid = {0x11112222, 0x3333, 0x4444, {0x55, 0x55, 0x66, 0x66, 0x77, 0x77, 0x88, 0x88}};

// An object that counts its references and its runs.
class Counted : public IRunnableObject {
public:
    explicit Counted(bool runnable) : m_runnable(runnable) {}
    virtual ~Counted() = default;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        // With m_runnable false the object denies IRunnableObject although it implements it, so
        // one class serves as both the plain and the runnable case for OleRun.
        if (riid == IID_IUnknown || (m_runnable && riid == IID_IRunnableObject)) {
            *ppv = static_cast<IRunnableObject*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    // Reaching zero deletes nothing. That lets the tests keep these objects on the stack and read
    // refs after the code under test has let go.
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    HRESULT STDMETHODCALLTYPE GetRunningClass(CLSID* c) override {
        *c = kTestClsid;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Run(void*) override {
        ++runs;
        // Set even when runResult is a failure. IsRunning reports this flag, and it is what keeps
        // a second OleRun from calling Run again.
        running = true;
        return runResult;
    }
    BOOL STDMETHODCALLTYPE IsRunning() override { return running; }
    HRESULT STDMETHODCALLTYPE LockRunning(BOOL, BOOL) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE SetContainedObject(BOOL) override { return S_OK; }

    // The 1 is the test's own reference, so balanced use by the COM layer brings the count back to
    // 1.
    ULONG refs = 1;
    int runs = 0;
    bool running = false;
    HRESULT runResult = S_OK;

private:
    bool m_runnable;
};

// Hands out its one embedded object on each activation instead of making a new one, so the tests
// can compare the returned address and read that object's reference count.
class Factory : public IClassFactory {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (riid == IID_IUnknown || riid == IID_IClassFactory) {
            *ppv = static_cast<IClassFactory*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        ++created;
        // Returns without writing ppv, so clearing the caller's pointer on this path is left to
        // CoCreateInstance.
        if (outer) return CLASS_E_NOAGGREGATION;
        return object.QueryInterface(riid, ppv);
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }

    ULONG refs = 1;
    int created = 0;
    Counted object{true};
};

class WinComTest : public qxtest::HomeTest {};

// Runs fn in a forked child process and waits for it; true when it exited with 0.
template <typename Fn>
bool InAnotherProcess(Fn fn) {
    pid_t pid = fork();
    if (pid == 0) _exit(fn() ? 0 : 1);
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

// S_FALSE is a success and counts, so two calls need two CoUninitialize calls. The refused change
// of model adds nothing and must not be balanced: the count is 2 after three calls.
TEST(WinComApartment, NestingAndModelChange) {
    EXPECT_EQ(QXComInitCount(), 0);
    EXPECT_EQ(CoInitialize(nullptr), S_OK);
    EXPECT_EQ(CoInitialize(nullptr), S_FALSE);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
    EXPECT_EQ(QXComInitCount(), 2);
    CoUninitialize();
    CoUninitialize();
    CoUninitialize();  // one too many is harmless
    EXPECT_EQ(QXComInitCount(), 0);
    // With the count back at zero the thread is free to choose the other model, which was refused
    // while the first was in force.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    CoUninitialize();
}

TEST_F(WinComTest, ActivationNeedsAnApartmentAndARegisteredClass) {
    // Starts as a non-null value so that the null check below proves that a failed activation
    // clears the output.
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(CoCreateInstance(kTestClsid, nullptr, CLSCTX_ALL, IID_IUnknown, &p), CO_E_NOTINITIALIZED);
    EXPECT_EQ(p, nullptr);
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    EXPECT_EQ(CoCreateInstance(kTestClsid, nullptr, CLSCTX_ALL, IID_IUnknown, &p), REGDB_E_CLASSNOTREG);

    Factory factory;
    DWORD cookie = 0;
    ASSERT_EQ(CoRegisterClassObject(kTestClsid, &factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie), S_OK);
    // The class table holds a reference of its own while the class is registered: 1 becomes 2 here
    // and falls back to 1 on revocation.
    EXPECT_EQ(factory.refs, 2u);
    ASSERT_EQ(CoCreateInstance(kTestClsid, nullptr, 23, IID_IUnknown, &p), S_OK);
    EXPECT_EQ(p, static_cast<IUnknown*>(&factory.object));
    EXPECT_EQ(factory.object.refs, 2u);
    // Gives back the reference that CreateInstance took through QueryInterface; without this the
    // final count of 1 would not hold.
    static_cast<IUnknown*>(p)->Release();
    // Aggregation and a context the class was not registered for.
    Counted outer(false);
    EXPECT_EQ(CoCreateInstance(kTestClsid, &outer, CLSCTX_ALL, IID_IUnknown, &p), CLASS_E_NOAGGREGATION);
    // p still held the address from the earlier activation, so a null here shows that it was
    // overwritten.
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(CoCreateInstance(kTestClsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, &p), REGDB_E_CLASSNOTREG);

    ASSERT_EQ(CoRevokeClassObject(cookie), S_OK);
    EXPECT_EQ(factory.refs, 1u);
    // A cookie is good for one revocation; the second use is an error and does not release the
    // factory again.
    EXPECT_EQ(CoRevokeClassObject(cookie), E_INVALIDARG);
    EXPECT_EQ(CoCreateInstance(kTestClsid, nullptr, CLSCTX_ALL, IID_IUnknown, &p), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(factory.object.refs, 1u);
    CoUninitialize();
}

// The first activation uses the registration up. The next one gets the same answer as for a class
// that was never registered, even though the cookie has not been revoked yet.
TEST_F(WinComTest, SingleUseClassServesOneActivation) {
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    Factory factory;
    DWORD cookie = 0;
    ASSERT_EQ(CoRegisterClassObject(kTestClsid, &factory, CLSCTX_INPROC_SERVER, REGCLS_SINGLEUSE, &cookie), S_OK);
    void* p = nullptr;
    ASSERT_EQ(CoCreateInstance(kTestClsid, nullptr, CLSCTX_ALL, IID_IUnknown, &p), S_OK);
    static_cast<IUnknown*>(p)->Release();
    EXPECT_EQ(CoCreateInstance(kTestClsid, nullptr, CLSCTX_ALL, IID_IUnknown, &p), REGDB_E_CLASSNOTREG);
    CoRevokeClassObject(cookie);
    CoUninitialize();
}

TEST_F(WinComTest, FileRegistryNamesTheServerModule) {
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    // Registered, but the module is not there.
    ASSERT_EQ(QXComRegisterInprocServer(kTestClsid, L"Test.Missing", "NoSuchServer.dll", "Apartment"), S_OK);
    std::string file = home.path() + "registry/CLSID/{11112222-3333-4444-5555-666677778888}.ini";
    std::string text = WRX_ReadAll(file);
    EXPECT_NE(text.find("ProgID=Test.Missing"), std::string::npos) << text;
    EXPECT_NE(text.find("InprocServer32=NoSuchServer.dll"), std::string::npos) << text;
    void* p = nullptr;
    // The entry is found but its module cannot be loaded, which is told apart from
    // REGDB_E_CLASSNOTREG, the answer when there is no entry at all.
    EXPECT_EQ(CoCreateInstance(kTestClsid, nullptr, CLSCTX_ALL, IID_IUnknown, &p), CO_E_DLLNOTFOUND);

    CLSID found = GUID_NULL;
    // The lookup ignores case, while the reverse lookup below returns the name as it was
    // registered.
    EXPECT_EQ(CLSIDFromProgID(L"test.missing", &found), S_OK);
    EXPECT_TRUE(found == kTestClsid);
    LPOLESTR progId = nullptr;
    ASSERT_EQ(ProgIDFromCLSID(kTestClsid, &progId), S_OK);
    EXPECT_STREQ(progId, L"Test.Missing");
    // ProgIDFromCLSID allocates the text with the COM task allocator and the caller has to free
    // it.
    CoTaskMemFree(progId);
    EXPECT_EQ(CLSIDFromProgID(L"Test.Other", &found), CO_E_CLASSSTRING);

    // A value that would add a line to the file is refused.
    EXPECT_EQ(QXComRegisterInprocServer(kTestClsid, L"Test.X", "a.so\nInprocServer32=b.so", nullptr), E_INVALIDARG);
    // The refusal comes before any writing: not even the new ProgID, which was harmless in itself,
    // has reached the file.
    EXPECT_EQ(WRX_ReadAll(file), text);

    EXPECT_EQ(QXComUnregisterInprocServer(kTestClsid), S_OK);
    // S_FALSE is a success code, so a SUCCEEDED check does not notice that there was nothing to
    // remove.
    EXPECT_EQ(QXComUnregisterInprocServer(kTestClsid), S_FALSE);
    EXPECT_EQ(CoCreateInstance(kTestClsid, nullptr, CLSCTX_ALL, IID_IUnknown, &p), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(QXComRegisterServerModule("NoSuchServer.so", FALSE), CO_E_DLLNOTFOUND);
    CoUninitialize();
}

// A class found not registered is found at the next call once another process registers
// it, whichever folders of the registry existed when it was missing; its removal likewise.
TEST_F(WinComTest, ClassRegisteredByAnotherProcessIsFoundAtTheNextCall) {
    const CLSID kOther = {0x99990000, 0x1111, 0x2222, {0x33, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x66}};
    struct Case {
        const char* what;
        bool registryFolder, clsidFolder, otherClass;
    } cases[] = {
        {"no registry folder", false, false, false},
        {"registry folder without CLSID", true, false, false},
        {"CLSID folder empty", true, true, false},
        {"CLSID folder with another class", true, true, true},
    };
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(WRX_DeleteFileEx(home.path() + "registry") || !WRX_Exists(home.path() + "registry"));
        if (c.registryFolder) {
            ASSERT_TRUE(WRX_MakeDirs(home.path() + "registry"));
        }
        if (c.clsidFolder) {
            ASSERT_TRUE(WRX_MakeDirs(home.path() + "registry/CLSID"));
        }
        if (c.otherClass) {
            ASSERT_EQ(QXComRegisterInprocServer(kOther, L"Test.Other", "Other.so", nullptr), S_OK);
        }
        void* p = nullptr;
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(CoCreateInstance(kTestClsid, nullptr, CLSCTX_ALL, IID_IUnknown, &p), REGDB_E_CLASSNOTREG);
        ASSERT_TRUE(InAnotherProcess([] {
            return QXComRegisterInprocServer(kTestClsid, L"Test.Missing", "NoSuchServer.dll", nullptr) == S_OK;
        }));
        EXPECT_EQ(CoCreateInstance(kTestClsid, nullptr, CLSCTX_ALL, IID_IUnknown, &p), CO_E_DLLNOTFOUND);
        ASSERT_TRUE(InAnotherProcess([] { return QXComUnregisterInprocServer(kTestClsid) == S_OK; }));
        EXPECT_EQ(CoCreateInstance(kTestClsid, nullptr, CLSCTX_ALL, IID_IUnknown, &p), REGDB_E_CLASSNOTREG);
        // Made again under a folder that was itself made again.
        ASSERT_TRUE(WRX_DeleteFileEx(home.path() + "registry"));
        EXPECT_EQ(CoCreateInstance(kTestClsid, nullptr, CLSCTX_ALL, IID_IUnknown, &p), REGDB_E_CLASSNOTREG);
        ASSERT_TRUE(InAnotherProcess([] {
            return QXComRegisterInprocServer(kTestClsid, L"Test.Missing", "NoSuchServer.dll", nullptr) == S_OK;
        }));
        EXPECT_EQ(CoCreateInstance(kTestClsid, nullptr, CLSCTX_ALL, IID_IUnknown, &p), CO_E_DLLNOTFOUND);
        ASSERT_EQ(QXComUnregisterInprocServer(kTestClsid), S_OK);
    }
    CoUninitialize();
}

// An object without IRunnableObject counts as run. For one that has it, OleRun asks IsRunning
// first, so two calls give one run, and the reference from QueryInterface is given back each time.
// A failure of Run is passed on to the caller.
TEST(WinComOleRun, RunsARunnableObjectOnce) {
    EXPECT_EQ(OleRun(nullptr), E_INVALIDARG);
    Counted plain(false);
    EXPECT_EQ(OleRun(&plain), S_OK);
    EXPECT_EQ(plain.refs, 1u);
    Counted runnable(true);
    EXPECT_EQ(OleRun(&runnable), S_OK);
    EXPECT_EQ(OleRun(&runnable), S_OK);
    EXPECT_EQ(runnable.runs, 1);
    EXPECT_EQ(runnable.refs, 1u);
    Counted failing(true);
    failing.runResult = E_FAIL;
    failing.running = false;
    EXPECT_EQ(OleRun(&failing), E_FAIL);
}

TEST(WinComGuid, TextRoundTripAndBadTexts) {
    const CLSID id = {0x547029A8, 0x8985, 0x463E, {0x99, 0xEA, 0x6D, 0x42, 0x79, 0x59, 0x34, 0xD9}};
    // The text has 38 characters, braces included, plus the terminator. A buffer of 38 therefore
    // gets 0 and no shortened text.
    OLECHAR text[39];
    ASSERT_EQ(StringFromGUID2(id, text, 39), 39);
    EXPECT_STREQ(text, L"{547029A8-8985-463E-99EA-6D42795934D9}");
    EXPECT_EQ(StringFromGUID2(id, text, 38), 0);
    CLSID back = GUID_NULL;
    ASSERT_EQ(CLSIDFromString(L"{547029a8-8985-463e-99ea-6d42795934d9}", &back), S_OK);
    EXPECT_TRUE(back == id);
    // In order: no braces, one digit short, an underscore for a hyphen, a letter that is no hex
    // digit, nothing at all, and a character after the closing brace.
    for (const wchar_t* bad : {L"547029A8-8985-463E-99EA-6D42795934D9", L"{547029A8-8985-463E-99EA-6D42795934D}",
                               L"{547029A8-8985-463E-99EA_6D42795934D9}", L"{547029A8-8985-463E-99EA-6D42795934DG}",
                               L"", L"{547029A8-8985-463E-99EA-6D42795934D9}x"}) {
        EXPECT_EQ(CLSIDFromString(bad, &back), CO_E_CLASSSTRING) << bad;
        // back still holds the good id when the first bad text comes, so that case shows that a
        // failure resets the output.
        EXPECT_TRUE(back == GUID_NULL);
    }
}

TEST(WinComBstr, LengthPrefixTerminatorAndNulls) {
    BSTR a = SysAllocString(L"abc");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(SysStringLen(a), 3u);
    // The length counts bytes without the terminator and depends on the width of OLECHAR: 6 where
    // it has two bytes, 12 where it has four.
    EXPECT_EQ(SysStringByteLen(a), 3 * sizeof(OLECHAR));
    EXPECT_EQ(a[3], L'\0');
    uint32_t prefix;
    // A BSTR points at its first character and the four bytes before it hold the length, so the
    // pointer must never go to plain free.
    memcpy(&prefix, reinterpret_cast<char*>(a) - 4, 4);
    EXPECT_EQ(prefix, 3 * sizeof(OLECHAR));

    // Counted: zero characters inside stay.
    const OLECHAR withZero[] = {L'x', 0, L'y'};
    BSTR b = SysAllocStringLen(withZero, 3);
    EXPECT_EQ(SysStringLen(b), 3u);
    EXPECT_EQ(b[2], L'y');
    EXPECT_EQ(b[3], L'\0');
    BSTR c = SysAllocStringByteLen("hello", 5);
    // Five bytes are no whole number of characters, so only the byte length describes this string
    // exactly.
    EXPECT_EQ(SysStringByteLen(c), 5u);
    EXPECT_EQ(memcmp(c, "hello", 5), 0);
    // A null source with a length is a request for that many characters, filled with zeros here.
    BSTR z = SysAllocStringLen(nullptr, 4);
    EXPECT_EQ(SysStringLen(z), 4u);
    EXPECT_EQ(wmemcmp(z, L"\0\0\0\0", 4), 0);

    EXPECT_EQ(SysAllocString(nullptr), nullptr);
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    SysFreeString(nullptr);
    // Takes the address because the string may move; any other copy of the old pointer is invalid
    // afterwards.
    EXPECT_TRUE(SysReAllocString(&a, L"longer text"));
    EXPECT_EQ(SysStringLen(a), 11u);
    EXPECT_STREQ(a, L"longer text");
    for (BSTR x : {a, b, c, z}) SysFreeString(x);
}

TEST(WinComVariant, ClearAndCopyOwnWhatTheyHold) {
    VARIANT v;
    VariantInit(&v);
    EXPECT_EQ(v.vt, VT_EMPTY);
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(L"owned");
    VARIANT copy;
    VariantInit(&copy);
    ASSERT_EQ(VariantCopy(&copy, &v), S_OK);
    // The copy has its own buffer. Sharing it would leave copy dangling after v is cleared and
    // free the string twice.
    EXPECT_NE(copy.bstrVal, v.bstrVal);
    EXPECT_STREQ(copy.bstrVal, L"owned");
    EXPECT_EQ(VariantClear(&v), S_OK);
    EXPECT_EQ(v.vt, VT_EMPTY);
    EXPECT_STREQ(copy.bstrVal, L"owned");
    EXPECT_EQ(VariantClear(&copy), S_OK);

    Counted obj(false);
    v.vt = VT_UNKNOWN;
    v.punkVal = &obj;
    // VariantClear releases what the variant holds, so the variant needs its own reference. The
    // count goes from 1 to 2 here, to 3 with the copy, and back to 1 after both are cleared.
    obj.AddRef();
    ASSERT_EQ(VariantCopy(&copy, &v), S_OK);
    EXPECT_EQ(obj.refs, 3u);
    VariantClear(&copy);
    VariantClear(&v);
    EXPECT_EQ(obj.refs, 1u);

    // By reference: nothing is owned, nothing is freed.
    LONG value = 7;
    v.vt = VT_I4 | VT_BYREF;
    v.byref = &value;
    EXPECT_EQ(VariantClear(&v), S_OK);
    EXPECT_EQ(value, 7);

    v.vt = VT_ARRAY | VT_I4;
    // A type that cannot be cleared is refused and the variant keeps its type, instead of being
    // marked empty with its content still unreleased.
    EXPECT_EQ(VariantClear(&v), DISP_E_BADVARTYPE);
    EXPECT_EQ(v.vt, VT_ARRAY | VT_I4);
}

TEST(WinComError, CarriesResultAndInterface) {
    const IID iid = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    try {
        _com_issue_errorex(E_POINTER, nullptr, iid);
        FAIL() << "no exception";
    } catch (const _com_error& e) {
        EXPECT_EQ(e.Error(), E_POINTER);
        EXPECT_TRUE(e.ErrorIID() == iid);
        EXPECT_STREQ(e.ErrorMessage(), "Invalid pointer");
    }
    // A code without a known text is shown as hex digits. The cast is needed because the literal
    // is above the range of a signed 32-bit HRESULT.
    EXPECT_STREQ(_com_error((HRESULT)0x80041234).ErrorMessage(), "Unknown error 0x80041234");
}
