/*
 * Reads, writes, creates, lists and deletes files, and keeps a cached copy of a file that is
 * reread when it changes. Wide-string overloads convert to UTF-8 and call the narrow ones.
 * Whole-file writes go to a temporary file that is renamed into place, while appends go straight
 * to the target; both first create the parent directories. The watcher compares the file's stat
 * data with what it noted at the last read and skips the read when that is conclusive.
 */
#include "QXUtils.h"
#include "UtilsInternal.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <ctime>
#include <pthread.h>
#include <unistd.h>

#include <openssl/crypto.h>

// stat follows symbolic links, so a link whose target is gone counts as missing.
bool WRX_Exists(const std::string& path) {
    struct stat st;
    return !path.empty() && stat(path.c_str(), &st) == 0;
}
bool WRX_Exists(const std::wstring& path) { return WRX_Exists(WRX_WideCharToUtf8(path)); }

namespace {
// Reads to the end; wipe: the bounce buffer is cleared after (the text is a secret).
std::string readRest(int fd, bool wipe) {
    std::string out;
    char buf[16384];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        // A signal can interrupt a read before any data arrives; it is simply tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, (size_t)n);
    }
    if (wipe) OPENSSL_cleanse(buf, sizeof buf);
    return out;
}
}  // namespace

// A file that can't be opened and an empty one both give an empty string.
std::string WRX_ReadAll(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::string();
    std::string out = readRest(fd, false);
    close(fd);
    return out;
}
std::string WRX_ReadAll(const std::wstring& path) { return WRX_ReadAll(WRX_WideCharToUtf8(path)); }

bool WRX_MakeDirs(const std::string& path) {
    if (path.empty()) return false;
    std::string cur;
    size_t i = 0;
    // Creates one level per turn. For "/a/b" the first prefix is empty and skipped, then come "/a"
    // and "/a/b".
    while (i <= path.size()) {
        size_t s = path.find('/', i);
        if (s == std::string::npos) s = path.size();
        cur = path.substr(0, s);
        if (!cur.empty() && mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) return false;
        i = s + 1;
    }
    struct stat st;
    // EEXIST was accepted above even if the name belongs to a plain file, so the end result is
    // checked to be a directory.
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// write may take only part of the data, so it goes on from where it stopped. On false, some bytes
// may already have been written.
bool qxutils::WriteFully(int fd, const char* p, size_t left) {
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        left -= (size_t)n;
    }
    return true;
}

// Destroys and rebuilds the native mutex, so it must run before anyone locks it. If the attribute
// can't be set, the mutex stays as it was.
void qxutils::MakeAdaptive(std::mutex& m) {
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0) return;
    if (pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP) == 0) {
        pthread_mutex_destroy(m.native_handle());
        pthread_mutex_init(m.native_handle(), &attr);
    }
    pthread_mutexattr_destroy(&attr);
}

// Good for measuring intervals, not for dates; the coarse clock is cheap to read but moves only in
// timer ticks.
int64_t qxutils::MonotonicNs() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
    return (int64_t)t.tv_sec * 1000000000LL + t.tv_nsec;
}

bool WRX_WriteAll(const std::string& path, const std::string& data) {
    if (path.empty()) return false;
    size_t slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0) WRX_MakeDirs(path.substr(0, slash));
    // The temporary file sits beside the target because rename is atomic only within one file
    // system. Readers see either the old content or the new, never a mixture.
    std::string tmp = path + ".tmpXXXXXX";
    int fd = mkstemp(&tmp[0]);
    if (fd < 0) return false;
    bool ok = qxutils::WriteFully(fd, data.data(), data.size());
    // The data must reach the disk before the rename, or a crash could leave the final name on an
    // incomplete file.
    if (ok && fsync(fd) != 0) ok = false;
    // Keep the mode of a file that is replaced.
    struct stat st;
    // Done before the rename so the file never appears under its final name with the wrong mode. A
    // new file keeps the 0600 that mkstemp gives it.
    if (stat(path.c_str(), &st) == 0) fchmod(fd, st.st_mode & 07777);
    close(fd);
    if (ok && rename(tmp.c_str(), path.c_str()) != 0) ok = false;
    if (!ok) unlink(tmp.c_str());
    return ok;
}
bool WRX_WriteAll(const std::wstring& path, const std::string& data) {
    return WRX_WriteAll(WRX_WideCharToUtf8(path), data);
}

int qxutils::OpenPrivateAppend(const std::string& path) {
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    // The umask can only take bits away, but a file made by an older build, or by a tool,
    // may be readable by others.
    struct stat st;
    // Only the owner may change the mode, so files of other users are left alone. A file of our
    // own with 0644 becomes 0600.
    if (fstat(fd, &st) == 0 && (st.st_mode & 0777) != 0600 && st.st_uid == geteuid()) fchmod(fd, 0600);
    return fd;
}

bool WRX_AppendFile(const std::string& path, const std::string& data) {
    if (path.empty()) return false;
    size_t slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0) WRX_MakeDirs(path.substr(0, slash));
    int fd = qxutils::OpenPrivateAppend(path);
    if (fd < 0) return false;
    bool ok = qxutils::WriteFully(fd, data.data(), data.size());
    close(fd);
    return ok;
}

// ---- files watched for change ------------------------------------------------------------

namespace {
// A read that starts this long after the file's time stamp can trust the stamp: any later
// write gets a later one.
const int64_t kStampTrustNs = 2000000000LL;

int64_t mtimeNs(const struct stat& st) { return (int64_t)st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec; }
}  // namespace

qxutils::WatchedFile::~WatchedFile() { setText(std::string()); }

void qxutils::WatchedFile::setText(std::string text) {
    // A secret is wiped before the assignment, which may free the old buffer or leave bytes of it
    // behind.
    if (m_secret && !m_text.empty()) OPENSSL_cleanse(&m_text[0], m_text.size());
    m_text = std::move(text);
}

// Makes the next Refresh read the file again and report a change, whatever it finds.
void qxutils::WatchedFile::Reset() {
    setText(std::string());
    m_known = m_exists = m_sure = false;
    m_path.clear();
    m_size = -1;
}

// Returns true when the text or the file's existence differs from what is held, and on the first
// look at a path. Takes no lock itself, so callers sharing an object must serialise their calls.
bool qxutils::WatchedFile::Refresh(const std::string& path) {
    struct timespec now;
    // Taken before the file is looked at, so startNs is never later than the read it is compared
    // for.
    clock_gettime(CLOCK_REALTIME, &now);
    int64_t startNs = (int64_t)now.tv_sec * 1000000000LL + now.tv_nsec;
    bool known = m_known && m_path == path;
    struct stat st;
    bool present = stat(path.c_str(), &st) == 0;
    if (known && !present && !m_exists) return false;
    // Skips the read only if the stamp was old enough last time. With a stamp at 10 s, a read
    // begun at 11 s isn't sure and is repeated next time; one begun at 12 s is.
    if (known && present && m_exists && m_sure && st.st_dev == m_dev && st.st_ino == m_ino && st.st_size == m_size &&
        mtimeNs(st) == m_mtimeNs)
        return false;

    std::string text;
    bool exists = false;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // Fills st again from the open descriptor, so the noted identity belongs to the file actually
    // read even if the path was replaced after the stat. Anything but a regular file counts as
    // absent.
    if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        exists = true;
        text = readRest(fd, m_secret);
    }
    if (fd >= 0) close(fd);

    // A file rewritten with the same text isn't a change, though its new stamp is still noted
    // below.
    bool changed = !known || exists != m_exists || text != m_text;
    m_known = true;
    m_path = path;
    m_exists = exists;
    if (exists) {
        m_dev = st.st_dev;
        m_ino = st.st_ino;
        m_size = st.st_size;
        m_mtimeNs = mtimeNs(st);
        m_sure = startNs >= m_mtimeNs + kStampTrustNs;
    } else {
        m_sure = false;
        m_size = -1;
    }
    if (changed) setText(std::move(text));
    else if (m_secret && !text.empty()) OPENSSL_cleanse(&text[0], text.size());
    return changed;
}

// With an empty name it makes a uniquely named temporary file, which the caller has to delete. A
// named file that already exists keeps its content, since O_TRUNC isn't set.
std::string WRX_CreateFile(const std::string& name) {
    if (name.empty()) {
        std::string dir = WRX_WideCharToUtf8(WRX_GetSysTempPathW());
        std::string tmpl = dir + "qx_XXXXXX";
        int fd = mkstemp(&tmpl[0]);
        if (fd < 0) return std::string();
        close(fd);
        return tmpl;
    }
    size_t slash = name.find_last_of('/');
    if (slash != std::string::npos && slash > 0) WRX_MakeDirs(name.substr(0, slash));
    int fd = open(name.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) return std::string();
    close(fd);
    return name;
}

bool WRX_DeleteFile(const std::string& path) { return !path.empty() && unlink(path.c_str()) == 0; }

// remove handles both files and emptied directories, so one callback serves the whole tree.
static int rmEntry(const char* p, const struct stat*, int, struct FTW*) { return remove(p); }

bool WRX_DeleteFileEx(const std::string& path) {
    if (path.empty()) return false;
    struct stat st;
    // lstat looks at a link itself, so a link to a directory is unlinked and its target stays.
    if (lstat(path.c_str(), &st) != 0) return false;
    // FTW_DEPTH visits the contents before their directory, which must be empty to be removed;
    // FTW_PHYS keeps the walk from following links out of the tree.
    if (S_ISDIR(st.st_mode)) return nftw(path.c_str(), rmEntry, 16, FTW_DEPTH | FTW_PHYS) == 0;
    return unlink(path.c_str()) == 0;
}

std::vector<std::string> WRX_EnumDir(const std::string& folder) {
    std::vector<std::string> names;
    DIR* d = opendir(folder.c_str());
    if (!d) return names;
    while (struct dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        names.emplace_back(e->d_name);
    }
    closedir(d);
    // readdir has no fixed order; sorting makes the result repeatable.
    std::sort(names.begin(), names.end());
    return names;
}

std::wstring WRX_GetSysTempPathW() {
    const char* t = getenv("TMPDIR");
    std::string dir = t && *t ? t : "/tmp";
    // WRX_CreateFile appends its name pattern directly and relies on this closing slash.
    if (dir.back() != '/') dir += '/';
    return WRX_Utf8ToWideChar(dir);
}

// Turns backslashes in dir into slashes and adds one at the end if needed: "a\b" with "c.txt"
// gives "a/b/c.txt". The name is added unchanged, and with an empty dir it is returned alone.
std::wstring QX_FormartPath(const std::string& dir, const std::wstring& name) {
    std::wstring d = WRX_Utf8ToWideChar(dir);
    for (auto& c : d)
        if (c == L'\\') c = L'/';
    if (!d.empty() && d.back() != L'/') d += L'/';
    return d + name;
}
