// Windows-style functions of the application's own, exported from the program: were the
// library or a module it loads to bind to them, the demo would stop here.
#include <cstdio>
#include <cstdlib>

namespace {
[[noreturn]] void calledMine(const char* name) {
    std::fprintf(stderr, "FAILED: the library called the application's own %s\n", name);
    std::abort();
}
}  // namespace

#define OWN(name) \
    extern "C" __attribute__((visibility("default"), used)) long name(long, long, long, long, long, long) { calledMine(#name); }

OWN(GetLastError)
OWN(SetLastError)
OWN(CertOpenStore)
OWN(CertOpenSystemStoreW)
OWN(CertOpenSystemStoreA)
OWN(CertCloseStore)
OWN(CertEnumCertificatesInStore)
OWN(CertFindCertificateInStore)
OWN(CertFreeCertificateContext)
OWN(CertGetCertificateContextProperty)
OWN(CryptAcquireContextW)
OWN(CryptAcquireContextA)
OWN(CryptAcquireCertificatePrivateKey)
OWN(CryptReleaseContext)
OWN(CryptCreateHash)
OWN(CryptSignHashW)
OWN(CryptSignMessage)
OWN(CryptDecryptMessage)
OWN(NCryptSignHash)
OWN(NCryptFreeObject)
OWN(CoInitializeEx)
OWN(CoCreateInstance)
OWN(CreateProcessW)
OWN(CloseHandle)
OWN(WaitForSingleObject)
OWN(CreateFileMappingW)
OWN(MapViewOfFile)
OWN(LocalFree)
OWN(FormatMessageW)

// C++ names the utility library once exported.
__attribute__((visibility("default"), used)) void* GetProcAddress(void*, const char*) { calledMine("GetProcAddress"); }
__attribute__((visibility("default"), used)) int FreeLibrary(void*) { calledMine("FreeLibrary"); }
