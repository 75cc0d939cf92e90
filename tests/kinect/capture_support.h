#pragma once
// Shared pieces of the capture tests: a thread-safe log sink, the fixture that
// resets the simulated Kinect and the device context around each test, and
// waits that always end (condition or timeout).
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include "kinect_sim.h"
#include "ofClock.h"
#include "ofxKinect.h"

namespace capture_test {

// Collects every log line, from any thread. The logger writes a whole line in
// one call, under its own lock; this buffer has its own lock for the readers.
class LogSink : public std::streambuf {
public:
    std::vector<std::string> lines() const;
    // Lines that contain `text`.
    int count(const std::string& text) const;
    bool contains(const std::string& text) const { return count(text) > 0; }
    void clear();

protected:
    int overflow(int ch) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;

private:
    mutable std::mutex mutex_;
    std::string text_;
};

// Polls `condition` until it holds or `timeoutSeconds` of real time passed.
// The default limit only ends a test that hangs (kinect_sim::kWaitLimitSeconds).
bool waitUntil(const std::function<bool()>& condition, double timeoutSeconds = kinect_sim::kWaitLimitSeconds);

// Calls update() until it takes a frame (isFrameNew) or the timeout passes.
bool updateUntilNew(ofxKinect& kinect, double timeoutSeconds = kinect_sim::kWaitLimitSeconds);

// open(index), then waits until the capture thread has started its streams
// (its "connection opened" line is written by then). False if either fails.
bool openStreaming(ofxKinect& kinect, int index = -1, bool video = true);

// Number of recorded simulator calls equal to `line`.
int callCount(const std::string& line);
bool waitForCall(const std::string& line, int times = 1, double timeoutSeconds = kinect_sim::kWaitLimitSeconds);
// Recorded calls from the first one equal to `from` on (all when absent).
std::vector<std::string> callsFrom(const std::string& from);

// Log line texts as the logger writes them for module "ofxKinect".
std::string verbose(const std::string& message);
std::string notice(const std::string& message);
std::string warning(const std::string& message);
std::string error(const std::string& message);

class CaptureTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Adds devices and returns nothing; the listing order is the vector order.
    static void addDevices(const std::vector<kinect_sim::DeviceSetup>& devices);
    static kinect_sim::DeviceSetup device(const std::string& serial);

    of::ManualClock clock{0.0};
    LogSink log;
    std::ostream logStream{&log};
};

}  // namespace capture_test
