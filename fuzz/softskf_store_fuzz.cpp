// Fuzz target: the software token's state on disk. A token is made through its own calls
// once (a device, an application with both PINs, a container with an SM2 key pair and a
// certificate, a file); each input then replaces one of its files, the first byte saying
// which, and the token's calls run over the result. Every call answers with a code, and
// nothing is allocated or derived by what a record says.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#define SKF_API_PROTOTYPES
#include "SKFApi.h"
#include "SoftSkf.h"
#include "SoftTokenProvision.h"
#include "pkcs7_fuzz_common.h"

namespace {

const char kSerial[] = "FUZZ-1";
const char kUserPin[] = "user-1234";
const char kAdminPin[] = "admin-1234";
const BYTE kDevKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

struct File {
    std::string path, good;
};
std::vector<File> g_files;
HAPPLICATION g_app = nullptr;   // logged in as the user since the start
HCONTAINER g_con = nullptr;
DEVHANDLE g_dev = nullptr;

std::string readAll(const std::string& path) {
    std::string out;
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(fd);
    return out;
}

void writeAll(const std::string& path, const std::string& data) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return;
    if (!data.empty() && write(fd, data.data(), data.size()) < 0) {
    }
    close(fd);
}

// The token's entry points, linked in, as the members the provisioning helpers take.
struct Direct {
#define QXFUZZ_ENTRY(name, params) PFN_##name name = ::name;
    SKF_API_FUNCTIONS(QXFUZZ_ENTRY)
#undef QXFUZZ_ENTRY
};

bool provision() {
    std::string root = std::string(getenv("QX_HOME")) + "/tokens/";
    SOFTSKF_RemoveDevice(kSerial);   // what an earlier run left
    if (SOFTSKF_CreateDevice(kSerial, "Fuzz", kDevKey) != SAR_OK) return false;
    ULONG retry = 0;
    if (SKF_ConnectDev(kSerial, &g_dev) || qxtest::softskfDevAuth(Direct(), g_dev, kDevKey)) return false;
    if (SKF_CreateApplication(g_dev, "App", kAdminPin, 10, kUserPin, 10, SECURE_ANYONE_ACCOUNT, &g_app)) return false;
    if (SKF_VerifyPIN(g_app, USER_TYPE, kUserPin, &retry) || SKF_CreateContainer(g_app, "Con", &g_con)) return false;
    ECCPUBLICKEYBLOB pub;
    if (SKF_GenECCKeyPair(g_con, SGD_SM2_1, &pub)) return false;
    const BYTE cert[] = {0x30, 0x03, 0x02, 0x01, 0x01};
    if (SKF_ImportCertificate(g_con, TRUE, cert, sizeof cert)) return false;
    if (SKF_CreateFile(g_app, "File", 8, SECURE_ANYONE_ACCOUNT, SECURE_ANYONE_ACCOUNT)) return false;
    if (SKF_WriteFile(g_app, "File", 0, reinterpret_cast<const BYTE*>("contents"), 8)) return false;
    std::string dev = root + WRX_CharToHex(kSerial) + "/", app = dev + "apps/" + WRX_CharToHex("App") + "/";
    std::string file = app + "files/" + WRX_CharToHex("File");
    for (const std::string& p : {dev + "device.json", app + "app.json",
                                 app + "containers/" + WRX_CharToHex("Con") + "/container.json", file + ".json",
                                 file + ".dat"})
        g_files.push_back({p, readAll(p)});
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    QxFuzzQuietHome();
    if (!provision()) abort();
    // Seeds: each file as the token wrote it.
    for (size_t i = 0; i < g_files.size(); ++i)
        QxFuzzAddSeed(argc, argv, "record" + std::to_string(i), std::string(1, static_cast<char>(i)) + g_files[i].good);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    size_t which = data[0] % g_files.size();
    for (size_t i = 0; i < g_files.size(); ++i)
        writeAll(g_files[i].path, i == which ? std::string(reinterpret_cast<const char*>(data + 1), size - 1)
                                             : g_files[i].good);

    // On the handles logged in since the start.
    BYTE buf[256];
    ULONG len = sizeof buf, max = 0, remain = 0, type = 0;
    BOOL def = FALSE;
    DEVINFO info;
    SKF_GetDevInfo(g_dev, &info);
    SKF_CheckAnKe(g_dev);
    SKF_GetPINInfo(g_app, USER_TYPE, &max, &remain, &def);
    SKF_EnumFiles(g_app, nullptr, &len);
    FILEATTRIBUTE attr;
    SKF_GetFileInfo(g_app, "File", &attr);
    len = sizeof buf;
    SKF_ReadFile(g_app, "File", 0, sizeof buf, buf, &len);
    SKF_WriteFile(g_app, "File", 2, reinterpret_cast<const BYTE*>("xy"), 2);
    SKF_GetContainerType(g_con, &type);
    len = sizeof buf;
    SKF_ExportCertificate(g_con, TRUE, buf, &len);
    len = sizeof buf;
    SKF_ExportPublicKey(g_con, TRUE, buf, &len);
    BYTE digest[32] = {1};
    ECCSIGNATUREBLOB sig;
    ULONG signRv = SKF_ECCSignData(g_con, digest, 32, &sig);
    len = sizeof buf;
    SKF_RSASignData(g_con, digest, 20, buf, &len);

    // New handles: connection (which also sweeps leftovers), enumeration, PINs.
    DEVHANDLE dev = nullptr;
    if (SKF_ConnectDev(kSerial, &dev) == SAR_OK) {
        len = sizeof buf;
        SKF_EnumApplication(dev, reinterpret_cast<LPSTR>(buf), &len);
        HAPPLICATION app = nullptr;
        if (SKF_OpenApplication(dev, "App", &app) == SAR_OK) {
            ULONG retry = 0;
            // The derivation runs only for records that hold a PIN verifier as the token
            // writes it; a damaged one is refused before.
            if (which == 1) {
                SKF_VerifyPIN(app, USER_TYPE, "wrong-pin", &retry);
                SKF_VerifyPIN(app, ADMIN_TYPE, kAdminPin, &retry);
            }
            len = sizeof buf;
            SKF_EnumContainer(app, reinterpret_cast<LPSTR>(buf), &len);
            HCONTAINER con = nullptr;
            if (SKF_OpenContainer(app, "Con", &con) == SAR_OK) {
                len = sizeof buf;
                SKF_ExportCertificate(con, FALSE, buf, &len);
                SKF_CloseContainer(con);
            }
            SKF_CloseApplication(app);
        }
        SKF_DisConnectDev(dev);
    }

    // The token whole again, and its login back where a damaged device record ended it.
    for (const File& f : g_files) writeAll(f.path, f.good);
    if (signRv == SAR_USER_NOT_LOGGED_IN || signRv == SAR_DEVICE_REMOVED) {
        ULONG retry = 0;
        SKF_VerifyPIN(g_app, USER_TYPE, kUserPin, &retry);
    }
    return 0;
}
