// The two certificate-manager switches among the certificate utilities.
#include "CertManage.h"
#include "QXCertTools.h"
#include "QXUtils.h"

int QX_SetDisabledEntityCert(int isDisabled) {
    // The manager is made by whichever export reaches it first.
    CCertManage::GetInstance().SetDisabledEntityCert(isDisabled);
    QX_LOG(1, "lRes:%d, isDisabled:%d", 0, isDisabled);
    return 0;
}

int QX_SetDisabledWaitSKFKeyEvent(int isDisabled) {
    CCertManage::GetInstance().SetDisabledWaitSKFKeyEvent(isDisabled);
    QX_LOG(1, "lRes:%d, isDisabled:%d", 0, isDisabled);
    return 0;
}
