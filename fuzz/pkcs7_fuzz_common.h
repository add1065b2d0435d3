// Shared set-up of the PKCS#7 fuzz targets: a data root whose settings keep the log quiet,
// so that every input is not written to disk. QX_HOME is used when set (the fuzz runner
// gives each target its own), else a new temporary folder.
#pragma once
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "QXUtils.h"

inline void QxFuzzQuietHome() {
    std::string home;
    if (const char* h = getenv("QX_HOME")) home = h;
    if (home.empty()) {
        char tmpl[] = "/tmp/qxfuzz.XXXXXX";
        if (!mkdtemp(tmpl)) return;
        home = tmpl;
        setenv("QX_HOME", home.c_str(), 1);
    }
    if (home.back() != '/') home += '/';
    WRX_MakeDirs(home);
    if (FILE* f = fopen((home + "config.ini").c_str(), "w")) {
        fputs("[QXUtils]\nLogLevel=0\n", f);
        fclose(f);
    }
    WRX_ReloadConfig();
}

// Seeds made at start, for targets whose valid inputs depend on what they make then (keys,
// records): written into the first corpus folder of the command line, which libFuzzer reads
// after its initialisation.
inline void QxFuzzAddSeed(int* argc, char*** argv, const std::string& name, const std::string& bytes) {
    if (!argc || !argv) return;
    for (int i = 1; i < *argc; ++i) {
        const char* a = (*argv)[i];
        struct stat st;
        if (a[0] == '-' || stat(a, &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        if (FILE* f = fopen((std::string(a) + "/" + name).c_str(), "wb")) {
            fwrite(bytes.data(), 1, bytes.size(), f);
            fclose(f);
        }
        return;
    }
}
