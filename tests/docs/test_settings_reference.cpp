// The settings reference (docs/settings.md) lists every key the system and its platform
// layers read with WRX_GetConfigByKey, and nothing they do not read. The keys are taken from
// the sources: literal names, named constants, and the names handed to the small reading
// helpers some files have; the few keys made at run time are listed below with the row that
// describes them.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "SourceScan.h"

namespace {

using qxtest::SourceFile;

std::string lower(std::string s) {
    for (char& c : s) c = (char)std::tolower((unsigned char)c);
    return s;
}

std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return std::string();
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

bool identChar(char c) { return std::isalnum((unsigned char)c) || c == '_'; }

bool isIdentifier(const std::string& s) {
    if (s.empty() || std::isdigit((unsigned char)s[0])) return false;
    for (char c : s)
        if (!identChar(c)) return false;
    return true;
}

// ---------------------------------------------------------------------------------------
// The reference
// ---------------------------------------------------------------------------------------
struct Row {
    std::string section, key;
    int line;
};

std::vector<std::string> cells(const std::string& line) {
    std::vector<std::string> out;
    std::string cur;
    bool code = false;
    for (size_t i = 1; i < line.size(); ++i) {
        char c = line[i];
        if (c == '`') code = !code;
        if (c == '\\' && i + 1 < line.size() && line[i + 1] == '|') {
            cur += '|';
            ++i;
        } else if (c == '|' && !code) {
            out.push_back(trim(cur));
            cur.clear();
        } else {
            cur += c;
        }
    }
    return out;
}

std::string unquote(std::string s) {
    std::string out;
    for (char c : s)
        if (c != '`') out += c;
    for (auto [from, to] : {std::pair<const char*, const char*>{"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}})
        for (size_t p = out.find(from); p != std::string::npos; p = out.find(from, p))
            out.replace(p, std::strlen(from), to);
    return trim(out);
}

std::vector<Row> referenceRows(std::string& problems) {
    std::ifstream f(std::string(QX_TEST_SOURCE_DIR) + "/docs/settings.md");
    std::vector<Row> rows;
    std::string line;
    int n = 0;
    bool settingsTable = false, inTable = false;
    while (std::getline(f, line)) {
        ++n;
        if (line.empty() || line[0] != '|') {
            inTable = false;
            continue;
        }
        std::vector<std::string> c = cells(line);
        if (!inTable) {
            // The first row of a table is its header: only "| Section | Key | ..." tables count.
            inTable = true;
            settingsTable = c.size() >= 2 && lower(c[0]) == "section" && lower(c[1]) == "key";
            continue;
        }
        if (!settingsTable || line.find("---") != std::string::npos) continue;
        if (c.size() != 6) {
            problems += "  docs/settings.md:" + std::to_string(n) + ": a row needs 6 cells (section, key, type, "
                        "default, effect, read by), this one has " + std::to_string(c.size()) + "\n";
            continue;
        }
        for (size_t i : {2u, 4u, 5u})
            if (c[i].empty()) problems += "  docs/settings.md:" + std::to_string(n) + ": empty cell " + std::to_string(i + 1) + "\n";
        rows.push_back({unquote(c[0]), unquote(c[1]), n});
    }
    return rows;
}

// ---------------------------------------------------------------------------------------
// The sources
// ---------------------------------------------------------------------------------------
struct Read {
    std::string file;
    int line;
    std::string section, key;
};

// Call arguments starting after the '(' at open (bare text for the structure, code text for
// the literals); end receives the offset of the closing ')'.
std::vector<std::pair<size_t, size_t>> arguments(const SourceFile& f, size_t open, size_t* end) {
    std::vector<std::pair<size_t, size_t>> args;
    int depth = 0;
    size_t start = open + 1;
    for (size_t i = open + 1; i < f.bare.size(); ++i) {
        char c = f.bare[i];
        if (c == '(' || c == '[' || c == '{') ++depth;
        if (c == ')' || c == ']' || c == '}') {
            if (depth == 0) {
                args.emplace_back(start, i);
                if (end) *end = i;
                return args;
            }
            --depth;
        }
        if (c == ',' && depth == 0) {
            args.emplace_back(start, i);
            start = i + 1;
        }
    }
    if (end) *end = f.bare.size();
    return args;
}

std::string textOf(const SourceFile& f, std::pair<size_t, size_t> a) { return trim(f.code.substr(a.first, a.second - a.first)); }

// The string constant `name` of file f: a const or constexpr declaration (name = "...",
// name[] = "...", name("...")) or a #define.
bool constantIn(const SourceFile& f, const std::string& name, std::string& value) {
    for (size_t p = f.bare.find(name); p != std::string::npos; p = f.bare.find(name, p + 1)) {
        if ((p > 0 && identChar(f.bare[p - 1])) || identChar(f.bare[p + name.size()])) continue;
        size_t stmt = f.bare.find_last_of(";{}\n", p);
        std::string before = f.bare.substr(stmt == std::string::npos ? 0 : stmt + 1, p - (stmt == std::string::npos ? 0 : stmt + 1));
        bool isConst = before.find("const") != std::string::npos;
        bool isDefine = before.find("#define") != std::string::npos;
        if (!isConst && !isDefine) continue;
        size_t q = p + name.size();
        while (q < f.bare.size() && (f.bare[q] == ' ' || f.bare[q] == '[' || f.bare[q] == ']')) ++q;
        if (isDefine && qxtest::stringLiteralAt(f.code, q, value)) return true;
        if (q < f.bare.size() && (f.bare[q] == '=' || f.bare[q] == '(' || f.bare[q] == '{') &&
            qxtest::stringLiteralAt(f.code, q + 1, value))
            return true;
    }
    return false;
}

struct Scan {
    std::vector<SourceFile> files;

    const SourceFile* byName(const std::string& base) const {
        for (const auto& g : files) {
            size_t slash = g.path.find_last_of('/');
            if (g.path.compare(slash == std::string::npos ? 0 : slash + 1, std::string::npos, base) == 0) return &g;
        }
        return nullptr;
    }

    // f and the scanned headers it includes, and theirs.
    std::vector<const SourceFile*> withIncludes(const SourceFile& f) const {
        std::vector<const SourceFile*> out{&f};
        for (size_t i = 0; i < out.size() && out.size() < 64; ++i) {
            const std::string& code = out[i]->code;
            for (size_t p = code.find("#include \""); p != std::string::npos; p = code.find("#include \"", p + 1)) {
                size_t b = p + 10, e = code.find('"', b);
                if (e == std::string::npos) break;
                std::string inc = code.substr(b, e - b);
                size_t slash = inc.find_last_of('/');
                const SourceFile* h = byName(slash == std::string::npos ? inc : inc.substr(slash + 1));
                if (h && std::find(out.begin(), out.end(), h) == out.end()) out.push_back(h);
            }
        }
        return out;
    }

    // A literal, or a named constant of the file or the headers it includes.
    bool resolve(const SourceFile& f, const std::string& expr, std::string& value) const {
        if (qxtest::stringLiteralAt(expr, 0, value)) return true;
        std::string name = expr;
        if (name.compare(0, 2, "::") == 0) name = name.substr(2);
        if (!isIdentifier(name)) return false;
        for (const SourceFile* g : withIncludes(f))
            if (constantIn(*g, name, value)) return true;
        return false;
    }

    // The function whose body holds offset: its name and its parameters' names.
    bool enclosingFunction(const SourceFile& f, size_t offset, std::string& name, std::vector<std::string>& params) const {
        struct Open {
            size_t at;
            bool function;
        };
        std::vector<Open> stack;
        for (size_t i = 0; i < offset && i < f.bare.size(); ++i) {
            char c = f.bare[i];
            if (c == '{') {
                bool inFunction = false;
                for (const Open& o : stack) inFunction = inFunction || o.function;
                size_t k = i;
                while (k > 0 && std::isspace((unsigned char)f.bare[k - 1])) --k;
                // "...) {", "...) const {", "...) override {"
                std::string before = f.bare.substr(k >= 10 ? k - 10 : 0, k >= 10 ? 10 : k);
                auto endsWith = [&](const char* w) {
                    size_t n = std::strlen(w);
                    return before.size() >= n && before.compare(before.size() - n, n, w) == 0;
                };
                bool sig = k > 0 && (f.bare[k - 1] == ')' || endsWith("const") || endsWith("override") ||
                                     endsWith("noexcept"));
                stack.push_back({i, sig && !inFunction});
            } else if (c == '}' && !stack.empty()) {
                stack.pop_back();
            }
        }
        for (const Open& o : stack) {
            if (!o.function) continue;
            size_t close = f.bare.rfind(')', o.at);
            int depth = 0;
            size_t open = close;
            for (size_t i = close + 1; i-- > 0;) {
                if (f.bare[i] == ')') ++depth;
                if (f.bare[i] == '(' && --depth == 0) {
                    open = i;
                    break;
                }
            }
            size_t e = open;
            while (e > 0 && std::isspace((unsigned char)f.bare[e - 1])) --e;
            size_t b = e;
            while (b > 0 && identChar(f.bare[b - 1])) --b;
            name = f.bare.substr(b, e - b);
            params.clear();
            size_t end = 0;
            for (auto a : arguments(f, open, &end)) {
                std::string p = trim(f.bare.substr(a.first, a.second - a.first));
                size_t eq = p.find('=');
                if (eq != std::string::npos) p = trim(p.substr(0, eq));
                size_t s = p.size();
                while (s > 0 && identChar(p[s - 1])) --s;
                params.push_back(p.substr(s));
            }
            return !name.empty();
        }
        return false;
    }

    // Every call of WRX_GetConfigByKey, through any reading helper of the same file.
    void reads(std::vector<Read>& out, std::vector<Read>& unresolved) const {
        const std::string api = "WRX_GetConfigByKey";
        for (const auto& f : files) {
            for (size_t p = f.bare.find(api); p != std::string::npos; p = f.bare.find(api, p + 1)) {
                size_t open = f.bare.find_first_not_of(" \t\r\n", p + api.size());
                if (open == std::string::npos || f.bare[open] != '(' || (p > 0 && identChar(f.bare[p - 1]))) continue;
                auto args = arguments(f, open, nullptr);
                if (args.size() < 3) continue;
                std::string secExpr = textOf(f, args[0]), keyExpr = textOf(f, args[1]);
                if (secExpr.find("std::string") != std::string::npos || secExpr.find("const ") == 0) continue;  // the declaration
                collect(f, p, secExpr, keyExpr, out, unresolved, 0);
            }
        }
    }

    void collect(const SourceFile& f, size_t at, const std::string& secExpr, const std::string& keyExpr,
                 std::vector<Read>& out, std::vector<Read>& unresolved, int depth) const {
        // cond ? a : b names two keys.
        size_t q = keyExpr.find('?'), c = keyExpr.find(':', q == std::string::npos ? 0 : q);
        if (q != std::string::npos && c != std::string::npos && keyExpr.find('"') == std::string::npos &&
            keyExpr.find("::") == std::string::npos) {
            collect(f, at, secExpr, trim(keyExpr.substr(q + 1, c - q - 1)), out, unresolved, depth);
            collect(f, at, secExpr, trim(keyExpr.substr(c + 1)), out, unresolved, depth);
            return;
        }
        std::string sec, key;
        bool haveSec = resolve(f, secExpr, sec), haveKey = resolve(f, keyExpr, key);
        if (haveSec && haveKey) {
            out.push_back({f.path, f.lineOf(at), sec, key});
            return;
        }
        // A helper that reads the setting its caller names: its calls name it.
        std::string fn;
        std::vector<std::string> params;
        int secParam = -1, keyParam = -1;
        if (depth < 2 && enclosingFunction(f, at, fn, params)) {
            for (size_t i = 0; i < params.size(); ++i) {
                if (!haveSec && params[i] == secExpr) secParam = (int)i;
                if (!haveKey && params[i] == keyExpr) keyParam = (int)i;
            }
        }
        if ((haveSec || secParam >= 0) && (haveKey || keyParam >= 0)) {
            size_t calls = 0;
            for (size_t p = f.bare.find(fn); p != std::string::npos; p = f.bare.find(fn, p + 1)) {
                if ((p > 0 && identChar(f.bare[p - 1])) || identChar(f.bare[p + fn.size()])) continue;
                size_t open = f.bare.find_first_not_of(" \t", p + fn.size());
                if (open == std::string::npos || f.bare[open] != '(') continue;
                size_t close = 0;
                auto args = arguments(f, open, &close);
                size_t next = f.bare.find_first_not_of(" \t\r\n", close + 1);
                if (next != std::string::npos && f.bare[next] == '{') continue;  // the definition
                std::string s = haveSec ? "\"" + sec + "\"" : (size_t)secParam < args.size() ? textOf(f, args[secParam]) : "";
                std::string k = haveKey ? "\"" + key + "\"" : (size_t)keyParam < args.size() ? textOf(f, args[keyParam]) : "";
                ++calls;
                collect(f, p, s, k, out, unresolved, depth + 1);
            }
            if (calls) return;
        }
        unresolved.push_back({f.path, f.lineOf(at), secExpr, keyExpr});
    }
};

// Keys made at run time: (file, section expression, key expression) -> the rows (section,
// key) of the reference that describe them.
struct Dynamic {
    const char* file;
    const char* sectionExpr;
    const char* keyExpr;
    std::vector<std::pair<std::string, std::string>> rows;
};
const std::vector<Dynamic> kDynamicKeys = {
    {"QXCertBase/CertManage.cpp", "kSection", "key",
     {{"QXCertBase", "GMSKFName"}, {"QXCertBase", "PKCS11Name"}, {"QXCertBase", "SheMiWHName"},
      {"QXCertBase", "MobileShield"}, {"QXCertBase", "EntityCA"}}},
    {"QXCertBase/CertManagePassSKF.cpp", "kSection", "settingKey", {{"QXCertBase", "<SKF driver file name>"}}},
    {"QXCertBase/SKFCert.cpp", "kSection", "key", {{"QXCertBase", "<SKF driver file name>"}}},
    {"QXCertBase/QXCertTips.cpp", "kSection", "ignoreKey", {{"QXCertBase", "<certificate serial>_IgnoreDay"}}},
    {"platform/QXUtils/Config.cpp", "\"Paths\"", "name", {{"Paths", "<variable>"}}},
    {"platform/windows/WinTokenCsp.cpp", "kSection", "toUtf8(provider)", {{"TokenCSP", "<provider name>"}}},
    {"platform/providers/common/ProviderCore.cpp", "m_kind.section", "\"ProviderName\"",
     {{"QXEntityCAProvider", "ProviderName"}, {"QXMobileShieldProvider", "ProviderName"}}},
    {"platform/providers/common/ProviderCore.cpp", "m_kind.section", "\"CompanyName\"",
     {{"QXEntityCAProvider", "CompanyName"}, {"QXMobileShieldProvider", "CompanyName"}}},
    {"platform/providers/common/ProviderCore.cpp", "m_kind.section", "\"Version\"",
     {{"QXEntityCAProvider", "Version"}, {"QXMobileShieldProvider", "Version"}}},
};

std::string id(const std::string& section, const std::string& key) { return lower(section) + "\n" + lower(key); }

class SettingsReference : public ::testing::Test {
protected:
    void SetUp() override {
        scan.files = qxtest::sourceFiles({"QXCertBase", "QXUkeyDevice", "platform"});
        scan.reads(reads, unresolved);
        rows = referenceRows(problems);
    }
    Scan scan;
    std::vector<Read> reads, unresolved;
    std::vector<Row> rows;
    std::string problems;
};

TEST_F(SettingsReference, ListsEveryKeyTheSourcesRead) {
    ASSERT_TRUE(problems.empty()) << "docs/settings.md:\n" << problems;
    ASSERT_GT(rows.size(), 20u) << "docs/settings.md has no table with a \"| Section | Key | ...\" header";
    ASSERT_GT(reads.size(), 50u) << "the scan found too few reads: is QX_TEST_SOURCE_DIR the source tree?";
    std::set<std::string> listed;
    for (const Row& r : rows) listed.insert(id(r.section, r.key));

    std::ostringstream missing;
    for (const Read& r : reads)
        if (!listed.count(id(r.section, r.key)))
            missing << "  " << r.file << ":" << r.line << " reads [" << r.section << "] " << r.key
                    << ": add the row | " << r.section << " | " << r.key
                    << " | <type> | <default> | <what it does> | <who reads it> |\n";
    for (const Read& u : unresolved) {
        bool known = false;
        for (const Dynamic& d : kDynamicKeys) {
            if (u.file != d.file || u.section != d.sectionExpr || u.key != d.keyExpr) continue;
            known = true;
            for (const auto& row : d.rows)
                if (!listed.count(id(row.first, row.second)))
                    missing << "  " << u.file << ":" << u.line << " reads [" << row.first << "] " << row.second
                            << ": add the row | " << row.first << " | " << row.second
                            << " | <type> | <default> | <what it does> | <who reads it> |\n";
        }
        if (!known)
            missing << "  " << u.file << ":" << u.line << " reads a setting named at run time (section " << u.section
                    << ", key " << u.key << "): name the key with a literal or a named constant, or add the site "
                    << "to kDynamicKeys in tests/docs/test_settings_reference.cpp with the rows that describe it\n";
    }
    EXPECT_TRUE(missing.str().empty()) << "settings read but not in docs/settings.md:\n" << missing.str();
}

TEST_F(SettingsReference, ListsNoKeyThatNothingReads) {
    std::set<std::string> read;
    for (const Read& r : reads) read.insert(id(r.section, r.key));
    for (const Dynamic& d : kDynamicKeys)
        for (const auto& row : d.rows) read.insert(id(row.first, row.second));
    std::ostringstream stale;
    std::set<std::string> seen;
    for (const Row& r : rows) {
        if (!read.count(id(r.section, r.key)))
            stale << "  docs/settings.md:" << r.line << ": [" << r.section << "] " << r.key
                  << " is read nowhere: remove the row or correct its section or spelling\n";
        if (!seen.insert(id(r.section, r.key)).second)
            stale << "  docs/settings.md:" << r.line << ": [" << r.section << "] " << r.key << " is listed twice\n";
    }
    EXPECT_TRUE(stale.str().empty()) << stale.str();
}

// The scanner itself, on a file of its own: literals, constants, helpers.
TEST(SettingsScan, FindsKeysThroughConstantsAndHelpers) {
    std::string text =
        "const char kSection[] = \"Sec\";\n"
        "const char* kKey = \"ByConstant\";\n"
        "int readInt(const char* key, int def) {\n"
        "    int v = def;\n"
        "    WRX_GetConfigByKey(kSection, key, v, def);  // \"NotAKey\"\n"
        "    return v;\n"
        "}\n"
        "void f() {\n"
        "    std::string s;\n"
        "    WRX_GetConfigByKey(\"Other\", \"Literal\", s, \"\");\n"
        "    WRX_GetConfigByKey(kSection, kKey, s, \"\");\n"
        "    int a = readInt(\"ThroughHelper\", 1) + readInt(kKey, 2);\n"
        "    WRX_GetConfigByKey(kSection, s + \"_x\", s, \"\");\n"
        "}\n";
    Scan s;
    s.files = {qxtest::sourceFromText("x.cpp", text)};
    std::vector<Read> reads, unresolved;
    s.reads(reads, unresolved);
    std::set<std::string> got;
    for (const Read& r : reads) got.insert(r.section + "/" + r.key);
    EXPECT_EQ(got, (std::set<std::string>{"Other/Literal", "Sec/ByConstant", "Sec/ThroughHelper"}));
    ASSERT_EQ(unresolved.size(), 1u);
    EXPECT_EQ(unresolved[0].key, "s + \"_x\"");
}

}  // namespace
