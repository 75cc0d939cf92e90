#pragma once
#include <atomic>
// The toolkit clock behind ofGetElapsedTimef. Real by default (monotonic,
// seconds since the toolkit started); tests install a ManualClock.
namespace of {

class Clock {
public:
    virtual ~Clock() = default;
    // Seconds since the toolkit started. Thread-safe.
    virtual double elapsedSeconds() const = 0;
    // Returns once elapsedSeconds() has reached `seconds` (at once if it has):
    // by default it sleeps the difference in real time.
    virtual void sleepUntil(double seconds);
};

// A clock that only moves when told to. Thread-safe.
class ManualClock : public Clock {
public:
    explicit ManualClock(double start = 0.0);
    double elapsedSeconds() const override;
    // Moves the clock to `seconds` at once (never back): the wait passes without taking time.
    void sleepUntil(double seconds) override;
    void set(double seconds);
    void advance(double seconds);

private:
    std::atomic<double> seconds_;
};

// Installs a clock (not owned); nullptr restores the real clock.
void setClock(Clock* clock);

// The installed clock's reading, and a wait on it.
double elapsedSecondsNow();
void sleepUntilElapsed(double seconds);

}  // namespace of
