// The CFCA token family's PKCS#11 library "ShuttleCsp11_3003.dll" (ShuttleCsp11_3003.so): the
// entry points its callers resolve one by one, each forwarding to the PKCS#11 library that
// holds the tokens, named by setting [ShuttleCsp11_3003] Library (default SoftHSM2's
// "/usr/lib/softhsm/libsofthsm2.so"; a relative name is the module directory's).
#include <mutex>
#include <string>

#include <p11-kit/pkcs11.h>

#include "QXUtils.h"

#define SHUTTLE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

CK_FUNCTION_LIST_PTR Target() {
    static std::mutex lock;
    static CK_FUNCTION_LIST_PTR list = nullptr;
    static bool tried = false;
    std::lock_guard<std::mutex> g(lock);
    if (tried) return list;
    tried = true;
    std::string name;
    WRX_GetConfigByKey("ShuttleCsp11_3003", "Library", name, "/usr/lib/softhsm/libsofthsm2.so");
    HMODULE m = WRX_LoadLibrary(name);
    CK_C_GetFunctionList get = m ? reinterpret_cast<CK_C_GetFunctionList>(GetProcAddress(m, "C_GetFunctionList")) : nullptr;
    if (!get || get(&list) != CKR_OK || !list) {
        QX_LOG(0, "PKCS#11 library %s does not load", name.c_str());
        list = nullptr;
        if (m) WRX_FreeLibrary(m);
    }
    // Kept for the life of the process, as the library's own state is.
    return list;
}

}  // namespace

#define SHUTTLE_FORWARD(name, params, args)                       \
    SHUTTLE_EXPORT CK_RV name params {                            \
        CK_FUNCTION_LIST_PTR t = Target();                        \
        if (!t || !t->name) return CKR_GENERAL_ERROR;             \
        return t->name args;                                      \
    }

SHUTTLE_EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
    if (!list) return CKR_ARGUMENTS_BAD;
    *list = Target();
    return *list ? CKR_OK : CKR_GENERAL_ERROR;
}

SHUTTLE_FORWARD(C_Initialize, (void* args), (args))
SHUTTLE_FORWARD(C_Finalize, (void* reserved), (reserved))
SHUTTLE_FORWARD(C_GetInfo, (CK_INFO_PTR info), (info))
SHUTTLE_FORWARD(C_GetSlotList, (CK_BBOOL present, CK_SLOT_ID_PTR slots, CK_ULONG_PTR count), (present, slots, count))
SHUTTLE_FORWARD(C_GetSlotInfo, (CK_SLOT_ID slot, CK_SLOT_INFO_PTR info), (slot, info))
SHUTTLE_FORWARD(C_GetTokenInfo, (CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info), (slot, info))
SHUTTLE_FORWARD(C_WaitForSlotEvent, (CK_FLAGS flags, CK_SLOT_ID_PTR slot, void* reserved), (flags, slot, reserved))
SHUTTLE_FORWARD(C_GetMechanismList, (CK_SLOT_ID slot, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count),
                (slot, list, count))
SHUTTLE_FORWARD(C_OpenSession,
                (CK_SLOT_ID slot, CK_FLAGS flags, void* app, CK_NOTIFY notify, CK_SESSION_HANDLE_PTR session),
                (slot, flags, app, notify, session))
SHUTTLE_FORWARD(C_CloseSession, (CK_SESSION_HANDLE session), (session))
SHUTTLE_FORWARD(C_Login, (CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG len),
                (session, user, pin, len))
SHUTTLE_FORWARD(C_Logout, (CK_SESSION_HANDLE session), (session))
#ifndef SHUTTLE_OMIT_INITPIN
SHUTTLE_FORWARD(C_InitPIN, (CK_SESSION_HANDLE session, CK_UTF8CHAR_PTR pin, CK_ULONG len), (session, pin, len))
#endif
SHUTTLE_FORWARD(C_CreateObject,
                (CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR templ, CK_ULONG count, CK_OBJECT_HANDLE_PTR object),
                (session, templ, count, object))
SHUTTLE_FORWARD(C_DestroyObject, (CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object), (session, object))
SHUTTLE_FORWARD(C_GetAttributeValue,
                (CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR templ, CK_ULONG count),
                (session, object, templ, count))
SHUTTLE_FORWARD(C_SetAttributeValue,
                (CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR templ, CK_ULONG count),
                (session, object, templ, count))
SHUTTLE_FORWARD(C_FindObjectsInit, (CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR templ, CK_ULONG count),
                (session, templ, count))
SHUTTLE_FORWARD(C_FindObjects,
                (CK_SESSION_HANDLE session, CK_OBJECT_HANDLE_PTR objects, CK_ULONG max, CK_ULONG_PTR count),
                (session, objects, max, count))
SHUTTLE_FORWARD(C_FindObjectsFinal, (CK_SESSION_HANDLE session), (session))
SHUTTLE_FORWARD(C_DecryptInit, (CK_SESSION_HANDLE session, CK_MECHANISM_PTR mech, CK_OBJECT_HANDLE key),
                (session, mech, key))
SHUTTLE_FORWARD(C_Decrypt,
                (CK_SESSION_HANDLE session, CK_BYTE_PTR in, CK_ULONG inLen, CK_BYTE_PTR out, CK_ULONG_PTR outLen),
                (session, in, inLen, out, outLen))
