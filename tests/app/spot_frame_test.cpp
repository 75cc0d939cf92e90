// Pen-spot detection as the running application sees it: frames from the
// simulated camera, scanned in the frame after the one that made them current.
#include <vector>

#include "app_fixture.h"

namespace app_test {
namespace {

struct Pixel {
    int x, y;
    unsigned char v;
};

// A fixed camera frame: mid grey, with the given pixels.
std::vector<unsigned char> frameWith(const std::vector<Pixel>& pixels) {
    std::vector<unsigned char> f(size_t(kinect_sim::kWidth) * kinect_sim::kIrHeight, 100);
    for (const Pixel& p : pixels) f[size_t(p.y) * kinect_sim::kWidth + p.x] = p.v;
    return f;
}

using SpotTest = AppTest;

TEST_F(SpotTest, FirstSaturatedPixelInRowMajorOrderAndUnchangedWithoutOne) {
    struct Case {
        const char* name;
        std::vector<Pixel> pixels;
        bool found;
        int x, y;
    } cases[] = {
        {"earlier row wins", {{10, 5, 255}, {3, 6, 255}}, true, 10, 5},
        {"same row: leftmost", {{10, 5, 255}, {3, 5, 255}}, true, 3, 5},
        {"254 never counts", {{7, 7, 254}}, false, 0, 0},
        {"255 always counts", {{7, 7, 255}}, true, 7, 7},
        {"no bright pixel", {}, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A known spot first, then the case's frame.
        kinect_sim::setIrFrame({});
        penAt(200, 100);
        frameScanned();
        ASSERT_EQ(app->spotX, 200);
        ASSERT_EQ(app->spotY, 100);
        const int penX = app->penX, penY = app->penY;

        kinect_sim::penOff();
        kinect_sim::setIrFrame(frameWith(c.pixels));
        frameScanned();
        EXPECT_EQ(app->spotX, c.found ? c.x : 200);
        EXPECT_EQ(app->spotY, c.found ? c.y : 100);
        if (!c.found) {
            EXPECT_EQ(app->penX, penX);
            EXPECT_EQ(app->penY, penY);
        }
        // The working image is left as the two-valued mask of the frame.
        const ofPixels& mask = app->grayImage.getPixels();
        ASSERT_EQ(mask.size(), size_t(640 * 480));
        size_t bright = 0;
        for (size_t i = 0; i < mask.size(); ++i) {
            ASSERT_TRUE(mask[i] == 0 || mask[i] == 255) << "pixel " << i << " is " << int(mask[i]);
            bright += mask[i] == 255;
        }
        size_t expected = 0;
        for (const Pixel& p : c.pixels) expected += p.v == 255;
        EXPECT_EQ(bright, expected);
    }
}

TEST_F(SpotTest, CameraPixelsMapToTheWindowInSinglePrecision) {
    struct Case {
        int spotX, spotY, penX, penY;
    } cases[] = {
        {639, 479, 1597, 898},
        {0, 0, 0, 0},
        {42, 240, 104, 450},  // 42/640 rounds just below 0.065625: 104, not 105
        {320, 1, 800, 1},
    };
    for (const Case& c : cases) {
        penAt(c.spotX, c.spotY);
        frameScanned();
        EXPECT_EQ(app->spotX, c.spotX);
        EXPECT_EQ(app->spotY, c.spotY);
        EXPECT_EQ(app->penX, c.penX) << "spot " << c.spotX << "," << c.spotY;
        EXPECT_EQ(app->penY, c.penY) << "spot " << c.spotX << "," << c.spotY;
    }
}

TEST_F(SpotTest, AnUnchangedWorkingImageGivesTheSameSpotEveryFrame) {
    penAt(50, 60);
    frameScanned();
    step(5);  // no new frame: the mask is scanned again
    EXPECT_EQ(app->spotX, 50);
    EXPECT_EQ(app->spotY, 60);
}

TEST_F(SpotTest, PenRescalesWithTheWindow) {
    penAt(320, 240);
    frameScanned();
    EXPECT_EQ(app->penX, 800);
    window.resize(1000, 600);
    step();
    EXPECT_EQ(app->penX, 500);
    EXPECT_EQ(app->penY, 300);
}

// The road of one frame: made current in frame N, scanned in N + 1 (and
// calibrated at its end), the ring moves in N + 2.
TEST_F(SpotTest, AFrameIsScannedOneFrameAfterItIsMadeCurrentAndMovesTheRingOneLater) {
    // Corners spanning the window: the cursor equals the pen for this spot.
    app->topLeft = {0, 0};
    app->topRight = {1600, 0};
    app->bottomRight = {1600, 900};
    app->bottomLeft = {0, 900};
    step();
    ASSERT_EQ(app->cursorX, 0);

    penAt(320, 240);
    handOver();
    step();  // N: the capture object makes the frame current
    EXPECT_EQ(app->spotX, 0);
    EXPECT_EQ(ring().x, 0.0f);
    step();  // N + 1: copied into the working image and scanned
    EXPECT_EQ(app->spotX, 320);
    EXPECT_EQ(app->spotY, 240);
    EXPECT_EQ(app->cursorX, 800);
    EXPECT_EQ(app->cursorY, 450);
    EXPECT_EQ(ring().x, 0.0f);
    EXPECT_EQ(ring().y, 0.0f);
    step();  // N + 2: the ring is there
    EXPECT_EQ(ring().x, 800.0f);
    EXPECT_EQ(ring().y, 450.0f);
}

}  // namespace
}  // namespace app_test
