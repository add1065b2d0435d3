// The seal list of the signing certificate on an SKF token the calling application has
// already connected, as an XML text:
//
//   <?xml version="1.0" encoding="utf-8"?><SealList><Seal><Name>..</Name>
//   <OwnerName>..</OwnerName><Type>3</Type><Width>..</Width><Heigth>..</Heigth>
//   <Data>..</Data></Seal>...</SealList>
//
// (without the line breaks; "Heigth" is spelt so).
#pragma once

#include "QXExport.h"

#ifdef __cplusplus
extern "C" {
#endif

// devHandle: a device handle of the SKF driver named by the setting [QXCertBase] GMSKFName,
// opened by the caller (it stays open). len: on entry the size of buf in characters.
//   buf null: *len = size the text needs with its terminator; the text is kept for a
//             following copy with the same handle.
//   buf given: the text is copied with its terminator and *len becomes its length; a kept
//             text is handed out once, a later call builds anew.
// 0 on success; 10012 when buf is too small (the text stays kept, *len the size needed);
// 25010 when the driver does not load; 10005 without len; otherwise the code of the token
// or of the seal service.
QX_EXPORT int SKF_ReadSeal(long devHandle, char* buf, int* len);

#ifdef __cplusplus
}
#endif
