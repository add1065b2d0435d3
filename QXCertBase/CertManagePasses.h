// The enumeration passes built into the library and what the SKF device events need of the
// SKF back-end. Each pass runs with the manager's lock held, files what it finds through
// CCertManage::InsertCertBaseMap and returns 0 when anything was filed.
#pragma once

#include <string>

class CCertManage;

class QXCertBase;

// Windows "MY" store (serialFilter empty: every certificate).
int QXPassStore(CCertManage& mgr, const std::string& serialFilter);
// The store object of one serial (the Windows-store back-end's class).
QXCertBase* QXNewStoreCert(const std::string& certSN);
int QXPassSKF(CCertManage& mgr);
int QXPassPKCS11(CCertManage& mgr);
int QXPassSheMi(CCertManage& mgr);
int QXPassZhuTong(CCertManage& mgr);
int QXPassEntityCA(CCertManage& mgr);

// New objects for an SKF token that no filed object covers (skfMethod: the driver's
// CSKFMethod): one per container, or the device as a whole.
void QXFileInsertedToken(CCertManage& mgr, void* skfMethod, const std::string& devName);

// Fills the entries of the back-end table that are still empty with the built-in passes and
// the SKF event helpers. Run once when the manager is made.
void QXRegisterBuiltInPasses();
