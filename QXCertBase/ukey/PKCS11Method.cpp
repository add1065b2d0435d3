#include "PKCS11Method.h"

#include "QXUtils.h"

namespace {
// The wrappers return 25015 and 25016 as a CK_RV; neither is in kOrder, so p11_err_to_qx_err
// passes them on unchanged.
const int kNoFunctionList = 25015;
const int kNoEntry = 25016;
const int kLoadFailed = 25010;
}  // namespace

CPKCS11Method::CPKCS11Method() = default;

CPKCS11Method::~CPKCS11Method() { Release(); }

// C_Finalize must run while the module's code is still mapped, and the pointers into the module
// are cleared before it is unloaded. Each step checks its own member, so this also works on an
// empty object or after a Load that stopped halfway.
void CPKCS11Method::Release() {
    if (m_functionList && m_functionList->C_Finalize) m_functionList->C_Finalize(nullptr);
    m_functionList = nullptr;
    m_getFunctionList = nullptr;
    m_libPath.clear();
    if (m_module) {
        WRX_FreeLibrary(m_module);
        m_module = nullptr;
    }
}

int CPKCS11Method::Load(const char* libPath) {
    Release();
    if (!libPath || !*libPath) return kLoadFailed;
    // A relative name is the module directory's.
    m_module = WRX_LoadLibrary(std::string(libPath));
    if (!m_module) {
        QX_LOG(1, "WRX_LoadLibrary:%s", libPath);
        return kLoadFailed;
    }
    m_getFunctionList = (CK_C_GetFunctionList)GetProcAddress(m_module, "C_GetFunctionList");
    if (!m_getFunctionList) {
        QX_LOG(1, "!C_GetFunctionList:%s", libPath);
        return kLoadFailed;
    }
    CK_FUNCTION_LIST_PTR list = nullptr;
    CK_RV rv = m_getFunctionList(&list);
    if (rv != CKR_OK || !list) {
        QX_LOG(1, "C_GetFunctionList rv:%lu", (unsigned long)rv);
        return kLoadFailed;
    }
    m_functionList = list;
    m_libPath = libPath;
    return 0;
}

CK_RV CPKCS11Method::C_Logout(CK_SESSION_HANDLE session) {
    if (!m_functionList) return kNoFunctionList;
    if (!m_functionList->C_Logout) return kNoEntry;
    return m_functionList->C_Logout(session);
}

// Arguments reach the module unchecked, so the PKCS#11 length query with a null out works through
// here too.
CK_RV CPKCS11Method::C_Decrypt(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG dataLen, CK_BYTE_PTR out,
                               CK_ULONG_PTR outLen) {
    if (!m_functionList) return kNoFunctionList;
    if (!m_functionList->C_Decrypt) return kNoEntry;
    return m_functionList->C_Decrypt(session, data, dataLen, out, outLen);
}

int p11_err_to_qx_err(CK_RV rv) {
    // The standard return values in order; the n-th maps to 25200 + n.
    static const CK_RV kOrder[85] = {
        CKR_CANCEL, CKR_HOST_MEMORY, CKR_SLOT_ID_INVALID, CKR_GENERAL_ERROR, CKR_FUNCTION_FAILED,
        CKR_ARGUMENTS_BAD, CKR_NO_EVENT, CKR_NEED_TO_CREATE_THREADS, CKR_CANT_LOCK, CKR_ATTRIBUTE_READ_ONLY,
        CKR_ATTRIBUTE_SENSITIVE, CKR_ATTRIBUTE_TYPE_INVALID, CKR_ATTRIBUTE_VALUE_INVALID, CKR_DATA_INVALID,
        CKR_DATA_LEN_RANGE, CKR_DEVICE_ERROR, CKR_DEVICE_MEMORY, CKR_DEVICE_REMOVED, CKR_ENCRYPTED_DATA_INVALID,
        CKR_ENCRYPTED_DATA_LEN_RANGE, CKR_FUNCTION_CANCELED, CKR_FUNCTION_NOT_PARALLEL, CKR_FUNCTION_NOT_SUPPORTED,
        CKR_KEY_HANDLE_INVALID, CKR_KEY_SIZE_RANGE, CKR_KEY_TYPE_INCONSISTENT, CKR_KEY_NOT_NEEDED, CKR_KEY_CHANGED,
        CKR_KEY_NEEDED, CKR_KEY_INDIGESTIBLE, CKR_KEY_FUNCTION_NOT_PERMITTED, CKR_KEY_NOT_WRAPPABLE,
        CKR_KEY_UNEXTRACTABLE, CKR_MECHANISM_INVALID, CKR_MECHANISM_PARAM_INVALID, CKR_OBJECT_HANDLE_INVALID,
        CKR_OPERATION_ACTIVE, CKR_OPERATION_NOT_INITIALIZED, CKR_PIN_INCORRECT, CKR_PIN_INVALID, CKR_PIN_LEN_RANGE,
        CKR_PIN_EXPIRED, CKR_PIN_LOCKED, CKR_SESSION_CLOSED, CKR_SESSION_COUNT, CKR_SESSION_HANDLE_INVALID,
        CKR_SESSION_PARALLEL_NOT_SUPPORTED, CKR_SESSION_READ_ONLY, CKR_SESSION_EXISTS,
        CKR_SESSION_READ_ONLY_EXISTS, CKR_SESSION_READ_WRITE_SO_EXISTS, CKR_SIGNATURE_INVALID,
        CKR_SIGNATURE_LEN_RANGE, CKR_TEMPLATE_INCOMPLETE, CKR_TEMPLATE_INCONSISTENT, CKR_TOKEN_NOT_PRESENT,
        CKR_TOKEN_NOT_RECOGNIZED, CKR_TOKEN_WRITE_PROTECTED, CKR_UNWRAPPING_KEY_HANDLE_INVALID,
        CKR_UNWRAPPING_KEY_SIZE_RANGE, CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT, CKR_USER_ALREADY_LOGGED_IN,
        CKR_USER_NOT_LOGGED_IN, CKR_USER_PIN_NOT_INITIALIZED, CKR_USER_TYPE_INVALID,
        CKR_USER_ANOTHER_ALREADY_LOGGED_IN, CKR_USER_TOO_MANY_TYPES, CKR_WRAPPED_KEY_INVALID,
        CKR_WRAPPED_KEY_LEN_RANGE, CKR_WRAPPING_KEY_HANDLE_INVALID, CKR_WRAPPING_KEY_SIZE_RANGE,
        CKR_WRAPPING_KEY_TYPE_INCONSISTENT, CKR_RANDOM_SEED_NOT_SUPPORTED, CKR_RANDOM_NO_RNG,
        CKR_DOMAIN_PARAMS_INVALID, CKR_BUFFER_TOO_SMALL, CKR_SAVED_STATE_INVALID, CKR_INFORMATION_SENSITIVE,
        CKR_STATE_UNSAVEABLE, CKR_CRYPTOKI_NOT_INITIALIZED, CKR_CRYPTOKI_ALREADY_INITIALIZED, CKR_MUTEX_BAD,
        CKR_MUTEX_NOT_LOCKED, CKR_FUNCTION_REJECTED, CKR_VENDOR_DEFINED,
    };
    if (rv == CKR_OK) return 0;
    // Tested before the table, so a locked PIN gives 24033 and not the 25243 of its position in
    // kOrder.
    if (rv == CKR_PIN_LOCKED || rv == 0x8800003EUL) return 24033;
    // Example: CKR_PIN_INCORRECT is at index 38 and gives 25239. The order of kOrder therefore
    // fixes the codes; an entry inserted in the middle would shift all later ones.
    for (int n = 0; n < 85; ++n)
        if (kOrder[n] == rv) return 25201 + n;
    // A value outside the table, such as a vendor code, keeps its number, cut to int.
    return (int)rv;
}
