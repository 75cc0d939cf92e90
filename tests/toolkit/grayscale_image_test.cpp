/*
 * Checks how a grayscale image holds its pixels: zeroed on allocation, reached by reference
 * through getPixels, and filled by copy from an ofPixels frame. The tests tell a copy from a
 * shared buffer by comparing data pointers and by changing one side afterwards.
 */
#include <gtest/gtest.h>

#include "ofxCvGrayscaleImage.h"

namespace {

TEST(GrayscaleImage, AllocateGivesAZeroedOneChannelImage) {
    ofxCvGrayscaleImage img;
    img.allocate(640, 480);
    EXPECT_EQ(img.getWidth(), 640.0f);
    EXPECT_EQ(img.getHeight(), 480.0f);
    const ofPixels& p = img.getPixels();
    EXPECT_EQ(p.getNumChannels(), 1u);
    ASSERT_EQ(p.size(), 640u * 480u);
    for (size_t i = 0; i < p.size(); ++i) ASSERT_EQ(p[i], 0);
}

TEST(GrayscaleImage, GetPixelsIsTheImagesOwnStore) {
    ofxCvGrayscaleImage img;
    img.allocate(4, 2);
    img.getPixels()[5] = 255;
    EXPECT_EQ(img.getPixels()[5], 255);
    EXPECT_EQ(img.getPixels().getData(), img.getPixels().getData());
}

TEST(GrayscaleImage, SetFromPixelsCopiesAndReallocatesOnSizeChange) {
    ofxCvGrayscaleImage img;
    img.allocate(640, 480);
    const unsigned char* store = img.getPixels().getData();

    ofPixels frame;
    frame.allocate(640, 480, 1);
    // The cast wraps the ramp at 256, so element 37 (259) is stored as 3. Neighbouring values
    // differ, which would expose a shifted or partial copy.
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<unsigned char>(i * 7);
    img.setFromPixels(frame);
    EXPECT_EQ(img.getPixels().getData(), store) << "same size: copied into the same store";
    EXPECT_NE(img.getPixels().getData(), frame.getData());
    for (size_t i = 0; i < frame.size(); ++i) ASSERT_EQ(img.getPixels()[i], frame[i]);
    // Element 0 was 0 on both sides after the copy, so a 99 in the image could only come from
    // shared storage.
    frame[0] = 99;
    EXPECT_NE(img.getPixels()[0], 99) << "a copy, not a view";

    ofPixels small;
    small.allocate(3, 2, 1);
    small.set(9);
    img.setFromPixels(small);
    EXPECT_EQ(img.getWidth(), 3.0f);
    EXPECT_EQ(img.getHeight(), 2.0f);
    EXPECT_EQ(img.getPixels().size(), 6u);
    EXPECT_EQ(img.getPixels()[5], 9);
}

TEST(GrayscaleImage, ColourFrameGivesItsFirstChannel) {
    ofxCvGrayscaleImage img;
    ofPixels rgb;
    rgb.allocate(2, 1, OF_PIXELS_RGB);
    const unsigned char v[] = {10, 20, 30, 40, 50, 60};
    // Interleaved RGB: pixel 0 is 10, 20, 30 and pixel 1 is 40, 50, 60, so the first channels are
    // 10 and 40.
    for (int i = 0; i < 6; ++i) rgb[i] = v[i];
    img.setFromPixels(rgb);
    EXPECT_EQ(img.getPixels().getNumChannels(), 1u);
    EXPECT_EQ(img.getPixels()[0], 10);
    EXPECT_EQ(img.getPixels()[1], 40);
}

}  // namespace
