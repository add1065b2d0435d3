// The electronic-seal entry points of libQXCertBase.so that the seal interface names. They
// are placeholders here: each answers 10076 (function not supported).
#pragma once

#include "QXExport.h"

#ifdef __cplusplus
extern "C" {
#endif

QX_EXPORT int ESL_GetSignProvider(void* a1, void* a2, void* a3, void* a4, void* a5, void* a6);
QX_EXPORT int ESL_GetSealList(void* a1, void* a2, void* a3);
QX_EXPORT int ESL_VerifySeal(void* a1);
QX_EXPORT int ESL_GetSealInfo(void* a1, void* a2, void* a3, void* a4);

#ifdef __cplusplus
}
#endif
