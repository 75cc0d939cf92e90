/*
 * Sends time readings and sleeps to one replaceable clock, held in an atomic pointer; while that
 * is null, a steady clock created once and counting from load answers instead.
 */
#include "ofClock.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace of {
namespace {

class SteadyClock : public Clock {
public:
    SteadyClock() : start_(std::chrono::steady_clock::now()) {}
    double elapsedSeconds() const override {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    }

private:
    std::chrono::steady_clock::time_point start_;
};

SteadyClock& realClock() {
    static SteadyClock* c = new SteadyClock;  // never destroyed: used at exit too
    return *c;
}

// A function-local static, so it is ready even when another file's static initialiser asks first.
std::atomic<Clock*>& installed() {
    static std::atomic<Clock*> c{nullptr};
    return c;
}

Clock& currentClock() {
    Clock* c = installed().load();
    return c ? *c : realClock();
}

// Starts the real clock when the toolkit is loaded, not at its first reading.
[[maybe_unused]] const bool startedAtLoad = (realClock(), true);

}  // namespace

void Clock::sleepUntil(double seconds) {
    const double wait = seconds - elapsedSeconds();
    if (wait > 0) std::this_thread::sleep_for(std::chrono::duration<double>(wait));
}

ManualClock::ManualClock(double start) : seconds_(start) {}
double ManualClock::elapsedSeconds() const { return seconds_.load(); }
void ManualClock::set(double seconds) { seconds_.store(seconds); }
void ManualClock::advance(double seconds) {
    double cur = seconds_.load();
    // A failed exchange reloads cur, so concurrent advances add up instead of overwriting each
    // other.
    while (!seconds_.compare_exchange_weak(cur, cur + seconds)) {
    }
}

void ManualClock::sleepUntil(double seconds) {
    double cur = seconds_.load();
    // Moves time forward only: at 5, a sleep until 3 leaves 5, and a later time set meanwhile
    // stays.
    while (cur < seconds && !seconds_.compare_exchange_weak(cur, seconds)) {
    }
}

// Null brings the real clock back; the pointer is not owned, so the clock must outlive its use.
void setClock(Clock* clock) { installed().store(clock); }

double elapsedSecondsNow() { return currentClock().elapsedSeconds(); }
void sleepUntilElapsed(double seconds) { currentClock().sleepUntil(seconds); }

}  // namespace of
