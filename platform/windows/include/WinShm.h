// Named shared memory, named semaphores and process handles under their Windows names,
// over POSIX shared memory, process-shared semaphores and pidfds.
//
// Names: every caller's name is escaped before it reaches shm_open (no '/' or control byte
// passes through); objects live in a per-user namespace and are created with mode 0600.
// A named object is removed from the namespace when the handle that created it is closed;
// handles that other processes opened stay usable until they close them.
// Handles are opaque values checked against a table: a stale or foreign handle fails with
// ERROR_INVALID_HANDLE instead of touching memory.
#pragma once

#include <cstddef>

#include "WinTypes.h"

typedef size_t SIZE_T;
typedef const void* LPCVOID;
typedef LONG* LPLONG;
typedef DWORD* LPDWORD;

struct SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
};
typedef SECURITY_ATTRIBUTES* LPSECURITY_ATTRIBUTES;

// Start-up information of CreateProcessW. Only dwFlags/wShowWindow are read (and have no
// effect here: there are no windows).
struct STARTUPINFOW {
    DWORD cb;
    LPWSTR lpReserved;
    LPWSTR lpDesktop;
    LPWSTR lpTitle;
    DWORD dwX, dwY, dwXSize, dwYSize, dwXCountChars, dwYCountChars, dwFillAttribute;
    DWORD dwFlags;
    WORD wShowWindow;
    WORD cbReserved2;
    BYTE* lpReserved2;
    HANDLE hStdInput, hStdOutput, hStdError;
};
typedef STARTUPINFOW* LPSTARTUPINFOW;

struct PROCESS_INFORMATION {
    HANDLE hProcess;
    HANDLE hThread;   // always null here: no separate thread objects
    DWORD dwProcessId;
    DWORD dwThreadId;
};
typedef PROCESS_INFORMATION* LPPROCESS_INFORMATION;

#define INVALID_HANDLE_VALUE ((HANDLE)(intptr_t)-1)

// Page protection and view access.
#define PAGE_READONLY 0x02u
#define PAGE_READWRITE 0x04u
#define FILE_MAP_WRITE 0x0002u
#define FILE_MAP_READ 0x0004u
#define FILE_MAP_ALL_ACCESS 0x000F001Fu

// Object access rights.
#define SYNCHRONIZE 0x00100000u
#define SEMAPHORE_MODIFY_STATE 0x0002u
#define EVENT_MODIFY_STATE 0x0002u
#define SEMAPHORE_ALL_ACCESS 0x001F0003u
#define PROCESS_TERMINATE 0x0001u
#define PROCESS_QUERY_LIMITED_INFORMATION 0x1000u
#define PROCESS_ALL_ACCESS 0x001FFFFFu

// Start-up flags.
#define STARTF_USESHOWWINDOW 0x00000001u
#define SW_HIDE 0

// Wait results.
#define WAIT_OBJECT_0 0x00000000u
#define WAIT_ABANDONED 0x00000080u
#define WAIT_TIMEOUT 0x00000102u
#define WAIT_FAILED 0xFFFFFFFFu

#define STILL_ACTIVE 259u

// Error codes set by these functions (values of the Windows error table).
#ifndef ERROR_SUCCESS
#define ERROR_SUCCESS 0u
#endif
#ifndef ERROR_FILE_NOT_FOUND
#define ERROR_FILE_NOT_FOUND 2u
#endif
#ifndef ERROR_ACCESS_DENIED
#define ERROR_ACCESS_DENIED 5u
#endif
#ifndef ERROR_INVALID_HANDLE
#define ERROR_INVALID_HANDLE 6u
#endif
#ifndef ERROR_NOT_ENOUGH_MEMORY
#define ERROR_NOT_ENOUGH_MEMORY 8u
#endif
#ifndef ERROR_INVALID_PARAMETER
#define ERROR_INVALID_PARAMETER 87u
#endif
#ifndef ERROR_ALREADY_EXISTS
#define ERROR_ALREADY_EXISTS 183u
#endif
#ifndef ERROR_INVALID_ADDRESS
#define ERROR_INVALID_ADDRESS 487u
#endif
#ifndef ERROR_TOO_MANY_POSTS
#define ERROR_TOO_MANY_POSTS 298u
#endif
#ifndef ERROR_INVALID_NAME
#define ERROR_INVALID_NAME 123u
#endif

#ifdef __cplusplus
extern "C" {
#endif

// File mappings. Only page-file backed mappings exist (hFile INVALID_HANDLE_VALUE). An
// existing name opens that object and sets ERROR_ALREADY_EXISTS, as on Windows.
HANDLE CreateFileMappingA(HANDLE hFile, LPSECURITY_ATTRIBUTES attributes, DWORD protect, DWORD maxSizeHigh,
                          DWORD maxSizeLow, LPCSTR name);
HANDLE CreateFileMappingW(HANDLE hFile, LPSECURITY_ATTRIBUTES attributes, DWORD protect, DWORD maxSizeHigh,
                          DWORD maxSizeLow, LPCWSTR name);
HANDLE OpenFileMappingA(DWORD desiredAccess, BOOL inheritHandle, LPCSTR name);
HANDLE OpenFileMappingW(DWORD desiredAccess, BOOL inheritHandle, LPCWSTR name);
// bytes 0: the whole mapping. The offset must be a multiple of the page size.
LPVOID MapViewOfFile(HANDLE mapping, DWORD desiredAccess, DWORD offsetHigh, DWORD offsetLow, SIZE_T bytes);
BOOL UnmapViewOfFile(LPCVOID baseAddress);

// Semaphores with a maximum count that ReleaseSemaphore enforces (ERROR_TOO_MANY_POSTS).
HANDLE CreateSemaphoreA(LPSECURITY_ATTRIBUTES attributes, LONG initialCount, LONG maximumCount, LPCSTR name);
HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES attributes, LONG initialCount, LONG maximumCount, LPCWSTR name);
HANDLE OpenSemaphoreA(DWORD desiredAccess, BOOL inheritHandle, LPCSTR name);
HANDLE OpenSemaphoreW(DWORD desiredAccess, BOOL inheritHandle, LPCWSTR name);
BOOL ReleaseSemaphore(HANDLE semaphore, LONG releaseCount, LPLONG previousCount);

// Events of this process (unnamed: a name fails with ERROR_INVALID_PARAMETER). A wait that
// finds an auto-reset event signalled resets it.
HANDLE CreateEventW(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState, LPCWSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);

// Semaphores: acquired or WAIT_TIMEOUT. Processes: WAIT_OBJECT_0 once the process ended.
// Events: WAIT_OBJECT_0 while signalled.
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
BOOL CloseHandle(HANDLE handle);

// Processes. A process handle refers to that process for its whole life (a pidfd): it never
// names a later process that reuses the id. Children started here are reaped when they end.
DWORD GetCurrentProcessId(void);
HANDLE OpenProcess(DWORD desiredAccess, BOOL inheritHandle, DWORD processId);
// applicationName null: the program is the first (possibly quoted) word of the command line.
// A relative program name is looked up in the module directory only, never on the search
// path; "X.exe" falls back to "X". The command line is split by the Windows rules (quotes
// group, backslashes before a quote escape it). No descriptor of this process is inherited
// (every handle here is close-on-exec). environment null: this process's environment.
BOOL CreateProcessW(LPCWSTR applicationName, LPWSTR commandLine, LPSECURITY_ATTRIBUTES processAttributes,
                    LPSECURITY_ATTRIBUTES threadAttributes, BOOL inheritHandles, DWORD creationFlags,
                    LPVOID environment, LPCWSTR currentDirectory, LPSTARTUPINFOW startupInfo,
                    LPPROCESS_INFORMATION processInformation);
// Ends the process at once.
BOOL TerminateProcess(HANDLE process, UINT exitCode);
// STILL_ACTIVE while it runs; the exit status (or 128 + signal) of an ended child.
BOOL GetExitCodeProcess(HANDLE process, LPDWORD exitCode);
DWORD GetProcessId(HANDLE process);

#ifdef __cplusplus
}
#endif
