// An application that includes every public header and has Windows-style names of its own,
// of other types than the Windows ones: it compiles only when no header declares them.
#include "QXCertBase.h"
#include "QXCertTips.h"
#include "QXCertTools.h"
#include "QXESL.h"
#include "QXEnvironment.h"
#include "QXErrorText.h"
#include "QXPKCS7.h"
#include "QXSKFReadSeal.h"
#include "QXSealSession.h"
#include "QXUkey.h"

#if defined(TRUE) || defined(FALSE) || defined(WINAPI) || defined(INFINITE)
#error "a public header defines a Windows macro"
#endif

typedef char BOOL;
typedef char BYTE;
typedef char WORD;
struct DWORD {};
typedef char LONG;
typedef char UINT;
typedef char INT;
struct HANDLE {};
struct HMODULE {};
struct HWND {};
typedef char* LPSTR;
typedef int LPCSTR;
typedef int HRESULT;
typedef int FARPROC;

// The prototypes need ULONG, and only as 32 bits.
static_assert(sizeof(ULONG) == 4, "ULONG is 32 bits");

extern "C" {
char GetLastError(int);
char SetLastError(char*);
char CertOpenStore(void);
char CryptAcquireContextW(void);
char CreateProcessW(void);
char CoInitializeEx(void);
}
char GetProcAddress(int);
char FreeLibrary(char*);

int qx_own_windows_names() { return sizeof(BOOL) + sizeof(DWORD) + sizeof(HANDLE); }
