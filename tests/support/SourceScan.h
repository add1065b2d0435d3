// The system's sources as the code-table and settings-reference tests read them: every
// C/C++ file under the given folders of the source tree, with comments blanked (string
// literals kept), and a second copy with the contents of string literals blanked too.
// Blanking keeps offsets and line breaks, so positions map to the lines of the file.
#pragma once

#include <string>
#include <vector>

namespace qxtest {

struct SourceFile {
    std::string path;   // relative to the source tree
    std::string code;   // comments blanked
    std::string bare;   // comments and string contents blanked
    int lineOf(size_t offset) const;
};

// A source file from its text.
SourceFile sourceFromText(const std::string& path, const std::string& text);

// .c .cpp .h .inc .def files under each folder (relative to the source tree), sorted.
std::vector<SourceFile> sourceFiles(const std::vector<std::string>& folders);

// The text of the string literal (or adjacent literals) starting at offset in code; false
// when there is none there. Escapes are taken as they stand, except \" and \\.
bool stringLiteralAt(const std::string& code, size_t offset, std::string& out, size_t* end = nullptr);

}  // namespace qxtest
