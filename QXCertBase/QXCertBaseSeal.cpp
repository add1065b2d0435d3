// The certificate's seal list. The seal-list service client is not part of this build yet:
// the operation answers as unimplemented until it is.
#include "QXCertBase.h"

#include "QXUtils.h"

int QXCertBase::GetSeal(const std::string& certSN, long sealType, std::string& sealListJson) {
    QX_WriteLog(4, "<%s [%d] - %s> <%s>", __FILE__, __LINE__, "QXCertBase::GetSeal", "QX_UNFULFILLED_FUNC");
    return QX_UNFULFILLED_FUNC;
}
