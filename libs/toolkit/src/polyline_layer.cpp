#include "ofPolylineLayer.h"

#include "ofGraphics.h"

ofPolylineLayer::~ofPolylineLayer() {
    // The name only means something to the renderer that made it; any other
    // ignores it, and once the loop has gone, so has its context.
    if (layer_ != 0) {
        if (of::Renderer* r = of::currentRenderer()) r->deleteLayer(layer_);
    }
}

bool ofPolylineLayer::onlyGrew(const std::vector<ofPolyline>& lines) const {
    if (lines.size() < drawn_.size()) return false;
    for (size_t i = 0; i < drawn_.size(); ++i) {
        const Drawn& d = drawn_[i];
        const ofPolyline& line = lines[i];
        if (line.history() != d.history || line.size() < d.points) return false;
        // Points after the closing segment move it.
        if (d.closed && line.size() != d.points) return false;
    }
    return true;
}

void ofPolylineLayer::drawEach(const std::vector<ofPolyline>& lines) {
    for (const ofPolyline& line : lines) line.draw();
}

bool ofPolylineLayer::hasNewSegments(const ofPolyline& line, const Drawn& d) {
    const size_t n = line.size();
    return n >= 2 && (n > d.points || (line.isClosed() && !d.closed));
}

void ofPolylineLayer::addNewSegments(of::Renderer& r, const ofPolyline& line, Drawn& d, const ofStyle& style) {
    const std::vector<ofVec3f>& p = line.getVertices();
    const size_t n = p.size();
    // From the last point already drawn, so the new segments join on.
    const size_t from = d.points > 0 ? d.points - 1 : 0;
    if (n >= from + 2) r.drawPolyline(p.data() + from, n - from, false, style);
    // The loop's closing segment, from the last point back to the first.
    if (line.isClosed() && !d.closed && n >= 2) {
        const ofVec3f closing[2] = {p[n - 1], p[0]};
        r.drawPolyline(closing, 2, false, style);
    }
    d = Drawn{line.history(), n, line.isClosed()};
}

void ofPolylineLayer::draw(const std::vector<ofPolyline>& lines) {
    of::Renderer* r = of::currentRenderer();
    if (!r) return;
    const ofStyle& style = ofGetStyle();
    if (!r->hasLayers() || style.color.a != 255) {
        drawEach(lines);
        return;
    }
    const bool kept = r->layerKept(layer_) && style.lineWidth == lineWidth_ && onlyGrew(lines);
    if (!kept) drawn_.clear();
    for (size_t i = drawn_.size(); i < lines.size(); ++i) drawn_.push_back(Drawn{lines[i].history(), 0, false});

    // A layer to empty, or segments it does not hold yet.
    bool add = !kept && layer_ != 0;
    for (size_t i = 0; i < lines.size() && !add; ++i) add = hasNewSegments(lines[i], drawn_[i]);
    if (add) {
        if (!r->beginLayer(layer_, !kept)) {
            drawn_.clear();
            drawEach(lines);
            return;
        }
        lineWidth_ = style.lineWidth;
        for (size_t i = 0; i < lines.size(); ++i) addNewSegments(*r, lines[i], drawn_[i], style);
        r->endLayer();
    }
    r->drawLayer(layer_, style.color);
}
