// The registry under its Windows names, backed by files under the data root:
//
//   $QX_HOME/registry/<HKLM|HKCU>/<key>/<subkey>/.../.values   the values of one key
//
// Each key is a folder (its name folded to lower case and escaped: key names compare without
// regard to case, and no caller text can climb out of the tree); its values are one file,
// replaced whole by rename under an exclusive flock on the key's ".lock", so a writer killed
// half-way leaves the old or the new values and two processes writing one key lose nothing.
// Value names compare without regard to case and keep the case they were written in.
//
// String data is UTF-16LE, as on Windows: sizes are in bytes, two per character, and REG_SZ
// data normally ends in one zero character, REG_MULTI_SZ data in two. QXWin_ToUtf16 and
// QXWin_FromUtf16 convert.
//
// KEY_WOW64_32KEY views HKLM\SOFTWARE\X as HKLM\SOFTWARE\WOW6432Node\X (the 32-bit view);
// without it the path is taken as written.
//
// Results are Windows error codes: ERROR_FILE_NOT_FOUND for an absent key or value,
// ERROR_ACCESS_DENIED for a write through a handle opened without write access,
// ERROR_MORE_DATA (with the size needed) for a buffer too small.
// Test hooks: settings [Windows] RegistryReadOnlyKeys and RegistryDeniedKeys, key paths
// ("HKLM\System\CurrentControlSet\Control\Session Manager") separated by ';': opening such a
// key, or one below it, with write access (ReadOnly) or at all (Denied) fails with
// ERROR_ACCESS_DENIED.
#pragma once

#include <string>

#include "WinShm.h"
#include "WinTypes.h"

typedef void* HKEY;
typedef HKEY* PHKEY;
typedef DWORD REGSAM;
typedef BYTE* LPBYTE;

#define HKEY_CURRENT_USER ((HKEY)(uintptr_t)0x80000001u)
#define HKEY_LOCAL_MACHINE ((HKEY)(uintptr_t)0x80000002u)

// Access rights.
#define KEY_QUERY_VALUE 0x0001u
#define KEY_SET_VALUE 0x0002u
#define KEY_CREATE_SUB_KEY 0x0004u
#define KEY_ENUMERATE_SUB_KEYS 0x0008u
#define KEY_NOTIFY 0x0010u
#define KEY_CREATE_LINK 0x0020u
#define KEY_WOW64_64KEY 0x0100u
#define KEY_WOW64_32KEY 0x0200u
#define KEY_READ 0x00020019u
#define KEY_WRITE 0x00020006u
#define KEY_ALL_ACCESS 0x000F003Fu

// Value types.
#define REG_NONE 0u
#define REG_SZ 1u
#define REG_EXPAND_SZ 2u
#define REG_BINARY 3u
#define REG_DWORD 4u
#define REG_MULTI_SZ 7u
#define REG_QWORD 11u

// RegCreateKeyExW options and dispositions.
#define REG_OPTION_NON_VOLATILE 0x0000u
#define REG_CREATED_NEW_KEY 0x0001u
#define REG_OPENED_EXISTING_KEY 0x0002u

#ifndef ERROR_MORE_DATA
#define ERROR_MORE_DATA 234u
#endif
#ifndef ERROR_INVALID_DATA
#define ERROR_INVALID_DATA 13u
#endif
#ifndef ERROR_KEY_DELETED
#define ERROR_KEY_DELETED 1018u
#endif
#ifndef ERROR_CANTWRITE
#define ERROR_CANTWRITE 1013u
#endif
#ifndef ERROR_UNSUPPORTED_TYPE
#define ERROR_UNSUPPORTED_TYPE 1630u
#endif

#ifdef __cplusplus
extern "C" {
#endif

// subKey null or empty: a new handle to key itself.
LONG RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, REGSAM samDesired, PHKEY result);
// Opens the key, creating it and the keys above it when absent.
LONG RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD reserved, LPWSTR keyClass, DWORD options,
                     REGSAM samDesired, LPSECURITY_ATTRIBUTES securityAttributes, PHKEY result,
                     LPDWORD disposition);
// valueName null or empty: the key's default value. data null: only the type and size.
LONG RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data,
                      LPDWORD cbData);
LONG RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD reserved, DWORD type, const BYTE* data, DWORD cbData);
LONG RegDeleteValueW(HKEY key, LPCWSTR valueName);
// Deletes a key that has no subkeys (one with subkeys: ERROR_ACCESS_DENIED).
LONG RegDeleteKeyW(HKEY key, LPCWSTR subKey);
LONG RegCloseKey(HKEY key);

#ifdef __cplusplus
}
#endif

// UTF-16LE bytes of a text (no terminator added) and the text of UTF-16LE bytes (an odd
// last byte is dropped; unpaired surrogates become U+FFFD; zero characters are kept).
std::string QXWin_ToUtf16(const std::wstring& text);
std::wstring QXWin_FromUtf16(const void* data, size_t bytes);
