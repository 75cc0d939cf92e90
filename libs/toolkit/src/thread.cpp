/*
 * Runs threadedFunction on its own thread, with an atomic flag as the stop request: stopThread
 * only clears it, so the body has to notice and return by itself. A finished thread stays joinable
 * until waited for, restarted or destroyed.
 */
#include "ofThread.h"

#include "ofLog.h"

ofThread::~ofThread() {
    // A derived class must stop its thread in its own destructor; this is the last guard.
    threadRunning_.store(false);
    if (thread_.joinable()) {
        if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
        else thread_.join();
    }
}

void ofThread::startThread(bool mutexBlocks) {
    if (threadRunning_.load()) {
        ofLogWarning("ofThread") << "startThread(): thread already running";
        return;
    }
    if (thread_.joinable()) thread_.join();  // a finished body not yet joined
    mutexBlocks_ = mutexBlocks;
    // Set before the thread exists, so the body cannot start and find it false.
    threadRunning_.store(true);
    thread_ = std::thread(&ofThread::run, this);
}

void ofThread::run() {
    threadedFunction();
    threadRunning_.store(false);
}

void ofThread::stopThread() { threadRunning_.store(false); }

void ofThread::waitForThread(bool callStopThread) {
    if (callStopThread) stopThread();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool ofThread::isThreadRunning() const { return threadRunning_.load(); }

bool ofThread::lock() {
    if (mutexBlocks_) {
        mutex.lock();
        return true;
    }
    // False means the mutex is not held, so unlock() must not follow.
    return mutex.try_lock();
}

void ofThread::unlock() { mutex.unlock(); }
