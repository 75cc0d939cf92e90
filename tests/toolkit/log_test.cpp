/*
 * Checks the exact text the logger writes, which of its two streams receives each level, and which
 * messages the current level drops. The fixture points the global logger at two string streams,
 * each test logs through the stream-style helpers or ofLogMessage, and the captured text is
 * compared whole. Level and streams are process-wide, so each fixture test has to put them back.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "ofLog.h"

namespace {

// Captures both log streams and restores the logger afterwards.
class LogCapture : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = ofGetLogLevel();
        ofSetLogStreams(&out_, &err_);
    }
    // The logger was given pointers to this fixture's own streams, so they must be withdrawn
    // before the fixture is destroyed, or later logging would write to dead objects.
    void TearDown() override {
        ofSetLogStreams(nullptr, nullptr);
        ofSetLogLevel(saved_);
    }
    std::ostringstream out_, err_;
    ofLogLevel saved_ = OF_LOG_NOTICE;
};

// Uses no fixture, so it sees the process-wide level. It holds in a shared run because the fixture
// restores the level it found.
TEST(LogDefaults, DefaultLevelIsNotice) { EXPECT_EQ(ofGetLogLevel(), OF_LOG_NOTICE); }

struct LevelCase {
    ofLogLevel level;
    const char* line;
    bool toErr;
};

TEST_F(LogCapture, EachLevelHasItsExactLineAndStream) {
    const LevelCase cases[] = {
        {OF_LOG_VERBOSE, "[verbose] ofxKinect: device 0 connection opened\n", false},
        {OF_LOG_NOTICE, "[notice ] ofxKinect: device 0 connection opened\n", false},
        {OF_LOG_WARNING, "[warning] ofxKinect: device 0 connection opened\n", false},
        {OF_LOG_ERROR, "[ error ] ofxKinect: device 0 connection opened\n", true},
        {OF_LOG_FATAL_ERROR, "[ fatal ] ofxKinect: device 0 connection opened\n", true},
    };
    ofSetLogLevel(OF_LOG_VERBOSE);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // Both streams are emptied for each case, since the comparisons below are against the
        // whole contents, not the last line.
        out_.str("");
        err_.str("");
        ofLog(c.level, "ofxKinect") << "device " << 0 << " connection opened";
        EXPECT_EQ((c.toErr ? err_ : out_).str(), c.line);
        EXPECT_EQ((c.toErr ? out_ : err_).str(), "");
    }
}

TEST_F(LogCapture, EmptyModuleLeavesOutNameAndColon) {
    ofLogNotice() << "hello";
    // The message brings its own leading space, which is why the expected line has two spaces
    // after "[warning]".
    ofLogMessage(OF_LOG_WARNING, "", " creating ofxKinect");
    EXPECT_EQ(out_.str(), "[notice ] hello\n[warning]  creating ofxKinect\n");
}

TEST_F(LogCapture, MessagesBelowTheLevelAreDropped) {
    ofSetLogLevel(OF_LOG_NOTICE);
    ofLogVerbose("ofxKinect") << "context inited";
    ofLogNotice("ofxKinect") << "1 device found";
    ofSetLogLevel(OF_LOG_ERROR);
    ofLogWarning("ofxKinect") << "no available devices found";
    ofLogError("ofxKinect") << "could not open device " << -1;
    // Silent sits above every level used here: even a fatal error adds nothing to err_, and the
    // call returns normally.
    ofSetLogLevel(OF_LOG_SILENT);
    ofLogFatalError("x") << "gone";
    EXPECT_EQ(out_.str(), "[notice ] ofxKinect: 1 device found\n");
    EXPECT_EQ(err_.str(), "[ error ] ofxKinect: could not open device -1\n");
}

TEST_F(LogCapture, VerboseShowsEveryLevel) {
    ofSetLogLevel(OF_LOG_VERBOSE);
    ofLogVerbose("ofxKinect") << "    id: " << 1 << " serial: " << "A00362A08602047A";
    EXPECT_EQ(out_.str(), "[verbose] ofxKinect:     id: 1 serial: A00362A08602047A\n");
}

}  // namespace
