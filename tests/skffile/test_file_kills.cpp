// Writers killed at random moments: a title of three pieces is deleted and written again
// in a loop by a child process that is killed with SIGKILL, hundreds of times. After each
// kill the title reads back as one of the contents written whole, or answers an error; and
// it can be written again, leaving exactly its pieces on the token.
#include "SkfFileFixture.h"

#include <unistd.h>

#include <chrono>
#include <functional>
#include <random>
#include <set>

#include "KillChild.h"
#include "QXErrorCodes.h"
#include "QXUtils.h"

using namespace skffile;
using skfcert::kUserPin;

namespace {

// The child: its own driver holder and object, then delete and write until killed. The
// files are everyone's, so no PIN is needed (nor its derivation, slow under the sanitizers).
void writeForever(const std::function<void()>& ready, const std::string& title, const std::string& a,
                  const std::string& b) {
    CSKFMethod m;
    if (m.Load("softskf.so") != SAR_OK) _exit(10);
    CSKFCert cert(&m, "KILL-1", "", "");
    if (cert.Init() != 0) _exit(11);
    ready();
    for (unsigned k = 0;; ++k) {
        cert.DeleteUkeyFile(title);
        cert.SetUkeyFile(title, k % 2 ? a : b, 0);
    }
}

}  // namespace

TEST_F(SkfFileTest, KilledWritersLeaveEveryTitleWholeOrUnreadable) {
    provisionToken("KILL-1");
    // The read-back check reopens the token; the kills are about the writes.
    setting("CheckWriteFile", "0");
    const std::string title = "seal";
    const std::string a = pattern(80000, 1), b = pattern(80000, 2), mine = pattern(80000, 3);
    const std::set<std::string> pieces{title, title + "_1", title + "_2"};

    auto parent = makeCert("KILL-1");
    ASSERT_EQ(parent->Init(), 0);
    // One delete and write, timed, to spread the kills over the child's loop.
    ASSERT_EQ(parent->SetUkeyFile(title, mine, 0), 0);
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(parent->DeleteUkeyFile(title), 0);
    ASSERT_EQ(parent->SetUkeyFile(title, mine, 0), 0);
    auto cycle = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
    std::mt19937 rng(20270102);
    std::uniform_int_distribution<long> delay(0, std::max<long>(1000, 2 * cycle.count()));

    const int kKills = 300;
    int whole = 0, unreadable = 0;
    for (int round = 0; round < kKills; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // The moment of the kill: anywhere within about two rounds of the child's loop.
        ASSERT_TRUE(qxtest::killMidway([&](const std::function<void()>& ready) { writeForever(ready, title, a, b); },
                                       delay(rng)))
            << "the child ended before its kill";

        std::string v;
        int r = parent->GetUkeyFile(title, v);
        if (r == 0) {
            ASSERT_TRUE(v == a || v == b || v == mine) << "a read gave " << v.size() << " bytes of no written content";
            ++whole;
            ASSERT_EQ(parent->DeleteUkeyFile(title), 0);
        } else {
            ASSERT_TRUE(r == QX_ERR_SAR_FILE_NOT_EXIST || r == QX_ERR_FILE_INCOMPLETE) << r;
            ++unreadable;
        }
        // Writable again, straight over what the kill left.
        ASSERT_EQ(parent->SetUkeyFile(title, mine, 0), 0);
        ASSERT_EQ(parent->GetUkeyFile(title, v), 0);
        ASSERT_EQ(v, mine);
        std::vector<std::string> files;
        ASSERT_EQ(parent->EnumUkeyFile(files), 0);
        ASSERT_EQ(std::set<std::string>(files.begin(), files.end()), pieces);
        // The next read comes from the token again.
        parent->dropFileCache();
    }
    RecordProperty("whole", whole);
    RecordProperty("unreadable", unreadable);
    std::printf("kills: %d, title whole afterwards: %d, reported unreadable: %d\n", kKills, whole, unreadable);
}
