/*
 * Runs ofThread through two small subclasses, one looping until its run flag is cleared and one
 * returning at once. Atomics tell the test how far the body has got, and waiting for the thread
 * comes before checks that need it finished.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "ofThread.h"

namespace {

// Loops until its run flag is cleared, counting turns under the lock.
class Looper : public ofThread {
public:
    // Waits here because the body uses this class's members, which are gone by the time the base
    // destructor runs.
    ~Looper() override { waitForThread(true); }
    std::atomic<int> turns{0};
    std::atomic<bool> started{false};
    using ofThread::lock;
    using ofThread::unlock;

protected:
    void threadedFunction() override {
        started = true;
        while (isThreadRunning()) {
            lock();
            ++turns;
            unlock();
            std::this_thread::yield();
        }
    }
};

// Returns at once without looking at the run flag.
class OneShot : public ofThread {
public:
    ~OneShot() override { waitForThread(false); }
    std::atomic<bool> ran{false};

protected:
    void threadedFunction() override { ran = true; }
};

void waitUntil(const std::atomic<bool>& flag) {
    while (!flag.load()) std::this_thread::yield();
}

TEST(OfThread, StartThenStopAndWait) {
    Looper t;
    EXPECT_FALSE(t.isThreadRunning());
    t.startThread(true);
    EXPECT_TRUE(t.isThreadRunning());
    waitUntil(t.started);
    while (t.turns.load() < 10) std::this_thread::yield();
    // Stopping only clears the run flag; the body may still be in its last turn until
    // waitForThread returns, so turns is read after that.
    t.stopThread();
    EXPECT_FALSE(t.isThreadRunning());
    t.waitForThread(false);
    const int after = t.turns.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(t.turns.load(), after) << "the body has returned";
}

TEST(OfThread, RunFlagClearedWhenBodyReturns) {
    OneShot t;
    t.startThread();
    t.waitForThread(false);
    EXPECT_TRUE(t.ran.load());
    EXPECT_FALSE(t.isThreadRunning());
    // It can be started again after it ended by itself.
    t.ran = false;
    t.startThread();
    t.waitForThread(false);
    EXPECT_TRUE(t.ran.load());
}

TEST(OfThread, WaitWithoutStartIsHarmless) {
    OneShot t;
    t.waitForThread(true);
    t.waitForThread(false);
    EXPECT_FALSE(t.isThreadRunning());
}

TEST(OfThread, BlockingLockHoldsTheBodyOff) {
    Looper t;
    EXPECT_TRUE(t.lock());  // taken before the thread exists
    t.startThread(true);
    // started is set before the body's first lock(), so this wait ends even though the lock is
    // held here.
    waitUntil(t.started);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(t.turns.load(), 0) << "the body waits for the lock";
    // Must come before waitForThread: a body blocked in lock() could not get back to checking its
    // run flag.
    t.unlock();
    while (t.turns.load() == 0) std::this_thread::yield();
    t.waitForThread(true);
    EXPECT_FALSE(t.isThreadRunning());
}

TEST(OfThread, NonBlockingLockIsATryLock) {
    Looper t;
    t.startThread(false);
    t.waitForThread(true);
    ASSERT_TRUE(t.lock());
    // Tried from a second thread while this one holds the lock. A blocking lock() would hang at
    // join(), since unlock() comes after it.
    std::thread other([&] { EXPECT_FALSE(t.lock()); });
    other.join();
    t.unlock();
}

}  // namespace
