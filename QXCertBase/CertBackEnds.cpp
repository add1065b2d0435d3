#include "CertBackEnds.h"

#include <mutex>

#include "CertDriverHolder.h"

namespace {

// Never destroyed: the manager's exit-time destructor and the unload handler still read it.
struct Registry {
    std::mutex lock;
    // Read on every enumeration pass, changed at start-up: shared, and replaced whole.
    QXBackEndsPtr backEnds = std::make_shared<const QXCertBackEnds>();
    std::map<int, QXDriverHolderFactory> holders;
};

Registry& registry() {
    static Registry* r = [] {
        Registry* n = new Registry;
        // Built-in factories go in during the one-time initialisation, so a later registration for
        // the same kind replaces them.
        n->holders = QXDefaultDriverHolders();
        return n;
    }();
    return *r;
}

}  // namespace

QXBackEndsPtr QXGetBackEnds() {
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    return r.backEnds;
}

void QXUpdateBackEnds(const std::function<void(QXCertBackEnds&)>& edit) {
    if (!edit) return;
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    auto next = std::make_shared<QXCertBackEnds>(*r.backEnds);
    edit(*next);
    r.backEnds = std::move(next);
}

void QXRegisterDriverHolder(int kind, QXDriverHolderFactory factory) {
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    if (factory)
        r.holders[kind] = std::move(factory);
    else
        r.holders.erase(kind);
}

std::unique_ptr<CDriverHolder> QXCreateDriverHolder(int kind) {
    QXDriverHolderFactory factory;
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> guard(r.lock);
        auto it = r.holders.find(kind);
        if (it != r.holders.end()) factory = it->second;
    }
    return factory ? factory() : nullptr;
}
