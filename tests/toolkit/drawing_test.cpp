/*
 * Checks what the drawing functions hand to the current renderer, using one that records calls
 * instead of drawing. The fixture makes its recorder current, the tests set global state and draw,
 * and the recorded calls are then compared with the arguments and the style in force at each draw.
 * The ellipse vertices are computed straight into a buffer, so their test needs neither fixture
 * nor renderer.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "ofGraphics.h"
#include "ofPolyline.h"
#include "ofRecordingRenderer.h"

namespace {

using of::RecordedCall;

// Drawing goes to a recording renderer made current for the test.
class Drawing : public ::testing::Test {
protected:
    // Style and current renderer are global, so each test starts from the default state and leaves
    // none of its own behind.
    void SetUp() override {
        ofResetGraphicsState();
        of::setCurrentRenderer(&rec_);
    }
    void TearDown() override {
        // The renderer is unset before rec_ is destroyed with the fixture; otherwise the global
        // pointer would dangle.
        of::setCurrentRenderer(nullptr);
        ofResetGraphicsState();
    }
    of::RecordingRenderer rec_;
};

TEST_F(Drawing, PolylineEmptyOpenClosed) {
    ofPolyline line;
    line.draw();
    EXPECT_TRUE(rec_.calls().empty()) << "an empty polyline draws nothing";

    line.addVertex(ofVec3f(1, 2, 0));
    line.addVertex(3, 4);
    line.addVertex(5, 6);
    line.draw();
    ASSERT_EQ(rec_.calls().size(), 1u);
    // This reference is used only before the next draw, since recording another call may move the
    // stored ones. Later checks index calls() afresh.
    const RecordedCall& open = rec_.calls()[0];
    EXPECT_EQ(open.kind, RecordedCall::Polyline);
    EXPECT_FALSE(open.closed) << "open: a line strip";
    EXPECT_EQ(open.count, 3u);
    EXPECT_EQ(open.points, line.getVertices().data()) << "drawn from the polyline's own storage";

    line.close();
    EXPECT_EQ(line.size(), 3u) << "closing adds no point";
    line.draw();
    ASSERT_EQ(rec_.calls().size(), 2u);
    EXPECT_TRUE(rec_.calls()[1].closed) << "closed: a line loop";
    EXPECT_EQ(rec_.calls()[1].count, 3u);

    ofPolyline closedEmpty;
    closedEmpty.close();
    closedEmpty.draw();
    EXPECT_EQ(rec_.calls().size(), 2u) << "an empty closed stroke draws nothing";
}

TEST_F(Drawing, LongPolylineIsOneCall) {
    ofPolyline line;
    // The coordinates wrap within 1600 x 900. What counts is the number of points: the stroke must
    // not be split into batches, even at this length.
    for (int i = 0; i < 100000; ++i) line.addVertex(static_cast<float>(i % 1600), static_cast<float>(i % 900));
    line.draw();
    ASSERT_EQ(rec_.calls().size(), 1u);
    EXPECT_EQ(rec_.calls()[0].count, 100000u);
}

// All four draws come before the first check, with the state changed between them. A record that
// referred to the current style, rather than keeping its own, would show the last colour (10, 20,
// 30, 40) in every call.
TEST_F(Drawing, EveryCallCarriesTheStateItWasMadeIn) {
    ofNoFill();
    ofSetColor(255, 255, 255);
    ofSetLineWidth(5);
    ofSetCircleResolution(60);
    ofDrawEllipse(100, 200, 30, 30);

    ofSetColor(ofColor::fromBytes(120, 80, 200, 128));
    ofSetLineWidth(2);
    ofPolyline line;
    line.addVertex(0, 0);
    line.draw();

    ofSetColor(200);
    ofDrawBitmapString("410", 100, 890, 0);

    ofSetColor(10, 20, 30, 40);
    ofDrawBitmapString("x", 1, 2);

    const auto& c = rec_.calls();
    ASSERT_EQ(c.size(), 4u);
    EXPECT_EQ(c[0].kind, RecordedCall::Ellipse);
    EXPECT_EQ(c[0].style.color, ofColor::fromBytes(255, 255, 255, 255));
    EXPECT_EQ(c[0].style.lineWidth, 5.0f);
    EXPECT_FALSE(c[0].style.fill);
    EXPECT_EQ(c[0].style.circleResolution, 60);
    EXPECT_EQ(c[0].x, 100.0f);
    EXPECT_EQ(c[0].y, 200.0f);
    EXPECT_EQ(c[0].w, 30.0f);
    EXPECT_EQ(c[0].h, 30.0f);

    EXPECT_EQ(c[1].style.color, ofColor::fromBytes(120, 80, 200, 128)) << "ofSetColor(color) keeps its alpha";
    EXPECT_EQ(c[1].style.lineWidth, 2.0f);
    EXPECT_EQ(c[1].count, 1u) << "a single point is still one call";

    EXPECT_EQ(c[2].kind, RecordedCall::Text);
    EXPECT_EQ(c[2].text, "410");
    EXPECT_EQ(c[2].style.color, ofColor::fromBytes(200, 200, 200, 255)) << "gray: alpha 255";
    EXPECT_EQ(c[2].y, 890.0f);

    EXPECT_EQ(c[3].style.color, ofColor::fromBytes(10, 20, 30, 40));
    EXPECT_EQ(ofGetStyle().color, ofColor::fromBytes(10, 20, 30, 40)) << "state persists";
}

TEST_F(Drawing, NothingHappensWithoutARenderer) {
    // Replaces the recorder that SetUp made current. The draws must return without a renderer to
    // call, and the empty record shows that none still reached the old one.
    of::setCurrentRenderer(nullptr);
    ofPolyline line;
    line.addVertex(1, 1);
    line.draw();
    ofDrawEllipse(0, 0, 10, 10);
    ofDrawBitmapString("abc", 0, 0);
    EXPECT_TRUE(rec_.calls().empty());
}

TEST_F(Drawing, BackgroundColourIsKept) {
    ofSetBackgroundColor(200, 200, 200, 255);
    EXPECT_EQ(ofGetBackgroundColor(), ofColor::fromBytes(200, 200, 200, 255));
    ofSetBackgroundColor(ofColor::fromBytes(1, 2, 3, 4));
    EXPECT_EQ(ofGetBackgroundColor(), ofColor::fromBytes(1, 2, 3, 4));
}

TEST(EllipseVertices, ClosedNGonOnTheEllipse) {
    struct Case { float x, y, w, h; int n; int expected; };
    // The last two cases ask for 2 and -5 vertices and expect 3, the fewest that make a polygon.
    // The function writes that raised number, so the buffer is sized by `expected` and not by n.
    const Case cases[] = {{800, 450, 30, 30, 60, 60}, {0, 0, 40, 20, 4, 4}, {10, 10, 8, 8, 2, 3}, {10, 10, 8, 8, -5, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "n=" << c.n);
        std::vector<ofVec3f> v(static_cast<size_t>(c.expected));
        of::ellipseVertices(c.x, c.y, c.w, c.h, c.n, v.data());
        for (int k = 0; k < c.expected; ++k) {
            // Vertex k lies at k / expected of a full turn. The 40 x 20 ellipse with 4 vertices
            // gives (20, 0), (0, 10), (-20, 0), (0, -10).
            const double a = 2.0 * M_PI * k / c.expected;
            EXPECT_NEAR(v[k].x, c.x + c.w / 2 * std::cos(a), 1e-3);
            EXPECT_NEAR(v[k].y, c.y + c.h / 2 * std::sin(a), 1e-3);
            EXPECT_EQ(v[k].z, 0.0f);
        }
        // The first vertex is on the +x axis; nothing repeats it at the end.
        EXPECT_NEAR(v[0].x, c.x + c.w / 2, 1e-4);
        // The last vertex is one step short of the full turn. With 60 vertices it is at 354
        // degrees, x about 814.92 against 815 for the first, which the tolerance of 0.001 tells
        // apart.
        EXPECT_NEAR(v.back().x, c.x + c.w / 2 * std::cos(2 * M_PI * (c.expected - 1) / c.expected), 1e-3);
    }
}

}  // namespace
