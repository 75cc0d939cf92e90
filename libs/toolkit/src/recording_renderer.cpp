/*
 * Turns frame starts and drawing calls into tagged records in one list, kept in call order, from
 * which the newest frame can be copied out.
 */
#include "ofRecordingRenderer.h"

namespace of {

void RecordingRenderer::beginFrame(const ofColor& background, int width, int height) {
    // Clearing here, not when a frame ends, leaves the finished frame readable until the next one
    // begins.
    if (keepOnlyLast_) calls_.clear();
    RecordedCall c;
    c.kind = RecordedCall::BeginFrame;
    c.background = background;
    c.width = width;
    c.height = height;
    calls_.push_back(std::move(c));
}

void RecordingRenderer::drawPolyline(const ofVec3f* points, size_t count, bool closed, const ofStyle& style) {
    RecordedCall c;
    c.kind = RecordedCall::Polyline;
    c.style = style;
    c.points = points;
    c.count = count;
    c.closed = closed;
    calls_.push_back(std::move(c));
}

void RecordingRenderer::drawEllipse(float x, float y, float w, float h, const ofStyle& style) {
    RecordedCall c;
    c.kind = RecordedCall::Ellipse;
    c.style = style;
    c.x = x;
    c.y = y;
    c.w = w;
    c.h = h;
    calls_.push_back(std::move(c));
}

void RecordingRenderer::drawBitmapString(const std::string& text, float x, float y, float z, const ofStyle& style) {
    RecordedCall c;
    c.kind = RecordedCall::Text;
    c.style = style;
    c.x = x;
    c.y = y;
    c.z = z;
    c.text = text;
    calls_.push_back(std::move(c));
}

std::vector<RecordedCall> RecordingRenderer::lastFrame() const {
    size_t start = 0;
    // Scans backwards for the newest BeginFrame and starts just after it: for BeginFrame,
    // Polyline, BeginFrame, Ellipse it stops at i = 2 and returns only the Ellipse. With no
    // marker, start stays 0 and everything is returned.
    for (size_t i = calls_.size(); i-- > 0;) {
        if (calls_[i].kind == RecordedCall::BeginFrame) {
            start = i + 1;
            break;
        }
    }
    return std::vector<RecordedCall>(calls_.begin() + static_cast<std::ptrdiff_t>(start), calls_.end());
}

}  // namespace of
