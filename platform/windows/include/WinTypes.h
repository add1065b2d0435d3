// Fixed-width stand-ins for the Windows types the system's interfaces are written in.
// 32-bit Windows: ULONG/DWORD/LONG are 32 bits, handles are pointers.
#pragma once
#include <cstdint>
#include <cstddef>

typedef int32_t BOOL;
typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef uint32_t ULONG;
typedef int32_t LONG;
typedef uint32_t UINT;
typedef int32_t INT;
typedef uint64_t ULONGLONG;
typedef char CHAR;
typedef wchar_t WCHAR;
typedef char* LPSTR;
typedef const char* LPCSTR;
typedef wchar_t* LPWSTR;
typedef const wchar_t* LPCWSTR;
typedef void* HANDLE;
typedef void* LPVOID;
typedef void* HMODULE;      // a dlopen() handle
typedef void* HINSTANCE;
typedef void* HWND;
typedef int32_t HRESULT;
typedef void* FARPROC;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif
#ifndef INFINITE
#define INFINITE 0xFFFFFFFFu
#endif

#ifndef WINAPI
#define WINAPI
#endif
#ifndef DEVAPI
#define DEVAPI
#endif

// Module functions under their Windows names, over the utility library's loader. Inline,
// so that no library exports the Windows names.
__attribute__((visibility("default"))) FARPROC WRX_GetProcAddress(HMODULE module, const char* name);
__attribute__((visibility("default"))) bool WRX_FreeLibrary(HMODULE module);
static inline FARPROC GetProcAddress(HMODULE module, const char* name) { return WRX_GetProcAddress(module, name); }
static inline BOOL FreeLibrary(HMODULE module) { return WRX_FreeLibrary(module) ? TRUE : FALSE; }

// The calling thread's last Windows error (implemented by the platform/windows layer).
#ifdef __cplusplus
extern "C" {
#endif
DWORD GetLastError(void);
void SetLastError(DWORD code);
#ifdef __cplusplus
}
#endif
