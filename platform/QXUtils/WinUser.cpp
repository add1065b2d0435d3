// The window table: top-level windows of this user's programs with their posted messages,
// one document <data root>desktop/windows replaced whole under desktop/.lock (WinUser.h).
#include "WinUser.h"

#include <cerrno>
#include <csignal>
#include <cwchar>
#include <string>
#include <vector>

#include <unistd.h>

#include "FileLock.h"
#include "QXUtils.h"

namespace {

struct Message {
    UINT message = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
};

struct Window {
    Json::Int64 id = 0;
    uint32_t pid = 0;
    std::string cls, title;  // UTF-8
    std::vector<Message> queue;
};

struct Table {
    Json::Int64 next = 1;
    std::vector<Window> windows;
};

std::string desktopDir() { return WRX_GetDataRoot() + "desktop/"; }

HWND toHwnd(Json::Int64 id) { return reinterpret_cast<HWND>(static_cast<uintptr_t>(id) << 4); }
Json::Int64 toId(HWND h) { return static_cast<Json::Int64>(reinterpret_cast<uintptr_t>(h) >> 4); }

// Running, and not a zombie nobody has collected yet.
bool processRuns(uint32_t pid) {
    if (pid == 0 || (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)) return false;
    std::string stat = WRX_ReadAll("/proc/" + std::to_string(pid) + "/stat");
    size_t p = stat.rfind(')');
    return !(p != std::string::npos && p + 2 < stat.size() && (stat[p + 2] == 'Z' || stat[p + 2] == 'X'));
}

Table load() {
    Table t;
    Json::Value doc;
    if (!WRX_ParseJson(WRX_ReadAll(desktopDir() + "windows"), doc) || !doc.isObject()) return t;
    if (doc["next"].isInt64() && doc["next"].asInt64() > 0) t.next = doc["next"].asInt64();
    const Json::Value& list = doc["windows"];
    if (!list.isArray()) return t;
    for (const auto& w : list) {
        if (!w.isObject() || !w["id"].isInt64() || !w["pid"].isUInt()) continue;
        Window win;
        win.id = w["id"].asInt64();
        win.pid = w["pid"].asUInt();
        WRX_GetJsonValue(w, "class", win.cls, "");
        WRX_GetJsonValue(w, "title", win.title, "");
        if (w["queue"].isArray()) {
            for (const auto& m : w["queue"]) {
                if (!m.isArray() || m.size() != 3 || !m[0].isUInt() || !m[1].isUInt64() || !m[2].isInt64()) continue;
                win.queue.push_back(Message{m[0].asUInt(), static_cast<WPARAM>(m[1].asUInt64()),
                                            static_cast<LPARAM>(m[2].asInt64())});
            }
        }
        t.windows.push_back(std::move(win));
    }
    return t;
}

bool save(const Table& t) {
    Json::Value doc(Json::objectValue);
    doc["next"] = t.next;
    Json::Value list(Json::arrayValue);
    for (const auto& w : t.windows) {
        Json::Value v(Json::objectValue);
        v["id"] = w.id;
        v["pid"] = w.pid;
        v["class"] = w.cls;
        v["title"] = w.title;
        Json::Value q(Json::arrayValue);
        for (const auto& m : w.queue) {
            Json::Value e(Json::arrayValue);
            e.append(m.message);
            e.append(static_cast<Json::UInt64>(m.wParam));
            e.append(static_cast<Json::Int64>(m.lParam));
            q.append(e);
        }
        v["queue"] = q;
        list.append(v);
    }
    doc["windows"] = list;
    return WRX_WriteAll(desktopDir() + "windows", WRX_JsonWrite(doc));
}

// Runs change on the live windows under the table's lock; the table is written back when
// change reports a change (or windows of ended processes were dropped). Returns change's
// result, false when the table cannot be locked or written.
template <class F>
bool update(F&& change) {
    std::string dir = desktopDir();
    if (!WRX_MakeDirs(dir)) return false;
    qxutils::FileLock lock(dir + ".lock");
    if (!lock.ok()) return false;
    Table t = load();
    size_t before = t.windows.size();
    std::vector<Window> live;
    for (auto& w : t.windows)
        if (processRuns(w.pid)) live.push_back(std::move(w));
    t.windows.swap(live);
    bool changed = false;
    bool result = change(t, changed);
    if ((changed || t.windows.size() != before) && !save(t)) return false;
    return result;
}

// The live windows as they stand (no lock: the table is replaced whole).
std::vector<Window> liveWindows() {
    std::vector<Window> out;
    for (auto& w : load().windows)
        if (processRuns(w.pid)) out.push_back(std::move(w));
    return out;
}

bool findLive(HWND h, Window& out) {
    Json::Int64 id = toId(h);
    for (auto& w : liveWindows())
        if (w.id == id && h != nullptr) {
            out = std::move(w);
            return true;
        }
    return false;
}

}  // namespace

extern "C" HWND CreateWindowExW(DWORD, LPCWSTR className, LPCWSTR windowName, DWORD, int, int, int, int, HWND, HMENU,
                                HINSTANCE, LPVOID) {
    Json::Int64 id = 0;
    bool ok = update([&](Table& t, bool& changed) {
        Window w;
        w.id = t.next++;
        w.pid = static_cast<uint32_t>(getpid());
        w.cls = WRX_WideCharToUtf8(className ? className : L"");
        w.title = WRX_WideCharToUtf8(windowName ? windowName : L"");
        id = w.id;
        t.windows.push_back(std::move(w));
        changed = true;
        return true;
    });
    return ok ? toHwnd(id) : nullptr;
}

extern "C" BOOL DestroyWindow(HWND window) {
    Json::Int64 id = toId(window);
    return update([&](Table& t, bool& changed) {
               for (auto it = t.windows.begin(); it != t.windows.end(); ++it) {
                   if (it->id != id || it->pid != static_cast<uint32_t>(getpid())) continue;
                   t.windows.erase(it);
                   changed = true;
                   return true;
               }
               return false;
           })
               ? TRUE
               : FALSE;
}

extern "C" BOOL IsWindow(HWND window) {
    Window w;
    return findLive(window, w) ? TRUE : FALSE;
}

extern "C" int GetWindowTextW(HWND window, LPWSTR text, int maxCount) {
    if (!text || maxCount <= 0) return 0;
    text[0] = L'\0';
    Window w;
    if (!findLive(window, w)) return 0;
    std::wstring title = WRX_Utf8ToWideChar(w.title);
    size_t n = std::min(title.size(), static_cast<size_t>(maxCount - 1));
    wmemcpy(text, title.data(), n);
    text[n] = L'\0';
    return static_cast<int>(n);
}

extern "C" BOOL SetWindowTextW(HWND window, LPCWSTR text) {
    Json::Int64 id = toId(window);
    std::string title = WRX_WideCharToUtf8(text ? text : L"");
    return update([&](Table& t, bool& changed) {
               for (auto& w : t.windows) {
                   if (w.id != id) continue;
                   w.title = title;
                   changed = true;
                   return true;
               }
               return false;
           })
               ? TRUE
               : FALSE;
}

extern "C" DWORD GetWindowThreadProcessId(HWND window, LPDWORD processId) {
    Window w;
    if (!findLive(window, w)) {
        if (processId) *processId = 0;
        return 0;
    }
    if (processId) *processId = w.pid;
    return w.pid;
}

extern "C" BOOL EnumWindows(WNDENUMPROC callback, LPARAM param) {
    if (!callback) return FALSE;
    for (const auto& w : liveWindows())
        if (!callback(toHwnd(w.id), param)) break;
    return TRUE;
}

extern "C" BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    Json::Int64 id = toId(window);
    return update([&](Table& t, bool& changed) {
               for (auto& w : t.windows) {
                   if (w.id != id) continue;
                   w.queue.push_back(Message{message, wParam, lParam});
                   changed = true;
                   return true;
               }
               return false;
           })
               ? TRUE
               : FALSE;
}

extern "C" BOOL PeekMessageW(LPMSG msg, HWND window, UINT filterMin, UINT filterMax, UINT removeMsg) {
    if (!msg) return FALSE;
    Json::Int64 id = window ? toId(window) : 0;
    uint32_t self = static_cast<uint32_t>(getpid());
    bool any = filterMin == 0 && filterMax == 0;
    return update([&](Table& t, bool& changed) {
               for (auto& w : t.windows) {
                   if (w.pid != self || (window && w.id != id)) continue;
                   for (auto it = w.queue.begin(); it != w.queue.end(); ++it) {
                       if (!any && (it->message < filterMin || it->message > filterMax)) continue;
                       msg->hwnd = toHwnd(w.id);
                       msg->message = it->message;
                       msg->wParam = it->wParam;
                       msg->lParam = it->lParam;
                       msg->time = 0;
                       msg->pt = POINT{0, 0};
                       if (removeMsg & PM_REMOVE) {
                           w.queue.erase(it);
                           changed = true;
                       }
                       return true;
                   }
               }
               return false;
           })
               ? TRUE
               : FALSE;
}

extern "C" HWND GetForegroundWindow(void) {
    std::vector<Window> live = liveWindows();
    return live.empty() ? nullptr : toHwnd(live.back().id);
}
