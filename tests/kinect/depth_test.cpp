// The millimetre-to-grey table and the depth conversion of update().
#include <gtest/gtest.h>

#include <vector>

#include "ofxKinect.h"

namespace {

struct GrayCase {
    int fromMm, toMm;
    int gray;
};

TEST(DepthTable, NearerIsBrighterOverTheListedRanges) {
    const ofxKinect kinect;
    const auto& table = kinect.getDepthToGrayTable();
    const GrayCase cases[] = {
        {0, 0, 0},         {1, 500, 255},     {501, 501, 254}, {1000, 1000, 218},
        {2250, 2250, 127}, {3986, 3986, 1},   {3987, 10000, 0},
    };
    for (const GrayCase& c : cases) {
        for (int mm = c.fromMm; mm <= c.toMm; ++mm) {
            ASSERT_EQ(table[static_cast<size_t>(mm)], c.gray) << "mm " << mm;
        }
    }
}

// Every variant of the conversion this processor runs (the baseline one and
// each wider one) must give the literal look-up's bytes for every 16-bit
// value; above the table's end the value is looked up as 10000. An odd count
// and an unaligned start cover the padded last block and unaligned loads.
TEST(DepthConversion, EveryVariantMatchesTheTableForEverySixteenBitValue) {
    const ofxKinect kinect;
    const auto& table = kinect.getDepthToGrayTable();
    const auto variants = ofxKinectDetail::depthConversionVariants();
    ASSERT_FALSE(variants.empty());
    EXPECT_STREQ(variants.front().name, "baseline");
    for (const auto& variant : variants) {
        for (size_t offset : {size_t{0}, size_t{1}}) {
            SCOPED_TRACE(variant.name);
            const size_t count = 65536 + 7;
            std::vector<unsigned short> depth(count + offset);
            for (size_t i = 0; i < count; ++i) depth[offset + i] = static_cast<unsigned short>(i);
            std::vector<float> distance(count + offset, -1.0f);
            std::vector<unsigned char> gray(count + offset, 77);

            variant.convert(depth.data() + offset, distance.data() + offset, gray.data() + offset, count);

            for (size_t i = 0; i < count; ++i) {
                const unsigned v = depth[offset + i];
                const unsigned char expected = table[v > 10000 ? 10000 : v];
                ASSERT_EQ(gray[offset + i], expected) << "depth " << v << " offset " << offset;
                ASSERT_EQ(distance[offset + i], static_cast<float>(v)) << "depth " << v << " offset " << offset;
            }
            if (offset == 1) {
                EXPECT_EQ(gray[0], 77) << "wrote before the start";
                EXPECT_EQ(distance[0], -1.0f) << "wrote before the start";
            }
        }
    }
}

// One value at a time, through the padded last block of the widest variant,
// over every value as well; nothing is written past the one pixel.
TEST(DepthConversion, SinglePixelsMatchTheTable) {
    const ofxKinect kinect;
    const auto& table = kinect.getDepthToGrayTable();
    for (unsigned v = 0; v <= 65535; ++v) {
        const auto depth = static_cast<unsigned short>(v);
        float distance[2] = {-1.0f, -1.0f};
        unsigned char gray[2] = {77, 77};
        ofxKinectDetail::convertDepth(&depth, distance, gray, 1);
        ASSERT_EQ(gray[0], table[v > 10000 ? 10000 : v]) << "depth " << v;
        ASSERT_EQ(distance[0], static_cast<float>(v)) << "depth " << v;
        ASSERT_EQ(gray[1], 77) << "depth " << v;
        ASSERT_EQ(distance[1], -1.0f) << "depth " << v;
    }
}

}  // namespace
