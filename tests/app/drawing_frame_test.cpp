// The cursor ring, strokes and the keys that change them.
#include "app_fixture.h"

namespace app_test {
namespace {

// Pen positions equal cursor positions here, so expected rings and stroke points can be written as
// window pixels.
class DrawingTest : public NoDeviceAppTest {
protected:
    void SetUp() override {
        // The application object is created in the base set-up, so its corners can be set only
        // after this call.
        NoDeviceAppTest::SetUp();
        // Corners spanning the window: the cursor follows the pen exactly for
        // the positions used here.
        app->topLeft = {0, 0};
        app->topRight = {1600, 0};
        app->bottomRight = {1600, 900};
        app->bottomLeft = {0, 900};
    }
    // The pen at window pixel (x, y), then `frames` frames.
    void penTo(int x, int y, int frames = 1) {
        placePen(x, y);
        // One frame brings the cursor to the pen; a second is needed before the ring is drawn
        // there or a stroke takes the point.
        step(frames);
    }
    // A recorded call points into the stroke's own vertices instead of holding a copy. Use this
    // only while the stroke is unchanged since it was drawn, because an appended point may move
    // them.
    static std::vector<ofVec3f> points(const RecordedCall& c) { return {c.points, c.points + c.count}; }
};

TEST_F(DrawingTest, RingIsAWhite60GonOutlineTwoWideIdleFiveWhileDrawing) {
    penTo(800, 450, 2);
    // Key 0 stands for no press, so the first row checks the idle ring; the two spaces then start
    // and end a stroke.
    for (const auto& [key, width] : {std::pair{0, 2.0f}, {' ', 5.0f}, {' ', 2.0f}}) {
        if (key) press(key);
        step();
        const RecordedCall r = ring();
        EXPECT_EQ(r.x, 800.0f);
        EXPECT_EQ(r.y, 450.0f);
        EXPECT_EQ(r.w, 30.0f);
        EXPECT_EQ(r.h, 30.0f);
        EXPECT_FALSE(r.style.fill);
        EXPECT_EQ(r.style.color, ofColor::fromBytes(255, 255, 255, 255));
        EXPECT_EQ(r.style.circleResolution, 60);
        EXPECT_EQ(r.style.lineWidth, width);
    }
}

TEST_F(DrawingTest, RingIsDrawnFirstAndStrokesOverIt) {
    press(' ');
    // The first frame appends its point after drawing, so the stroke has something to show from
    // the second frame on.
    step(3);
    const std::vector<RecordedCall>& all = renderer.calls();
    // Walks back from the end to just behind the last frame's start marker. That marker carries
    // the background colour and is not part of lastFrame().
    size_t begin = all.size();
    while (begin > 0 && all[begin - 1].kind != RecordedCall::BeginFrame) --begin;
    ASSERT_GT(begin, 0u);
    EXPECT_EQ(all[begin - 1].background, ofColor::fromBytes(200, 200, 200, 255));
    const Frame f = lastFrame();
    // The 17 texts are 4 bounds, 8 corner coordinates and 5 palette entries.
    ASSERT_EQ(f.size(), 2u + 17u) << "one ring, one stroke and 17 read-outs";
    EXPECT_EQ(f[0].kind, RecordedCall::Ellipse);
    EXPECT_EQ(f[1].kind, RecordedCall::Polyline);
    EXPECT_EQ(f[1].style.lineWidth, 2.0f);
}

// Both keys are handled before the next update, so the stroke is opened and closed before a point
// can be added. It stays in the list, but nothing is drawn for it.
TEST_F(DrawingTest, TwoSpacePressesWithoutAFrameLeaveAnEmptyClosedStroke) {
    press(' ');
    press(' ');
    step(2);
    ASSERT_EQ(app->strokes.size(), 1u);
    EXPECT_EQ(app->strokes[0].size(), 0u);
    EXPECT_TRUE(app->strokes[0].isClosed());
    EXPECT_FALSE(app->drawing);
    EXPECT_TRUE(strokesDrawn().empty());
}

TEST_F(DrawingTest, OneFrameOfDrawingGivesOnePoint) {
    penTo(800, 450, 2);
    press(' ');
    step();
    // Handled before the second frame's update, which therefore adds no point.
    press(' ');
    step();
    ASSERT_EQ(app->strokes.size(), 1u);
    ASSERT_EQ(app->strokes[0].size(), 1u);
    EXPECT_EQ(app->strokes[0].getVertices()[0], ofVec3f(800, 450, 0));
    EXPECT_TRUE(app->strokes[0].isClosed());
}

TEST_F(DrawingTest, StrokeIsOpenWhileRecordedAndGainsItsClosingSegmentAfter) {
    penTo(800, 450, 2);
    press(' ');
    // Each frame appends the cursor of the previous frame, after drawing the strokes.
    const std::vector<std::pair<int, int>> path = {{800, 450}, {1000, 450}, {1000, 600}, {600, 300}};
    for (const auto& [x, y] : path) penTo(x, y);
    // Appends the cursor left by the last path position; without this frame the stroke would end
    // at (1000, 600).
    step();
    // The frame appended a point after drawing: the drawn stroke had one less.
    std::vector<RecordedCall> drawn = strokesDrawn();
    ASSERT_EQ(drawn.size(), 1u);
    EXPECT_FALSE(drawn[0].closed);
    EXPECT_EQ(drawn[0].count, 4u) << "shown one frame after appended";
    // The first point appears twice: the first frame appends the cursor from before the path, and
    // the second appends the one that path position (800, 450) produced.
    const std::vector<ofVec3f> expected = {{800, 450, 0}, {800, 450, 0}, {1000, 450, 0}, {1000, 600, 0}, {600, 300, 0}};
    EXPECT_EQ(app->strokes[0].getVertices(), expected);

    press(' ');
    step();
    // Closed, the stroke no longer changes, so the recorded points are its own.
    drawn = strokesDrawn();
    ASSERT_EQ(drawn.size(), 1u);
    EXPECT_TRUE(drawn[0].closed);
    // Compares addresses, not values: a copy with equal points would fail here.
    EXPECT_EQ(drawn[0].points, app->strokes[0].getVertices().data()) << "the renderer gets the stroke's own points";
    EXPECT_EQ(points(drawn[0]), expected);
    step(3);
    EXPECT_EQ(app->strokes[0].size(), 5u) << "a finished stroke takes no more points";
}

TEST_F(DrawingTest, WithThePenOutOfViewTheStrokeRepeatsTheLastPoint) {
    penTo(1000, 450, 2);
    app->grayImage.getPixels().set(0);  // the pen leaves the camera's view
    press(' ');
    // The scan finds no spot, so pen and cursor keep their values, and each of the four frames
    // appends (1000, 450) again. Equal neighbouring points are not merged.
    step(4);
    ASSERT_EQ(app->strokes.size(), 1u);
    ASSERT_EQ(app->strokes[0].size(), 4u);
    for (const ofVec3f& p : app->strokes[0].getVertices()) EXPECT_EQ(p, ofVec3f(1000, 450, 0));
}

TEST_F(DrawingTest, PaletteKeysRecolourEveryStrokeFromTheNextFrame) {
    penTo(800, 450);
    press(' ');
    step(2);
    press(' ');  // a finished stroke
    press(' ');  // and one being recorded
    // Two frames, because the new stroke gets its first point after the first frame's drawing and
    // is drawn in the second.
    step(2);
    for (const RecordedCall& s : strokesDrawn()) EXPECT_EQ(s.style.color, ofColor::fromBytes(255, 255, 255, 255));

    for (int key = '1'; key <= '5'; ++key) {
        press(key);
        step();
        // Keys '1' to '5' select entries 0 to 4. The colour belongs to the application and not to
        // a stroke, so the finished stroke changes along with the one being recorded.
        const ofColor want = app->palette[key - '1'];
        EXPECT_EQ(app->strokeColor, want);
        const std::vector<RecordedCall> drawn = strokesDrawn();
        ASSERT_EQ(drawn.size(), 2u);
        for (const RecordedCall& s : drawn) {
            EXPECT_EQ(s.style.color, want) << "key " << char(key);
            EXPECT_EQ(s.style.lineWidth, 2.0f);
        }
        EXPECT_EQ(ring().style.color, ofColor::fromBytes(255, 255, 255, 255)) << "the ring stays white";
    }
}

// Odd presses open a stroke and even ones close it. Three presses before the first frame leave an
// empty closed stroke and an open one; the fifth press opens the third stroke.
TEST_F(DrawingTest, HeldSpaceTogglesOnEveryRepeat) {
    // Auto-repeats between frames and across frames.
    press(' ');
    press(' ');
    press(' ');
    step();
    EXPECT_TRUE(app->drawing);
    EXPECT_EQ(app->cursorLineWidth, 5);
    ASSERT_EQ(app->strokes.size(), 2u);
    EXPECT_TRUE(app->strokes[0].isClosed());
    EXPECT_FALSE(app->strokes[1].isClosed());
    press(' ');
    step();
    press(' ');
    step();
    EXPECT_TRUE(app->drawing);
    ASSERT_EQ(app->strokes.size(), 3u);
    EXPECT_TRUE(app->strokes[1].isClosed());
    EXPECT_FALSE(app->strokes[2].isClosed());
}

TEST_F(DrawingTest, KeysOutsideTheTableChangeNothing) {
    // Puts the pen away from all the corners, so a key that wrongly stored one would change a
    // value checked below: topLeft.x, for example, would become 800.
    penTo(800, 450, 2);
    // Shifted letters and digits, neighbours of the handled codes, controls.
    const int ignored[] = {'Q', 'E', 'C', 'Z', 'F', '!', '@', '#', '$', '%', '0', '6', 31, 33, 48, 54,
                           98, 100, 103, 112, 114, 121, 123, 13, 9, 0, -1, 256, 0x10000};
    for (int key : ignored) press(key);
    step();
    EXPECT_EQ(app->topLeft.x, 0);
    EXPECT_EQ(app->bottomLeft.y, 900);
    EXPECT_EQ(app->bottomRight.x, 1600);
    EXPECT_EQ(app->topRight.x, 1600);
    EXPECT_TRUE(app->strokes.empty());
    EXPECT_FALSE(app->drawing);
    EXPECT_EQ(app->strokeColor, ofColor::fromBytes(255, 255, 255, 255));
    EXPECT_FALSE(window.isFullscreen());
    EXPECT_EQ(app->cursorLineWidth, 2);
}

TEST_F(DrawingTest, FTogglesFullScreenAndTheReadOutsFollowTheBottom) {
    press('f');
    step();
    ASSERT_TRUE(window.isFullscreen());
    // Full screen is 1920 x 1080, so the lowest row moves from 890 to 1080 - 10 = 1070 and the
    // fourth to 1080 - 55 = 1025. The key is handled before drawing, so the same frame already
    // shows this.
    EXPECT_EQ(textAt(lastFrame(), 10, 1070), "0");
    EXPECT_EQ(textAt(lastFrame(), 100, 1025), "900") << "bottom bound beside bottomLeft";
    press('f');
    step();
    EXPECT_FALSE(window.isFullscreen());
    EXPECT_EQ(textAt(lastFrame(), 100, 845), "900");
}

}  // namespace
}  // namespace app_test
