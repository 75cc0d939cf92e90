// Calibrating with the four corner keys, then drawing a stroke and colouring it.
#include "fixture.h"
#include "scenario.h"

namespace e2e {
namespace {

// Pen centres in camera pixels. The corners' spots land on exact window
// pixels: (160,120) -> (400,225), (480,120) -> (1200,225) and so on.
constexpr Point kTopLeft{160, 123}, kTopRight{480, 123}, kBottomRight{480, 363}, kBottomLeft{160, 363};
// The figure: A, then along to B, down to C.
// A's spot (198, 188) is where single precision matters: the pen is at
// (494, 352), not (495, 352.5), and the ring at (188, 253), not (190, 254).
constexpr Point kA{198, 191}, kB{431, 191}, kC{431, 301};

class DrawingTest : public OnEveryModel {
protected:
    // The pen waits at each corner, at A and at B until the test opens the
    // gate, and stays at C.
    static std::string scenario() {
        return ScenarioText()
            .device("A00362A04934047A")
            .rate(30)
            .jump(kTopLeft).wait("top-left")
            .jump(kTopRight).wait("top-right")
            .jump(kBottomRight).wait("bottom-right")
            .jump(kBottomLeft).wait("bottom-left")
            .jump(kA).wait("a")
            .move(kB, 1.0).wait("b")
            .move(kC, 1.0)
            .str();
    }

    static Point pen(Point centre) { return penOf(centre); }
    static Corners corners() { return {pen(kTopLeft), pen(kTopRight), pen(kBottomRight), pen(kBottomLeft)}; }
    static Point cursor(Point centre) { return cursorFor(pen(centre), corners(), 1600, 900); }

    void calibrate() {
        ASSERT_TRUE(x_->waitForSize(window_, 1600, 900, kWaitLimit));
        ASSERT_NO_FATAL_FAILURE(storeCorner(kTopLeft, XK_q, 890, "top-left"));
        ASSERT_NO_FATAL_FAILURE(storeCorner(kTopRight, XK_e, 875, "top-right"));
        ASSERT_NO_FATAL_FAILURE(storeCorner(kBottomRight, XK_c, 860, "bottom-right"));
        ASSERT_NO_FATAL_FAILURE(storeCorner(kBottomLeft, XK_z, 845, "bottom-left"));
    }
};

TEST_P(DrawingTest, CornerKeysCalibrateAndTheRingFollowsThePen) {
    launchWithScenario(scenario());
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
    launchWithScenario(scenario());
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
