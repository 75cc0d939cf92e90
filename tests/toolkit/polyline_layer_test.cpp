// What ofPolylineLayer sends to a renderer with layers: only the segments
// added since the last frame, and everything again when what the layer holds
// no longer matches the polylines. (Its pixels are compared with drawing
// everything anew in polyline_layer_display_test.cpp.)
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ofGraphics.h"
#include "ofPolylineLayer.h"
#include "ofRecordingRenderer.h"

namespace {

// A renderer that has layers and records what goes into them.
class LayerRecorder : public of::RecordingRenderer {
public:
    // What one draw did. The fixture clears it before each draw, so nothing carries over from an
    // earlier frame.
    struct Frame {
        bool began = false, fresh = false;
        std::vector<std::vector<ofVec3f>> strips;  // drawn into the layer
        size_t drawnAnew = 0;                      // polylines drawn straight to the window
        bool composited = false;
        ofColor color;
    };

    bool hasLayers() const override { return layers; }
    // name_ is 0 until a layer has begun, so the check for 0 keeps an id of 0 from counting as a
    // kept layer.
    bool layerKept(unsigned id) const override { return id != 0 && id == name_ && !lost; }
    bool beginLayer(unsigned& id, bool fresh) override {
        if (failBegin) return false;
        // With an id other than the current name, or a lost layer, there is nothing to add to, so
        // fresh is forced whatever the caller asked. Otherwise the caller's own choice is
        // recorded.
        if (id != name_ || lost) fresh = true;
        // The name goes back through the reference, so that later calls with the caller's id match
        // name_. Beginning also clears lost, as the layer exists again.
        id = name_ = 7;
        lost = false;
        frame.began = true;
        frame.fresh = fresh;
        inLayer_ = true;
        return true;
    }
    void endLayer() override { inLayer_ = false; }
    void drawPolyline(const ofVec3f* points, size_t count, bool closed, const ofStyle& style) override {
        if (inLayer_) {
            EXPECT_FALSE(closed) << "segments go into the layer as strips";
            frame.strips.emplace_back(points, points + count);
        } else {
            ++frame.drawnAnew;
            of::RecordingRenderer::drawPolyline(points, count, closed, style);
        }
    }
    void drawLayer(unsigned id, const ofColor& color) override {
        EXPECT_EQ(id, name_);
        frame.composited = true;
        frame.color = color;
    }

    bool layers = true, lost = false, failBegin = false;
    Frame frame;

private:
    unsigned name_ = 0;
    bool inLayer_ = false;
};

// Builds a polyline from x, y pairs. The count must be even, since the loop steps by two and stops
// only when it lands exactly on the end; an empty list gives no points.
ofPolyline line(std::initializer_list<float> xy, bool closed = false) {
    ofPolyline p;
    for (auto it = xy.begin(); it != xy.end(); it += 2) p.addVertex(*it, *(it + 1));
    if (closed) p.close();
    return p;
}

using Strips = std::vector<std::vector<ofVec3f>>;

std::vector<ofVec3f> pts(std::initializer_list<float> xy) {
    std::vector<ofVec3f> v;
    for (auto it = xy.begin(); it != xy.end(); it += 2) v.emplace_back(*it, *(it + 1), 0.0f);
    return v;
}

class PolylineLayerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ofResetGraphicsState();
        of::setCurrentRenderer(&rec);
        ofSetColor(ofColor::fromBytes(120, 80, 200));
        ofSetLineWidth(2);
    }
    void TearDown() override {
        of::setCurrentRenderer(nullptr);
        ofResetGraphicsState();
    }
    // One frame: what the layer was sent.
    const LayerRecorder::Frame& frame() {
        // The reference returned is to the recorder's single frame, which the next call
        // overwrites. In the tests first, same and grown all refer to it, so each must be checked
        // before frame() runs again.
        rec.frame = {};
        layer->draw(lines);
        return rec.frame;
    }

    LayerRecorder rec;
    // Optional so that a test can put a new layer in its place with emplace(). Declared after rec,
    // it is destroyed before it.
    std::optional<ofPolylineLayer> layer{std::in_place};
    std::vector<ofPolyline> lines;
};

TEST_F(PolylineLayerTest, FirstFrameDrawsEverySegmentThenOnlyWhatIsNew) {
    lines = {line({0, 0, 10, 0, 10, 10}, true), line({50, 50, 60, 60})};
    const auto& first = frame();
    EXPECT_TRUE(first.began && first.fresh);
    EXPECT_EQ(first.strips, (Strips{pts({0, 0, 10, 0, 10, 10}), pts({10, 10, 0, 0}), pts({50, 50, 60, 60})}))
        << "the closed one as a strip and its closing segment, from its last point to its first";
    EXPECT_TRUE(first.composited);
    EXPECT_EQ(first.color, ofColor::fromBytes(120, 80, 200));
    EXPECT_EQ(first.drawnAnew, 0u);

    const auto& same = frame();
    EXPECT_FALSE(same.began) << "nothing new: the layer is only put on screen";
    EXPECT_TRUE(same.composited);

    lines[1].addVertex(70, 60);
    const auto& grown = frame();
    EXPECT_TRUE(grown.began);
    EXPECT_FALSE(grown.fresh);
    EXPECT_EQ(grown.strips, (Strips{pts({60, 60, 70, 60})})) << "from the last point drawn";

    // Points added between two frames go out as one strip: three new points after (70, 60) make
    // four points, three segments.
    for (int i = 0; i < 3; ++i) lines[1].addVertex(80.0f + i, 60);
    EXPECT_EQ(frame().strips, (Strips{pts({70, 60, 80, 60, 81, 60, 82, 60})}));

    lines[1].close();
    EXPECT_EQ(frame().strips, (Strips{pts({82, 60, 50, 50})})) << "closing adds the closing segment only";

    // Growing the vector may relocate the polylines already drawn. A move hands their history
    // over, while copies would get histories of their own and no longer pass for the same
    // polylines.
    lines.emplace_back();
    lines.back().addVertex(5, 5);
    EXPECT_FALSE(frame().began) << "a new stroke's first point is no segment yet";
    lines.back().addVertex(6, 5);
    EXPECT_EQ(frame().strips, (Strips{pts({5, 5, 6, 5})}));
}

TEST_F(PolylineLayerTest, OnePointAndEmptyPolylinesSendNothingAndMakeNoLayer) {
    lines = {line({1, 1}), line({2, 2}, true), ofPolyline{}, line({}, true)};
    for (int f = 0; f < 2; ++f) {
        const auto& fr = frame();
        EXPECT_FALSE(fr.began) << "frame " << f;
        EXPECT_TRUE(fr.strips.empty());
        EXPECT_EQ(fr.drawnAnew, 0u);
    }
}

// Each change that is not growth at the end makes the layer start again with
// every segment the polylines have now.
TEST_F(PolylineLayerTest, AnythingButGrowthDrawsTheLayerAnew) {
    // Counting points would miss some of these: the cleared polyline comes back with two points as
    // before, and the replaced one goes from two to three, just as growth would.
    const std::vector<std::pair<std::string, std::function<void(std::vector<ofPolyline>&, LayerRecorder&)>>> cases = {
        {"a polyline removed", [](auto& l, auto&) { l.erase(l.begin()); }},
        {"a polyline cleared and grown again", [](auto& l, auto&) { l[1].clear(); l[1].addVertex(1, 2); l[1].addVertex(3, 4); }},
        {"a polyline reopened", [](auto& l, auto&) { l[0].setClosed(false); }},
        {"a point after the closing segment", [](auto& l, auto&) { l[0].addVertex(99, 99); }},
        {"a polyline replaced by a longer one", [](auto& l, auto&) { l[1] = line({7, 7, 8, 8, 9, 9}); }},
        {"another line width", [](auto&, auto&) { ofSetLineWidth(3); }},
        {"the layer lost (new size or context)", [](auto&, auto& r) { r.lost = true; }},
    };
    for (const auto& [what, change] : cases) {
        SCOPED_TRACE(what);
        // A new layer and the usual width undo the previous case, so the first frame() fills the
        // layer and only the change can make the second start again.
        layer.emplace();
        ofSetLineWidth(2);
        lines = {line({0, 0, 10, 0, 10, 10}, true), line({50, 50, 60, 60})};
        frame();
        change(lines, rec);
        // Worked out after the change, from the polylines as they are now: reopening the first
        // leaves its three-point strip without the closing pair.
        Strips all;
        for (const ofPolyline& p : lines) {
            const auto& v = p.getVertices();
            if (v.size() >= 2) all.push_back(v);
            if (p.isClosed() && v.size() >= 2) all.push_back({v.back(), v.front()});
        }
        const auto& fr = frame();
        EXPECT_TRUE(fr.began && fr.fresh);
        EXPECT_EQ(fr.strips, all);
    }
}

TEST_F(PolylineLayerTest, RecolouringNeedsNoSegmentsAgain) {
    lines = {line({0, 0, 10, 0})};
    frame();
    ofSetColor(ofColor::fromBytes(50, 254, 99));
    const auto& fr = frame();
    // The colour is given to drawLayer as the layer is put on screen, so a new one needs nothing
    // redrawn inside it.
    EXPECT_FALSE(fr.began);
    EXPECT_EQ(fr.color, ofColor::fromBytes(50, 254, 99));
}

// Where the layer cannot give the same pixels, every polyline is drawn anew.
TEST_F(PolylineLayerTest, DrawsEachPolylineWhereTheLayerCannotServe) {
    const std::vector<std::pair<std::string, std::function<void(LayerRecorder&)>>> cases = {
        {"renderer without layers", [](LayerRecorder& r) { r.layers = false; }},
        {"no layer can be made", [](LayerRecorder& r) { r.failBegin = true; }},
        {"translucent colour (overlaps blend twice)", [](LayerRecorder&) { ofSetColor(200, 40, 40, 128); }},
    };
    for (const auto& [what, setUp] : cases) {
        SCOPED_TRACE(what);
        // The cases share one recorder and one layer, so each starts by restoring what an earlier
        // one changed.
        rec.layers = true;
        rec.failBegin = false;
        ofSetColor(ofColor::fromBytes(120, 80, 200));
        setUp(rec);
        lines = {line({0, 0, 10, 0}), line({5, 5, 6, 6}, true)};
        const auto& fr = frame();
        // One call for each polyline: splitting the closed one into a strip and a closing segment
        // would make three.
        EXPECT_EQ(fr.drawnAnew, 2u);
        EXPECT_TRUE(fr.strips.empty());
        EXPECT_FALSE(fr.composited);
    }
}

TEST(PolylineHistory, StaysWhileGrowingOrClosingAndIsNewOtherwise) {
    ofPolyline p;
    const auto h = p.history();
    p.addVertex(1, 2);
    p.close();
    p.setClosed(true);
    EXPECT_EQ(p.history(), h) << "growth at the end and closing keep it";

    ofPolyline copy = p;
    EXPECT_NE(copy.history(), h) << "a copy is a polyline of its own";
    ofPolyline moved = std::move(p);
    EXPECT_EQ(moved.history(), h) << "a move hands it over";
    // The emptied source needs a new history, or two polylines would share h and points added to p
    // could pass for growth of moved.
    EXPECT_NE(p.history(), h);
    EXPECT_EQ(p.size(), 0u);

    for (const auto& [what, change] : std::vector<std::pair<std::string, std::function<void(ofPolyline&)>>>{
             {"clear", [](ofPolyline& q) { q.clear(); }},
             {"reopen", [](ofPolyline& q) { q.setClosed(false); }},
             {"assign", [](ofPolyline& q) { q = ofPolyline{}; }},
         }) {
        // Each case changes a copy, so moved keeps its point and stays closed for the next one;
        // the reopen case needs a closed polyline to start from.
        ofPolyline q = moved;
        const auto before = q.history();
        change(q);
        EXPECT_NE(q.history(), before) << what;
    }
}

}  // namespace
