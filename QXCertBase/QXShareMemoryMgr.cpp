// The shared-memory channel to the repair tool.
#include "QXShareMemoryMgr.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>

#include "QXUtils.h"
#include "WinShm.h"

namespace {

// Stored low byte first, so the view begins with the bytes FE FF FE FF.
constexpr uint32_t kFrameMagic = 0xFFFEFFFEu;
constexpr char kFrameEnd[4] = {'$', 'Q', 'X', '$'};
// A command of 519 characters still fits; one of 520 is refused because of its terminator.
constexpr size_t kCommandLineMax = 520;  // wide characters, terminator included
const wchar_t kDefaultProgram[] = L"ZelmoraRepairTool.exe";

// A suffix's position is its slot in m_sem, which kReadParent, kWriteParent, kReadSub and
// kWriteSub also index, so the orders must agree. Both processes build the names from this table.
const char* const kSemSuffix[4] = {"_readParent", "_writeParent", "_readSub", "_writeSub"};
// The write semaphores start at 1, so a first write passes at once; the read ones start at 0, so a
// reader blocks until a fill is posted.
const LONG kSemInitial[4] = {0, 1, 0, 1};

// Written byte by byte because the repeated length sits at offset 9 + n, which is often unaligned.
// 12 becomes 0C 00 00 00.
void putLE32(unsigned char* p, uint32_t v) {
    p[0] = (unsigned char)(v & 0xFF);
    p[1] = (unsigned char)((v >> 8) & 0xFF);
    p[2] = (unsigned char)((v >> 16) & 0xFF);
    p[3] = (unsigned char)((v >> 24) & 0xFF);
}

uint32_t getLE32(const unsigned char* p) {
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

// One command-line word by the C runtime's rules, quoted only when it has to be.
std::wstring quoteArg(const std::wstring& arg) {
    // An empty word is quoted too; otherwise it would vanish from the command line and shift the
    // words after it.
    if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
    std::wstring out = L"\"";
    size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are special only in front of a quote: each is doubled and one more escapes
        // the quote itself, so one backslash and a quote become three backslashes and a quote.
        // Before other characters they are copied as they are.
        if (c == L'"') {
            out.append(backslashes * 2 + 1, L'\\');
        } else {
            out.append(backslashes, L'\\');
        }
        backslashes = 0;
        out += c;
    }
    // Trailing backslashes stand before the closing quote, so they are doubled to keep it from
    // being escaped.
    out.append(backslashes * 2, L'\\');
    out += L'"';
    return out;
}

}  // namespace

QXShareMemoryMgr::QXShareMemoryMgr() : m_recv(kViewSize, 0) {}

QXShareMemoryMgr::~QXShareMemoryMgr() { StopShareMemory(); }

QXShareMemoryMgr& QXShareMemoryMgr::Global() {
    static QXShareMemoryMgr instance;
    return instance;
}

// Layout: magic (4 bytes), L (4), payload, a zero byte, L again (4), end marker (4). L = n + 9
// counts everything after the first eight bytes: a payload of 3 gives L 12 and a frame of 20
// bytes. WriteShareMemory checks the size first, so L fits 32 bits.
std::string QXShareMemoryMgr::BuildFrame(const std::string& payload) {
    size_t n = payload.size();
    std::string frame(n + kFrameOverhead, '\0');
    unsigned char* p = reinterpret_cast<unsigned char*>(&frame[0]);
    uint32_t len = (uint32_t)(n + 9);
    putLE32(p, kFrameMagic);
    putLE32(p + 4, len);
    if (n) memcpy(p + 8, payload.data(), n);
    p[8 + n] = 0;
    putLE32(p + 9 + n, len);
    memcpy(p + 13 + n, kFrameEnd, 4);
    return frame;
}

// The old handle must go, because IsPeerProcessAlive prefers an open handle to the id. The new
// process is opened only at the next such check.
void QXShareMemoryMgr::SetPeerProcessId(uint32_t pid) {
    if (m_peerProcess) {
        CloseHandle(m_peerProcess);
        m_peerProcess = nullptr;
    }
    m_peerPid = pid;
}

// The parent creates the mapping and semaphores, the sub process opens existing ones. It is all or
// nothing: after a failure past the name check, StopShareMemory closes whatever was already
// opened.
int QXShareMemoryMgr::OpenChannel(const std::string& name, bool isSub) {
    if (name.empty() || name.size() > kMaxNameLen) {
        QX_LOG(1, "channel name of %d bytes refused (1 to %d)", (int)name.size(), (int)kMaxNameLen);
        return QX_ERR_NOT_LOADED;
    }
    m_isSub = isSub;
    const char* failed = nullptr;
    do {
        if (isSub) {
            m_mapping = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name.c_str());
            if (!m_mapping) { failed = "OpenFileMapping"; break; }
        } else {
            m_mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, (DWORD)kViewSize,
                                           name.c_str());
            if (!m_mapping) { failed = "CreateFileMapping"; break; }
            // Objects under this name belong to someone else: never share them.
            if (GetLastError() == ERROR_ALREADY_EXISTS) { failed = "CreateFileMapping, name in use"; break; }
        }
        m_view = static_cast<unsigned char*>(MapViewOfFile(m_mapping, FILE_MAP_ALL_ACCESS, 0, 0, kViewSize));
        if (!m_view) { failed = "MapViewOfFile"; break; }
        for (int i = 0; i < 4 && !failed; ++i) {
            std::string semName = name + kSemSuffix[i];
            if (isSub) {
                m_sem[i] = OpenSemaphoreA(SEMAPHORE_ALL_ACCESS, FALSE, semName.c_str());
                if (!m_sem[i]) failed = "OpenSemaphore";
            } else {
                // The handle is stored before the name-in-use test, so the cleanup closes it in
                // that case too.
                m_sem[i] = CreateSemaphoreA(nullptr, kSemInitial[i], 1, semName.c_str());
                if (!m_sem[i]) failed = "CreateSemaphore";
                else if (GetLastError() == ERROR_ALREADY_EXISTS) failed = "CreateSemaphore, name in use";
            }
        }
    } while (false);
    if (failed) {
        QX_LOG(1, "%s, dwLastError:%d", failed, (int)GetLastError());
        StopShareMemory();
        return QX_ERR_NOT_LOADED;
    }
    m_name = name;
    return 0;
}

// In the sub process pid is the parent to watch; in the parent it is the id handed to the child
// after /sub. A start drops any earlier channel first, even if the new one then fails.
int QXShareMemoryMgr::StartShareMemory(const std::string& name, bool isSub, unsigned long pid, const char* appName) {
    QX_LOG(2, "name:%s, isSub:%d, pid:%lu, appName:%s", name.c_str(), (int)isSub, pid, appName ? appName : "");
    // Must come before StopShareMemory, which closes the process handle without ending the child.
    // m_isSub still holds the earlier role here.
    if (!m_isSub) EndPeerProcess();
    StopShareMemory();
    int lRes = 0;
    if (isSub) SetPeerProcessId(pid <= (unsigned long)INT_MAX ? (uint32_t)pid : 0);
    m_isSub = isSub;
    if (!isSub && (pid == 0 || pid > (unsigned long)INT_MAX)) {
        QX_LOG(1, "pid:%lu is no process id", pid);
        return QX_ERR_NOT_LOADED;
    }
    // The parent opens the channel before launching the child, so the named objects exist when the
    // child looks for them.
    lRes = OpenChannel(name, isSub);
    if (lRes != 0) {
        QX_LOG(1, "lRes:%d", lRes);
        return lRes;
    }
    if (isSub) {
        // Besides testing the parent, this opens the handle that later waits use; while it is
        // held, Windows does not reuse the process id.
        if (!IsPeerProcessAlive()) {
            QX_LOG(1, "parent process %lu is not running", pid);
            StopShareMemory();
            lRes = QX_ERR_NOT_LOADED;
        }
        QX_LOG(1, "lRes:%d", lRes);
        return lRes;
    }

    std::wstring program = WRX_Len(appName) != 0 ? WRX_Utf8ToWideChar(appName) : std::wstring(kDefaultProgram);
    // The program word cannot carry a quote; quoted, a blank in its path cannot start a
    // program named by a prefix of it.
    if (program.empty() || program.find(L'"') != std::wstring::npos) {
        QX_LOG(1, "appName:%s is no program name", appName ? appName : "");
        StopShareMemory();
        return QX_ERR_NOT_LOADED;
    }
    std::wstring cmd = L"\"" + program + L"\" /sub " + std::to_wstring(pid) + L" /sharememory " +
                       quoteArg(WRX_ToWideChar(name));
    if (cmd.size() + 1 > kCommandLineMax) {
        QX_LOG(1, "command line of %d characters does not fit %d", (int)cmd.size(), (int)kCommandLineMax);
        StopShareMemory();
        return QX_ERR_NOT_LOADED;
    }
    // CreateProcessW may modify the command line in place, so it needs a writable, terminated
    // buffer.
    std::vector<wchar_t> cmdBuf(cmd.begin(), cmd.end());
    cmdBuf.push_back(L'\0');
    std::wstring workDir = WRX_GetModulePathW(nullptr);
    STARTUPINFOW si;
    memset(&si, 0, sizeof si);
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_HIDE;
    PROCESS_INFORMATION pi;
    memset(&pi, 0, sizeof pi);
    if (!CreateProcessW(nullptr, cmdBuf.data(), nullptr, nullptr, TRUE, 0, nullptr,
                        workDir.empty() ? nullptr : workDir.c_str(), &si, &pi)) {
        QX_LOG(1, "CreateProcessW, dwLastError:%d", (int)GetLastError());
        StopShareMemory();
        return QX_ERR_NOT_LOADED;
    }
    // The thread handle is not needed. The process handle is kept for the liveness checks and for
    // EndPeerProcess.
    if (pi.hThread) CloseHandle(pi.hThread);
    m_peerPid = pi.dwProcessId;
    m_peerProcess = pi.hProcess;
    QX_LOG(1, "lRes:%d, child pid:%u", lRes, (unsigned)m_peerPid);
    return lRes;
}

// Can be called repeatedly and on a half-opened channel, since each handle is tested and then
// cleared. It leaves the peer process running and keeps m_peerPid.
void QXShareMemoryMgr::StopShareMemory() {
    if (m_peerProcess) {
        CloseHandle(m_peerProcess);
        m_peerProcess = nullptr;
    }
    for (int i = 3; i >= 0; --i) {
        if (m_sem[i]) {
            CloseHandle(m_sem[i]);
            m_sem[i] = nullptr;
        }
    }
    if (m_view) {
        UnmapViewOfFile(m_view);
        m_view = nullptr;
    }
    if (m_mapping) {
        CloseHandle(m_mapping);
        m_mapping = nullptr;
    }
}

void QXShareMemoryMgr::EndPeerProcess() {
    if (m_isSub) return;
    if (m_peerProcess) {
        // A wait of zero only polls: a timeout means the child still runs. Termination finishes
        // asynchronously, hence the second wait of up to five seconds.
        if (WaitForSingleObject(m_peerProcess, 0) == WAIT_TIMEOUT) {
            QX_LOG(2, "ending child pid:%u", (unsigned)m_peerPid);
            TerminateProcess(m_peerProcess, 1);
            WaitForSingleObject(m_peerProcess, 5000);
        }
        CloseHandle(m_peerProcess);
        m_peerProcess = nullptr;
    }
    m_peerPid = 0;
}

bool QXShareMemoryMgr::IsPeerProcessAlive() {
    if (!m_peerProcess) {
        if (m_peerPid == 0) return false;
        m_peerProcess = OpenProcess(SYNCHRONIZE, FALSE, m_peerPid);
        if (!m_peerProcess) {
            m_peerPid = 0;
            return false;
        }
    }
    // A process handle becomes signalled when its process ends, so a timeout means alive.
    if (WaitForSingleObject(m_peerProcess, 0) == WAIT_TIMEOUT) return true;
    // Ended (or the handle failed): forget it, so that a later process with the same id is
    // never taken for the peer.
    CloseHandle(m_peerProcess);
    m_peerProcess = nullptr;
    m_peerPid = 0;
    return false;
}

// Returns 1 when the semaphore was taken, -1 on a failed wait or a passed limit, -2 when the peer
// is gone. It waits in slices of 100 ms and tests peer and limit between them, so a limit of 250
// ends after about 300 ms. A limit of 0 waits as long as the peer lives.
int QXShareMemoryMgr::WaitForSemaphore(HANDLE semaphore) {
    auto start = std::chrono::steady_clock::now();
    for (;;) {
        DWORD r = WaitForSingleObject(semaphore, 100);
        if (r == WAIT_OBJECT_0) return 1;
        if (r != WAIT_TIMEOUT) {
            QX_LOG(1, "WaitForSingleObject:%u, dwLastError:%d", (unsigned)r, (int)GetLastError());
            return -1;
        }
        if (!IsPeerProcessAlive()) {
            QX_LOG(1, "%s", "peer process gone");
            return -2;
        }
        if (m_waitLimitMs != 0 &&
            std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(m_waitLimitMs)) {
            QX_LOG(1, "no answer within %u ms", (unsigned)m_waitLimitMs);
            return -1;
        }
    }
}

// Returns the frame bytes posted, not the payload size: a message of 3 bytes gives 20. -1 means
// nothing was started; a smaller count, possibly 0, means the transfer broke off, so callers must
// compare with the full frame size.
long QXShareMemoryMgr::WriteShareMemory(const std::string& message) {
    if (!m_view) return -1;
    if (!FitsFrame(message.size())) {
        QX_LOG(1, "message of %lu bytes is larger than %lu", (unsigned long)message.size(),
               (unsigned long)kMaxPayload);
        return -1;
    }
    std::string frame = BuildFrame(message);
    // A writer waits on its own write semaphore and posts the other side's read semaphore;
    // ReadShareMemory does the reverse. Both directions share the one view, so the two sides must
    // take turns.
    HANDLE own = m_sem[m_isSub ? kWriteSub : kWriteParent];
    HANDLE peer = m_sem[m_isSub ? kReadParent : kReadSub];
    size_t offset = 0;
    do {
        size_t chunk = std::min(kViewSize, frame.size() - offset);
        if (WaitForSemaphore(own) < 0) break;
        // Zeroed first, so that no byte of an earlier fill follows this one.
        memset(m_view, 0, kViewSize);
        memcpy(m_view, frame.data() + offset, chunk);
        if (!ReleaseSemaphore(peer, 1, nullptr)) {
            QX_LOG(1, "ReleaseSemaphore, dwLastError:%d", (int)GetLastError());
            break;
        }
        offset += chunk;
    } while (offset < frame.size());
    return (long)offset;
}

// The receiver counts: the first fill gives the frame length, every later fill carries
// min(view, rest) bytes of it. The end marker and the repeated length are checked, never
// searched for, so no payload length can hang the receiver or shift its bytes.
long QXShareMemoryMgr::ReadShareMemory(std::string& message) {
    if (!m_view) return -1;
    // Returns the payload length, where 0 is a valid empty message, or -1. The caller's message is
    // changed only after the whole frame has passed its checks.
    HANDLE own = m_sem[m_isSub ? kReadSub : kReadParent];
    HANDLE peer = m_sem[m_isSub ? kWriteParent : kWriteSub];
    std::string frame;
    size_t expected = 0;
    for (;;) {
        if (WaitForSemaphore(own) < 0) return -1;
        // Copied out before the release below, which allows the peer to overwrite the view.
        memcpy(m_recv.data(), m_view, kViewSize);
        if (!ReleaseSemaphore(peer, 1, nullptr)) {
            QX_LOG(1, "ReleaseSemaphore, dwLastError:%d", (int)GetLastError());
            return -1;
        }
        if (expected == 0) {
            uint32_t magic = getLE32(m_recv.data());
            uint32_t len = getLE32(m_recv.data() + 4);
            // Testing len < 9 first keeps len - 9 from wrapping around. The upper bound caps what
            // is reserved and awaited on the peer's word.
            if (magic != kFrameMagic || len < 9 || len - 9 > kMaxPayload) {
                QX_LOG(1, "malformed frame header, magic:%08x, L:%u", (unsigned)magic, (unsigned)len);
                return -1;
            }
            // L leaves out the magic and itself, hence the 8: L 12 means 20 bytes in all.
            expected = (size_t)len + 8;
            frame.reserve(expected);
        }
        // Cuts the last fill to the bytes still due, so the view's zero padding stays out of the
        // frame.
        size_t take = std::min(kViewSize, expected - frame.size());
        frame.append(reinterpret_cast<const char*>(m_recv.data()), take);
        if (frame.size() == expected) break;
    }
    const unsigned char* p = reinterpret_cast<const unsigned char*>(frame.data());
    size_t n = expected - kFrameOverhead;
    if (p[8 + n] != 0 || getLE32(p + 9 + n) != (uint32_t)(n + 9) || memcmp(p + 13 + n, kFrameEnd, 4) != 0) {
        QX_LOG(1, "malformed frame end, %lu payload bytes", (unsigned long)n);
        return -1;
    }
    message.assign(frame, 8, n);
    return (long)n;
}
