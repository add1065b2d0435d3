// Pieces the utility library shares between its own files; not exported.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <sys/types.h>

namespace qxutils {

// The data root of a process with these values of QX_HOME and HOME (either may be null).
std::string DataRootFrom(const char* qxHome, const char* home);

// Moves whenever the settings this process sees may have changed (a file re-read with new
// content, a reload, a user setting written), so that values derived from settings know
// when to look again.
uint64_t ConfigGeneration();

// A small file read whole and kept while it is unchanged. Refresh() stats the file and reads
// it again when its identity (device, inode, size, modification time) moved, and also while
// the last read came so soon after the last change that a later write could still carry the
// same time stamp (file times are as coarse as the kernel's clock tick, or a second on some
// file systems). Not thread-safe: the owner locks.
class WatchedFile {
public:
    explicit WatchedFile(bool secret = false) : m_secret(secret) {}
    ~WatchedFile();
    WatchedFile(const WatchedFile&) = delete;
    WatchedFile& operator=(const WatchedFile&) = delete;

    // True when what the file holds (or whether it exists) differs from the last call's.
    bool Refresh(const std::string& path);
    // Forgets what was read: the next Refresh reads the file again and reports a change.
    void Reset();
    bool Exists() const { return m_exists; }
    const std::string& Text() const { return m_text; }

private:
    void setText(std::string text);

    bool m_secret;
    bool m_known = false;  // Refresh has run for m_path since the last Reset
    bool m_exists = false;
    bool m_sure = false;  // the identity alone tells a later change
    std::string m_path, m_text;
    dev_t m_dev = 0;
    ino_t m_ino = 0;
    off_t m_size = -1;
    int64_t m_mtimeNs = 0;
};

// What a folder watch reports.
enum FolderEvents {
    kEntryChanges,  // entries made, removed or renamed
    kAllChanges,    // those and writes to or attribute changes of the entries
};

// A number that moves whenever something may have changed in a folder since it last moved:
// equal answers mean nothing changed in between. Changes made by any process on this
// machine show at the next call (inotify queues them before the changing call returns).
// Where the folder cannot be watched (it does not exist, the system refuses a watch), every
// call answers a new number, so that callers look at the files themselves. Thread-safe.
// Within a WRX_ChangeScope the queue of changes is read at the scope's first look only.
uint64_t FolderStamp(const std::string& folder, FolderEvents events, bool* watched = nullptr);

// CLOCK_MONOTONIC_COARSE in nanoseconds: cheap, for "at most once a second" checks.
int64_t MonotonicNs();

// Makes a mutex that is not yet in use spin a little before it sleeps: for locks held only
// for a few hundred instructions by many threads (the log's queue, the folder watches).
void MakeAdaptive(std::mutex& m);

// Writes all of it (a short write is continued); false on an error.
bool WriteFully(int fd, const char* data, size_t len);

// Opens a file for appending, creating it owner-only whatever the umask and narrowing an
// existing one that others could read; -1 on failure. The folder must exist.
int OpenPrivateAppend(const std::string& path);

}  // namespace qxutils
