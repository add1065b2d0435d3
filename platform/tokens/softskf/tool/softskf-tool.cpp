// softskf-tool: creates, lists and removes software SKF devices under $QX_HOME/tokens.
//   softskf-tool create <serial> <label> <device key: 32 hex digits>
//   softskf-tool remove <serial>
//   softskf-tool list
#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "SoftSkf.h"

namespace {

// Loads softskf.so from the executable's own folder at run time and runs one command through it,
// so tool and library have to sit side by side. main picks the command by name and exact argument
// count, parseKey turns the hex key into 16 bytes, and usage answers a command line that fits no
// form. The exit code is 0 on success, 1 when loading or a library call fails and 2 for wrong
// usage.
std::string selfDir() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "./";
    buf[n] = '\0';
    std::string p(buf);
    return p.substr(0, p.find_last_of('/') + 1);
}

bool parseKey(const char* hex, unsigned char out[16]) {
    // The length is checked first, so hex + 2 * i stays inside the string. For "0A1B..." byte 0 is
    // read at offset 0 as 0x0A and byte 1 at offset 2 as 0x1B.
    if (std::strlen(hex) != 32) return false;
    for (int i = 0; i < 16; ++i) {
        unsigned v;
        if (std::sscanf(hex + 2 * i, "%2x", &v) != 1) return false;
        out[i] = static_cast<unsigned char>(v);
    }
    return true;
}

int usage() {
    std::fprintf(stderr,
                 "usage: softskf-tool create <serial> <label> <device key, 32 hex digits>\n"
                 "       softskf-tool remove <serial>\n"
                 "       softskf-tool list\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    std::string lib = selfDir() + "softskf.so";
    void* h = dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        std::fprintf(stderr, "cannot load %s: %s\n", lib.c_str(), dlerror());
        return 1;
    }
    auto create = reinterpret_cast<PFN_SOFTSKF_CreateDevice>(dlsym(h, "SOFTSKF_CreateDevice"));
    auto remove = reinterpret_cast<PFN_SOFTSKF_RemoveDevice>(dlsym(h, "SOFTSKF_RemoveDevice"));
    auto enumDev = reinterpret_cast<PFN_SKF_EnumDev>(dlsym(h, "SKF_EnumDev"));
    if (!create || !remove || !enumDev) {
        std::fprintf(stderr, "%s lacks the vendor calls\n", lib.c_str());
        return 1;
    }
    std::string cmd = argv[1];
    ULONG rv;
    if (cmd == "create" && argc == 5) {
        unsigned char key[16];
        if (!parseKey(argv[4], key)) return usage();
        rv = create(argv[2], argv[3], key);
    } else if (cmd == "remove" && argc == 3) {
        rv = remove(argv[2]);
    } else if (cmd == "list" && argc == 2) {
        ULONG size = 0;
        rv = enumDev(TRUE, nullptr, &size);
        if (rv == 0) {
            // The call above asked for the size only. This buffer is zeroed and one byte larger,
            // so the walk over the NUL-separated names ends at an empty string.
            std::vector<char> buf(size + 1, '\0');
            rv = enumDev(TRUE, buf.data(), &size);
            for (const char* p = buf.data(); rv == 0 && *p; p += std::strlen(p) + 1) std::printf("%s\n", p);
        }
    } else {
        return usage();
    }
    if (rv != 0) std::fprintf(stderr, "%s failed: 0x%08X\n", cmd.c_str(), rv);
    return rv == 0 ? 0 : 1;
}
