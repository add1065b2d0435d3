// Headless message boxes, shell open and command interpreter (WinUser.h).
#include <cerrno>
#include <string>

#include "QXUtils.h"
#include "WinShm.h"
#include "WinUser.h"

namespace {

const char kSection[] = "Windows";

// One JSON line in the event record the headless dialogs share.
void record(const char* kind, Json::Value fields) {
    fields["kind"] = kind;
    fields["time"] = (Json::Int64)WRX_GetCurTime();
    if (!WRX_AppendFile(WRX_GetDataRoot() + "ui/events.log", WRX_JsonWrite(fields)))
        QX_LOG(1, "event not recorded: %s", kind);
}

std::string utf8(LPCWSTR s) { return s ? WRX_WideCharToUtf8(s) : std::string(); }

// The answers a box of this type offers; the first is what closing it gives.
std::vector<int> answersOf(UINT type) {
    switch (type & 0xF) {
        case MB_OK: return {IDOK};
        case MB_OKCANCEL: return {IDCANCEL, IDOK};
        case MB_ABORTRETRYIGNORE: return {IDABORT, IDRETRY, IDIGNORE};
        case MB_YESNOCANCEL: return {IDCANCEL, IDYES, IDNO};
        case MB_YESNO: return {IDNO, IDYES};
        case MB_RETRYCANCEL: return {IDCANCEL, IDRETRY};
        default: return {IDOK};
    }
}

bool isWebAddress(const std::string& s) {
    return WRX_Compare(s.substr(0, 7), "http://", true) == 0 || WRX_Compare(s.substr(0, 8), "https://", true) == 0;
}

}  // namespace

extern "C" int MessageBoxW(HWND, LPCWSTR text, LPCWSTR caption, UINT type) {
    std::vector<int> offered = answersOf(type);
    int answer = offered.front();
    int wanted = 0;
    if (WRX_GetConfigByKey(kSection, "MessageBoxAnswer", wanted, 0))
        for (int a : offered)
            if (a == wanted) answer = a;
    Json::Value ev(Json::objectValue);
    ev["text"] = utf8(text);
    ev["caption"] = utf8(caption);
    ev["type"] = (Json::UInt)type;
    ev["answer"] = answer;
    record("messageBox", ev);
    QX_LOG(2, "message box: %s - %s, answer:%d", utf8(caption).c_str(), utf8(text).c_str(), answer);
    return answer;
}

extern "C" HINSTANCE ShellExecuteW(HWND, LPCWSTR verb, LPCWSTR file, LPCWSTR parameters, LPCWSTR, INT) {
    std::string v = utf8(verb), f = utf8(file), p = utf8(parameters);
    Json::Value ev(Json::objectValue);
    ev["verb"] = v;
    ev["file"] = f;
    ev["parameters"] = p;
    record("shellExecute", ev);
    auto result = [](intptr_t code) { return reinterpret_cast<HINSTANCE>(code); };
    const intptr_t kStarted = 42;
    if (f.empty()) return result(ERROR_FILE_NOT_FOUND);
    bool open = v.empty() || WRX_Compare(v, "open", true) == 0;
    if (isWebAddress(f)) {
        if (!open) return result(SE_ERR_NOASSOC);
        std::string browser;
        WRX_GetConfigByKey(kSection, "BrowserCommand", browser, "");
        if (browser.empty()) return result(kStarted);
        // The address is one argument of the browser, never shell text.
        std::wstring arg = L"\"" + WRX_Utf8ToWideChar(WRX_StrReplace(f, "\"", "%22")) + L"\"";
        return result(WRX_LaunchFile(WRX_Utf8ToWideChar(WRX_ExpandPath(browser)), arg, L"open", 1, 0) ? kStarted
                                                                                                     : ERROR_FILE_NOT_FOUND);
    }
    if (!open && WRX_Compare(v, "runas", true) != 0) return result(SE_ERR_NOASSOC);
    return result(WRX_LaunchFile(WRX_Utf8ToWideChar(f), WRX_Utf8ToWideChar(p), WRX_Utf8ToWideChar(v), 1, 0)
                      ? kStarted
                      : ERROR_FILE_NOT_FOUND);
}

extern "C" int _wsystem(const wchar_t* command) {
    std::string cmd = command ? WRX_WideCharToUtf8(command) : std::string();
    std::vector<std::string> words = WRX_Split(cmd, " ", true);
    std::string program = words.empty() ? std::string() : WRX_Lower(WRX_GetBaseName(words[0]));
    if (program.size() > 4 && program.compare(program.size() - 4, 4, ".exe") == 0)
        program.resize(program.size() - 4);
    bool restart = program == "shutdown";
    Json::Value ev(Json::objectValue);
    ev["command"] = cmd;
    ev["carriedOut"] = false;
    record(restart ? "restart" : "command", ev);
    QX_LOG(1, "command interpreter: %s (%s)", cmd.c_str(), restart ? "restart recorded" : "not carried out");
    if (restart) return 0;
    errno = ENOSYS;
    return -1;
}
