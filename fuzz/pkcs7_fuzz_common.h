// Shared set-up of the PKCS#7 fuzz targets: a data root whose settings keep the log quiet,
// so that every input is not written to disk. QX_HOME is used when set (the fuzz runner
// gives each target its own), else a new temporary folder.
#pragma once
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
