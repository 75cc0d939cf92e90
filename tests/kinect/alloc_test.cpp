// update() allocates nothing while it takes frames. The counter counts only
// the allocations of the thread that switched it on.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "capture_support.h"

namespace {

thread_local bool counting = false;
thread_local long allocations = 0;

void* countedAlloc(std::size_t size) {
    if (counting) ++allocations;
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return countedAlloc(size); }
void* operator new[](std::size_t size) { return countedAlloc(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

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
            counting = true;
            allocations = 0;
            kinect.update();
            during += allocations;
            counting = false;
            if (kinect.isFrameNew()) ++taken;
        }
        EXPECT_GT(taken, 0);
        EXPECT_EQ(during, 0);
    }
}

}  // namespace
}  // namespace capture_test
