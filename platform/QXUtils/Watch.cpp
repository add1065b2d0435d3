// Folder watches over one inotify instance per process.
#include "QXUtils.h"
#include "UtilsInternal.h"

#include <cerrno>
#include <climits>
#include <iterator>
#include <map>
#include <mutex>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct Watch {
    uint64_t stamp = 0;
    int wd = -1;
    uint32_t mask = 0;
    // The folder the name stood for when watched. A watch follows its folder, not the name:
    // a folder above it renamed and another put in its place goes unseen by the watch, so
    // the name is looked up again now and then.
    dev_t dev = 0;
    ino_t ino = 0;
    int64_t checkDue = 0;
};
const int64_t kNameRecheckNs = 1000000000LL;

struct Watcher {
    std::mutex lock;
    int fd = -1;
    bool failed = false;  // no inotify instance to be had: every answer is a new number
    uint64_t counter = 0;
    // Few entries (the data root, its log folder): scanned, not indexed. Two names of one
    // folder share a watch descriptor.
    std::map<std::string, Watch> byPath;

    uint64_t next() { return ++counter; }

    void forget(int wd) {
        for (auto it = byPath.begin(); it != byPath.end();) it = it->second.wd == wd ? byPath.erase(it) : std::next(it);
    }

    void touch(int wd) {
        for (auto& w : byPath)
            if (w.second.wd == wd) w.second.stamp = next();
    }

    // Reads what is queued, moving the stamps of the folders it names.
    void drain() {
        alignas(struct inotify_event) char buf[4096];
        for (;;) {
            ssize_t n = read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            for (char* p = buf; p < buf + n;) {
                auto* ev = reinterpret_cast<struct inotify_event*>(p);
                p += sizeof(struct inotify_event) + ev->len;
                if (ev->mask & IN_Q_OVERFLOW) {
                    for (auto& w : byPath) w.second.stamp = next();
                    continue;
                }
                if (ev->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
                    // The folder went: the next call watches whatever has its name then.
                    inotify_rm_watch(fd, ev->wd);
                    forget(ev->wd);
                    continue;
                }
                touch(ev->wd);
            }
        }
    }

    void closeAll() {
        if (fd >= 0) close(fd);
        fd = -1;
        byPath.clear();
    }
};

Watcher& watcher() {
    // Never destroyed: settings may be read from other modules' exit-time destructors.
    static Watcher* w = [] {
        Watcher* n = new Watcher;
        qxutils::MakeAdaptive(n->lock);
        return n;
    }();
    return *w;
}

// A fork child shares the parent's inotify queue, and reading it would take the parent's
// events: the child starts its own.
void atForkPrepare() { watcher().lock.lock(); }
void atForkParent() { watcher().lock.unlock(); }
void atForkChild() {
    Watcher& w = watcher();
    w.closeAll();
    w.failed = false;
    w.lock.unlock();
}

// The change scope of this thread (0: none) and the scope whose start the queue was last
// read for on this thread.
thread_local uint64_t t_scope = 0;
thread_local uint64_t t_lookedIn = 0;
thread_local uint64_t t_scopes = 0;  // scopes started on this thread

}  // namespace

WRX_ChangeScope::WRX_ChangeScope() : m_previous(t_scope) { t_scope = ++t_scopes; }

WRX_ChangeScope::~WRX_ChangeScope() { t_scope = m_previous; }

uint64_t WRX_FolderStamp(const std::string& folder, bool contents, bool* watched) {
    return qxutils::FolderStamp(folder, contents ? qxutils::kAllChanges : qxutils::kEntryChanges, watched);
}

uint64_t qxutils::FolderStamp(const std::string& folder, FolderEvents events, bool* watched) {
    static bool registered = pthread_atfork(atForkPrepare, atForkParent, atForkChild) == 0;
    if (watched) *watched = false;
    Watcher& w = watcher();
    std::lock_guard<std::mutex> g(w.lock);
    if (!registered || w.failed) return w.next();
    if (w.fd < 0) {
        w.fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (w.fd < 0) {
            w.failed = true;
            return w.next();
        }
    }
    // Within a change scope the queue is read at the first look only.
    if (t_scope == 0 || t_lookedIn != t_scope) {
        w.drain();
        t_lookedIn = t_scope;
    }
    uint32_t mask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                    IN_ONLYDIR;
    if (events == kAllChanges) mask |= IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB;
    std::string key = folder;
    while (key.size() > 1 && key.back() == '/') key.pop_back();
    auto it = w.byPath.find(key);
    if (it != w.byPath.end() && (it->second.mask & mask) == mask) {
        const int64_t now = qxutils::MonotonicNs();
        if (now < it->second.checkDue) {
            if (watched) *watched = true;
            return it->second.stamp;
        }
        struct stat st;
        if (stat(key.c_str(), &st) == 0 && st.st_dev == it->second.dev && st.st_ino == it->second.ino) {
            it->second.checkDue = now + kNameRecheckNs;
            if (watched) *watched = true;
            return it->second.stamp;
        }
        // The name stands for another folder now (or none): watched afresh.
        int wd = it->second.wd;
        inotify_rm_watch(w.fd, wd);
        w.forget(wd);
    }
    // Watch first, then answer a new number: whatever the caller reads next is at least
    // as new as the watch.
    // The folder the watch is on: the one the name stood for before and after it was set.
    struct stat before, st;
    if (stat(key.c_str(), &before) != 0) return w.next();
    int wd = inotify_add_watch(w.fd, key.c_str(), mask | IN_MASK_ADD);
    if (wd < 0) return w.next();
    if (stat(key.c_str(), &st) != 0 || st.st_dev != before.st_dev || st.st_ino != before.st_ino) {
        inotify_rm_watch(w.fd, wd);
        w.forget(wd);
        return w.next();
    }
    Watch& entry = w.byPath[key];
    entry.wd = wd;
    entry.mask |= mask;
    entry.dev = st.st_dev;
    entry.ino = st.st_ino;
    entry.checkDue = qxutils::MonotonicNs() + kNameRecheckNs;
    entry.stamp = w.next();
    if (watched) *watched = true;
    return entry.stamp;
}
