// Calibrating with the four corner keys, then drawing a stroke and colouring it.
#include "fixture.h"
#include "scenario.h"

namespace e2e {
namespace {

class DrawingTest : public OnEveryModel {
protected:
    static Point cursor(Point centre) { return figureCursor(centre); }

    void calibrate() {
        ASSERT_TRUE(x_->waitForSize(window_, 1600, 900, kWaitLimit));
        ASSERT_NO_FATAL_FAILURE(storeFigureCorners());
    }
};

TEST_P(DrawingTest, CornerKeysCalibrateAndTheRingFollowsThePen) {
    launchWithScenario(figureScenario(true));
    ASSERT_NO_FATAL_FAILURE(calibrate());
    Image img;
    // With the pen at A, inside the canvas, the ring is exactly where the calibration puts it.
    Point atA = cursor(kA);
    const int penAtA = waitForPenFrames(kA, 5);
    ASSERT_GE(penAtA, 0);
    ASSERT_GE(waitForDrawnAfter(penAtA), 0);
    EXPECT_TRUE(waitForScreen([&](const Image& i) { return ringAt(i, atA); }, &img))
        << "no ring at " << atA.x << "," << atA.y;
    // Exactly there: the ring's white extent is centred on that pixel.
    auto centre = ringCentre(img, atA);
    ASSERT_TRUE(centre);
    EXPECT_EQ(centre->x, atA.x);
    EXPECT_EQ(centre->y, atA.y);
    EXPECT_EQ(atA.x, 188);
    EXPECT_EQ(atA.y, 253);
}

TEST_P(DrawingTest, SpaceRecordsAStrokeTheSecondSpaceClosesItAndKey3RecoloursIt) {
    launchWithScenario(figureScenario(true));
    ASSERT_NO_FATAL_FAILURE(calibrate());
    Point a = cursor(kA), b = cursor(kB), c = cursor(kC);
    Point midAB{(a.x + b.x) / 2, (a.y + b.y) / 2};
    Point midBC{(b.x + c.x) / 2, (b.y + c.y) / 2};
    Point midCA{(c.x + a.x) / 2, (c.y + a.y) / 2};

    // Recording starts at A; the pen moves on once the program has drawn that.
    const int penAtA = waitForPenFrames(kA, 10);
    ASSERT_GE(penAtA, 0);
    ASSERT_GE(waitForDrawnAfter(penAtA), 0);
    ASSERT_TRUE(pressAndWaitDrawn(XK_space));
    openGate("a");
    // At B, the corner of the path, once the program has recorded it.
    const int penAtB = waitForPenFrames(kB, 10);
    ASSERT_GE(penAtB, 0);
    ASSERT_GE(waitForDrawnAfter(penAtB), 0);
    openGate("b");
    const int penAtC = waitForPenFrames(kC, 15);
    ASSERT_GE(penAtC, 0);
    ASSERT_GE(waitForDrawnAfter(penAtC), 0);
    Image img;
    // Recording: the path so far is drawn in white, with no closing segment yet.
    EXPECT_TRUE(waitForScreen(
        [&](const Image& i) { return colourNear(i, midAB, kWhite) && colourNear(i, midBC, kWhite); }, &img))
        << "stroke not drawn white at " << midAB.x << "," << midAB.y;
    EXPECT_TRUE(onlyBackgroundNear(img, midCA)) << "closing segment drawn before the stroke was closed";

    press(XK_space);
    EXPECT_TRUE(waitForScreen([&](const Image& i) { return colourNear(i, midCA, kWhite); }, &img))
        << "no closing segment through " << midCA.x << "," << midCA.y;

    // Key 3 selects palette entry 2, whose read-out is written in its own colour at x 700.
    auto entry2 = textColour(img, 700, 880);
    ASSERT_TRUE(entry2) << "no palette read-out at x 700";
    ASSERT_FALSE(*entry2 == kWhite);
    press(XK_3);
    EXPECT_TRUE(waitForScreen(
        [&](const Image& i) {
            return colourNear(i, midAB, *entry2) && colourNear(i, midBC, *entry2) && colourNear(i, midCA, *entry2);
        },
        &img))
        << "stroke not recoloured to " << toString(*entry2);
    EXPECT_FALSE(colourNear(img, midAB, kWhite));
    // The cursor stays white (its right-hand side is clear of the stroke).
    EXPECT_TRUE(colourNear(img, {c.x + 15, c.y}, kWhite));
}

INSTANTIATE_TEST_SUITE_P(Usb, DrawingTest, E2E_EVERY_MODEL, E2E_BUS_NAME);

}  // namespace
}  // namespace e2e
