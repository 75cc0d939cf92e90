#pragma once
// Draws a list of polylines that only grow at their end, as calling draw() on
// each in the current style would, pixel for pixel, but at a cost that does
// not grow with their points: what is drawn stays in an off-screen layer of
// the renderer, only the segments added since the last draw are drawn into
// it, and the layer is put on screen in the current colour. Anything else
// (fewer polylines or points, a polyline reopened, replaced or grown after
// closing, another line width, a new window size or context) draws the
// layer anew. A renderer without layers, and a translucent colour (which
// blends where segments overlap), get every polyline drawn every time.
// Main thread only.
#include <cstddef>
#include <vector>
#include "ofPolyline.h"
#include "ofRenderer.h"

class ofPolylineLayer {
public:
    ofPolylineLayer() = default;
    ~ofPolylineLayer();
    ofPolylineLayer(const ofPolylineLayer&) = delete;
    ofPolylineLayer& operator=(const ofPolylineLayer&) = delete;

    void draw(const std::vector<ofPolyline>& lines);

private:
    // What the layer holds of one polyline.
    struct Drawn {
        unsigned long long history;
        size_t points;
        bool closed;  // with its closing segment
    };
    bool onlyGrew(const std::vector<ofPolyline>& lines) const;
    static void drawEach(const std::vector<ofPolyline>& lines);
    static bool hasNewSegments(const ofPolyline& line, const Drawn& d);
    static void addNewSegments(of::Renderer& r, const ofPolyline& line, Drawn& d, const ofStyle& style);

    std::vector<Drawn> drawn_;
    unsigned layer_ = 0;  // the renderer's name for it
    float lineWidth_ = 0;
};
