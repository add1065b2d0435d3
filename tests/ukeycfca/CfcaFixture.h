// The CFCA token family over SoftHSM2: two tokens under the test's own data root, reached by
// the token class through the family's PKCS#11 library (ShuttleCsp11_3003.so, which forwards
// to SoftHSM2), certificate objects put on a token through SoftHSM2's own calls, and key
// containers of the family's CSP in the platform's key-container layer.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <p11-kit/pkcs11.h>

#include "CertFactory.h"
#include "QXUkey.h"
#include "TestHome.h"
#include "WinTypes.h"

namespace cfcatest {

extern const char* const kSoPin;
extern const char* const kUserPin;
extern const wchar_t* const kCsp;

class CfcaTest : public qxtest::HomeTest {
protected:
    void SetUp() override;
    void TearDown() override;

    static long code() { return QXUkey_GetLastError(nullptr, nullptr); }
    static std::string lastErrorText();

    // The serials (16 characters, blanks kept) of the initialised tokens, in slot order.
    std::vector<std::string> serials;
    // Every token's serial in slot order, as the library lists them (the free slot's too).
    std::vector<std::string> allSerials();

    // Through SoftHSM2 directly (initialised and finalised around each call).
    void addCertObject(const std::string& tokenSerial, const qxtest::TestCert& cert);
    // C_Login of the user with pin on that token: its CK_RV.
    CK_RV userLogin(const std::string& tokenSerial, const std::string& pin);

    // A key container of the family's CSP whose key (of keySpec) carries the certificate.
    void cspContainer(const std::string& name, DWORD keySpec, const qxtest::TestCert& cert);
    bool cspHas(const std::string& name);

    qxtest::TestCert ca;

private:
    CK_FUNCTION_LIST_PTR fl = nullptr;
    void* module = nullptr;
    CK_SLOT_ID slotOf(const std::string& tokenSerial);
};

}  // namespace cfcatest
