// The shared-memory channel between two endpoints in this process: the wire image, messages
// of every awkward length, malformed frames, names, and a peer that ends.
#include "EnvTestUtil.h"

#include <sys/wait.h>

#include "QXShareMemoryMgr.h"
#include "WinShm.h"

using namespace envtest;

namespace {

constexpr size_t kView = QXShareMemoryMgr::kViewSize;

// A parent and a child endpoint of one channel, both watching this process.
struct Pair {
    QXShareMemoryMgr parent, child;
    std::string name = uniqueName("chan");
    Pair() {
        EXPECT_EQ(0, parent.OpenChannel(name, false));
        EXPECT_EQ(0, child.OpenChannel(name, true));
        parent.SetPeerProcessId(getpid());
        child.SetPeerProcessId(getpid());
        // A receiver that misses the end shows up as a failed read, not a hang.
        parent.SetWaitLimit(5000);
        child.SetWaitLimit(5000);
    }
};

// Sends from one endpoint while the other receives on a second thread.
void roundTrip(QXShareMemoryMgr& from, QXShareMemoryMgr& to, const std::string& payload, long& written, long& read,
               std::string& got) {
    std::thread reader([&] { read = to.ReadShareMemory(got); });
    written = from.WriteShareMemory(payload);
    reader.join();
}

std::string payloadOf(size_t n) {
    std::string s(n, 'a');
    for (size_t i = 0; i < n; ++i) s[i] = (char)('a' + (i * 7) % 26);
    return s;
}

// Raw access to the channel's objects by name, the way another process would have it.
struct Raw {
    HANDLE mapping = nullptr, readSub = nullptr, writeParent = nullptr;
    unsigned char* view = nullptr;
    explicit Raw(const std::string& name) {
        mapping = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name.c_str());
        view = mapping ? static_cast<unsigned char*>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, kView)) : nullptr;
        readSub = OpenSemaphoreA(SEMAPHORE_ALL_ACCESS, FALSE, (name + "_readSub").c_str());
        writeParent = OpenSemaphoreA(SEMAPHORE_ALL_ACCESS, FALSE, (name + "_writeParent").c_str());
    }
    ~Raw() {
        if (view) UnmapViewOfFile(view);
        for (HANDLE h : {mapping, readSub, writeParent})
            if (h) CloseHandle(h);
    }
    // One fill as the parent would send it.
    void sendFill(const std::string& bytes) {
        ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(writeParent, 5000));
        memset(view, 0, kView);
        memcpy(view, bytes.data(), bytes.size());
        ASSERT_TRUE(ReleaseSemaphore(readSub, 1, nullptr));
    }
};

std::string le32(uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = (char)((v >> (8 * i)) & 0xFF);
    return s;
}

}  // namespace

class EnvChannel : public qxtest::HomeTest {};

TEST_F(EnvChannel, WireImageOfOneMessage) {
    Pair p;
    ASSERT_EQ(19, p.parent.WriteShareMemory("{}"));  // the first fill needs no reader yet
    Raw raw(p.name);
    ASSERT_NE(nullptr, raw.view);
    const unsigned char expected[] = {0xFE, 0xFF, 0xFE, 0xFF, 0x0B, 0x00, 0x00, 0x00, '{', '}',
                                      0x00, 0x0B, 0x00, 0x00, 0x00, '$',  'Q',  'X',  '$'};
    EXPECT_EQ(0, memcmp(raw.view, expected, sizeof expected));
    size_t nonZero = 0;
    for (size_t i = sizeof expected; i < kView; ++i) nonZero += raw.view[i] != 0;
    EXPECT_EQ(0u, nonZero);
    std::string got;
    EXPECT_EQ(2, p.child.ReadShareMemory(got));
    EXPECT_EQ("{}", got);
    EXPECT_EQ(QXShareMemoryMgr::BuildFrame("{}"), std::string(reinterpret_cast<const char*>(expected), sizeof expected));
}

TEST_F(EnvChannel, MessagesOfEveryAwkwardLengthArriveByteExact) {
    Pair p;
    // 409583: the frame fills the view exactly; 409584..409586: the last fill holds 1 to 3
    // bytes; 409587: the marker alone in the last fill; 409591: the first fill ends on the
    // terminating zero byte; 819183: exactly two fills.
    const size_t sizes[] = {0,      1,      100,    409583, 409584, 409585, 409586,
                            409587, 409588, 409591, 409600, 819183, 819184, 1000000};
    for (size_t n : sizes) {
        std::string msg = payloadOf(n), got = "unchanged";
        long w = 0, r = 0;
        roundTrip(p.parent, p.child, msg, w, r, got);
        EXPECT_EQ((long)(n + 17), w) << n;
        ASSERT_EQ((long)n, r) << n;
        EXPECT_TRUE(got == msg) << n;
    }
    // The child answers over the same view.
    for (size_t n : {size_t(0), size_t(409587), size_t(409600)}) {
        std::string msg = payloadOf(n), got;
        long w = 0, r = 0;
        roundTrip(p.child, p.parent, msg, w, r, got);
        EXPECT_EQ((long)(n + 17), w) << n;
        ASSERT_EQ((long)n, r) << n;
        EXPECT_TRUE(got == msg) << n;
    }
}

TEST_F(EnvChannel, ZeroBytesInsideThePayloadAreKept) {
    Pair p;
    std::string msg("a\0b\0\0", 5);
    msg += std::string(409600 - 5, '\0');  // ends a fill on zeros
    long w = 0, r = 0;
    std::string got;
    roundTrip(p.parent, p.child, msg, w, r, got);
    ASSERT_EQ((long)msg.size(), r);
    EXPECT_TRUE(got == msg);
}

TEST_F(EnvChannel, MalformedFramesAreRefusedAndLeaveTheMessage) {
    const std::string payload = "{\"a\":1}";
    const uint32_t L = (uint32_t)payload.size() + 9;
    const std::string magic = le32(0xFFFEFFFEu);
    struct Case {
        const char* what;
        std::string fill;
    } cases[] = {
        {"empty fill", std::string()},
        {"wrong magic", le32(0x12345678u) + le32(L) + payload + std::string(1, '\0') + le32(L) + "$QX$"},
        {"length below 9", magic + le32(8) + "$QX$"},
        {"length beyond the limit", magic + le32(0xFFFFFFF0u) + payload},
        {"wrong end marker", magic + le32(L) + payload + std::string(1, '\0') + le32(L) + "$QY$"},
        {"repeated length differs", magic + le32(L) + payload + std::string(1, '\0') + le32(L + 1) + "$QX$"},
        {"no terminating zero", magic + le32(L) + payload + "x" + le32(L) + "$QX$"},
    };
    for (const auto& c : cases) {
        Pair p;
        Raw raw(p.name);
        raw.sendFill(c.fill);
        std::string got = "unchanged";
        EXPECT_EQ(-1, p.child.ReadShareMemory(got)) << c.what;
        EXPECT_EQ("unchanged", got) << c.what;
    }
}

TEST_F(EnvChannel, OversizedMessageIsRefusedWithoutTouchingTheChannel) {
    Pair p;
    std::string big(QXShareMemoryMgr::kMaxPayload + 1, 'x');
    EXPECT_EQ(-1, p.parent.WriteShareMemory(big));
    big.clear();
    big.shrink_to_fit();
    std::string got;
    long w = 0, r = 0;
    roundTrip(p.parent, p.child, "{\"after\":true}", w, r, got);
    EXPECT_EQ("{\"after\":true}", got);
}

TEST_F(EnvChannel, NoViewNoTransfer) {
    QXShareMemoryMgr closed;
    std::string got = "unchanged";
    EXPECT_EQ(-1, closed.WriteShareMemory("{}"));
    EXPECT_EQ(-1, closed.ReadShareMemory(got));
    EXPECT_EQ("unchanged", got);
}

TEST_F(EnvChannel, NamesThatCannotBeUsed) {
    QXShareMemoryMgr a, b, c;
    EXPECT_EQ(QX_ERR_NOT_LOADED, a.OpenChannel("", false));
    EXPECT_EQ(QX_ERR_NOT_LOADED, a.OpenChannel(std::string(116, 'n'), false));
    EXPECT_FALSE(a.IsOpen());
    // 115 bytes still fit, slashes and dots included.
    std::string longest = uniqueName("n/../x");
    longest += std::string(115 - longest.size(), 'n');
    EXPECT_EQ(0, a.OpenChannel(longest, false));
    EXPECT_EQ(0, b.OpenChannel(longest, true));
    // A second parent never shares a channel that exists; the first one is left intact.
    EXPECT_EQ(QX_ERR_NOT_LOADED, c.OpenChannel(longest, false));
    a.SetPeerProcessId(getpid());
    b.SetPeerProcessId(getpid());
    long w = 0, r = 0;
    std::string got;
    roundTrip(a, b, "{\"still\":1}", w, r, got);
    EXPECT_EQ("{\"still\":1}", got);
    // A child finds nothing under an unknown name.
    EXPECT_EQ(QX_ERR_NOT_LOADED, c.OpenChannel(uniqueName("missing"), true));
}

TEST_F(EnvChannel, ClosingTheParentRemovesEveryName) {
    std::string name;
    {
        Pair p;
        name = p.name;
        EXPECT_EQ(5u, shmEntries(name).size());
    }
    EXPECT_TRUE(shmEntries(name).empty());
}

TEST_F(EnvChannel, WaitEndsWhenThePeerProcessEnds) {
    Pair p;
    // The peer ends once this thread waits for it (asleep in the kernel).
    pid_t waiter = qxtest::threadId();
    pid_t peer = fork();
    ASSERT_GE(peer, 0);
    if (peer == 0) {
        std::string stat = "/proc/" + std::to_string(waiter) + "/task/" + std::to_string(waiter) + "/stat";
        qxtest::waitUntil([&] {
            std::string s = WRX_ReadAll(stat);
            size_t at = s.rfind(')');
            return at != std::string::npos && at + 2 < s.size() && s[at + 2] == 'S';
        });
        _exit(0);
    }
    p.child.SetPeerProcessId((uint32_t)peer);
    p.child.SetWaitLimit(0);  // only the peer's end can stop this wait
    std::string got = "unchanged";
    EXPECT_EQ(-1, p.child.ReadShareMemory(got));
    EXPECT_EQ("unchanged", got);
    EXPECT_FALSE(p.child.IsPeerProcessAlive());
    EXPECT_EQ(0u, p.child.GetPeerProcessId());  // forgotten, never reused
    waitpid(peer, nullptr, 0);
}

TEST_F(EnvChannel, WaitLimitEndsAWaitForAnAnswerThatNeverComes) {
    Pair p;
    p.parent.SetWaitLimit(300);
    std::string got = "unchanged";
    EXPECT_EQ(-1, p.parent.ReadShareMemory(got));
    EXPECT_EQ("unchanged", got);
    EXPECT_TRUE(p.parent.IsPeerProcessAlive());
}
