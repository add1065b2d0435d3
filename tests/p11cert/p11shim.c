/* A PKCS#11 module for tests that forwards to a real one (SoftHSM2 unless P11SHIM_TARGET
 * names another) and lets the test steer what the real module cannot show: injected return
 * values, a pulled-out token, missing entry points, keys that claim not to decrypt. It also
 * counts the calls. The test reaches the controls by loading this same module. */
#include <dlfcn.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <p11-kit/pkcs11.h>

#define SHIM_EXPORT __attribute__((visibility("default")))

static void* g_target;
static CK_FUNCTION_LIST_PTR g_real;
static CK_FUNCTION_LIST g_list;
static int g_removed;
static char g_maskLabel[256];
static size_t g_maskLabelLen;
static int g_masking;

enum {
    F_Initialize, F_Finalize, F_GetSlotList, F_GetTokenInfo, F_OpenSession, F_CloseSession,
    F_CloseAllSessions, F_Login, F_Logout, F_InitPIN, F_SetPIN, F_FindObjectsInit, F_FindObjects,
    F_FindObjectsFinal, F_GetAttributeValue, F_SetAttributeValue, F_CreateObject, F_DestroyObject,
    F_DecryptInit, F_Decrypt, F_COUNT
};

static const struct {
    const char* name;
    size_t offset;
} g_entries[F_COUNT] = {
#define SHIM_ENTRY(n) {"C_" #n, offsetof(CK_FUNCTION_LIST, C_##n)}
    SHIM_ENTRY(Initialize), SHIM_ENTRY(Finalize), SHIM_ENTRY(GetSlotList), SHIM_ENTRY(GetTokenInfo),
    SHIM_ENTRY(OpenSession), SHIM_ENTRY(CloseSession), SHIM_ENTRY(CloseAllSessions), SHIM_ENTRY(Login),
    SHIM_ENTRY(Logout), SHIM_ENTRY(InitPIN), SHIM_ENTRY(SetPIN), SHIM_ENTRY(FindObjectsInit),
    SHIM_ENTRY(FindObjects), SHIM_ENTRY(FindObjectsFinal), SHIM_ENTRY(GetAttributeValue),
    SHIM_ENTRY(SetAttributeValue), SHIM_ENTRY(CreateObject), SHIM_ENTRY(DestroyObject), SHIM_ENTRY(DecryptInit),
    SHIM_ENTRY(Decrypt),
#undef SHIM_ENTRY
};

static struct {
    int calls;
    int skip;   /* calls that still pass before the fault */
    int count;  /* calls that answer rv; -1 for every call */
    CK_RV rv;
} g_state[F_COUNT];

static int entryIndex(const char* name) {
    for (int i = 0; i < F_COUNT; ++i)
        if (name && strcmp(g_entries[i].name, name) == 0) return i;
    return -1;
}

/* Modules written in C++ lose their static objects when the process runs its exit handlers
 * (SoftHSM2 does): a call after that touches destroyed objects and may crash or not, by
 * luck. The shim makes such a call end the process every time. */
static int g_tornDown;
static void tearDown(void) { g_tornDown = 1; }
__attribute__((constructor)) static void shimLoaded(void) { atexit(tearDown); }

/* Counts the call; non-zero with *rv set when the call is to fail. */
static int intercept(int i, CK_RV removedRv, CK_RV* rv) {
    if (g_tornDown) {
        fprintf(stderr, "p11shim: %s called after the module's exit-time teardown\n", g_entries[i].name);
        abort();
    }
    g_state[i].calls++;
    if (g_removed && removedRv != CKR_OK) {
        *rv = removedRv;
        return 1;
    }
    if (g_state[i].count == 0) return 0;
    if (g_state[i].skip > 0) {
        g_state[i].skip--;
        return 0;
    }
    if (g_state[i].count > 0) g_state[i].count--;
    *rv = g_state[i].rv;
    return 1;
}

#define SHIM_PRE(fn, removedRv)                              \
    do {                                                     \
        CK_RV shimRv_;                                       \
        if (intercept(F_##fn, (removedRv), &shimRv_)) return shimRv_; \
    } while (0)

static CK_RV w_Initialize(void* args) {
    SHIM_PRE(Initialize, CKR_OK);
    return g_real->C_Initialize(args);
}
static CK_RV w_Finalize(void* reserved) {
    SHIM_PRE(Finalize, CKR_OK);
    return g_real->C_Finalize(reserved);
}
static CK_RV w_GetSlotList(CK_BBOOL present, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
    SHIM_PRE(GetSlotList, CKR_OK);
    if (g_removed && present && count) {
        *count = 0;
        return CKR_OK;
    }
    return g_real->C_GetSlotList(present, list, count);
}
static CK_RV w_GetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info) {
    SHIM_PRE(GetTokenInfo, CKR_TOKEN_NOT_PRESENT);
    return g_real->C_GetTokenInfo(slot, info);
}
static CK_RV w_OpenSession(CK_SLOT_ID slot, CK_FLAGS flags, void* app, CK_NOTIFY notify, CK_SESSION_HANDLE_PTR s) {
    SHIM_PRE(OpenSession, CKR_TOKEN_NOT_PRESENT);
    return g_real->C_OpenSession(slot, flags, app, notify, s);
}
static CK_RV w_CloseSession(CK_SESSION_HANDLE s) {
    SHIM_PRE(CloseSession, CKR_OK);
    return g_real->C_CloseSession(s);
}
static CK_RV w_CloseAllSessions(CK_SLOT_ID slot) {
    SHIM_PRE(CloseAllSessions, CKR_OK);
    return g_real->C_CloseAllSessions(slot);
}
static CK_RV w_Login(CK_SESSION_HANDLE s, CK_USER_TYPE u, CK_UTF8CHAR_PTR pin, CK_ULONG len) {
    SHIM_PRE(Login, CKR_DEVICE_REMOVED);
    return g_real->C_Login(s, u, pin, len);
}
static CK_RV w_Logout(CK_SESSION_HANDLE s) {
    SHIM_PRE(Logout, CKR_DEVICE_REMOVED);
    return g_real->C_Logout(s);
}
static CK_RV w_InitPIN(CK_SESSION_HANDLE s, CK_UTF8CHAR_PTR pin, CK_ULONG len) {
    SHIM_PRE(InitPIN, CKR_DEVICE_REMOVED);
    return g_real->C_InitPIN(s, pin, len);
}
static CK_RV w_SetPIN(CK_SESSION_HANDLE s, CK_UTF8CHAR_PTR o, CK_ULONG ol, CK_UTF8CHAR_PTR n, CK_ULONG nl) {
    SHIM_PRE(SetPIN, CKR_DEVICE_REMOVED);
    return g_real->C_SetPIN(s, o, ol, n, nl);
}
static CK_RV w_FindObjectsInit(CK_SESSION_HANDLE s, CK_ATTRIBUTE_PTR t, CK_ULONG n) {
    SHIM_PRE(FindObjectsInit, CKR_DEVICE_REMOVED);
    return g_real->C_FindObjectsInit(s, t, n);
}
static CK_RV w_FindObjects(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE_PTR o, CK_ULONG max, CK_ULONG_PTR n) {
    SHIM_PRE(FindObjects, CKR_DEVICE_REMOVED);
    return g_real->C_FindObjects(s, o, max, n);
}
static CK_RV w_FindObjectsFinal(CK_SESSION_HANDLE s) {
    SHIM_PRE(FindObjectsFinal, CKR_DEVICE_REMOVED);
    return g_real->C_FindObjectsFinal(s);
}

/* The object is a private key labelled with the masked label. */
static int masked(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o) {
    CK_OBJECT_CLASS cls = 0;
    char label[256];
    CK_ATTRIBUTE a[2] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_LABEL, label, sizeof label}};
    if (g_real->C_GetAttributeValue(s, o, a, 2) != CKR_OK) return 0;
    return cls == CKO_PRIVATE_KEY && a[1].ulValueLen == g_maskLabelLen && memcmp(label, g_maskLabel, g_maskLabelLen) == 0;
}

static CK_RV w_GetAttributeValue(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_PTR t, CK_ULONG n) {
    SHIM_PRE(GetAttributeValue, CKR_DEVICE_REMOVED);
    CK_RV rv = g_real->C_GetAttributeValue(s, o, t, n);
    if (rv == CKR_OK && g_masking && masked(s, o)) {
        for (CK_ULONG i = 0; i < n; ++i)
            if (t[i].type == CKA_DECRYPT && t[i].pValue && t[i].ulValueLen >= sizeof(CK_BBOOL))
                *(CK_BBOOL*)t[i].pValue = CK_FALSE;
    }
    return rv;
}
static CK_RV w_SetAttributeValue(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_PTR t, CK_ULONG n) {
    SHIM_PRE(SetAttributeValue, CKR_DEVICE_REMOVED);
    return g_real->C_SetAttributeValue(s, o, t, n);
}
static CK_RV w_CreateObject(CK_SESSION_HANDLE s, CK_ATTRIBUTE_PTR t, CK_ULONG n, CK_OBJECT_HANDLE_PTR o) {
    SHIM_PRE(CreateObject, CKR_DEVICE_REMOVED);
    return g_real->C_CreateObject(s, t, n, o);
}
static CK_RV w_DestroyObject(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o) {
    SHIM_PRE(DestroyObject, CKR_DEVICE_REMOVED);
    return g_real->C_DestroyObject(s, o);
}
static CK_RV w_DecryptInit(CK_SESSION_HANDLE s, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE k) {
    SHIM_PRE(DecryptInit, CKR_DEVICE_REMOVED);
    return g_real->C_DecryptInit(s, m, k);
}
static CK_RV w_Decrypt(CK_SESSION_HANDLE s, CK_BYTE_PTR in, CK_ULONG inLen, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
    SHIM_PRE(Decrypt, CKR_DEVICE_REMOVED);
    return g_real->C_Decrypt(s, in, inLen, out, outLen);
}

static void fillList(void) {
    g_list = *g_real;
    g_list.C_Initialize = w_Initialize;
    g_list.C_Finalize = w_Finalize;
    g_list.C_GetSlotList = w_GetSlotList;
    g_list.C_GetTokenInfo = w_GetTokenInfo;
    g_list.C_OpenSession = w_OpenSession;
    g_list.C_CloseSession = w_CloseSession;
    g_list.C_CloseAllSessions = w_CloseAllSessions;
    g_list.C_Login = w_Login;
    g_list.C_Logout = w_Logout;
    g_list.C_InitPIN = w_InitPIN;
    g_list.C_SetPIN = w_SetPIN;
    g_list.C_FindObjectsInit = w_FindObjectsInit;
    g_list.C_FindObjects = w_FindObjects;
    g_list.C_FindObjectsFinal = w_FindObjectsFinal;
    g_list.C_GetAttributeValue = w_GetAttributeValue;
    g_list.C_SetAttributeValue = w_SetAttributeValue;
    g_list.C_CreateObject = w_CreateObject;
    g_list.C_DestroyObject = w_DestroyObject;
    g_list.C_DecryptInit = w_DecryptInit;
    g_list.C_Decrypt = w_Decrypt;
}

SHIM_EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
    if (!list) return CKR_ARGUMENTS_BAD;
    if (!g_real) {
        const char* target = getenv("P11SHIM_TARGET");
        if (!target || !*target) target = "/usr/lib/softhsm/libsofthsm2.so";
        g_target = dlopen(target, RTLD_NOW | RTLD_LOCAL);
        if (!g_target) return CKR_GENERAL_ERROR;
        CK_C_GetFunctionList get = (CK_C_GetFunctionList)dlsym(g_target, "C_GetFunctionList");
        if (!get || get(&g_real) != CKR_OK || !g_real) {
            g_real = NULL;
            return CKR_GENERAL_ERROR;
        }
        fillList();
    }
    *list = &g_list;
    return CKR_OK;
}

/* ---- controls for the test ---------------------------------------------------------- */

/* Every fault, count, mask, removal and missing entry off; the calls counted from zero. */
SHIM_EXPORT void P11SHIM_Reset(void) {
    memset(g_state, 0, sizeof g_state);
    if (g_real) fillList();
    g_removed = 0;
    g_masking = 0;
}

/* After skip passing calls of fn, count calls (-1: all) answer rv without reaching the
 * real module. 0 on success, -1 for a name the shim does not wrap. */
SHIM_EXPORT int P11SHIM_Fault(const char* fn, CK_RV rv, int count, int skip) {
    int i = entryIndex(fn);
    if (i < 0) return -1;
    g_state[i].rv = rv;
    g_state[i].count = count;
    g_state[i].skip = skip;
    return 0;
}

/* Calls of fn since the last reset (-1 for a name the shim does not wrap). */
SHIM_EXPORT int P11SHIM_Calls(const char* fn) {
    int i = entryIndex(fn);
    return i < 0 ? -1 : g_state[i].calls;
}

SHIM_EXPORT void P11SHIM_ClearCalls(void) {
    for (int i = 0; i < F_COUNT; ++i) g_state[i].calls = 0;
}

/* The token pulled out (1) or back (0): slot listings leave it out, the token and its
 * sessions answer CKR_TOKEN_NOT_PRESENT / CKR_DEVICE_REMOVED. */
SHIM_EXPORT void P11SHIM_SetRemoved(int removed) { g_removed = removed; }

/* CKA_DECRYPT of the private key labelled label reads as false (null: off). */
SHIM_EXPORT void P11SHIM_MaskDecrypt(const char* label) {
    g_masking = label != NULL;
    g_maskLabelLen = 0;
    if (label) {
        g_maskLabelLen = strlen(label) < sizeof g_maskLabel ? strlen(label) : sizeof g_maskLabel;
        memcpy(g_maskLabel, label, g_maskLabelLen);
    }
}

/* Removes fn from the function list handed out (as a module that lacks it). */
SHIM_EXPORT int P11SHIM_NullEntry(const char* fn) {
    int i = entryIndex(fn);
    if (i < 0 || !g_real) return -1;
    *(void**)((char*)&g_list + g_entries[i].offset) = NULL;
    return 0;
}
