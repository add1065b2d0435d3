// The bookkeeping half of every certificate object: identity, certificates, token serial,
// cached PIN and presence status. Certificate classes derive from QXCertBase first and
// CertInfoBase second; objects are destroyed through QXCertBase.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "QXTypes.h"

class QXCertBase;

// Presence of a filed certificate.
enum QXCertStatus : int {
    QX_CERT_STATUS_PRESENT = 0,
    QX_CERT_STATUS_UNCONFIRMED = 1,  // not yet found again by the running enumeration
    QX_CERT_STATUS_GONE = 2,         // token removed or certificate no longer found
};

// Serialises the operations on one token: the objects of one token share one. Recursive,
// since a PIN dialog re-enters the object it was opened for.
class QXTokenLock {
public:
    void lock();
    bool try_lock();
    void unlock();
    // True while the calling thread holds a token lock.
    static bool HeldByThisThread();
    // Lets go of an object under this lock: at once when the token is free, else when its
    // holder lets the token go (closing an object's handles is a token operation).
    void DropWhenFree(std::shared_ptr<void> object);
    // True while another thread waits in lock().
    bool HasWaiters() const { return m_waiting.load(std::memory_order_relaxed) > 0; }

private:
    void DropPending();
    bool HasPending();

    std::recursive_mutex m_mutex;
    int m_depth = 0;  // guarded by m_mutex
    std::atomic<int> m_waiting{0};
    std::mutex m_pendingLock;
    std::vector<std::shared_ptr<void>> m_pending;
};

class CertInfoBase {
public:
    CertInfoBase();

    // 0, 1 or 2; 2 also forgets the cached PIN. Other values: 10001, nothing changes.
    virtual int SetStatus(int status);
    virtual int GetStatus();
    // The first serial sticks: another one gives 25027.
    virtual int SetUkeySN(const std::string& ukeySN);
    // isSignCert false: replaces the encryption certificate (10005 when empty).
    // isSignCert true: 20010 unreadable; a certificate of another serial empties the
    // signing certificate and gives 25028.
    virtual int SetCertB64(const std::string& certB64, bool isSignCert);
    virtual std::string GetPin();

    // The manager's bookkeeping (read and set with its lock held). The token lock: shared
    // by the objects of one token, the object's own until it is given one.
    std::shared_ptr<QXTokenLock> TokenLock();
    void SetTokenLock(std::shared_ptr<QXTokenLock> lock) { m_TokenLock = std::move(lock); }
    // The token serial read from the token ("" before), without asking the token.
    const std::string& KnownUkeySN() const { return m_UkeySN; }
    // Keeps the driver behind the object loaded for as long as the object lives.
    void KeepDriver(std::shared_ptr<void> driver) { m_Driver = std::move(driver); }
    // A cache-PIN setting the manager could not apply while the token was busy: taken (and
    // cleared) by whoever holds the token lock next. -1: none.
    int TakePendingCachePin() { return m_PendingCachePin.exchange(-1); }
    void SetPendingCachePin(int value) { m_PendingCachePin.store(value); }
    // Puts a status back as it was (no PIN is forgotten: one that was gone forgot it then).
    void RestoreStatus(int status) { m_Status.store(status); }

protected:
    // Not virtual: objects are deleted through QXCertBase.
    ~CertInfoBase();
    CertInfoBase(const CertInfoBase& other);
    CertInfoBase& operator=(const CertInfoBase& other);

    // Remembers a PIN that verified; the old one is wiped first.
    void SetPin(const std::string& pin);
    void ClearPin();
    // Reopening the token (reopen) ends its login. With the PIN cached (useCache, verified and
    // a PIN kept) the new session of the same certificate is logged in again through
    // relogin(pin); verified is cleared when that fails, the token did not reopen or it holds
    // another certificate now. reopen's result.
    int ReopenKeepingLogin(bool useCache, bool& verified, const std::function<int()>& reopen,
                           const std::function<int(const std::string&)>& relogin);

    bool m_isInit;                   // the object has its signing certificate
    std::string m_CertSN;            // upper-case hexadecimal
    std::string m_SignCertB64;
    std::string m_EncCertB64;
    std::string m_UkeySN;
    std::string m_Pin;               // wiped when cleared
    std::string m_DllName;           // driver behind the object
    // Set by the manager; read also by a token operation running beside an enumeration.
    std::atomic<int> m_Status;
    std::map<std::string, std::string> m_UkeyFileMap;  // token file title -> content

private:
    std::shared_ptr<QXTokenLock> m_TokenLock;
    std::atomic<int> m_PendingCachePin{-1};
    // Declared last: released after everything above (the derived object is gone by then).
    std::shared_ptr<void> m_Driver;
};

// Overwrites the characters before emptying the string.
void QXWipeString(std::string& s);

// GetProviderInfo's answer from a provider's four texts: what 0 the information JSON (with
// caType), 1 the provider name, 2 caType in decimal; 0, or 36003 for any other what (out
// untouched).
int QXProviderInfoAnswer(int what, const std::string& providerName, const std::string& companyName,
                         const std::string& version, const std::string& extend, int caType, std::string& out);

// The dialog slots of the store and token objects. VerifyPinByDlg (mode 0) and ChangePinByDlg
// (mode 1): the PIN dialog for cert; VortaExpandByDlg: the renewal dialog. The dialog's result
// is logged at logLevel with the retry count the caller passed in (untouched).
int QXPinDialog(QXCertBase* cert, int mode, ULONG* retryNum, int logLevel);
int QXExpandDialog(QXCertBase* cert, ULONG* retryNum, int logLevel);
