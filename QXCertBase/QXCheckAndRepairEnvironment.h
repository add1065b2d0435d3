// Environment check and repair: the work items, the contract of the group functions, the
// dispatch table by group number and the helpers the groups share.
//
// A check function appends its result object(s) to the array and returns 0 whenever it
// ran (the finding goes into "errorCode"), non-zero only when it cannot run (10001 for an
// extInfo it does not know). A repair function reads "isSupportRepair" and its own keys from
// the item's check result, appends its repair-result object(s) and returns 0 (group 1: the
// errorCode of its result), or 10001 for an unknown extInfo (appending nothing).
//
// Each group's functions (declared below) live in a file of their own (QXEnvGroup*.cpp) and
// stand in its row of the table at the top of QXCheckAndRepairEnvironment.cpp.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <json/json.h>

#include "QXEnvironment.h"
#include "WinTypes.h"

struct QXCheckItem {
    std::string appName;
    std::string groupID;
    std::string extInfo;
};

struct QXRepairItem {
    std::string groupID;
    std::string extInfo;
    Json::Value checkResult;  // the whole object of the repair request
};

typedef int (*QXEnvCheckFunc)(const QXCheckItem& item, Json::Value& result);
typedef int (*QXEnvRepairFunc)(const QXRepairItem& item, Json::Value& result);

// The in-process check dispatcher (what the child side always runs).
int QX_AppEnvironmentCheckReal(const std::string& jsonParam, std::string& checkResult);

// Group functions, one pair per group ("5", "6" and "7" have no repair).
int QX_CheckVersionAndFile(const QXCheckItem& item, Json::Value& result);
int QX_RepairVersionAndFile(const QXRepairItem& item, Json::Value& result);
int QX_CheckUKeyDrive(const QXCheckItem& item, Json::Value& result);
int QX_RepairUKeyDrive(const QXRepairItem& item, Json::Value& result);
int QX_CheckCSPCert(const QXCheckItem& item, Json::Value& result);
int QX_RepairCSPCert(const QXRepairItem& item, Json::Value& result);
int QX_CheckThirdPartDirve(const QXCheckItem& item, Json::Value& result);
int QX_RepairThirdPartDirve(const QXRepairItem& item, Json::Value& result);
int QX_CheckNetwork(const QXCheckItem& item, Json::Value& result);
int QX_CheckGetCertList(const QXCheckItem& item, Json::Value& result);
int QX_CheckCertFunc(const QXCheckItem& item, Json::Value& result);
int QX_CheckRootCert(const QXCheckItem& item, Json::Value& result);
int QX_RepairRootCert(const QXRepairItem& item, Json::Value& result);
int QX_CheckClientServerFirewall(const QXCheckItem& item, Json::Value& result);
int QX_RepairClientServerFirewall(const QXRepairItem& item, Json::Value& result);
int QX_CheckWebSignPDF(const QXCheckItem& item, Json::Value& result);
int QX_RepairWebSignPDF(const QXRepairItem& item, Json::Value& result);

// The functions a group row runs.
struct QXEnvGroupFunctions {
    QXEnvCheckFunc check = nullptr;
    QXEnvRepairFunc repair = nullptr;
};

// Replaces the functions of the row of groupID for this process (a host bringing its own
// group, or a test) and returns the row's functions before; a null function puts the
// group's own back. false for a groupID without a row ("1" to "10").
bool QXEnvSetGroupFunctions(const std::string& groupID, const QXEnvGroupFunctions& functions,
                            QXEnvGroupFunctions* previous = nullptr);

// A check-result object with the keys every group writes. errorMsg: successMsg for 0,
// otherwise the code's text.
Json::Value QXEnvCheckResult(const std::string& groupID, const std::string& extInfo, int errorCode,
                             const std::string& successMsg, int isSupportRepair);
// A repair-result object: groupID and extInfo of the item, the code and its text.
Json::Value QXEnvRepairResult(const QXRepairItem& item, int errorCode);
// The member key of a JSON object; null when object is no object or has no such member.
const Json::Value* QXEnvMember(const Json::Value& object, const char* key);
// "isSupportRepair" of the item's check result (0 when absent or not an integer).
int QXEnvIsSupportRepair(const QXRepairItem& item);

// ---- helpers the groups share ------------------------------------------------------------

// The client directory: the calling program's folder, ending in '/'.
std::wstring QXEnvClientDir();
// A program file is there: the name as given, or without its ".exe".
bool QXEnvProgramExists(const std::wstring& path);

// Group 1 (client version and files); the version comparison is also the driver checks'.
int QX_CheckVersion(const QXCheckItem& item, Json::Value& result);
int QX_CheckFile(const QXCheckItem& item, Json::Value& result);
int QX_RepairVersion(const QXRepairItem& item, Json::Value& result);
int QX_RepairFile(const QXRepairItem& item, Json::Value& result);
int QX_GetLocalVersionInfo(std::string& version, std::string& projectID);
int QX_GetServerVersionInfo(const std::string& section, std::string& clientVersion, std::string& clientDownloadUrl);
// The first run of digits from the string (0 when none; at most 4294967295), which loses
// everything up to the character after them.
uint32_t QX_PopVersionNumber(std::string& version);
// Negative when a is older than b, 0 when equal, positive when newer; numbers compare part
// by part, missing parts count as 0, anything between the numbers is ignored.
int32_t QX_CompareVersion(std::string a, std::string b);
int32_t QX_CompareVersionW(const std::wstring& a, const std::wstring& b);

// Group 2 (token driver packages) and the ZJCA package's integrity and pending operations.
int QX_CheckUKeyDrive_ZJCACMT(const QXCheckItem& item, Json::Value& result);
int QX_CheckUKeyDrive_FT3000GM(const QXCheckItem& item, Json::Value& result);
int QX_CheckUKeyDrive_HT30079(const QXCheckItem& item, Json::Value& result);
int QX_CheckUKeyDrive_Common(const std::string& groupID, const std::string& rowExtInfo, const std::wstring& name,
                             const std::wstring& process, const std::wstring& subKey, const std::wstring& version,
                             Json::Value& result);
int QX_RepairUKeyDrive_Common(const QXRepairItem& item, const std::wstring& process, const std::wstring& installer,
                              const std::wstring& subKey, const std::wstring& version,
                              const std::wstring& silentParams, Json::Value& result);
// 0 or the Windows registry error of reading the package's registration.
int QX_GetUKeyDriveInfo(const std::wstring& subKey, std::wstring& uninstallPath, std::wstring& displayVersion);
std::wstring QX_GetSiblingPath(const std::wstring& path, const std::wstring& fileName);
int QX_CheckZJCACMT();
int QX_ClearZJCACMTPendingFileRenameOperationsInfo();
// The "CheckZJCACMT" switch (integrity check and pending-operation cleanup on).
bool QXEnvZJCACheckEnabled();
// One pending operation: the file to move or delete and where to (empty: delete). The
// strings hold the value's UTF-16 units, one per character.
typedef std::pair<std::wstring, std::wstring> QXPendingOperation;
// Reads the Session Manager's pending file operations in their order. 0 (an absent value or
// key: nothing pending, an empty list) or a Windows registry error.
int ReadPendingFileRenameOperationsRegValue(std::vector<QXPendingOperation>& operations, DWORD& valueType);
// Writes the list as the value's data (the pairs' strings each ended by a zero, then one
// more zero), with the type that was read.
int WritePendingFileRenameOperationsRegValue(const std::vector<QXPendingOperation>& operations, DWORD valueType);
// The UTF-16 data of a pending-operation list, and the list of such data (false when the
// data is not a list: too short or long, or not ended by two zero characters).
std::string QXEnvEncodePendingOperations(const std::vector<QXPendingOperation>& operations);
bool QXEnvDecodePendingOperations(const std::string& data, std::vector<QXPendingOperation>& operations);
// One row of the ZJCA package's integrity list: a path below the installation folder and
// the SHA-256 (lower-case hex) of the file, empty for a file that only has to exist.
struct QXZJCAFileRow {
    const wchar_t* relativePath;
    const char* sha256;
};
// The built-in list (114 rows).
const QXZJCAFileRow* QXEnvZJCAFileRows(size_t& count);

// Group 4 (conflicting processes of other vendors); ending a process group is also group 2's.
int QX_AutoRepairDrive();
int QX_GetThirdPartDriveGroups(std::map<int, std::wstring>& groups);
int QX_GetRunningThirdPartProcess(const std::wstring& group, const std::string& extInfo, std::string& running);
int QX_KillProcessGroup(const std::wstring& group);

// Group 10 (manual web-sealing test): the copy number text of the next copy.
std::wstring IntToWString();

// Share-memory state for the groups that touch the channel (driver reinstallation ends the
// child first): true while checks are handed to a child process.
bool QXEnvIsShareMemoryMode();
// Parent side: ends the child and closes the channel (the next check starts a new one).
void QXEnvEndShareMemoryChild();
