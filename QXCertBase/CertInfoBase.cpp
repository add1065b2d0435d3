#include "CertInfoBase.h"

#include <openssl/crypto.h>

#include "QXCertTools.h"
#include "QXUtils.h"

void QXWipeString(std::string& s) {
    // clear() alone leaves the characters in the buffer, and a plain overwrite may be optimised
    // away; OPENSSL_cleanse is not.
    if (!s.empty()) OPENSSL_cleanse(&s[0], s.size());
    s.clear();
}

namespace {
thread_local int t_tokenLocksHeld = 0;
}  // namespace

void QXTokenLock::lock() {
    if (!m_mutex.try_lock()) {
        m_waiting.fetch_add(1, std::memory_order_relaxed);
        m_mutex.lock();
        m_waiting.fetch_sub(1, std::memory_order_relaxed);
    }
    ++m_depth;
    ++t_tokenLocksHeld;
}

bool QXTokenLock::try_lock() {
    if (!m_mutex.try_lock()) return false;
    ++m_depth;
    ++t_tokenLocksHeld;
    return true;
}

void QXTokenLock::unlock() {
    for (;;) {
        const bool last = m_depth == 1;
        if (last) DropPending();
        --m_depth;
        --t_tokenLocksHeld;
        m_mutex.unlock();
        // An object left here after the drop above goes now, or with the next holder. (Not
        // while this thread still holds the lock further out: that holder drops it.)
        if (!last || !HasPending() || !try_lock()) return;
    }
}

bool QXTokenLock::HasPending() {
    std::lock_guard<std::mutex> g(m_pendingLock);
    return !m_pending.empty();
}

void QXTokenLock::DropPending() {
    for (;;) {
        std::vector<std::shared_ptr<void>> drop;
        {
            std::lock_guard<std::mutex> g(m_pendingLock);
            drop.swap(m_pending);
        }
        if (drop.empty()) return;
        drop.clear();  // with the token held
    }
}

void QXTokenLock::DropWhenFree(std::shared_ptr<void> object) {
    {
        std::lock_guard<std::mutex> g(m_pendingLock);
        m_pending.push_back(std::move(object));
    }
    // Free now: dropped here. Held: its holder drops it when it lets go.
    if (try_lock()) unlock();
}

bool QXTokenLock::HeldByThisThread() { return t_tokenLocksHeld > 0; }

CertInfoBase::CertInfoBase() : m_isInit(false), m_Status(QX_CERT_STATUS_PRESENT) {}

// A copy is an object of its own: it shares neither the token lock nor the driver.
CertInfoBase::CertInfoBase(const CertInfoBase& other)
    : m_isInit(other.m_isInit),
      m_CertSN(other.m_CertSN),
      m_SignCertB64(other.m_SignCertB64),
      m_EncCertB64(other.m_EncCertB64),
      m_UkeySN(other.m_UkeySN),
      m_Pin(other.m_Pin),
      m_DllName(other.m_DllName),
      m_Status(other.m_Status.load()),
      m_UkeyFileMap(other.m_UkeyFileMap) {}

CertInfoBase& CertInfoBase::operator=(const CertInfoBase& other) {
    if (this == &other) return *this;
    m_isInit = other.m_isInit;
    m_CertSN = other.m_CertSN;
    m_SignCertB64 = other.m_SignCertB64;
    m_EncCertB64 = other.m_EncCertB64;
    m_UkeySN = other.m_UkeySN;
    SetPin(other.m_Pin);
    m_DllName = other.m_DllName;
    m_Status = other.m_Status.load();
    m_UkeyFileMap = other.m_UkeyFileMap;
    return *this;
}

CertInfoBase::~CertInfoBase() { QXWipeString(m_Pin); }

std::shared_ptr<QXTokenLock> CertInfoBase::TokenLock() {
    if (!m_TokenLock) m_TokenLock = std::make_shared<QXTokenLock>();
    return m_TokenLock;
}

int CertInfoBase::ReopenKeepingLogin(bool useCache, bool& verified, const std::function<int()>& reopen,
                                     const std::function<int(const std::string&)>& relogin) {
    std::string cached;
    std::string oldSN = m_CertSN;
    if (useCache && verified && !m_Pin.empty()) cached = m_Pin;
    int lRes = reopen();
    if (!cached.empty()) {
        if (lRes != 0 || m_CertSN != oldSN || relogin(cached) != 0) verified = false;
        QXWipeString(cached);
    }
    return lRes;
}

void CertInfoBase::SetPin(const std::string& pin) {
    QXWipeString(m_Pin);
    m_Pin = pin;
}

void CertInfoBase::ClearPin() { QXWipeString(m_Pin); }

int CertInfoBase::SetStatus(int status) {
    switch (status) {
    case QX_CERT_STATUS_GONE:
        ClearPin();
        // fall through
    case QX_CERT_STATUS_PRESENT:
    case QX_CERT_STATUS_UNCONFIRMED:
        m_Status = status;
        return 0;
    default:
        return QX_ERR_PARAM;
    }
}

int CertInfoBase::GetStatus() { return m_Status; }

int CertInfoBase::SetUkeySN(const std::string& ukeySN) {
    if (m_UkeySN.empty()) {
        m_UkeySN = ukeySN;
        return 0;
    }
    if (m_UkeySN == ukeySN) return 0;
    QX_LOG(4, "m_UkeySN:%s, ukeySN:%s", m_UkeySN.c_str(), ukeySN.c_str());
    return QX_ERR_TOKEN_SN_DIFFERS;
}

int CertInfoBase::SetCertB64(const std::string& certB64, bool isSignCert) {
    int lRes = certB64.empty() ? (int)QX_ERR_EMPTY_PARAM : 0;
    if (!isSignCert) {
        m_EncCertB64 = certB64;
        return lRes;
    }
    std::string certSN = certB64.empty() ? std::string() : QXCertTools::GetCertInfo(certB64, QX_CERT_SERIAL);
    // Empty text ends here too, so QX_ERR_EMPTY_PARAM is returned for the encryption certificate
    // only.
    if (certSN.empty()) return QX_ERR_NOT_CERT;
    if (m_CertSN.empty()) {
        m_SignCertB64 = certB64;
        m_CertSN = certSN;
        return 0;
    }
    if (m_CertSN == certSN) return 0;
    m_SignCertB64.clear();
    QX_LOG(4, "m_CertSN:%s, certSN:%s", m_CertSN.c_str(), certSN.c_str());
    return QX_ERR_CERT_SN_DIFFERS;
}

std::string CertInfoBase::GetPin() { return m_Pin; }
