// Marks the names that libQXCertBase.so exports; everything else stays hidden.
#pragma once
#define QX_EXPORT __attribute__((visibility("default")))
#ifdef __cplusplus
#define QX_EXTERN_C extern "C"
#else
#define QX_EXTERN_C
#endif
