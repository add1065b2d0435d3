// Environment check and repair: the work items, the contract of the group functions, the
// dispatch table by group number and the helpers the groups share.
//
// A check function appends its result object(s) to the array and returns 0 whenever it
// ran (the finding goes into "errorCode"), non-zero only when it cannot run (10001 for an
// extInfo it does not know). A repair function reads "isSupportRepair" and its own keys from
// the item's check result, appends its repair-result object(s) and returns 0 (group 1: the
// errorCode of its result), or 10001 for an unknown extInfo (appending nothing).
//
// Adding a group: define its functions (declared below) in a file of its own and put them
// into its row of the table at the top of QXCheckAndRepairEnvironment.cpp. Until then the row
// answers every item with one result object carrying 10013.
#pragma once

#include <cstdint>
#include <string>

#include <json/json.h>

#include "QXEnvironment.h"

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

// The functions a group row runs. repair null in a row with a repair: the group is not
// built and answers 10013.
struct QXEnvGroupFunctions {
    QXEnvCheckFunc check = nullptr;
    QXEnvRepairFunc repair = nullptr;
};

// Replaces the functions of the row of groupID for this process (a host bringing its own
// group, or a test) and returns the row's functions before; null functions bring back the
// "not built" answer. false for a groupID without a row ("1" to "10").
bool QXEnvSetGroupFunctions(const std::string& groupID, const QXEnvGroupFunctions& functions,
                            QXEnvGroupFunctions* previous = nullptr);

// A check-result object with the keys every group writes. errorMsg: successMsg for 0,
// otherwise the code's text.
Json::Value QXEnvCheckResult(const std::string& groupID, const std::string& extInfo, int errorCode,
                             const std::string& successMsg, int isSupportRepair);
// A repair-result object: groupID and extInfo of the item, the code and its text.
Json::Value QXEnvRepairResult(const QXRepairItem& item, int errorCode);
// "isSupportRepair" of the item's check result (0 when absent or not an integer).
int QXEnvIsSupportRepair(const QXRepairItem& item);

// Share-memory state for the groups that touch the channel (driver reinstallation ends the
// child first): true while checks are handed to a child process.
bool QXEnvIsShareMemoryMode();
// Parent side: ends the child and closes the channel (the next check starts a new one).
void QXEnvEndShareMemoryChild();
