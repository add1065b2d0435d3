// Environment check group 10: sealing in the local web page can only be judged by the user,
// so the check always offers the manual test and the repair opens the test document there.
#include <cerrno>
#include <mutex>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "QXCheckAndRepairEnvironment.h"
#include "QXUtils.h"
#include "WinUser.h"

namespace {

// The local web-sealing page; the copy's path follows directly.
const char kSealPage[] = "https://127.0.0.1:7688/index.html/?file=/";

std::mutex g_counterLock;
int g_copyCounter = 0;

// The copies go to a folder of this user's own under the temporary folder: a name another
// user can guess in a shared folder could be a link planted to make the copy overwrite
// something else, or a file of theirs shown for sealing.
std::string copyDir() {
    std::string dir = WRX_WideCharToUtf8(WRX_GetSysTempPathW());
    if (!dir.empty() && dir.back() != '/' && dir.back() != '\\') dir += '/';
    return dir + "QXWebSign-" + std::to_string((unsigned)geteuid()) + "/";
}

// The folder exists, is no link, and is this user's alone.
bool makePrivateDir(std::string dir) {
    // Without its final '/', which would make lstat follow a link.
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    mkdir(dir.c_str(), 0700);
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return false;
    return (st.st_mode & 077) == 0 || chmod(dir.c_str(), 0700) == 0;
}

// Copies src over dst without following a link at dst; 0 or the errno of the failure.
int copyFile(const std::string& src, const std::string& dst) {
    int in = open(src.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return errno;
    int out = open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        int e = errno;
        close(in);
        return e;
    }
    int err = 0;
    char buf[65536];
    for (;;) {
        ssize_t n = read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) err = errno;
        if (n <= 0) break;
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(out, buf + done, (size_t)(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                err = w < 0 ? errno : EIO;
                break;
            }
            done += w;
        }
        if (err) break;
    }
    close(in);
    if (close(out) != 0 && !err) err = errno;
    return err;
}

// A path as a URL query value: blanks, '#', '%', '&' and the like are escaped, so that the
// whole path reaches the page.
std::string urlEncodePath(const std::string& path) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : path) {
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '_' || c == '~' || c == '/' || c == ':';
        if (keep) {
            out += (char)c;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

}  // namespace

std::wstring IntToWString() {
    wchar_t buf[64];
    swprintf(buf, 64, L"%d", g_copyCounter);
    return buf;
}

int QX_CheckWebSignPDF(const QXCheckItem& item, Json::Value& results) {
    QX_LOG(1, "data.extInfo:%s", item.extInfo.c_str());
    Json::Value v = QXEnvCheckResult(item.groupID, item.extInfo, QX_ERR_ENV_FIREWALL, "", 1);
    v["repairTips"] = WRX_WideCharToUtf8(L"点击“签章”打开签章页面，测试页面签章功能");
    results.append(v);
    QX_LOG(1, "lRes:%d", (int)QX_ERR_ENV_FIREWALL);
    return 0;
}

int QX_RepairWebSignPDF(const QXRepairItem& item, Json::Value& results) {
    if (QXEnvIsSupportRepair(item) == 1) {
        std::string source = WRX_WideCharToUtf8(QXEnvClientDir() + L"QXWebSignTest.pdf");
        std::wstring number;
        {
            std::lock_guard<std::mutex> g(g_counterLock);
            if (g_copyCounter > 3) g_copyCounter = 0;
            ++g_copyCounter;
            number = IntToWString();
        }
        std::string dir = WRX_StrReplace(copyDir(), "\\", "/");
        std::string copy = dir + "QXWebSignTest_" + WRX_WideCharToUtf8(number) + ".pdf";
        int err = makePrivateDir(dir) ? copyFile(source, copy) : EACCES;
        // The page still opens (with the path of the missing copy): the user sees the failure there.
        if (err != 0) QX_LOG(4, "dwErr:%d", err);
        std::string url = kSealPage + urlEncodePath(copy);
        ShellExecuteW(nullptr, L"open", WRX_Utf8ToWideChar(url).c_str(), nullptr, nullptr, SW_SHOW);
    }
    results.append(QXEnvRepairResult(item, 0));
    QX_LOG(1, "lRes:%d", 0);
    return 0;
}
