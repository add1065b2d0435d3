// The texts of the codes libQXCertBase.so returns, from the utility library
// (libQXUtils.so, linked with the library). Every code any call of the library returns is
// in the table; QXErrorCodes.h names them (QX_ERR_...).
//
//   int rc = QX_SignData(...);
//   if (rc != 0) fprintf(stderr, "%d: %s\n", rc, WRX_GetErrorMsg(rc).c_str());
#pragma once

#include <string>

#include "QXErrorCodes.h"

// The English text (UTF-8) of a code; a code outside the table gives "unknown error (code)".
// utf8 is kept for the library's own callers; both values give UTF-8.
__attribute__((visibility("default"))) std::string WRX_GetErrorMsg(long code, bool utf8 = true);
// True when the table has no text for the code.
__attribute__((visibility("default"))) bool WRX_IsUnknownError(long code);
