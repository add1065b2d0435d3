// Certificate-service replies kept for the process: the accepted answers of
// QX_CheckCertByService, keyed by certificate serial (compared exactly).
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "QXCertTools.h"

class CServiceCheckCache {
public:
    // The process-wide cache (created when the library loads).
    static CServiceCheckCache& Instance();

    // Files data under certSN unless an entry exists there; true when filed.
    bool Insert(const std::string& certSN, const QX_CheckCertData& data);
    // Files data under certSN, replacing any entry.
    void Replace(const std::string& certSN, const QX_CheckCertData& data);
    // Lookup by certSN as key; failing that, the first entry in key order whose ukeyNum
    // equals ukeySN (ignoring case). On a hit the entry's certEndTime becomes
    // data.certEndTime and data receives a copy of the entry.
    bool Find(const std::string& certSN, const std::string& ukeySN, QX_CheckCertData& data);
    // True when an entry's ukeyNum equals ukeySN (ignoring case).
    bool HasUkey(const std::string& ukeySN) const;
    size_t Size() const;
    void Clear();

private:
    mutable std::mutex m_lock;
    std::map<std::string, QX_CheckCertData> m_map;
};

// FindCheckCertCache over the process-wide cache.
bool FindCheckCertCache(const std::string& certSN, const std::string& ukeySN, QX_CheckCertData& data);
