// Expiry and service tips: the process-wide caches behind QX_CheckCertTimeLimitAndShowTips
// and the manager's entry.
//
// Three maps live for the process, all under one lock that is held only while a map is
// read or changed (never across the service query, the manager or the dialog):
//   ServiceCheckCache    certificate serial -> accepted service reply
//   RejectedSerialCache  certificate or token serial the service answered for but does not
//                        manage
//   LastTipTimeMap       certificate serial -> when the manager last looked at it
#pragma once

#include <cstdint>
#include <string>

#include "../include/QXCertTips.h"
#include "QXCertTools.h"

class CCertManage;

// Seconds before an end time from which it counts as near (30 days).
constexpr int64_t QX_TIPS_NEAR_SECONDS = 2592000;

// Tip types of the tips document.
enum QXTipType : int {
    QX_TIP_CERT_NEAR = 3,
    QX_TIP_BOTH_EXPIRED = 4,
    QX_TIP_CERT_EXPIRED_PDR = 5,
    QX_TIP_CERT_EXPIRED_KVALON = 6,
    QX_TIP_SERVICE_EXPIRED = 7,
    QX_TIP_SERVICE_NEAR = 8,
};

// The manager's entry (what CCertManage::CheckCertAndShowTipsMgr does), run with the
// manager's lock held for its whole run.
int QXCheckCertAndShowTipsMgr(CCertManage& mgr, const std::string& certSN, bool isEncCert,
                              const std::string& certB64);

// notAfter of a Base64 certificate in seconds since 1970; 0 when it cannot be read.
int64_t QXTipsCertEndTime(const std::string& certB64);

// For tests: the state a new process starts with, and a chosen last-look time.
void QXTipsResetForTest();
void QXTipsSetLastTipTimeForTest(const std::string& certSN, int64_t time);
bool QXTipsIsRejectedForTest(const std::string& serial);
