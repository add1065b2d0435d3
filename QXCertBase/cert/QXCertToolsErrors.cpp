// Token driver codes to the system's codes.
#include "PKCS11Method.h"
#include "QXCertTools.h"
#include "QXUtils.h"
#include "skf_meth.h"

// Picks the translation table by driver type and logs both codes; for any other driver type the
// code is returned unchanged apart from the cast to int.
int QX_GetQXErrBySKFAndP11Err(unsigned long code, QXCertDriveType driveType) {
    int lRes = (int)code;
    switch (driveType) {
    case QX_DRIVE_SKF: lRes = skf_err_to_qx_err(code, true); break;
    case QX_DRIVE_PKCS11: lRes = p11_err_to_qx_err((CK_RV)code); break;
    default: break;
    }
    QX_LOG(1, "code:0x%08lX, driveType:%d, lRes:%d", code, (int)driveType, lRes);
    return lRes;
}
