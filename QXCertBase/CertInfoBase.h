// The bookkeeping half of every certificate object: identity, certificates, token serial,
// cached PIN and presence status. Certificate classes derive from QXCertBase first and
// CertInfoBase second; objects are destroyed through QXCertBase.
#pragma once

#include <map>
#include <string>

// Presence of a filed certificate.
enum QXCertStatus : int {
    QX_CERT_STATUS_PRESENT = 0,
    QX_CERT_STATUS_UNCONFIRMED = 1,  // not yet found again by the running enumeration
    QX_CERT_STATUS_GONE = 2,         // token removed or certificate no longer found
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

protected:
    // Not virtual: objects are deleted through QXCertBase.
    ~CertInfoBase();
    CertInfoBase(const CertInfoBase&) = default;
    CertInfoBase& operator=(const CertInfoBase&) = default;

    // Remembers a PIN that verified; the old one is wiped first.
    void SetPin(const std::string& pin);
    void ClearPin();

    bool m_isInit;                   // the object has its signing certificate
    std::string m_CertSN;            // upper-case hexadecimal
    std::string m_SignCertB64;
    std::string m_EncCertB64;
    std::string m_UkeySN;
    std::string m_Pin;               // wiped when cleared
    std::string m_DllName;           // driver behind the object
    int m_Status;
    std::map<std::string, std::string> m_UkeyFileMap;  // token file title -> content
};

// Overwrites the characters before emptying the string.
void QXWipeString(std::string& s);
