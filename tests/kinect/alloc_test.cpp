// update() allocates nothing while it takes frames. The counter counts only
// the allocations of the thread that switched it on.
#include <gtest/gtest.h>

#include "alloc_counter.h"
#include "capture_support.h"

namespace capture_test {
namespace {

class Allocation : public CaptureTest {};

TEST_F(Allocation, TakingFramesAllocatesNothing) {
    addDevices({device("A00000000000000A")});
    for (bool infrared : {true, false}) {
        SCOPED_TRACE(infrared ? "infrared" : "colour");
        ofxKinect kinect;
        ASSERT_TRUE(kinect.init(infrared, true, true));
        ASSERT_TRUE(openStreaming(kinect));
        long during = 0;
        int taken = 0;
        for (int i = 0; i < 20; ++i) {
            const uint64_t before = kinect_sim::videoFramesDelivered();
            kinect_sim::deliver();
            ASSERT_TRUE(kinect_sim::waitForVideoFrames(before + 1));
            alloc_counter::start();
            kinect.update();
            during += alloc_counter::stop();
            if (kinect.isFrameNew()) ++taken;
        }
        EXPECT_GT(taken, 0);
        EXPECT_EQ(during, 0);
    }
}

}  // namespace
}  // namespace capture_test
