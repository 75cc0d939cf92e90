// Start-up, the palette, and the numeric read-outs along the bottom edge.
#include <algorithm>
#include <set>
#include <tuple>

#include "app_fixture.h"
#include "ofLog.h"
#include "ofUtils.h"

namespace app_test {
namespace {

// Tells bounds and corners from palette entries, whose random channels stay below 255 and so
// cannot give white.
const ofColor kWhite = ofColor::fromBytes(255, 255, 255, 255);

// Writes the corners straight into the application, with a negative and an odd value among them so
// that the halving of the bounds has to round.
class ReadoutTest : public NoDeviceAppTest {
protected:
    void SetUp() override {
        NoDeviceAppTest::SetUp();
        app->topLeft = {400, 200};
        app->topRight = {1200, 220};
        app->bottomRight = {1180, 700};
        app->bottomLeft = {-421, 681};
    }
    // Every text of the last frame as (text, x, y offset from the bottom, colour).
    std::set<std::tuple<std::string, float, float>> whiteTexts(int height) const {
        // A set ignores drawing order and merges equal entries, so the test checks the number of
        // texts and their order separately. Heights are turned into distances from the bottom,
        // which lets one expected set serve different window sizes.
        std::set<std::tuple<std::string, float, float>> out;
        for (const TextAt& t : textsOf(lastFrame()))
            if (t.color == kWhite) out.insert({t.text, t.x, float(height) - t.y});
        return out;
    }
};

TEST_F(ReadoutTest, BoundsAndCornersAtTheirPlaces) {
    // Bounds: left (400 - 421) / 2 = -10 (toward zero), right 1190, top 210, bottom 690.
    const std::set<std::tuple<std::string, float, float>> expected = {
        {"-10", 100, 10}, {"1190", 100, 25}, {"210", 100, 40}, {"690", 100, 55},
        {"400", 10, 10},  {"200", 50, 10},   {"1200", 10, 25}, {"220", 50, 25},
        {"1180", 10, 40}, {"700", 50, 40},   {"-421", 10, 55}, {"681", 50, 55},
    };
    // The bottom bound, (700 + 681) / 2 = 690.5, is also cut, to 690. The height of 55 puts the
    // fourth row at y = 0, where its texts must still be drawn.
    for (const auto& [w, h] : {std::pair{1600, 900}, {1000, 600}, {1600, 55}}) {
        if (w != 1600 || h != 900) window.resize(w, h);
        step();
        EXPECT_EQ(whiteTexts(h), expected) << w << "x" << h;
        const std::vector<TextAt> texts = textsOf(lastFrame());
        ASSERT_EQ(texts.size(), 17u);
        // Bounds first (step 7), then the corners (step 9), then the palette.
        EXPECT_EQ(texts[0].text, "-10");
        EXPECT_EQ(texts[4].text, "400");
        // The palette row has its own distance from the bottom, 20, and starts after the 12 white
        // texts.
        EXPECT_EQ(texts[12].y, float(h - 20));
    }
    // At 1600 x 900 the rows are at 890, 875, 860 and 845.
    window.resize(1600, 900);
    step();
    EXPECT_EQ(textAt(lastFrame(), 10, 890), "400");
    EXPECT_EQ(textAt(lastFrame(), 50, 875), "220");
    EXPECT_EQ(textAt(lastFrame(), 100, 860), "210");
    EXPECT_EQ(textAt(lastFrame(), 10, 845), "-421");
}

TEST_F(ReadoutTest, PaletteEntriesInTheirOwnColours) {
    step();
    const std::vector<TextAt> texts = textsOf(lastFrame());
    ASSERT_EQ(texts.size(), 17u);
    for (int i = 0; i < 5; ++i) {
        // Entries follow the 12 bound and corner texts. They begin at x = 300 and are 200 apart,
        // so the fifth stands at 1100.
        const TextAt& t = texts[12 + i];
        const ofColor c = app->palette[i];
        EXPECT_EQ(t.text, std::to_string(c.r) + ", " + std::to_string(c.g) + ", " + std::to_string(c.b) + ", 255");
        EXPECT_EQ(t.color, c);
        EXPECT_EQ(t.x, float(300 + 200 * i));
        EXPECT_EQ(t.y, 880.0f);
    }
}

TEST_F(ReadoutTest, PaletteEntryShowsItsFourChannels) {
    // Changed after set-up, so the text must come from the current entry. Three different channel
    // values also reveal a swapped order.
    app->palette[0] = ofColor::fromBytes(120, 80, 200, 255);
    step();
    const std::vector<TextAt> texts = textsOf(lastFrame());
    ASSERT_EQ(texts.size(), 17u);
    EXPECT_EQ(texts[12].text, "120, 80, 200, 255");
    EXPECT_EQ(texts[12].color, ofColor::fromBytes(120, 80, 200, 255));
    EXPECT_EQ(texts[12].x, 300.0f);
}

using StartupTest = AppTest;

// Runs with the simulated device, as the checks of the capture calls need one. It also pins the
// verbose log level, which is why tear-down sets the level back.
TEST_F(StartupTest, SetupLeavesTheStartingState) {
    EXPECT_EQ(ofGetLogLevel(), OF_LOG_VERBOSE);
    EXPECT_EQ(ofGetBackgroundColor(), ofColor::fromBytes(200, 200, 200, 255));
    EXPECT_EQ(loop.frameRate(), 60);
    // A pixel must exceed the threshold to count, so with 254 only the value 255 does.
    EXPECT_EQ(app->threshold, 254);
    EXPECT_EQ(app->grayImage.getWidth(), 640.0f);
    EXPECT_EQ(app->grayImage.getHeight(), 480.0f);
    for (size_t i = 0; i < app->grayImage.getPixels().size(); ++i) ASSERT_EQ(app->grayImage.getPixels()[i], 0);
    EXPECT_EQ(std::tie(app->spotX, app->spotY, app->penX, app->penY, app->cursorX, app->cursorY),
              std::make_tuple(0, 0, 0, 0, 0, 0));
    EXPECT_FALSE(app->drawing);
    EXPECT_EQ(app->cursorLineWidth, 2);
    EXPECT_TRUE(app->strokes.empty());
    EXPECT_EQ(app->strokeColor, kWhite);
    for (const ofPointInt* c : {&app->topLeft, &app->topRight, &app->bottomRight, &app->bottomLeft}) {
        EXPECT_EQ(c->x, 0);
        EXPECT_EQ(c->y, 0);
    }
    // Infrared capture from the first device.
    const std::vector<std::string> calls = kinect_sim::calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "open_device 0"), calls.end());
    EXPECT_NE(std::find(calls.begin(), calls.end(), "set_video_mode 0 " + std::to_string(FREENECT_VIDEO_IR_8BIT)),
              calls.end());
    // Before any frame arrives the scan finds nothing.
    step(3);
    EXPECT_EQ(app->spotX, 0);
    EXPECT_EQ(app->spotY, 0);
}

TEST_F(StartupTest, PaletteIsFifteenDrawsInOrderRedGreenBlue) {
    // Restarts the generator from the seed used before set-up, so the draws below repeat those of
    // the application. One extra or missing draw in set-up would shift the values that follow.
    ofSeedRandom(seed);
    for (int i = 0; i < 5; ++i) {
        // Separate statements fix the order of the draws; as arguments of a single call they could
        // be evaluated in any order.
        const int r = static_cast<int>(ofRandom(50, 255));
        const int g = static_cast<int>(ofRandom(50, 255));
        const int b = static_cast<int>(ofRandom(50, 255));
        EXPECT_EQ(app->palette[i], ofColor::fromBytes(r, g, b, 255)) << "entry " << i;
    }
}

// Another run seeds the generator differently: another palette, same ranges.
TEST(PaletteRuns, EveryRunDrawsItsOwnPaletteWithinRange) {
    // Collects the 15 channels of each run; 200 different entries at the end mean that no two
    // seeds gave the same palette.
    std::set<std::vector<int>> palettes;
    for (unsigned seed = 1; seed <= 200; ++seed) {
        ofSeedRandom(seed);
        ofApp app{};
        // Only the palette matters here: no window, no device.
        app.setup();
        std::vector<int> channels;
        for (const ofColor& c : app.palette) {
            for (int v : {int(c.r), int(c.g), int(c.b)}) {
                EXPECT_GE(v, 50);
                // The upper limit of the draw, 255, is exclusive and the result is truncated, so
                // 254 is the largest channel.
                EXPECT_LE(v, 254);
                channels.push_back(v);
            }
            EXPECT_EQ(c.a, 255);
        }
        palettes.insert(channels);
        // Closes the capture object before the shared context, and empties the context so that the
        // next round starts afresh.
        app.kinect.close();
        ofxKinect::kinectContext.closeAll();
        ofxKinect::kinectContext.clear();
    }
    EXPECT_EQ(palettes.size(), 200u);
    ofSetLogLevel(OF_LOG_NOTICE);
}

using NoDeviceTest = NoDeviceAppTest;

// One frame finds the pen, then both keys are handled at the start of the second, which makes 1 +
// 3 = 4 frames. Only topLeft is stored, so left is (800 + 0) / 2 = 400 and top 450 / 2 = 225.
TEST_F(NoDeviceTest, WindowRunsAndShowsTheStoredValues) {
    placePen(800, 450);
    step();
    press('q');
    press(' ');
    step(3);
    EXPECT_TRUE(window.shown());
    EXPECT_EQ(window.framesShown(), 4u);
    EXPECT_FALSE(app->kinect.isConnected());
    EXPECT_EQ(textAt(lastFrame(), 10, 890), "800");
    EXPECT_EQ(textAt(lastFrame(), 50, 890), "450");
    EXPECT_EQ(textAt(lastFrame(), 100, 890), "400");
    EXPECT_EQ(textAt(lastFrame(), 100, 860), "225");
    EXPECT_EQ(ring().style.lineWidth, 5.0f);
    EXPECT_EQ(app->strokes.size(), 1u);
}

}  // namespace
}  // namespace app_test
