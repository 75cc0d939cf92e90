#pragma once
// A thread with a run flag and a mutex.
//  - startThread(): sets the run flag and runs threadedFunction() on a new thread;
//    when the body returns, the wrapper clears the run flag.
//  - isThreadRunning(): the run flag (atomic); stopThread() clears it, the body
//    is expected to test it and return.
//  - waitForThread(): joins (optionally clearing the flag first). Safe to call
//    when no thread was started. Never call it from the thread itself.
//  - lock()/unlock(): the object's mutex; with blocking locks (the default)
//    lock() waits and returns true; otherwise it is a try-lock.
#include <atomic>
#include <mutex>
#include <thread>

class ofThread {
public:
    ofThread() = default;
    virtual ~ofThread();
    ofThread(const ofThread&) = delete;
    ofThread& operator=(const ofThread&) = delete;

    void startThread(bool mutexBlocks = true);
    void stopThread();
    void waitForThread(bool callStopThread = true);
    bool isThreadRunning() const;

    bool lock();
    void unlock();

protected:
    virtual void threadedFunction() {}

    std::mutex mutex;

private:
    void run();

    std::atomic<bool> threadRunning_{false};
    bool mutexBlocks_ = true;
    std::thread thread_;
};
