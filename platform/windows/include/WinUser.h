// Windows, message boxes, shell open and the command interpreter under their Windows names.
//
// Windows (in the utility library, which enumerates them for WRX_GetHWndsByProcessID): a
// per-user table <data root>desktop/windows of the top-level windows that programs created,
// each with its process, class, title and queue of posted messages. A window whose process
// has ended is gone. There is no screen: a window is its table row, and its program reads
// what is posted to it with PeekMessageW.
//
// Message boxes, shell open and the command interpreter (in platform/windows) are headless:
//  - MessageBoxW records the box as one JSON line in <data root>ui/events.log and answers
//    setting [Windows] MessageBoxAnswer (an ID* value the box has); without it, or with an
//    answer the box does not offer, the box is closed: IDCANCEL, IDNO for MB_YESNO, IDOK for
//    MB_OK.
//  - ShellExecuteW records the call; an http or https address is opened with the program
//    named by [Windows] BrowserCommand (the address as its one argument; no program: only
//    recorded), a program is started.
//  - _wsystem records the command line. It carries out no command: a restart of the
//    computer ("shutdown ...") is recorded only; any other command fails (-1).
#pragma once

#include <cstdint>

#include "WinTypes.h"

typedef void* HMENU;
typedef DWORD* LPDWORD;
typedef uintptr_t WPARAM;
typedef intptr_t LPARAM;
typedef intptr_t LRESULT;
typedef BOOL (*WNDENUMPROC)(HWND window, LPARAM param);

struct POINT {
    LONG x, y;
};

struct MSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;
    POINT pt;
};
typedef MSG* LPMSG;

// Messages.
#define WM_CLOSE 0x0010u
#define WM_QUIT 0x0012u
#define WM_COMMAND 0x0111u

// Dialog results and command identifiers.
#define IDOK 1
#define IDCANCEL 2
#define IDABORT 3
#define IDRETRY 4
#define IDIGNORE 5
#define IDYES 6
#define IDNO 7

// MessageBoxW types.
#define MB_OK 0x00000000u
#define MB_OKCANCEL 0x00000001u
#define MB_ABORTRETRYIGNORE 0x00000002u
#define MB_YESNOCANCEL 0x00000003u
#define MB_YESNO 0x00000004u
#define MB_RETRYCANCEL 0x00000005u
#define MB_ICONERROR 0x00000010u
#define MB_ICONQUESTION 0x00000020u
#define MB_ICONWARNING 0x00000030u
#define MB_ICONINFORMATION 0x00000040u

// PeekMessageW.
#define PM_NOREMOVE 0x0000u
#define PM_REMOVE 0x0001u

// ShowWindow commands.
#ifndef SW_HIDE
#define SW_HIDE 0
#endif
#define SW_SHOWNORMAL 1
#define SW_SHOW 5

// ShellExecuteW results at or below 32 are errors.
#define SE_ERR_NOASSOC 31

#ifdef __cplusplus
extern "C" {
#endif

// Window table. className and windowName may be null (empty); the other arguments have no
// meaning here. null when the table cannot be written.
HWND CreateWindowExW(DWORD exStyle, LPCWSTR className, LPCWSTR windowName, DWORD style, int x, int y, int width,
                     int height, HWND parent, HMENU menu, HINSTANCE instance, LPVOID param);
// Only the process that created a window destroys it.
BOOL DestroyWindow(HWND window);
BOOL IsWindow(HWND window);
// Copies at most maxCount - 1 characters and a terminator; returns the characters copied.
int GetWindowTextW(HWND window, LPWSTR text, int maxCount);
BOOL SetWindowTextW(HWND window, LPCWSTR text);
// The thread id is the process id (one thread per window owner here); 0 for no window.
DWORD GetWindowThreadProcessId(HWND window, LPDWORD processId);
// Every live window, oldest first, until the callback returns FALSE.
BOOL EnumWindows(WNDENUMPROC callback, LPARAM param);
BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// The oldest message posted to a window of the calling process (window null: any of them)
// whose number lies in [filterMin, filterMax] (both 0: any); FALSE when there is none.
BOOL PeekMessageW(LPMSG msg, HWND window, UINT filterMin, UINT filterMax, UINT removeMsg);
// The newest live window, or null.
HWND GetForegroundWindow(void);

// Headless dialogs and shell (see above).
int MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type);
HINSTANCE ShellExecuteW(HWND owner, LPCWSTR verb, LPCWSTR file, LPCWSTR parameters, LPCWSTR directory, INT show);
int _wsystem(const wchar_t* command);

#ifdef __cplusplus
}
#endif
