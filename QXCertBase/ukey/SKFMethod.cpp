/*
 * Forwards SKF calls to the function table of a loaded driver and runs a thread that reports
 * device events to a callback. Load must succeed first; without a table or an entry the wrappers
 * record the failure and answer with an SKF error code, and some replace caller arguments by fixed
 * values. The event thread and its controller share m_running, m_cancel and m_generation: the
 * generation tells an outdated thread that it may no longer act. Threads stay in m_threads until
 * they are joined, and the table is freed only after that.
 */
#include "SKFMethod.h"

#include <chrono>
#include <cstdio>
#include <cstring>

#include <openssl/err.h>

#include "QXUtils.h"

namespace {
// Function codes of the diagnostic record.
enum {
    // SKF_RSADecrypt and SKF_PrvKeyDecrypt share F_DECRYPT_EXT, so the record alone does not tell
    // them apart.
    F_GETDEVINFO = 100, F_LOAD = 101, F_WAITFORDEVEVENT = 106, F_CANCELWAIT = 108, F_CHANGEPIN = 110,
    F_CLOSEAPPLICATION = 112, F_CLOSECONTAINER = 113, F_CLOSEHANDLE = 114, F_CONNECTDEV = 115, F_CREATEFILE = 118,
    F_DECRYPT = 119, F_DECRYPTINIT = 121, F_DELETECONTAINER = 124, F_DELETEFILE = 125, F_DIGESTFINAL = 128,
    F_DIGESTINIT = 129, F_DIGESTUPDATE = 130, F_DISCONNECTDEV = 131, F_ECCSIGNDATA = 133, F_ENCRYPT = 135,
    F_ENCRYPTINIT = 137, F_ENUMAPPLICATION = 139, F_ENUMCONTAINER = 140, F_ENUMDEV = 141, F_ENUMFILES = 142,
    F_EXPORTCERTIFICATE = 143, F_DECRYPT_EXT = 149, F_GETFILEINFO = 160, F_GETPININFO = 161,
    F_IMPORTSESSIONKEY = 165, F_OPENAPPLICATION = 170, F_OPENCONTAINER = 171, F_READFILE = 172,
    F_UNBLOCKPIN = 179, F_VERIFYPIN = 181, F_WRITEFILE = 182,
};
const ULONG USER_TYPE_PIN = 1;
const ULONG SGD_SM3_ALG = 0x00000001;
const ULONG SGD_SM4_ECB_ALG = 0x00000401;
const char kDefaultUserId[] = "1234567812345678";
// With kCancelWaitMs this limits the waiting in a cancel to 11 passes of 1000 ms, about 11
// seconds, plus the time spent in the driver.
const int kCancelPasses = 11;
const int kCancelWaitMs = 1000;
}  // namespace

// Checks table and entry, then calls it; a failure is recorded and returned unchanged.
#define SKF_CALL(func, entry, ...)                              \
    do {                                                        \
        if (!m_table) {                                         \
            SKFerr(func, SKF_R_NO_TABLE);                       \
            return SAR_NOTINITIALIZEERR;                        \
        }                                                       \
        if (!m_table->entry) {                                  \
            SKFerr(func, SKF_R_NOT_SUPPORTED);                  \
            return SAR_NOTSUPPORTYETERR;                        \
        }                                                       \
        ULONG rv_ = m_table->entry(__VA_ARGS__);                \
        if (rv_ != SAR_OK) SKFerr(func, rv_);                   \
        return rv_;                                             \
    } while (0)

CSKFMethod::CSKFMethod() = default;

// ReleaseTable returns at once without a table, yet a thread that ended for lack of one may still
// be unjoined. Destroying a joinable std::thread ends the process, hence the second reaping.
CSKFMethod::~CSKFMethod() {
    ReleaseTable();
    ReapThreads(true);
}

// The order matters: cancel the wait, join the threads, then free the table. The join has no time
// limit, so this call lasts until the driver has let go of every thread.
void CSKFMethod::ReleaseTable() {
    if (!m_table) return;
    if (m_running.load()) SKF_CancelWaitForDevEvent();
    // No thread may still be inside the driver when its code goes away.
    ReapThreads(true);
    skf_meth_free(m_table);
    m_table = nullptr;
    ERR_clear_error();
}

ULONG CSKFMethod::Load(const char* dllName) {
    // The old table goes first, so a failed load leaves the object without a table.
    ReleaseTable();
    SKF_METHOD* table = skf_meth_load_library(dllName);
    if (!table) {
        SKFerr(F_LOAD, F_LOAD);
        return SAR_FAIL;
    }
    m_table = table;
    m_dllPath = dllName;
    return SAR_OK;
}

ULONG CSKFMethod::SKF_EnumDev(BOOL, LPSTR szNameList, ULONG* pulSize) {
    // Clearing must come before SKF_CALL, which returns on every path. *pulSize has to hold the
    // real capacity of szNameList on entry, since that many bytes are zeroed; a null list skips
    // this and goes to the driver as it is.
    if (m_table && m_table->SKF_EnumDev && szNameList && pulSize) memset(szNameList, 0, *pulSize);
    // The caller's first argument is ignored: TRUE asks the driver for present devices only.
    SKF_CALL(F_ENUMDEV, SKF_EnumDev, TRUE, szNameList, pulSize);
}

ULONG CSKFMethod::SKF_ConnectDev(LPCSTR szName, DEVHANDLE* phDev) { SKF_CALL(F_CONNECTDEV, SKF_ConnectDev, szName, phDev); }

ULONG CSKFMethod::SKF_DisConnectDev(DEVHANDLE hDev) { SKF_CALL(F_DISCONNECTDEV, SKF_DisConnectDev, hDev); }

ULONG CSKFMethod::SKF_GetDevInfo(DEVHANDLE hDev, DEVINFO* pDevInfo) {
    if (!m_table) {
        SKFerr(F_GETDEVINFO, SKF_R_NO_TABLE);
        return SAR_NOTINITIALIZEERR;
    }
    if (!m_table->SKF_GetDevInfo) {
        SKFerr(F_GETDEVINFO, SKF_R_NOT_SUPPORTED);
        return SAR_NOTSUPPORTYETERR;
    }
    // Fields the driver does not fill read as zero, also when the call fails.
    if (pDevInfo) memset(pDevInfo, 0, sizeof(DEVINFO));
    ULONG rv = m_table->SKF_GetDevInfo(hDev, pDevInfo);
    if (rv != SAR_OK) {
        SKFerr(F_GETDEVINFO, rv);
        printf("rv = %8x\n", rv);
    }
    return rv;
}

// The PIN type passed in is ignored and the user PIN is always the one changed; a caller passing 0
// changes it just the same.
ULONG CSKFMethod::SKF_ChangePIN(HAPPLICATION hApp, ULONG, LPCSTR szOldPin, LPCSTR szNewPin, ULONG* pulRetryCount) {
    SKF_CALL(F_CHANGEPIN, SKF_ChangePIN, hApp, USER_TYPE_PIN, szOldPin, szNewPin, pulRetryCount);
}

// Unlike in SKF_ChangePIN and SKF_VerifyPIN, the caller's PIN type is passed on here.
ULONG CSKFMethod::SKF_GetPINInfo(HAPPLICATION hApp, ULONG ulPINType, ULONG* pulMax, ULONG* pulRemain, BOOL* pbDefault) {
    SKF_CALL(F_GETPININFO, SKF_GetPINInfo, hApp, ulPINType, pulMax, pulRemain, pbDefault);
}

// Verifies the user PIN whatever type is passed, as in SKF_ChangePIN.
ULONG CSKFMethod::SKF_VerifyPIN(HAPPLICATION hApp, ULONG, LPCSTR szPIN, ULONG* pulRetryCount) {
    SKF_CALL(F_VERIFYPIN, SKF_VerifyPIN, hApp, USER_TYPE_PIN, szPIN, pulRetryCount);
}

ULONG CSKFMethod::SKF_UnblockPIN(HAPPLICATION hApp, LPCSTR szAdminPIN, LPCSTR szNewUserPIN, ULONG* pulRetryCount) {
    SKF_CALL(F_UNBLOCKPIN, SKF_UnblockPIN, hApp, szAdminPIN, szNewUserPIN, pulRetryCount);
}

// The buffer is not cleared beforehand as in SKF_EnumDev, so only the part the driver reports in
// *pulSize may be read.
ULONG CSKFMethod::SKF_EnumApplication(DEVHANDLE hDev, LPSTR szAppName, ULONG* pulSize) {
    SKF_CALL(F_ENUMAPPLICATION, SKF_EnumApplication, hDev, szAppName, pulSize);
}

ULONG CSKFMethod::SKF_OpenApplication(DEVHANDLE hDev, LPCSTR szAppName, HAPPLICATION* phApp) {
    SKF_CALL(F_OPENAPPLICATION, SKF_OpenApplication, hDev, szAppName, phApp);
}

ULONG CSKFMethod::SKF_CloseApplication(HAPPLICATION hApp) { SKF_CALL(F_CLOSEAPPLICATION, SKF_CloseApplication, hApp); }

ULONG CSKFMethod::SKF_CreateFile(HAPPLICATION hApp, LPCSTR szFileName, ULONG ulFileSize, ULONG ulReadRights,
                                 ULONG ulWriteRights) {
    SKF_CALL(F_CREATEFILE, SKF_CreateFile, hApp, szFileName, ulFileSize, ulReadRights, ulWriteRights);
}

ULONG CSKFMethod::SKF_DeleteFile(HAPPLICATION hApp, LPCSTR szFileName) {
    SKF_CALL(F_DELETEFILE, SKF_DeleteFile, hApp, szFileName);
}

ULONG CSKFMethod::SKF_EnumFiles(HAPPLICATION hApp, LPSTR szFileList, ULONG* pulSize) {
    SKF_CALL(F_ENUMFILES, SKF_EnumFiles, hApp, szFileList, pulSize);
}

ULONG CSKFMethod::SKF_GetFileInfo(HAPPLICATION hApp, LPCSTR szFileName, FILEATTRIBUTE* pFileInfo) {
    // Cleared only when the driver will really be called; without a table or entry the caller's
    // structure stays untouched.
    if (m_table && m_table->SKF_GetFileInfo && pFileInfo) memset(pFileInfo, 0, sizeof(FILEATTRIBUTE));
    SKF_CALL(F_GETFILEINFO, SKF_GetFileInfo, hApp, szFileName, pFileInfo);
}

// The offset is ignored and reading starts at the beginning of the file: offset 256 with ulSize
// 128 still asks for the first 128 bytes. Read a file in one call, not in pieces.
ULONG CSKFMethod::SKF_ReadFile(HAPPLICATION hApp, LPCSTR szFileName, ULONG, ULONG ulSize, BYTE* pbOutData,
                               ULONG* pulOutLen) {
    SKF_CALL(F_READFILE, SKF_ReadFile, hApp, szFileName, 0, ulSize, pbOutData, pulOutLen);
}

// The offset is ignored here too, so a second call writes over the start of the file again.
// Content has to be passed whole.
ULONG CSKFMethod::SKF_WriteFile(HAPPLICATION hApp, LPCSTR szFileName, ULONG, const BYTE* pbData, ULONG ulSize) {
    if (!m_table) {
        SKFerr(F_WRITEFILE, SKF_R_NO_TABLE);
        return SAR_NOTINITIALIZEERR;
    }
    if (!m_table->SKF_WriteFile) {
        SKFerr(F_WRITEFILE, SKF_R_NOT_SUPPORTED);
        return SAR_NOTSUPPORTYETERR;
    }
    ULONG rv = m_table->SKF_WriteFile(hApp, szFileName, 0, pbData, ulSize);
    if (rv != SAR_OK) {
        SKFerr(F_WRITEFILE, rv);
        printf("error = %08X\n", rv);
    }
    return rv;
}

ULONG CSKFMethod::SKF_DeleteContainer(HAPPLICATION hApp, LPCSTR szContainerName) {
    SKF_CALL(F_DELETECONTAINER, SKF_DeleteContainer, hApp, szContainerName);
}

ULONG CSKFMethod::SKF_EnumContainer(HAPPLICATION hApp, LPSTR szContainerName, ULONG* pulSize) {
    SKF_CALL(F_ENUMCONTAINER, SKF_EnumContainer, hApp, szContainerName, pulSize);
}

ULONG CSKFMethod::SKF_OpenContainer(HAPPLICATION hApp, LPCSTR szContainerName, HCONTAINER* phContainer) {
    SKF_CALL(F_OPENCONTAINER, SKF_OpenContainer, hApp, szContainerName, phContainer);
}

ULONG CSKFMethod::SKF_CloseContainer(HCONTAINER hContainer) { SKF_CALL(F_CLOSECONTAINER, SKF_CloseContainer, hContainer); }

ULONG CSKFMethod::SKF_ExportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert, ULONG* pulCertLen) {
    SKF_CALL(F_EXPORTCERTIFICATE, SKF_ExportCertificate, hContainer, bSignFlag, pbCert, pulCertLen);
}

ULONG CSKFMethod::SKF_ECCSignData(HCONTAINER hContainer, const BYTE* pbData, ULONG ulDataLen,
                                  ECCSIGNATUREBLOB* pSignature) {
    SKF_CALL(F_ECCSIGNDATA, SKF_ECCSignData, hContainer, pbData, ulDataLen, pSignature);
}

// The algorithm argument is ignored; the key is imported for SM4 in ECB mode.
ULONG CSKFMethod::SKF_ImportSessionKey(HCONTAINER hContainer, ULONG, const BYTE* pbWrapedData, ULONG ulWrapedLen,
                                       HANDLE* phKey) {
    SKF_CALL(F_IMPORTSESSIONKEY, SKF_ImportSessionKey, hContainer, SGD_SM4_ECB_ALG, pbWrapedData, ulWrapedLen, phKey);
}

ULONG CSKFMethod::SKF_EncryptInit(HANDLE hKey, BLOCKCIPHERPARAM p) { SKF_CALL(F_ENCRYPTINIT, SKF_EncryptInit, hKey, p); }

ULONG CSKFMethod::SKF_Encrypt(HANDLE hKey, const BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData,
                              ULONG* pulEncryptedLen) {
    SKF_CALL(F_ENCRYPT, SKF_Encrypt, hKey, pbData, ulDataLen, pbEncryptedData, pulEncryptedLen);
}

ULONG CSKFMethod::SKF_DecryptInit(HANDLE hKey, BLOCKCIPHERPARAM p) { SKF_CALL(F_DECRYPTINIT, SKF_DecryptInit, hKey, p); }

ULONG CSKFMethod::SKF_Decrypt(HANDLE hKey, const BYTE* pbEncryptedData, ULONG ulEncryptedLen, BYTE* pbData,
                              ULONG* pulDataLen) {
    SKF_CALL(F_DECRYPT, SKF_Decrypt, hKey, pbEncryptedData, ulEncryptedLen, pbData, pulDataLen);
}

// The algorithm, the user ID and its length are ignored: the digest is SM3 with kDefaultUserId.
// The length 16 leaves out the terminator that sizeof would count. By the SKF standard the ID
// matters when a public key is given, so a signature made with another ID will not match this
// digest.
ULONG CSKFMethod::SKF_DigestInit(DEVHANDLE hDev, ULONG, const ECCPUBLICKEYBLOB* pPubKey, const BYTE*, ULONG,
                                 HANDLE* phHash) {
    SKF_CALL(F_DIGESTINIT, SKF_DigestInit, hDev, SGD_SM3_ALG, pPubKey, reinterpret_cast<const BYTE*>(kDefaultUserId),
             16, phHash);
}

ULONG CSKFMethod::SKF_DigestUpdate(HANDLE hHash, const BYTE* pbData, ULONG ulDataLen) {
    SKF_CALL(F_DIGESTUPDATE, SKF_DigestUpdate, hHash, pbData, ulDataLen);
}

ULONG CSKFMethod::SKF_DigestFinal(HANDLE hHash, BYTE* pHashData, ULONG* pulHashLen) {
    SKF_CALL(F_DIGESTFINAL, SKF_DigestFinal, hHash, pHashData, pulHashLen);
}

ULONG CSKFMethod::SKF_CloseHandle(HANDLE hHandle) { SKF_CALL(F_CLOSEHANDLE, SKF_CloseHandle, hHandle); }

// The second argument is replaced by 2 whatever the caller passes; SKF_PrvKeyDecrypt does the
// same.
ULONG CSKFMethod::SKF_RSADecrypt(HCONTAINER hContainer, ULONG, const BYTE* pbInput, ULONG ulInputLen, BYTE* pbOutput,
                                 ULONG* pulOutputLen) {
    SKF_CALL(F_DECRYPT_EXT, SKF_RSADecrypt, hContainer, 2, pbInput, ulInputLen, pbOutput, pulOutputLen);
}

ULONG CSKFMethod::SKF_PrvKeyDecrypt(HCONTAINER hContainer, ULONG, const ECCCIPHERBLOB* pCipherText, BYTE* pbOutput,
                                    ULONG* pulOutputLen) {
    SKF_CALL(F_DECRYPT_EXT, SKF_PrvKeyDecrypt, hContainer, 2, pCipherText, pbOutput, pulOutputLen);
}

// ---- device events -----------------------------------------------------------------------

int CSKFMethod::SetKeyEventCallback(SKF_KEY_EVENT_CALLBACK callback, void* user) {
    while (m_running.load()) SKF_CancelWaitForDevEvent();
    // Does not block: a thread still inside the driver stays in the list, and its old generation
    // keeps it from calling the new callback.
    ReapThreads(false);
    m_callback = callback;
    m_user = user;
    // A null callback only stops the event reporting.
    if (!callback) return 0;
    auto t = std::make_unique<EventThread>();
    t->owner = this;
    // Running is set before the thread exists, so that a stop right after the start sees it.
    m_cancel = 0;
    m_running = 1;
    // Needed because m_running and m_cancel were just reset for the new thread and would look
    // valid to an old one too. If the old thread holds 4 and the cancel raised the counter to 5,
    // the new thread gets 5 and the old one sees the mismatch.
    t->generation = m_generation.load();
    // The address stays the same when t moves into m_threads, so the thread can use it until it is
    // joined.
    EventThread* raw = t.get();
    try {
        raw->thread = std::thread([raw] { WaitKeyEventThreadProc(raw); });
    } catch (...) {
        // Without this the next SetKeyEventCallback would try to cancel a thread that does not
        // exist.
        m_running = 0;
        return 0;
    }
    m_current = raw;
    m_threads.push_back(std::move(t));
    return 0;
}

// Body of the event thread: waits in the driver, hands each event to the callback and repeats
// until the callback returns nonzero, the driver fails or the thread is stale. The starting lambda
// drops the return value, so a failure shows only in the log and the error record.
unsigned long CSKFMethod::WaitKeyEventThreadProc(void* param) {
    EventThread* self = static_cast<EventThread*>(param);
    if (!self || !self->owner) {
        QX_LOG(4, "!pData");
        return 10001;
    }
    CSKFMethod* m = self->owner;
    const unsigned gen = self->generation;
    char name[1024];
    memset(name, 0, sizeof name);
    ULONG event = 0;
    unsigned long result = 0;
    bool logIt = false;
    int cbResult = 0;
    // The thread must stop when no run is active, a cancel was requested or a newer generation has
    // taken over.
    auto stale = [&] { return m->m_running.load() == 0 || m->m_cancel.load() != 0 || m->m_generation.load() != gen; };
    while (cbResult == 0 && !stale()) {
        // Reset on every pass, because the driver overwrites it with the length of the name it
        // returned.
        ULONG len = sizeof name;
        if (!m->m_table) {
            SKFerr(F_WAITFORDEVEVENT, SKF_R_NO_TABLE);
            result = SAR_NOTINITIALIZEERR;
            logIt = true;
            break;
        }
        if (!m->m_table->SKF_WaitForDevEvent) {
            SKFerr(F_WAITFORDEVEVENT, SKF_R_NOT_SUPPORTED);
            result = SAR_NOTSUPPORTYETERR;
            logIt = true;
            break;
        }
        ULONG rv = m->m_table->SKF_WaitForDevEvent(name, &len, &event);
        if (rv != SAR_OK) {
            SKFerr(F_WAITFORDEVEVENT, rv);
            result = rv;
            logIt = true;
            break;
        }
        // An event that arrives together with a cancel is dropped, not delivered.
        if (stale()) {  // a cancel arrived while waiting
            result = 0;
            logIt = true;
            break;
        }
        if (!m->m_callback) {
            logIt = true;
            break;
        }
        // Runs on the event thread. The name buffer is reused on the next pass, so the callback
        // must copy what it keeps. It must not call Load or destroy this object, since both join
        // the event threads and a thread cannot join itself.
        cbResult = m->m_callback(name, len, event, m->m_user, &m->m_dllPath);
        result = (unsigned long)cbResult;
        if (m->m_running.load() == 0) break;
    }
    if (logIt) QX_LOG(4, "ulRes:%d", (int)result);
    // Only the current generation may clear the flag; an old thread returning late would otherwise
    // mark its successor as stopped.
    if (m->m_generation.load() == gen) m->m_running = 0;
    // OpenSSL keeps its error queue per thread, so this thread has to empty its own.
    ERR_clear_error();
    {
        // Set under the lock that WaitThreadEnd holds while testing it, so the wake-up cannot be
        // missed. The object outlives the notify below, because ReapThreads joins before it
        // erases.
        std::lock_guard<std::mutex> g(self->lock);
        self->done = true;
    }
    self->cv.notify_all();
    return result;
}

// True when the thread has finished its work or t is null, false after ms milliseconds. Testing
// done covers a thread that ended before the wait as well as spurious wake-ups.
bool CSKFMethod::WaitThreadEnd(EventThread* t, int ms) {
    if (!t) return true;
    std::unique_lock<std::mutex> g(t->lock);
    return t->cv.wait_for(g, std::chrono::milliseconds(ms), [t] { return t->done; });
}

// Stops the event thread and makes it outdated even if the driver refuses the cancel; the driver's
// last code is returned. Without a table or entry nothing changes.
ULONG CSKFMethod::SKF_CancelWaitForDevEvent() {
    if (!m_table) {
        SKFerr(F_CANCELWAIT, SKF_R_NO_TABLE);
        return SAR_NOTINITIALIZEERR;
    }
    if (!m_table->SKF_CancelWaitForDevEvent) {
        SKFerr(F_CANCELWAIT, SKF_R_NOT_SUPPORTED);
        return SAR_NOTSUPPORTYETERR;
    }
    ULONG rv = SAR_OK;
    // One cancel may not be enough: the thread can pass its stale check just before m_cancel is
    // set and enter the driver's wait just after the driver was told to cancel. The next pass
    // wakes it.
    for (int pass = 0; pass < kCancelPasses; ++pass) {
        m_cancel = 1;
        rv = m_table->SKF_CancelWaitForDevEvent();
        if (rv != SAR_OK) {
            SKFerr(F_CANCELWAIT, rv);
            QX_LOG(4, "CancelWaitForDevEvent rv:%d", (int)rv);
            break;
        }
        WaitThreadEnd(m_current, kCancelWaitMs);
        if (m_running.load() == 0) break;
    }
    // A thread still in the driver is left to return by itself; it can no longer act.
    ++m_generation;
    // Cleared even if the thread has not returned, so the loop in SetKeyEventCallback ends.
    m_running = 0;
    // Later cancels must not wait for the abandoned thread; m_threads still owns it.
    m_current = nullptr;
    ReapThreads(false);
    return rv;
}

// Joins and removes finished threads; with block set it also waits for the unfinished ones.
void CSKFMethod::ReapThreads(bool block) {
    for (auto it = m_threads.begin(); it != m_threads.end();) {
        EventThread* t = it->get();
        bool done;
        {
            // The lock is held only to read done: the thread needs it to finish, so joining under
            // it could deadlock, and erasing the entry would destroy a locked mutex.
            std::lock_guard<std::mutex> g(t->lock);
            done = t->done;
        }
        if (!done && !block) {
            ++it;
            continue;
        }
        if (t->thread.joinable()) t->thread.join();
        // Avoids a dangling pointer, as the erase below frees the object.
        if (t == m_current) m_current = nullptr;
        it = m_threads.erase(it);
    }
}
