// ofRandom at the ends of the C generator's range. This executable replaces
// rand() so the test can choose what it returns.
#include <gtest/gtest.h>

#include <cstdlib>

#include "ofColor.h"
#include "ofUtils.h"

namespace {
int nextRand = 0;
}

extern "C" int rand(void) noexcept { return nextRand; }

namespace {

TEST(OfRandom, LargestGeneratorValueStaysBelowMax) {
    // RAND_MAX / (RAND_MAX + 1) scaled onto [50, 255) rounds up to 255.0f in
    // single precision unless the result is stepped back.
    nextRand = RAND_MAX;
    const std::pair<float, float> ranges[] = {{50, 255}, {0, 1}, {-1, 0}, {0, 1600}, {1e6f, 1e6f + 64}};
    for (const auto& [lo, hi] : ranges) {
        SCOPED_TRACE(testing::Message() << "[" << lo << ", " << hi << ")");
        const float r = ofRandom(lo, hi);
        EXPECT_LT(r, hi);
        EXPECT_GE(r, lo);
    }
    EXPECT_EQ(ofColor(ofRandom(50, 255), 0, 0).r, 254);
}

TEST(OfRandom, SmallestGeneratorValueGivesMin) {
    nextRand = 0;
    EXPECT_EQ(ofRandom(50, 255), 50.0f);
    EXPECT_EQ(ofRandom(-3, 3), -3.0f);
}

TEST(OfRandom, MiddleValueIsLinear) {
    nextRand = RAND_MAX / 2 + 1;  // exactly one half
    EXPECT_FLOAT_EQ(ofRandom(50, 250), 150.0f);
}

TEST(OfRandom, EmptyRangeGivesMin) {
    nextRand = RAND_MAX;
    EXPECT_EQ(ofRandom(5, 5), 5.0f);
}

}  // namespace
