#include "SourceScan.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#ifndef QX_TEST_SOURCE_DIR
#error "QX_TEST_SOURCE_DIR must name the source tree"
#endif

namespace qxtest {

namespace {

void blank(std::string& s, size_t from, size_t to) {
    for (size_t i = from; i < to && i < s.size(); ++i)
        if (s[i] != '\n') s[i] = ' ';
}

// Blanks comments in code and, in bare, comments and string/character contents.
void strip(const std::string& text, std::string& code, std::string& bare) {
    code = text;
    bare = text;
    size_t n = text.size();
    for (size_t i = 0; i < n;) {
        if (text.compare(i, 2, "//") == 0) {
            size_t e = text.find('\n', i);
            if (e == std::string::npos) e = n;
            blank(code, i, e);
            blank(bare, i, e);
            i = e;
        } else if (text.compare(i, 2, "/*") == 0) {
            size_t e = text.find("*/", i + 2);
            e = e == std::string::npos ? n : e + 2;
            blank(code, i, e);
            blank(bare, i, e);
            i = e;
        } else if (text[i] == '"' && i > 0 && text[i - 1] == 'R') {
            size_t open = text.find('(', i);
            if (open == std::string::npos) break;
            std::string close = ")" + text.substr(i + 1, open - i - 1) + "\"";
            size_t e = text.find(close, open);
            e = e == std::string::npos ? n : e + close.size();
            blank(bare, i + 1, e - 1);
            i = e;
        } else if (text[i] == '"' || text[i] == '\'') {
            char q = text[i];
            size_t j = i + 1;
            while (j < n && text[j] != q && text[j] != '\n') j += text[j] == '\\' ? 2 : 1;
            blank(bare, i + 1, std::min(j, n));
            i = j + 1;
        } else {
            ++i;
        }
    }
}

}  // namespace

int SourceFile::lineOf(size_t offset) const {
    return 1 + (int)std::count(code.begin(), code.begin() + (long)std::min(offset, code.size()), '\n');
}

SourceFile sourceFromText(const std::string& path, const std::string& text) {
    SourceFile s;
    s.path = path;
    strip(text, s.code, s.bare);
    return s;
}

std::vector<SourceFile> sourceFiles(const std::vector<std::string>& folders) {
    namespace fs = std::filesystem;
    const fs::path root(QX_TEST_SOURCE_DIR);
    std::vector<SourceFile> out;
    for (const std::string& folder : folders) {
        fs::path base = root / folder;
        if (!fs::exists(base)) continue;
        for (const auto& e : fs::recursive_directory_iterator(base)) {
            if (!e.is_regular_file()) continue;
            std::string ext = e.path().extension().string();
            if (ext != ".c" && ext != ".cpp" && ext != ".h" && ext != ".inc" && ext != ".def") continue;
            std::ifstream f(e.path(), std::ios::binary);
            std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
            out.push_back(sourceFromText(fs::relative(e.path(), root).string(), text));
        }
    }
    std::sort(out.begin(), out.end(), [](const SourceFile& a, const SourceFile& b) { return a.path < b.path; });
    return out;
}

bool stringLiteralAt(const std::string& code, size_t offset, std::string& out, size_t* end) {
    size_t i = code.find_first_not_of(" \t\r\n", offset);
    if (i == std::string::npos || code[i] != '"') return false;
    out.clear();
    // Adjacent literals join ("a" "b").
    while (i < code.size() && code[i] == '"') {
        size_t j = i + 1;
        for (; j < code.size() && code[j] != '"'; ++j) {
            if (code[j] == '\\' && j + 1 < code.size()) ++j;
            out += code[j];
        }
        i = code.find_first_not_of(" \t\r\n", j + 1);
        if (i == std::string::npos) i = code.size();
    }
    if (end) *end = i;
    return true;
}

}  // namespace qxtest
