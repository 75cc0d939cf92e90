/*
 * Checks the pixel container's memory layout and when it keeps, exchanges or drops its storage.
 * The layout and swap tests run once for each of three element types, while the reallocation test
 * uses bytes alone. Data pointers taken beforehand show whether storage was reused.
 */
#include <gtest/gtest.h>

#include "ofPixels.h"

namespace {

template <class T>
class PixelsOfType : public ::testing::Test {};
using ElementTypes = ::testing::Types<unsigned char, unsigned short, float>;
TYPED_TEST_SUITE(PixelsOfType, ElementTypes);

TYPED_TEST(PixelsOfType, RowMajorInterleavedGeometry) {
    ofPixels_<TypeParam> p;
    EXPECT_FALSE(p.isAllocated());
    p.allocate(640, 480, OF_PIXELS_RGB);
    EXPECT_EQ(p.getWidth(), 640u);
    EXPECT_EQ(p.getHeight(), 480u);
    EXPECT_EQ(p.getNumChannels(), 3u);
    EXPECT_EQ(p.size(), 640u * 480u * 3u);
    EXPECT_EQ(p.getTotalBytes(), p.size() * sizeof(TypeParam));
    EXPECT_EQ(p.getPixelFormat(), OF_PIXELS_RGB);
    for (size_t i = 0; i < p.size(); ++i) ASSERT_EQ(p[i], TypeParam(0)) << "fresh storage is zeroed";
    p.set(TypeParam(7));
    // Pixel (x, y) channel c sits at (y * width + x) * channels + c.
    p.getData()[(5 * 640 + 3) * 3 + 2] = TypeParam(9);
    // For x 3, y 5, channel 2 the index is (3200 + 3) * 3 + 2 = 9611. Its neighbour 9610 must keep
    // the fill value.
    EXPECT_EQ(p[(5 * 640 + 3) * 3 + 2], TypeParam(9));
    EXPECT_EQ(p[(5 * 640 + 3) * 3 + 1], TypeParam(7));
}

TYPED_TEST(PixelsOfType, SwapExchangesStorageWithoutCopying) {
    ofPixels_<TypeParam> a, b;
    // The heights differ so that the test also shows the dimensions travelling with the storage.
    a.allocate(640, 488, 1);
    b.allocate(640, 480, 1);
    a[0] = TypeParam(1);
    b[0] = TypeParam(2);
    const TypeParam* da = a.getData();
    const TypeParam* db = b.getData();
    a.swap(b);
    EXPECT_EQ(a.getData(), db);
    EXPECT_EQ(b.getData(), da);
    EXPECT_EQ(a.getHeight(), 480u);
    EXPECT_EQ(b.getHeight(), 488u);
    EXPECT_EQ(a[0], TypeParam(2));
    EXPECT_EQ(b[0], TypeParam(1));
}

TEST(Pixels, ReallocatingTheSameCountKeepsStorageAndContents) {
    ofPixels p;
    p.allocate(640, 480, 1);
    p[100] = 42;
    const unsigned char* before = p.getData();
    // 480 x 640 is the same 307200 elements, so only the shape changes. Old values survive, and a
    // caller that needs zeros here must set them itself.
    p.allocate(480, 640, 1);
    EXPECT_EQ(p.getData(), before);
    EXPECT_EQ(p[100], 42);
    EXPECT_EQ(p.getWidth(), 480u);
    p.allocate(640, 488, OF_PIXELS_GRAY);
    EXPECT_EQ(p.size(), 640u * 488u);
    EXPECT_EQ(p.getPixelFormat(), OF_PIXELS_GRAY);
    p.clear();
    EXPECT_FALSE(p.isAllocated());
    EXPECT_EQ(p.getWidth(), 0u);
}

}  // namespace
