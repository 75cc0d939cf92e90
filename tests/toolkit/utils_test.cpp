/*
 * Checks helper functions against worked values: range mapping, conversion to text, colours made
 * from floats, seeded random numbers and elapsed time. The random seed and the installed clock are
 * shared state outside the tests, so the clock test puts the real clock back.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>

#include "ofClock.h"
#include "ofColor.h"
#include "ofUtils.h"

namespace {

struct MapCase {
    float value, inMin, inMax, outMin, outMax;
    int truncated;
};

// Worked values of the pen and calibration mappings, truncated toward zero as
// the application does.
TEST(OfMap, WorkedValuesTruncateAsExpected) {
    // The results depend on single-precision rounding and on dividing first: 42 * 1600 / 640 is
    // exactly 105, but the rounded quotient 42/640 lands just below and truncates to 104. An
    // ordinary case is 639 * 2.5 = 1597.5, giving 1597.
    const MapCase cases[] = {
        {42, 0, 640, 0, 1600, 104},     // 42/640 rounds below 0.065625
        {639, 0, 640, 0, 1600, 1597},
        {0, 0, 640, 0, 1600, 0},
        {479, 0, 480, 0, 900, 898},
        {800, 410, 1190, 0, 1600, 800},
        {1190, 410, 1190, 0, 1600, 1600},
        {300, 410, 1190, 0, 1600, -225},
        {100, 210, 690, 0, 900, -206},
        {409, 410, 1190, 0, 1600, -2},  // -2.05 truncates toward zero
        {209, 210, 690, 0, 900, -1},    // -1.875
        {100, 200, 0, 0, 1600, 800},    // mirrored range
        {50, 100, 0, 0, 900, 450},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.value << " in [" << c.inMin << ", " << c.inMax << "]");
        EXPECT_EQ(static_cast<int>(ofMap(c.value, c.inMin, c.inMax, c.outMin, c.outMax, false)), c.truncated);
    }
}

TEST(OfMap, DegenerateRangeGivesOutputMin) {
    EXPECT_EQ(ofMap(123, 410, 410, 0, 1600), 0.0f);
    EXPECT_EQ(ofMap(5, 0, 0, 7, 1600), 7.0f);
    // Narrower than the single-precision epsilon still counts as empty.
    EXPECT_EQ(ofMap(1, 1.0f, 1.0f + 1e-8f, 3, 4), 3.0f);
}

TEST(OfMap, ClampLimitsToTheOutputRange) {
    EXPECT_EQ(ofMap(2000, 0, 640, 0, 1600, true), 1600.0f);
    EXPECT_EQ(ofMap(-5, 0, 640, 0, 1600, true), 0.0f);
    // The output range runs downwards, so the clamp has to order its ends first. Unclamped, 1
    // would map to about 291, beyond outMin, and is held at 255.
    EXPECT_EQ(ofMap(1, 500, 4000, 255, 0, true), 255.0f);
    EXPECT_EQ(ofMap(9000, 500, 4000, 255, 0, true), 0.0f);
    EXPECT_EQ(ofMap(-5, 0, 640, 0, 1600, false), -12.5f);
}

TEST(OfToString, IntegersArePlainDecimal) {
    const std::pair<int, const char*> cases[] = {
        {0, "0"}, {7, "7"}, {-225, "-225"}, {1600, "1600"}, {INT_MAX, "2147483647"}, {INT_MIN, "-2147483648"}};
    for (const auto& [v, s] : cases) EXPECT_EQ(ofToString(v), s);
}

TEST(OfToString, ColourIsFourChannelsCommaSpace) {
    EXPECT_EQ(ofToString(ofColor(120, 80, 200, 255)), "120, 80, 200, 255");
    EXPECT_EQ(ofToString(ofColor()), "255, 255, 255, 255");
    EXPECT_EQ(ofToString(ofColor::fromBytes(0, 5, 50, 0)), "0, 5, 50, 0");
}

TEST(OfColorTest, DefaultIsOpaqueWhiteAndFloatsTruncate) {
    const ofColor white;
    EXPECT_EQ(white, ofColor::fromBytes(255, 255, 255, 255));
    const ofColor c(50.0f, 254.99f, 99.5f, 255.0f);
    EXPECT_EQ(c, ofColor::fromBytes(50, 254, 99, 255));
    // NAN fails every ordered comparison, so a plain clamp by comparisons could let it through to
    // the byte conversion; here it must become 0.
    const ofColor out(-3.0f, 300.0f, NAN, 1000.0f);  // out of range is clamped, never undefined
    EXPECT_EQ(out, ofColor::fromBytes(0, 255, 0, 255));
    EXPECT_EQ(ofColor(128.7f), ofColor::fromBytes(128, 128, 128, 255));
}

TEST(OfRandomSeeded, StaysInHalfOpenRange) {
    ofSeedRandom(12345);
    for (int i = 0; i < 200000; ++i) {
        const float r = ofRandom(50, 255);
        ASSERT_GE(r, 50.0f);
        ASSERT_LT(r, 255.0f);
        // Truncation keeps a value below 255 at 254 or less, so a result of exactly 255.0f would
        // show up here too.
        const unsigned char b = ofColor(r, r, r).r;
        ASSERT_GE(b, 50);
        ASSERT_LE(b, 254);
    }
}

TEST(ElapsedTime, FollowsAnInstalledClockAndReturnsToTheRealOne) {
    of::ManualClock clock(1.5);
    of::setClock(&clock);
    EXPECT_FLOAT_EQ(ofGetElapsedTimef(), 1.5f);
    clock.advance(0.75);
    EXPECT_FLOAT_EQ(ofGetElapsedTimef(), 2.25f);
    clock.set(100);
    EXPECT_FLOAT_EQ(ofGetElapsedTimef(), 100.0f);
    // The clock is a local object, so it must be uninstalled before the test returns.
    of::setClock(nullptr);
    const float a = ofGetElapsedTimef();
    ofSleepMillis(5);
    const float b = ofGetElapsedTimef();
    EXPECT_GE(a, 0.0f);
    EXPECT_GT(b, a);  // monotonic and moving
}

}  // namespace
