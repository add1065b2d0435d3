// Environment check and repair of libQXCertBase.so.
//
// QX_AppEnvironmentCheck takes {"appName": "...", "checkList": [{"groupID": "1".."10",
// "extInfo": "..."}, ...]} and answers {"checkResult": [<result object>, ...]}; each result
// object carries "groupID", "extInfo", "errorCode" (0: nothing wrong), "errorMsg" and
// "isSupportRepair". QX_AppEnvironmentRepair takes {"checkResult": [...]} (the objects whose
// repair is wanted) and answers {"repairResult": [{"groupID", "extInfo", "errorCode",
// "errorMsg"}, ...]}. Both return 0 when a document was written; otherwise (10001: not JSON,
// no usable item, or the last item could not run) the output is empty. Findings are in the
// documents, never in the return code.
#pragma once

#include <string>

#include "QXExport.h"

extern "C" {
QX_EXPORT int QX_AppEnvironmentCheck(const std::string& jsonParam, std::string& checkResult);
QX_EXPORT int QX_AppEnvironmentRepair(const std::string& checkResult, std::string& repairResult);
}

// Share-memory mode: checks are run by a child process over a shared-memory channel.
// Parent (isSub false): isUseShareMemory true creates the channel strGuid (null or empty:
// a new GUID) and starts appName (null or empty: "ZelmoraRepairTool.exe") hidden; pid is the
// process the child watches (0: this one). false ends the child and closes the channel.
// Child (isSub true): opens the channel strGuid, watches the parent pid and serves check
// requests until the channel fails; returns 36002 then (10004 when it could not start).
QX_EXPORT int QX_AppEnvironmentUseShareMemory(bool isUseShareMemory, bool isSub, unsigned long pid,
                                              const char* strGuid, const char* appName);
