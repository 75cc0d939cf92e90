// Real libfreenect on a machine with no Kinect: the context starts, lists no
// device, open fails cleanly and nothing waits for a device.
#include <gtest/gtest.h>

#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "ofClock.h"
#include "ofLog.h"
#include "ofxKinect.h"

namespace {

// Only the main thread logs here (no capture thread ever starts).
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(RealLibfreenectWithoutKinect, StartsListsNothingAndRefusesToOpen) {
    of::ManualClock clock(0.0);  // the stall watch stays quiet
    of::setClock(&clock);
    std::ostringstream out, err;
    ofSetLogLevel(OF_LOG_VERBOSE);
    ofSetLogStreams(&out, &err);
    {
        ofxKinect kinect;
        kinect.setRegistration(true);
        ASSERT_TRUE(kinect.init(true, true, true)) << err.str();
        EXPECT_TRUE(kinect.isInitialized());
        EXPECT_FALSE(kinect.open(-1));
        EXPECT_FALSE(kinect.open(0));
        EXPECT_FALSE(kinect.isConnected());
        kinect.update();
        EXPECT_FALSE(kinect.isFrameNew());
        kinect.close();
    }
    ofxKinect::kinectContext.clear();
    EXPECT_FALSE(ofxKinect::kinectContext.isReady());
    ofSetLogStreams(nullptr, nullptr);
    of::setClock(nullptr);

    const std::string w = "[warning] ofxKinect: no available devices found";
    EXPECT_EQ(splitLines(out.str()), (std::vector<std::string>{
                                         "[verbose] ofxKinect:  creating ofxKinect",
                                         "[verbose] ofxKinect: context inited",
                                         "[verbose] ofxKinect: no devices found",
                                         w,
                                         w,
                                         "[verbose] ofxKinect: context cleared",
                                     }));
    EXPECT_EQ(err.str(), "");
}

}  // namespace
