// Fuzz target: the settings and INI readers. The first byte says where the rest goes: the
// machine settings, the user overlay, or an INI file read with WRX_ReadProfileString; then
// settings are read by name (names of the system and names found in the input), written
// with names taken from the input, and stored texts are decrypted and expanded.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "QXUtils.h"
#include "pkcs7_fuzz_common.h"

namespace {

std::string g_home;

// Lines about the log stay out: the target must not write every input to disk.
std::string withoutLogSettings(const std::string& text) {
    std::string out, line;
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '\n') {
            std::string lower;
            for (char c : line) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (lower.find("log") == std::string::npos) out += line + "\n";
            line.clear();
        } else {
            line += text[i];
        }
    }
    return out;
}

void put(const std::string& name, const std::string& text) {
    if (FILE* f = fopen((g_home + name).c_str(), "wb")) {
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
    }
}

// A section and a key named in the text, if any.
void namesIn(const std::string& text, std::string& section, std::string& key) {
    size_t open = text.find('['), close = text.find(']', open == std::string::npos ? 0 : open);
    if (open != std::string::npos && close != std::string::npos) section = text.substr(open + 1, close - open - 1);
    size_t eq = text.find('=');
    if (eq != std::string::npos) {
        size_t start = text.rfind('\n', eq);
        start = start == std::string::npos ? 0 : start + 1;
        key = text.substr(start, eq - start);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    QxFuzzQuietHome();
    g_home = getenv("QX_HOME");
    if (g_home.back() != '/') g_home += '/';
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string text = withoutLogSettings(std::string(reinterpret_cast<const char*>(data + 1), size - 1));
    int where = data[0] % 3;
    put("config.ini", std::string("[QXUtils]\nLogLevel=0\n") + (where == 0 ? text : std::string()));
    put("user.ini", where == 1 ? text : std::string());
    put("fuzz.ini", where == 2 ? text : std::string());
    WRX_ReloadConfig();

    std::string section = "QXCertBase", key = "nFileSplit";
    namesIn(text, section, key);
    const std::vector<std::pair<std::string, std::string>> names = {
        {"QXCertBase", "nFileSplit"}, {"QXCertBase", "CheckWriteFile"}, {"QXCertBase", "CertIssueFilter"},
        {"QXServerApi", "CertServiceQuery"}, {section, key}, {"", ""}};
    for (const auto& n : names) {
        int i = 0;
        std::string s;
        WRX_GetConfigByKey(n.first, n.second, i, -7);
        WRX_GetConfigByKey(n.first, n.second, s, "default");
        WRX_DecryptEncryptedConfigInfo(s);
        WRX_ExpandPath(s);
        char buf[64];
        WRX_ReadProfileString(n.first.c_str(), n.second.c_str(), "d", buf, sizeof buf,
                              (g_home + "fuzz.ini").c_str());
    }
    // Writing with names from the input (refused where they would break the file), then
    // reading back through the files written.
    if (WRX_SetUserConfig(section, key, text.substr(0, 64)) == 0) {
        WRX_ReloadConfig();
        std::string s;
        WRX_GetConfigByKey(section, key, s, "");
    }
    WRX_DecryptEncryptedConfigInfo(text);
    WRX_ExpandPath(text);
    return 0;
}
