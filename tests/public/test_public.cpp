// The binary interface of the installed library: libQXCertBase.so exports exactly what the
// public headers declare QX_EXPORT (with the members of the classes they mark so), the
// libraries installed with it export none of the Windows-style names of the platform layer,
// every library and module finds its neighbours through $ORIGIN only, and the SONAME carries
// the interface version.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "SourceScan.h"
#include "TestHome.h"

namespace {

bool identChar(char c) { return std::isalnum((unsigned char)c) || c == '_'; }

std::string readAll(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l))
        if (!l.empty()) out.push_back(l);
    return out;
}

// Defined dynamic symbols of a library (mangled), without version suffixes.
std::set<std::string> dynamicSymbols(const std::string& lib) {
    std::string out;
    EXPECT_EQ(qxtest::run("nm -D --defined-only '" + lib + "' | awk '{print $3}'", &out), 0) << lib;
    std::set<std::string> syms;
    for (std::string s : lines(out)) {
        size_t at = s.find('@');
        if (at != std::string::npos) s = s.substr(0, at);
        syms.insert(s);
    }
    return syms;
}

// What the installed headers declare QX_EXPORT: functions, and classes or structs.
struct Declared {
    std::set<std::string> functions, classes;
};

void collectExports(const qxtest::SourceFile& f, Declared& d) {
    const std::string& t = f.bare;
    for (size_t p = t.find("QX_EXPORT"); p != std::string::npos; p = t.find("QX_EXPORT", p + 1)) {
        if ((p > 0 && identChar(t[p - 1])) || identChar(t[p + 9])) continue;
        size_t lineStart = t.rfind('\n', p);
        std::string before = t.substr(lineStart == std::string::npos ? 0 : lineStart + 1, p - lineStart - 1);
        if (before.find("#define") != std::string::npos) continue;
        size_t stop = t.find_first_of(";{}(", p);
        if (stop == std::string::npos) break;
        size_t e2 = stop;
        while (e2 > p && std::isspace((unsigned char)t[e2 - 1])) --e2;
        size_t b = e2;
        while (b > p && identChar(t[b - 1])) --b;
        std::string name = t.substr(b, e2 - b);
        if (t[stop] == '(') d.functions.insert(name);
        else if (t[stop] == '{' && (before.find("class") != std::string::npos || before.find("struct") != std::string::npos))
            d.classes.insert(name);
    }
}

Declared declaredExports() {
    Declared d;
    for (const auto& e : std::filesystem::directory_iterator(QX_PUBLIC_INCLUDE_DIR)) {
        if (e.path().extension() != ".h") continue;
        collectExports(qxtest::sourceFromText(e.path().string(), readAll(e.path().string())), d);
    }
    return d;
}

std::string mangledPrefix(const std::string& name) { return "_Z" + std::to_string(name.size()) + name; }

bool startsWith(const std::string& s, const std::string& p) { return s.compare(0, p.size(), p) == 0; }

bool isExportOf(const std::string& sym, const Declared& d) {
    if (d.functions.count(sym)) return true;
    for (const auto& f : d.functions)
        if (startsWith(sym, mangledPrefix(f))) return true;
    for (const auto& c : d.classes) {
        std::string n = std::to_string(c.size()) + c;
        if (startsWith(sym, "_ZN" + n) || startsWith(sym, "_ZNK" + n) || sym == "_ZTI" + n || sym == "_ZTS" + n ||
            sym == "_ZTV" + n)
            return true;
    }
    return false;
}

std::string demangled(const std::string& sym) {
    std::string out;
    qxtest::run("echo '" + sym + "' | c++filt", &out);
    return out.empty() ? sym : out.substr(0, out.find('\n'));
}

bool startsWith(const std::string& s, const std::string& p);

// The functions the platform layer's Windows headers declare (names starting upper case,
// followed by a parameter list), but the utility library's own (WRX_) it builds on.
std::set<std::string> windowsNames() {
    std::set<std::string> names;
    for (const auto& f : qxtest::sourceFiles({"platform/windows/include"})) {
        const std::string& t = f.bare;
        for (size_t p = 0; (p = t.find('(', p)) != std::string::npos; ++p) {
            size_t e = p;
            while (e > 0 && t[e - 1] == ' ') --e;
            size_t b = e;
            while (b > 0 && identChar(t[b - 1])) --b;
            std::string name = t.substr(b, e - b);
            bool lower = false;
            for (char c : name) lower = lower || std::islower((unsigned char)c);
            // Function names: a capital first letter and lower-case letters (macros are
            // all capitals); the character before them separates a type from a name.
            if (name.size() > 3 && std::isupper((unsigned char)name[0]) && lower && startsWith(name, "WRX_") == false &&
                b > 0 &&
                (t[b - 1] == ' ' || t[b - 1] == '*' || t[b - 1] == '&'))
                names.insert(name);
        }
    }
    return names;
}

const std::string kBin = QX_TEST_BIN_DIR;

TEST(PublicInterface, LibraryExportsExactlyWhatTheHeadersDeclare) {
    Declared d = declaredExports();
    ASSERT_GT(d.functions.size(), 60u);
    ASSERT_TRUE(d.classes.count("QXCertBase"));
    std::set<std::string> syms = dynamicSymbols(kBin + "/libQXCertBase.so");
    std::ostringstream extra, missing;
    for (const auto& s : syms)
        if (!isExportOf(s, d)) extra << "  " << demangled(s) << "\n";
    for (const auto& f : d.functions) {
        bool found = syms.count(f) != 0;
        for (const auto& s : syms) found = found || startsWith(s, mangledPrefix(f));
        if (!found) missing << "  " << f << "\n";
    }
    for (const char* must : {"_ZTI10QXCertBase", "_ZTV10QXCertBase"})
        if (!syms.count(must)) missing << "  " << demangled(must) << "\n";
    EXPECT_TRUE(extra.str().empty()) << "exported but declared in no public header (give it hidden visibility, "
                                        "or declare it QX_EXPORT in include/):\n" << extra.str();
    EXPECT_TRUE(missing.str().empty()) << "declared QX_EXPORT in include/ but not exported:\n" << missing.str();
}

TEST(PublicInterface, EveryExportOfTheSourcesIsDeclaredInAPublicHeader) {
    // The export list is made from include/: a QX_EXPORT the headers do not declare would
    // quietly stay inside the library.
    Declared pub = declaredExports();
    std::ostringstream stray;
    for (const auto& f : qxtest::sourceFiles({"QXCertBase", "QXUkeyDevice"})) {
        Declared here;
        collectExports(f, here);
        for (const auto& n : here.functions)
            if (!pub.functions.count(n)) stray << "  " << f.path << ": " << n << "\n";
        for (const auto& n : here.classes)
            if (!pub.classes.count(n)) stray << "  " << f.path << ": class " << n << "\n";
    }
    EXPECT_TRUE(stray.str().empty()) << "marked QX_EXPORT but declared in no header of include/ (declare it there, "
                                        "or leave QX_EXPORT off):\n" << stray.str();
}

TEST(PublicInterface, NoInstalledLibraryExportsAWindowsName) {
    std::set<std::string> names = windowsNames();
    for (const char* n : {"GetLastError", "SetLastError", "CertOpenStore", "CryptAcquireContextW", "CreateProcessW",
                          "CoInitializeEx", "GetProcAddress", "FreeLibrary", "QXWin_ImportCertWithKey"})
        ASSERT_TRUE(names.count(n)) << n << " is not among the names read from platform/windows/include";
    for (const char* lib : {"libQXCertBase.so", "libQXUtils.so", "libQXServerApi.so"}) {
        std::ostringstream found;
        for (const auto& s : dynamicSymbols(kBin + "/" + lib))
            for (const auto& n : names)
                if (s == n || startsWith(s, mangledPrefix(n))) found << "  " << demangled(s) << "\n";
        EXPECT_TRUE(found.str().empty()) << lib << " exports Windows-style names of the platform layer:\n" << found.str();
    }
}

TEST(PublicInterface, SonameIsVersionedAndRunPathsAreRelative) {
    std::string out;
    ASSERT_EQ(qxtest::run("readelf -d '" + kBin + "/libQXCertBase.so' | grep SONAME", &out), 0);
    EXPECT_NE(out.find("[libQXCertBase.so.1]"), std::string::npos) << out;
    // Every library and module that is installed (the installed programs are checked where
    // scripts/install-test installs them: the repair tool of the build tree also names the
    // build's module directory, for tests that run copies of it).
    std::vector<std::string> installed = lines(readAll(QX_INSTALLED_LIST));
    ASSERT_GT(installed.size(), 10u);
    for (const std::string& name : installed) {
        if (name.find(".so") == std::string::npos) continue;
        std::string dyn;
        ASSERT_EQ(qxtest::run("readelf -d '" + kBin + "/" + name + "'", &dyn), 0) << name;
        for (const std::string& l : lines(dyn)) {
            EXPECT_EQ(l.find("(RPATH)"), std::string::npos) << name << ": DT_RPATH instead of DT_RUNPATH";
            if (l.find("(RUNPATH)") == std::string::npos) continue;
            size_t b = l.find('['), en = l.rfind(']');
            ASSERT_NE(b, std::string::npos) << l;
            std::stringstream paths(l.substr(b + 1, en - b - 1));
            std::string p;
            while (std::getline(paths, p, ':'))
                EXPECT_TRUE(startsWith(p, "$ORIGIN")) << name << ": run path entry \"" << p << "\"";
        }
    }
}

}  // namespace
