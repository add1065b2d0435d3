// Personalises through libQXCertBase.so and ends without QXUkey_Release: the library's
// unload handler must then delete the token object and release the driver cleanly.
#include <cstdio>

#include "QXUkey.h"

int main(int argc, char** argv) {
    const wchar_t* serial = L"A1";
    if (QXUkey_Init(QXUKEY_TYPE_SKF, L"softskf.dll", L"Test SKF CSP") != 1) return 3;
    if (QXUkey_SetCurrentSN(serial, L"pin", nullptr, nullptr) != 1) return 4;
    std::puts("token object alive at exit");
    return 0;
}
