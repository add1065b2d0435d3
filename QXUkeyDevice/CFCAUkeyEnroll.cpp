// The enrolment control of the CFCA token class (COM apart from the CryptoAPI of the CSP).
#include "CFCAUkey.h"

#include "QXUtils.h"
#include "WinCom.h"

namespace {
// The Windows certificate-enrolment control and its ICEnroll4 interface.
const CLSID kCLSID_CEnroll = {0x43F8F289, 0x7A20, 0x11D0, {0x8F, 0x06, 0x00, 0xC0, 0x4F, 0xC2, 0x95, 0xE1}};
const IID kIID_ICEnroll4 = {0xC1F1188A, 0x2EB5, 0x4A80, {0x84, 0x1B, 0x7E, 0x72, 0x9A, 0x35, 0x6D, 0x90}};
}  // namespace

void CCFCAUkey::ReleaseEnroll() {
    if (m_pEnroll) m_pEnroll->Release();
    m_pEnroll = nullptr;
}

HRESULT CCFCAUkey::InitEnroll() {
    ReleaseEnroll();
    CoUninitialize();
    HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (FAILED(hr)) {
        // The thread stays in the apartment it is in; the object keeps its initialisation.
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        QX_LOG(1, "\"CoInitializeEx:0x%x\"", (unsigned)hr);
        return hr;
    }
    hr = CoCreateInstance(kCLSID_CEnroll, nullptr, CLSCTX_INPROC_SERVER, kIID_ICEnroll4,
                          reinterpret_cast<void**>(&m_pEnroll));
    if (FAILED(hr)) m_pEnroll = nullptr;
    QX_LOG(2, "\"CoCreateInstance(CEnroll):0x%x\"", (unsigned)hr);
    return hr;
}

