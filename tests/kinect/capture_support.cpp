/*
 * Gives the capture tests a log they can read back, waits with a time limit and a fresh global
 * state for each test. Log text arrives through an ostream in the sink, possibly from another
 * thread, and readers get copies made under the same mutex. The waiting helpers all end in
 * waitUntil, which polls a condition instead of relying on a fixed delay. SetUp resets the
 * simulator before it installs the clock and the log streams; TearDown empties the shared context
 * first and detaches them afterwards.
 */
#include "capture_support.h"

#include <algorithm>
#include <sstream>
#include <thread>

#include "ofLog.h"

namespace capture_test {

std::vector<std::string> LogSink::lines() const {
    std::lock_guard<std::mutex> guard(mutex_);
    std::vector<std::string> out;
    std::istringstream in(text_);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Takes no lock itself: lines() locks the mutex, which is not recursive, and the search then runs
// on the returned copy.
int LogSink::count(const std::string& text) const {
    int n = 0;
    for (const std::string& line : lines()) {
        if (line.find(text) != std::string::npos) ++n;
    }
    return n;
}

void LogSink::clear() {
    std::lock_guard<std::mutex> guard(mutex_);
    text_.clear();
}

int LogSink::overflow(int ch) {
    // eof carries no character, so nothing is stored; not_eof gives a value that does not read as
    // failure to the stream.
    if (ch == traits_type::eof()) return traits_type::not_eof(ch);
    std::lock_guard<std::mutex> guard(mutex_);
    text_.push_back(static_cast<char>(ch));
    return ch;
}

std::streamsize LogSink::xsputn(const char* s, std::streamsize n) {
    std::lock_guard<std::mutex> guard(mutex_);
    text_.append(s, static_cast<size_t>(n));
    return n;
}

bool waitUntil(const std::function<bool()>& condition, double timeoutSeconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    while (!condition()) {
        // One last check after the deadline, since the condition may have come true during the
        // sleep.
        if (std::chrono::steady_clock::now() > deadline) return condition();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

bool updateUntilNew(ofxKinect& kinect, double timeoutSeconds) {
    return waitUntil(
        [&] {
            // update() is part of the condition, so polling stops right at the call that took a
            // frame and the caller can inspect that frame.
            kinect.update();
            return kinect.isFrameNew();
        },
        timeoutSeconds);
}

bool openStreaming(ofxKinect& kinect, int index, bool video) {
    // Taken before open(), because the start may be recorded before open() returns.
    const std::vector<std::string> before = kinect_sim::calls();
    if (!kinect.open(index)) return false;
    // The thread starts depth first, then video: a frame delivered before the
    // last of them would be missed by that stream.
    const std::string started = (video ? "start_video " : "start_depth ") + std::to_string(kinect.getDeviceId());
    // Earlier starts of the same device stay in the record. With one "start_video 0" already
    // there, reopening device 0 waits for the second.
    const int already = static_cast<int>(std::count(before.begin(), before.end(), started));
    return waitForCall(started, already + 1);
}

int callCount(const std::string& line) {
    const std::vector<std::string> calls = kinect_sim::calls();
    return static_cast<int>(std::count(calls.begin(), calls.end(), line));
}

bool waitForCall(const std::string& line, int times, double timeoutSeconds) {
    return waitUntil([&] { return callCount(line) >= times; }, timeoutSeconds);
}

std::vector<std::string> callsFrom(const std::string& from) {
    std::vector<std::string> calls = kinect_sim::calls();
    auto it = std::find(calls.begin(), calls.end(), from);
    return std::vector<std::string>(it == calls.end() ? calls.begin() : it, calls.end());
}

std::string verbose(const std::string& message) { return ofFormatLogLine(OF_LOG_VERBOSE, "ofxKinect", message); }
std::string notice(const std::string& message) { return ofFormatLogLine(OF_LOG_NOTICE, "ofxKinect", message); }
std::string warning(const std::string& message) { return ofFormatLogLine(OF_LOG_WARNING, "ofxKinect", message); }
std::string error(const std::string& message) { return ofFormatLogLine(OF_LOG_ERROR, "ofxKinect", message); }

void CaptureTest::SetUp() {
    kinect_sim::reset();
    of::setClock(&clock);
    ofSetLogLevel(OF_LOG_VERBOSE);
    ofSetLogStreams(&logStream, &logStream);
}

void CaptureTest::TearDown() {
    // Every capture object of the test is gone by now; an open one left behind
    // would be a failure of the test itself.
    EXPECT_EQ(ofxKinect::kinectContext.numConnected(), 0);
    // clear() does nothing while a device is registered, so closeAll() has to come first.
    ofxKinect::kinectContext.closeAll();
    ofxKinect::kinectContext.clear();
    EXPECT_FALSE(ofxKinect::kinectContext.isReady());
    EXPECT_EQ(kinect_sim::openDeviceCount(), 0);
    // The sink and the clock are members of the fixture and die with it, so the global pointers to
    // them must be dropped here.
    ofSetLogStreams(nullptr, nullptr);
    of::setClock(nullptr);
    ofSetLogLevel(OF_LOG_NOTICE);
}

void CaptureTest::addDevices(const std::vector<kinect_sim::DeviceSetup>& devices) {
    for (const auto& d : devices) kinect_sim::addDevice(d);
}

kinect_sim::DeviceSetup CaptureTest::device(const std::string& serial) {
    kinect_sim::DeviceSetup setup;
    setup.serial = serial;
    return setup;
}

}  // namespace capture_test
