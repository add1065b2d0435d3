// The lock of one token: recursive, knows whether the calling thread holds one, and lets go
// of objects left to it only when the token is free; it tells whether another thread waits for it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "CertInfoBase.h"

namespace {

struct Counted {
    explicit Counted(std::atomic<int>& n) : gone(n) {}
    ~Counted() { ++gone; }
    std::atomic<int>& gone;
};

TEST(TokenLockTest, HeldByThisThreadFollowsEveryLevel) {
    QXTokenLock lock;
    EXPECT_FALSE(QXTokenLock::HeldByThisThread());
    lock.lock();
    ASSERT_TRUE(lock.try_lock());
    EXPECT_TRUE(QXTokenLock::HeldByThisThread());
    lock.unlock();
    EXPECT_TRUE(QXTokenLock::HeldByThisThread());
    lock.unlock();
    EXPECT_FALSE(QXTokenLock::HeldByThisThread());
    bool otherHolds = true;
    std::thread([&] { otherHolds = QXTokenLock::HeldByThisThread(); }).join();
    EXPECT_FALSE(otherHolds);
}

TEST(TokenLockTest, ObjectsLeftWhileHeldGoWhenTheTokenIsLetGo) {
    QXTokenLock lock;
    std::atomic<int> gone{0};
    // Free: at once.
    lock.DropWhenFree(std::make_shared<Counted>(gone));
    EXPECT_EQ(gone.load(), 1);

    // Held twice (two objects of one token): nothing goes while any level is held, and
    // letting go of the inner level returns at once.
    lock.lock();
    lock.lock();
    std::thread([&] { lock.DropWhenFree(std::make_shared<Counted>(gone)); }).join();
    EXPECT_EQ(gone.load(), 1);
    lock.unlock();
    EXPECT_EQ(gone.load(), 1);
    lock.unlock();
    EXPECT_EQ(gone.load(), 2);

    // Another thread holds it: its release drops what was left meanwhile.
    std::atomic<bool> held{false}, release{false};
    std::thread holder([&] {
        lock.lock();
        held = true;
        while (!release) std::this_thread::yield();
        lock.unlock();
    });
    while (!held) std::this_thread::yield();
    lock.DropWhenFree(std::make_shared<Counted>(gone));
    EXPECT_EQ(gone.load(), 2);
    release = true;
    holder.join();
    EXPECT_EQ(gone.load(), 3);
}

}  // namespace

TEST(TokenLockTest, WaitersAreSeenWhileTheyWait) {
    QXTokenLock lock;
    EXPECT_FALSE(lock.HasWaiters());
    lock.lock();
    // The holder's own further levels and failed tries of others are no waiting.
    ASSERT_TRUE(lock.try_lock());
    lock.unlock();
    bool otherGot = true;
    std::thread([&] { otherGot = lock.try_lock(); }).join();
    EXPECT_FALSE(otherGot);
    EXPECT_FALSE(lock.HasWaiters());

    std::atomic<bool> got{false};
    std::thread waiter([&] {
        lock.lock();
        got = true;
        lock.unlock();
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!lock.HasWaiters() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_TRUE(lock.HasWaiters());
    EXPECT_FALSE(got.load());
    lock.unlock();
    waiter.join();
    EXPECT_TRUE(got.load());
    EXPECT_FALSE(lock.HasWaiters());
}
