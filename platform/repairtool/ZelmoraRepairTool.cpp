// The repair tool: started hidden by a client in share-memory mode, it runs the client's
// environment checks in its own process and answers over the shared-memory channel.
//
//   ZelmoraRepairTool /sub <parent pid> /sharememory <channel name>
//       serves check requests until the parent ends; exit 0 then, 2 when the channel
//       could not be opened (or the parent is not running)
//   ZelmoraRepairTool /check <request>     runs one check, prints the result document
//   ZelmoraRepairTool /repair <request>    runs one repair, prints the result document
//       exit 0 when a document was written, 3 otherwise (the code on stderr)
// Exit 1: bad command line.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "QXEnvironment.h"
#include "QXUtils.h"

namespace {

bool isSwitch(const char* arg, const char* name) {
    return (arg[0] == '/' || arg[0] == '-') && strcasecmp(arg + 1, name) == 0;
}

int usage() {
    fprintf(stderr,
            "usage: ZelmoraRepairTool /sub <pid> /sharememory <name>\n"
            "       ZelmoraRepairTool /check <request> | /repair <request>\n");
    return 1;
}

bool parsePid(const char* text, unsigned long& pid) {
    if (!text || !*text) return false;
    errno = 0;
    char* end = nullptr;
    unsigned long v = strtoul(text, &end, 10);
    if (errno != 0 || *end != '\0' || v == 0 || v > (unsigned long)INT_MAX) return false;
    pid = v;
    return true;
}

int printDocument(int code, const std::string& doc) {
    if (code != 0) {
        fprintf(stderr, "%d %s\n", code, WRX_GetErrorMsg(code, true).c_str());
        return 3;
    }
    fputs(doc.c_str(), stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const char* pidText = nullptr;
    const char* name = nullptr;
    const char* check = nullptr;
    const char* repair = nullptr;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (isSwitch(arg, "sub")) {
            pidText = value;
        } else if (isSwitch(arg, "sharememory")) {
            name = value;
        } else if (isSwitch(arg, "check")) {
            check = value;
        } else if (isSwitch(arg, "repair")) {
            repair = value;
        } else {
            return usage();
        }
        if (!value) return usage();
        ++i;
    }
    if (check || repair) {
        if (pidText || name || (check && repair)) return usage();
        std::string out;
        int code = check ? QX_AppEnvironmentCheck(check, out) : QX_AppEnvironmentRepair(repair, out);
        return printDocument(code, out);
    }
    unsigned long pid = 0;
    if (!name || !*name || !parsePid(pidText, pid)) return usage();
    // The command line is text of this system; the channel name is the parent's ANSI text.
    std::string channel = WRX_Utf8ToMultiByte(name);
    int code = QX_AppEnvironmentUseShareMemory(true, true, pid, channel.c_str(), nullptr);
    return code == QX_ERR_SHM_SERVING ? 0 : 2;
}
