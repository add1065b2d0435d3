// A stand-in for the programs the environment checks start, end and look for: driver
// programs, updater, installers, uninstallers and their dialogs. Copies of it are made under
// the names those programs have; every run records itself in <QX_HOME>helpers/calls.log (one
// JSON line at start, one at exit) and does what <QX_HOME>helpers/<its file name>.json says:
//
//   {"steps": [step, ...], "exitCode": n}
//     {"op":"copy","from":p,"to":q}          a file or a folder, parents made
//     {"op":"remove","path":p}               a file or a folder
//     {"op":"write","path":p,"text":t}
//     {"op":"regSet","key":"HKLM\\...","name":n,"type":"sz"|"dword","value":v}
//     {"op":"regDeleteKey","key":"HKLM\\..."}
//     {"op":"spawn","program":p,"args":[...]}      started, not waited for
//     {"op":"window","title":t,"timeoutMs":n}      a window until IDYES is posted to it (or n ms)
//     {"op":"sleepMs","ms":n}
//     {"op":"ignoreTerm"}                          SIGTERM no longer ends it (recorded)
//     {"op":"stay"}                                runs until it is ended
//   "${self}" in a text is this program's path, "${dir}" its folder (ending in '/').
//
// Registry load for the registry tests (the name qxenv_helper):
//   qxenv_helper regwrite <subkey> <values> <bytes>   rewrites values v0.. of HKCU\<subkey>
//       for ever, each <bytes> long and made of one 8-byte round number repeated; value
//       "round" holds the number of rounds done
//   qxenv_helper regfill <subkey> <prefix> <count>    sets <prefix>0.. once (data: the name)
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include "QXUtils.h"
#include "WinReg.h"
#include "WinUser.h"

extern char** environ;

namespace {

std::string g_self, g_dir, g_name;

std::string helpersDir() { return WRX_GetDataRoot() + "helpers/"; }

void record(Json::Value line) {
    line["program"] = g_name;
    line["pid"] = (int)getpid();
    if (!WRX_AppendFile(helpersDir() + "calls.log", WRX_JsonWrite(line))) perror("calls.log");
}

int finish(int code) {
    Json::Value line;
    line["event"] = "exit";
    line["code"] = code;
    record(line);
    return code;
}

std::string expand(const std::string& s) { return WRX_StrReplace(WRX_StrReplace(s, "${self}", g_self), "${dir}", g_dir); }

std::string str(const Json::Value& step, const char* key) {
    std::string v;
    WRX_GetJsonValue(step, key, v, "");
    return expand(v);
}

// "HKLM\a\b" into the hive and the rest.
bool splitKey(const std::string& full, HKEY& hive, std::wstring& sub) {
    size_t bs = full.find('\\');
    std::string h = full.substr(0, bs);
    if (h == "HKLM") hive = HKEY_LOCAL_MACHINE;
    else if (h == "HKCU") hive = HKEY_CURRENT_USER;
    else return false;
    sub = bs == std::string::npos ? std::wstring() : WRX_Utf8ToWideChar(full.substr(bs + 1));
    return true;
}

bool setValue(HKEY hive, const std::wstring& sub, const std::wstring& name, DWORD type, const std::string& data) {
    HKEY k = nullptr;
    if (RegCreateKeyExW(hive, sub.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr) != 0) return false;
    LONG r = RegSetValueExW(k, name.c_str(), 0, type, reinterpret_cast<const BYTE*>(data.data()), (DWORD)data.size());
    RegCloseKey(k);
    return r == 0;
}

// A file onto a file, or a folder's content into a folder.
bool copyTree(const std::string& from, const std::string& to) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::create_directories(fs::path(to).parent_path(), ec);
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
    return !ec;
}

pid_t spawnProgram(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    pid_t pid = 0;
    return posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) == 0 ? pid : -1;
}

bool window(const Json::Value& step) {
    std::wstring title = WRX_Utf8ToWideChar(str(step, "title"));
    int timeoutMs = 30000;
    WRX_GetJsonValue(step, "timeoutMs", timeoutMs, 30000);
    HWND h = CreateWindowExW(0, L"#32770", title.c_str(), 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    if (!h) return false;
    Json::Value shown;
    shown["event"] = "window";
    shown["title"] = WRX_WideCharToUtf8(title);
    record(shown);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    bool answered = false;
    while (!answered && std::chrono::steady_clock::now() < deadline) {
        MSG msg;
        while (PeekMessageW(&msg, h, 0, 0, PM_REMOVE)) {
            Json::Value got;
            got["event"] = "message";
            got["message"] = (Json::UInt)msg.message;
            got["wParam"] = (Json::UInt64)msg.wParam;
            record(got);
            if (msg.message == WM_COMMAND && msg.wParam == IDYES) answered = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    DestroyWindow(h);
    return true;
}

int runScript(const Json::Value& script) {
    int exitCode = 0;
    WRX_GetJsonValue(script, "exitCode", exitCode, 0);
    for (const auto& step : script["steps"]) {
        std::string op = str(step, "op");
        bool ok = true;
        if (op == "copy") {
            ok = copyTree(str(step, "from"), str(step, "to"));
        } else if (op == "remove") {
            WRX_DeleteFileEx(str(step, "path"));
        } else if (op == "write") {
            ok = WRX_WriteAll(str(step, "path"), str(step, "text"));
        } else if (op == "regSet") {
            HKEY hive;
            std::wstring sub;
            std::string type = str(step, "type");
            std::string data;
            if (type == "dword") {
                int v = 0;
                WRX_GetJsonValue(step, "value", v, 0);
                data.assign(reinterpret_cast<const char*>(&v), 4);
            } else {
                data = QXWin_ToUtf16(WRX_Utf8ToWideChar(str(step, "value")) + L'\0');
            }
            ok = splitKey(str(step, "key"), hive, sub) &&
                 setValue(hive, sub, WRX_Utf8ToWideChar(str(step, "name")), type == "dword" ? REG_DWORD : REG_SZ, data);
        } else if (op == "regDeleteKey") {
            HKEY hive;
            std::wstring sub;
            ok = splitKey(str(step, "key"), hive, sub) && RegDeleteKeyW(hive, sub.c_str()) == 0;
        } else if (op == "spawn") {
            std::vector<std::string> args;
            for (const auto& a : step["args"]) args.push_back(expand(a.isString() ? a.asString() : ""));
            ok = spawnProgram(str(step, "program"), args) > 0;
        } else if (op == "window") {
            ok = window(step);
        } else if (op == "sleepMs") {
            int ms = 0;
            WRX_GetJsonValue(step, "ms", ms, 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        } else if (op == "ignoreTerm") {
            signal(SIGTERM, SIG_IGN);
            Json::Value ignoring;
            ignoring["event"] = "ignoringTerm";
            record(ignoring);
        } else if (op == "stay") {
            for (;;) pause();
        }
        if (!ok) {
            Json::Value failed;
            failed["event"] = "stepFailed";
            failed["op"] = op;
            record(failed);
            return 9;
        }
    }
    return exitCode;
}

std::string pattern(uint64_t round, size_t bytes) {
    std::string block(reinterpret_cast<const char*>(&round), 8), out;
    while (out.size() < bytes) out += block;
    out.resize(bytes);
    return out;
}

int regWrite(const std::wstring& sub, int values, int bytes) {
    HKEY k = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, sub.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr) != 0)
        return 2;
    // A writer started again goes on from the last round done.
    uint64_t done = 0;
    DWORD size = 8;
    if (RegQueryValueExW(k, L"round", nullptr, nullptr, reinterpret_cast<BYTE*>(&done), &size) != 0 || size != 8)
        done = 0;
    for (uint64_t round = done + 1;; ++round) {
        for (int i = 0; i < values; ++i) {
            std::string data = pattern(round, (size_t)bytes);
            if (RegSetValueExW(k, (L"v" + std::to_wstring(i)).c_str(), 0, REG_BINARY,
                               reinterpret_cast<const BYTE*>(data.data()), (DWORD)data.size()) != 0)
                return 3;
        }
        if (RegSetValueExW(k, L"round", 0, REG_QWORD, reinterpret_cast<const BYTE*>(&round), 8) != 0) return 3;
    }
}

int regFill(const std::wstring& sub, const std::wstring& prefix, int count) {
    for (int i = 0; i < count; ++i) {
        std::wstring name = prefix + std::to_wstring(i);
        if (!setValue(HKEY_CURRENT_USER, sub, name, REG_SZ, QXWin_ToUtf16(name + L'\0'))) return 3;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    g_self = WRX_GetModuleFileName(nullptr);
    g_dir = WRX_GetModulePath(nullptr);
    g_name = WRX_GetBaseName(g_self);
    Json::Value start;
    start["event"] = "start";
    start["path"] = g_self;
    start["args"] = Json::Value(Json::arrayValue);
    for (int i = 1; i < argc; ++i) start["args"].append(argv[i]);
    record(start);

    std::string mode = argc > 1 ? argv[1] : "";
    if (g_name == "qxenv_helper" && mode == "regwrite" && argc == 5)
        return regWrite(WRX_Utf8ToWideChar(argv[2]), atoi(argv[3]), atoi(argv[4]));
    if (g_name == "qxenv_helper" && mode == "regfill" && argc == 5)
        return finish(regFill(WRX_Utf8ToWideChar(argv[2]), WRX_Utf8ToWideChar(argv[3]), atoi(argv[4])));

    Json::Value script;
    if (!WRX_ParseJson(WRX_ReadAll(helpersDir() + g_name + ".json"), script) || !script.isObject())
        return finish(0);
    return finish(runScript(script));
}
