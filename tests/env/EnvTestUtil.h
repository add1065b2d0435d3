// Helpers of the environment tests: JSON parsing, stub groups that record their calls,
// unique channel names, and looks at processes and /dev/shm.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <unistd.h>

#include "QXCheckAndRepairEnvironment.h"
#include "QXUtils.h"
#include "TestHome.h"

namespace envtest {

inline Json::Value parse(const std::string& text) {
    Json::Value v;
    EXPECT_TRUE(WRX_ParseJson(text, v)) << text;
    return v;
}

inline std::string uniqueName(const char* tag) {
    static std::atomic<int> counter{0};
    return std::string(tag) + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++) + "-" +
           WRX_CharToHex(WRX_GenRand(4));
}

// Entries of /dev/shm whose name contains text.
inline std::vector<std::string> shmEntries(const std::string& text) {
    std::vector<std::string> out;
    for (const auto& e : WRX_EnumDir("/dev/shm"))
        if (e.find(text) != std::string::npos) out.push_back(e);
    return out;
}

// Ended: no such process, or a zombie nobody collected yet.
inline bool processEnded(pid_t pid) {
    if (kill(pid, 0) != 0) return errno == ESRCH;
    std::string stat = WRX_ReadAll("/proc/" + std::to_string(pid) + "/stat");
    size_t p = stat.rfind(')');
    return p != std::string::npos && p + 2 < stat.size() && (stat[p + 2] == 'Z' || stat[p + 2] == 'X');
}

// Polls until pred holds or about ms have passed; a bound against hangs, not a speed check.
inline bool eventually(const std::function<bool()>& pred, int ms = 10000) {
    for (int i = 0; i < ms / 10; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
}

// What a stub group saw.
struct Call {
    std::string kind;  // "check" or "repair"
    std::string appName, groupID, extInfo;
    Json::Value checkResult;
};

inline std::vector<Call>& calls() {
    static std::vector<Call> c;
    return c;
}

// A check that reports errorCode 0 and marks the process it ran in.
inline int stubCheck(const QXCheckItem& item, Json::Value& result) {
    calls().push_back({"check", item.appName, item.groupID, item.extInfo, Json::Value()});
    Json::Value v = QXEnvCheckResult(item.groupID, item.extInfo, 0, "ok", 1);
    v["ranInPid"] = (int)getpid();
    result.append(v);
    return 0;
}

inline int stubRepair(const QXRepairItem& item, Json::Value& result) {
    calls().push_back({"repair", "", item.groupID, item.extInfo, item.checkResult});
    result.append(QXEnvRepairResult(item, 0));
    return 0;
}

// Replaces the functions of some groups for one test and puts the table back afterwards.
class GroupOverride {
public:
    GroupOverride() { calls().clear(); }
    ~GroupOverride() {
        for (auto& s : m_saved) QXEnvSetGroupFunctions(s.first, s.second);
        calls().clear();
    }
    void set(const std::string& groupID, QXEnvCheckFunc check, QXEnvRepairFunc repair) {
        QXEnvGroupFunctions prev;
        QXEnvGroupFunctions fn;
        fn.check = check;
        fn.repair = repair;
        ASSERT_TRUE(QXEnvSetGroupFunctions(groupID, fn, &prev)) << groupID;
        m_saved.emplace_back(groupID, prev);
    }
    void setAll() {
        for (int g = 1; g <= 10; ++g) set(std::to_string(g), stubCheck, stubRepair);
    }

private:
    std::vector<std::pair<std::string, QXEnvGroupFunctions>> m_saved;
};

}  // namespace envtest
