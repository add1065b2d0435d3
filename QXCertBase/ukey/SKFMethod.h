// One loaded SKF driver: its entry-point table, thin wrappers that call the driver with a
// few arguments fixed, and the device-event thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <memory>
#include <vector>

#include "skf_meth.h"

// Device-event callback: returns 0 to go on waiting, anything else to end the thread.
typedef int (*SKF_KEY_EVENT_CALLBACK)(const char* devName, ULONG nameLen, ULONG event, void* user,
                                      std::string* dllPath);

class CSKFMethod {
public:
    CSKFMethod();
    ~CSKFMethod();
    CSKFMethod(const CSKFMethod&) = delete;
    CSKFMethod& operator=(const CSKFMethod&) = delete;

    // 0, or SAR_FAIL when the DLL does not load (the path is then left as it was).
    ULONG Load(const char* dllName);
    const std::string& GetDllPath() const { return m_dllPath; }
    const SKF_METHOD* GetTable() const { return m_table; }

    ULONG SKF_EnumDev(BOOL bPresent, LPSTR szNameList, ULONG* pulSize);
    ULONG SKF_ConnectDev(LPCSTR szName, DEVHANDLE* phDev);
    ULONG SKF_DisConnectDev(DEVHANDLE hDev);
    ULONG SKF_GetDevInfo(DEVHANDLE hDev, DEVINFO* pDevInfo);
    ULONG SKF_ChangePIN(HAPPLICATION hApp, ULONG ulPINType, LPCSTR szOldPin, LPCSTR szNewPin, ULONG* pulRetryCount);
    ULONG SKF_GetPINInfo(HAPPLICATION hApp, ULONG ulPINType, ULONG* pulMaxRetryCount, ULONG* pulRemainRetryCount,
                         BOOL* pbDefaultPin);
    ULONG SKF_VerifyPIN(HAPPLICATION hApp, ULONG ulPINType, LPCSTR szPIN, ULONG* pulRetryCount);
    ULONG SKF_UnblockPIN(HAPPLICATION hApp, LPCSTR szAdminPIN, LPCSTR szNewUserPIN, ULONG* pulRetryCount);
    ULONG SKF_EnumApplication(DEVHANDLE hDev, LPSTR szAppName, ULONG* pulSize);
    ULONG SKF_OpenApplication(DEVHANDLE hDev, LPCSTR szAppName, HAPPLICATION* phApp);
    ULONG SKF_CloseApplication(HAPPLICATION hApp);
    ULONG SKF_CreateFile(HAPPLICATION hApp, LPCSTR szFileName, ULONG ulFileSize, ULONG ulReadRights,
                         ULONG ulWriteRights);
    ULONG SKF_DeleteFile(HAPPLICATION hApp, LPCSTR szFileName);
    ULONG SKF_EnumFiles(HAPPLICATION hApp, LPSTR szFileList, ULONG* pulSize);
    ULONG SKF_GetFileInfo(HAPPLICATION hApp, LPCSTR szFileName, FILEATTRIBUTE* pFileInfo);
    ULONG SKF_ReadFile(HAPPLICATION hApp, LPCSTR szFileName, ULONG ulOffset, ULONG ulSize, BYTE* pbOutData,
                       ULONG* pulOutLen);
    ULONG SKF_WriteFile(HAPPLICATION hApp, LPCSTR szFileName, ULONG ulOffset, const BYTE* pbData, ULONG ulSize);
    ULONG SKF_DeleteContainer(HAPPLICATION hApp, LPCSTR szContainerName);
    ULONG SKF_EnumContainer(HAPPLICATION hApp, LPSTR szContainerName, ULONG* pulSize);
    ULONG SKF_OpenContainer(HAPPLICATION hApp, LPCSTR szContainerName, HCONTAINER* phContainer);
    ULONG SKF_CloseContainer(HCONTAINER hContainer);
    ULONG SKF_ExportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert, ULONG* pulCertLen);
    ULONG SKF_ECCSignData(HCONTAINER hContainer, const BYTE* pbData, ULONG ulDataLen, ECCSIGNATUREBLOB* pSignature);
    ULONG SKF_ImportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, const BYTE* pbWrapedData, ULONG ulWrapedLen,
                               HANDLE* phKey);
    ULONG SKF_EncryptInit(HANDLE hKey, BLOCKCIPHERPARAM EncryptParam);
    ULONG SKF_Encrypt(HANDLE hKey, const BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData,
                      ULONG* pulEncryptedLen);
    ULONG SKF_DecryptInit(HANDLE hKey, BLOCKCIPHERPARAM DecryptParam);
    ULONG SKF_Decrypt(HANDLE hKey, const BYTE* pbEncryptedData, ULONG ulEncryptedLen, BYTE* pbData,
                      ULONG* pulDataLen);
    ULONG SKF_DigestInit(DEVHANDLE hDev, ULONG ulAlgID, const ECCPUBLICKEYBLOB* pPubKey, const BYTE* pucID,
                         ULONG ulIDLen, HANDLE* phHash);
    ULONG SKF_DigestUpdate(HANDLE hHash, const BYTE* pbData, ULONG ulDataLen);
    ULONG SKF_DigestFinal(HANDLE hHash, BYTE* pHashData, ULONG* pulHashLen);
    ULONG SKF_CloseHandle(HANDLE hHandle);
    ULONG SKF_RSADecrypt(HCONTAINER hContainer, ULONG ulKeySpec, const BYTE* pbInput, ULONG ulInputLen,
                         BYTE* pbOutput, ULONG* pulOutputLen);
    ULONG SKF_PrvKeyDecrypt(HCONTAINER hContainer, ULONG ulKeySpec, const ECCCIPHERBLOB* pCipherText,
                            BYTE* pbOutput, ULONG* pulOutputLen);

    // Device events. A null callback stops a running thread and starts none. Returns 0.
    int SetKeyEventCallback(SKF_KEY_EVENT_CALLBACK callback, void* user);
    // Asks the driver to cancel the wait and waits for the thread (at most 11 x 1000 ms).
    ULONG SKF_CancelWaitForDevEvent();
    bool IsEventThreadRunning() const { return m_running.load() != 0; }

    // The manager's bookkeeping: still configured.
    int m_inUse = 1;

private:
    struct EventThread {
        std::thread thread;
        std::mutex lock;
        std::condition_variable cv;
        bool done = false;
        unsigned generation = 0;
        CSKFMethod* owner = nullptr;
    };
    static unsigned long WaitKeyEventThreadProc(void* param);
    bool WaitThreadEnd(EventThread* t, int ms);
    void ReleaseTable();
    // Joins the threads that have ended; with block, waits for every one (a thread that
    // still sits in the driver must leave it before the driver may be unloaded).
    void ReapThreads(bool block);

    SKF_METHOD* m_table = nullptr;
    std::string m_dllPath;
    std::atomic<int> m_running{0};
    std::atomic<int> m_cancel{0};
    // Bumped by every stop, so that a thread the canceller gave up on never acts again.
    std::atomic<unsigned> m_generation{0};
    SKF_KEY_EVENT_CALLBACK m_callback = nullptr;
    void* m_user = nullptr;
    EventThread* m_current = nullptr;
    std::vector<std::unique_ptr<EventThread>> m_threads;
};
