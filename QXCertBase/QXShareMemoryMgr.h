// The shared-memory channel between a client (parent) and the repair tool (child): one
// named 409600-byte file mapping used in both directions, four named semaphores that hand
// it back and forth, and a frame that lets one message span several fills of the view.
//
// Frame of an n-byte payload (n + 17 bytes, little-endian):
//   FE FF FE FF | L = n + 9 (4) | payload (n) | 00 | L (4) | "$QX$"
//
// One process-wide channel (Global()) serves the exports; further instances exist only so
// that both ends can be driven inside one process. Callers serialise their use of one
// instance with Lock().
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "WinTypes.h"

class QXShareMemoryMgr {
public:
    static constexpr size_t kViewSize = 409600;           // 0x64000
    static constexpr size_t kFrameOverhead = 17;
    static constexpr size_t kMaxPayload = 64u << 20;       // larger messages are refused on both ends
    static constexpr size_t kMaxNameLen = 115;             // the semaphore names must fit 128 bytes

    QXShareMemoryMgr();
    ~QXShareMemoryMgr();
    QXShareMemoryMgr(const QXShareMemoryMgr&) = delete;
    QXShareMemoryMgr& operator=(const QXShareMemoryMgr&) = delete;

    static QXShareMemoryMgr& Global();

    // Parent (isSub false): creates the channel and starts appName (default
    // "ZelmoraRepairTool.exe") hidden with "/sub <pid> /sharememory <name>". Child: opens
    // the channel and watches the parent pid. 0 or 10004.
    int StartShareMemory(const std::string& name, bool isSub, unsigned long pid, const char* appName);
    // Closes the peer handle, the semaphores, the view and the mapping.
    void StopShareMemory();
    // Frame bytes handed over: n + 17 on success, fewer when a wait failed; -1 without a
    // view or for a payload larger than kMaxPayload (nothing sent then).
    long WriteShareMemory(const std::string& message);
    // Payload length (message replaced), or -1 (message unchanged) when a wait failed or
    // the frame is malformed.
    long ReadShareMemory(std::string& message);
    bool IsPeerProcessAlive();
    // 1 acquired, -1 wait failed or the wait limit passed, -2 peer process gone.
    int WaitForSemaphore(HANDLE semaphore);

    // Creates (parent) or opens (child) the mapping, its view and the four semaphores; a
    // parent refuses names whose objects already exist. 0 or 10004 (channel closed).
    int OpenChannel(const std::string& name, bool isSub);
    // Parent side: ends the child through the handle kept from its start (never by a bare
    // process id, which may meanwhile name another process) and forgets it.
    void EndPeerProcess();
    // Child side, or a channel opened with OpenChannel: the process whose end ends waits.
    void SetPeerProcessId(uint32_t pid);
    uint32_t GetPeerProcessId() const { return m_peerPid; }
    bool IsSub() const { return m_isSub; }
    bool IsOpen() const { return m_view != nullptr; }
    const std::string& GetName() const { return m_name; }
    // Each wait gives up after ms milliseconds (0: for as long as the peer lives).
    void SetWaitLimit(uint32_t ms) { m_waitLimitMs = ms; }
    std::recursive_mutex& Lock() { return m_lock; }

    static bool FitsFrame(size_t payloadLen) { return payloadLen <= kMaxPayload; }
    // The frame of a payload, as written to the view.
    static std::string BuildFrame(const std::string& payload);

private:
    enum { kReadParent = 0, kWriteParent = 1, kReadSub = 2, kWriteSub = 3 };

    std::recursive_mutex m_lock;
    std::atomic<bool> m_isSub{false};
    uint32_t m_peerPid = 0;
    HANDLE m_peerProcess = nullptr;
    HANDLE m_mapping = nullptr;
    unsigned char* m_view = nullptr;
    HANDLE m_sem[4] = {nullptr, nullptr, nullptr, nullptr};
    std::vector<unsigned char> m_recv;
    std::string m_name;
    uint32_t m_waitLimitMs = 0;
};
