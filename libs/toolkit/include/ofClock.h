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
};

// A clock that only moves when told to. Thread-safe.
class ManualClock : public Clock {
public:
    explicit ManualClock(double start = 0.0);
    double elapsedSeconds() const override;
    void set(double seconds);
    void advance(double seconds);

private:
    std::atomic<double> seconds_;
};

// Installs a clock (not owned); nullptr restores the real clock.
void setClock(Clock* clock);

}  // namespace of
