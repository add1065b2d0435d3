// A program on the shared library that lists the certificates of the configured PKCS#11
// module (SoftHSM2) and returns from main without QX_CleanCertCache: the process must end
// normally, whatever order the runtime tears the library and the module down in.
#include <cstdio>
#include <string>
#include <vector>

#include "QXCertBase.h"

int main() {
    std::vector<std::string> sns;
    int lRes = QX_GetAllCert(sns);
    std::printf("lRes:%d certificates:%zu\n", lRes, sns.size());
    for (const std::string& sn : sns) std::printf("%s\n", sn.c_str());
    std::fflush(stdout);
    return lRes == 0 ? 0 : 2;
}
