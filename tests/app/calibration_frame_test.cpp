// The four-corner calibration: corners stored with their keys, the bounds and
// the calibrated pen position, and when each of them changes.
#include "app_fixture.h"

namespace app_test {
namespace {

// Starts without a device so that no camera frame replaces the image placed for the pen.
class CalibrationTest : public NoDeviceAppTest {
protected:
    // The key is only queued here. The next step handles it before its update, so it stores the
    // pen found by this frame even if the pen has been placed elsewhere meanwhile. After the last
    // corner a further step is needed before the corner can be checked.
    void storeCorner(int key, int penX, int penY) {
        placePen(penX, penY);
        step();
        ASSERT_EQ(app->penX, penX);
        ASSERT_EQ(app->penY, penY);
        press(key);
    }
    // Pen placed and one frame run: the frame's bounds and calibrated position.
    void penTo(int penX, int penY) {
        placePen(penX, penY);
        step();
        ASSERT_EQ(app->penX, penX);
        ASSERT_EQ(app->penY, penY);
    }
    // The bounds read-outs of the last frame: left, right, top, bottom.
    std::vector<std::string> bounds() const {
        const Frame f = lastFrame();
        // The rows lie 10, 25, 40 and 55 pixels above the bottom of a window 900 high, so this
        // works at that height only.
        return {textAt(f, 100, 890), textAt(f, 100, 875), textAt(f, 100, 860), textAt(f, 100, 845)};
    }
};

// Each bound is the mean of two corners: left (400 + 420) / 2 = 410, right (1200 + 1180) / 2 =
// 1190, top 210, bottom 690. Pen x 300 then gives (300 - 410) * 1600 / 780 = -225.6, stored as
// -225: the cursor may leave the window and is not clamped.
TEST_F(CalibrationTest, FourCornersStretchTheirRectangleOntoTheWindow) {
    storeCorner('q', 400, 200);
    storeCorner('e', 1200, 220);
    storeCorner('c', 1180, 700);
    storeCorner('z', 420, 680);
    struct Case {
        int penX, penY, cursorX, cursorY;
    } cases[] = {
        {800, 450, 800, 450},  {410, 210, 0, 0},   {1190, 690, 1600, 900},
        {300, 100, -225, -206}, {409, 209, -2, -1},  // truncation toward zero
    };
    for (const Case& c : cases) {
        penTo(c.penX, c.penY);
        EXPECT_EQ(bounds(), (std::vector<std::string>{"410", "1190", "210", "690"}));
        EXPECT_EQ(app->cursorX, c.cursorX) << "pen " << c.penX << "," << c.penY;
        EXPECT_EQ(app->cursorY, c.cursorY) << "pen " << c.penX << "," << c.penY;
        // The ring is drawn from the cursor of the frame before, so it needs one more frame to
        // catch up.
        step();
        EXPECT_EQ(ring().x, float(c.cursorX));
        EXPECT_EQ(ring().y, float(c.cursorY));
    }
}

// The other corners are still (0, 0), so left is 200 and right 0: the range runs backwards. Pen x
// 100 lies halfway, at (100 - 200) / (0 - 200) = 0.5, hence cursor 800.
TEST_F(CalibrationTest, OnlyTopLeftStoredMirrorsBothAxes) {
    storeCorner('q', 400, 200);
    penTo(100, 50);
    EXPECT_EQ(bounds(), (std::vector<std::string>{"200", "0", "100", "0"}));
    EXPECT_EQ(app->cursorX, 800);
    EXPECT_EQ(app->cursorY, 450);
}

// With all corners at (0, 0) both input ranges have no width, and the expected result is 0 for any
// pen. The ring can be checked without another step because the previous cursor was 0 as well.
TEST_F(CalibrationTest, WithoutCornersTheCursorStaysAtTheOrigin) {
    for (auto [x, y] : {std::pair{800, 450}, {0, 0}, {1599, 899}, {3, 700}}) {
        penTo(x, y);
        EXPECT_EQ(app->cursorX, 0);
        EXPECT_EQ(app->cursorY, 0);
        EXPECT_EQ(ring().x, 0.0f);
        EXPECT_EQ(ring().y, 0.0f);
    }
}

TEST_F(CalibrationTest, StoringACornerAgainReplacesIt) {
    storeCorner('q', 400, 200);
    storeCorner('q', 500, 300);
    // Lets the second key press take effect; until then the corner still holds (400, 200).
    step();
    EXPECT_EQ(app->topLeft.x, 500);
    EXPECT_EQ(app->topLeft.y, 300);
    EXPECT_EQ(textAt(lastFrame(), 10, 890), "500");
    EXPECT_EQ(textAt(lastFrame(), 50, 890), "300");
}

TEST_F(CalibrationTest, EachKeyStoresItsOwnCorner) {
    struct Case {
        int key;
        ofPointInt ofApp::*corner;
    } cases[] = {{'q', &ofApp::topLeft}, {'e', &ofApp::topRight}, {'c', &ofApp::bottomRight}, {'z', &ofApp::bottomLeft}};
    int n = 0;
    for (const Case& c : cases) {
        ++n;
        // Different coordinates for each key show up a value stored in the wrong corner: 'q' gets
        // (100, 50), 'e' (200, 100), and so on.
        storeCorner(c.key, 100 * n, 50 * n);
        step();
        for (const Case& other : cases) {
            const ofPointInt p = app->*other.corner;
            // The position in the table tells whether this corner's key has been pressed yet;
            // corners further on must still be zero.
            const bool stored = &other - cases < n;
            const int k = int(&other - cases) + 1;
            EXPECT_EQ(p.x, stored ? 100 * k : 0) << "key " << char(c.key);
            EXPECT_EQ(p.y, stored ? 50 * k : 0) << "key " << char(c.key);
        }
    }
}

// With only bottomRight stored, right is 1200 / 2 = 600 and bottom 400, so pen (300, 200) gives
// cursor (800, 450). After 'q' left is 150 and top 100: (300 - 150) * 1600 / 450 = 533.3, cut to
// 533. After 'z' left is 300, exactly at the pen, so x becomes 0.
TEST_F(CalibrationTest, ACornerKeyChangesTheBoundsNextFrameAndTheRingOneLater) {
    storeCorner('c', 1200, 800);
    penTo(300, 200);
    step();
    ASSERT_EQ(bounds(), (std::vector<std::string>{"0", "600", "0", "400"}));
    ASSERT_EQ(ring().x, 800.0f);
    ASSERT_EQ(ring().y, 450.0f);

    struct Case {
        int key;
        std::vector<std::string> bounds;
        float ringX, ringY;
    } cases[] = {
        {'q', {"150", "600", "100", "400"}, 533, 300},  // topLeft = (300, 200)
        {'z', {"300", "600", "100", "500"}, 0, 225},    // bottomLeft = (300, 200)
    };
    for (const Case& c : cases) {
        // Taken before the key press, to compare with the ring of the frame that handles the key.
        const RecordedCall before = ring();
        press(c.key);
        step();
        EXPECT_EQ(bounds(), c.bounds) << "key " << char(c.key);
        EXPECT_EQ(ring().x, before.x) << "the ring moves one frame later";
        EXPECT_EQ(ring().y, before.y);
        step();
        EXPECT_EQ(ring().x, c.ringX) << "key " << char(c.key);
        EXPECT_EQ(ring().y, c.ringY) << "key " << char(c.key);
    }
}

}  // namespace
}  // namespace app_test
