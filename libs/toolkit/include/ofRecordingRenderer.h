#pragma once
// A renderer that records every call with the drawing state it was made in.
// Polyline calls keep the caller's pointer and count (the points are not
// copied); they stay valid until the polyline changes.
#include <string>
#include <vector>
#include "ofRenderer.h"

namespace of {

struct RecordedCall {
    enum Kind { BeginFrame, Polyline, Ellipse, Text } kind;
    ofStyle style;
    float x = 0, y = 0, z = 0, w = 0, h = 0;  // ellipse centre/size; text position
    std::string text;
    const ofVec3f* points = nullptr;          // polyline
    size_t count = 0;
    bool closed = false;
    ofColor background;                       // BeginFrame
    int width = 0, height = 0;                // BeginFrame
};

class RecordingRenderer : public Renderer {
public:
    void beginFrame(const ofColor& background, int width, int height) override;
    void drawPolyline(const ofVec3f* points, size_t count, bool closed, const ofStyle& style) override;
    void drawEllipse(float x, float y, float w, float h, const ofStyle& style) override;
    void drawBitmapString(const std::string& text, float x, float y, float z, const ofStyle& style) override;

    // Every call since construction or clear(); beginFrame starts a new frame.
    const std::vector<RecordedCall>& calls() const { return calls_; }
    // The calls of the last frame (after its BeginFrame).
    std::vector<RecordedCall> lastFrame() const;
    // Keep only the calls of the frame in progress from the next beginFrame on
    // (benchmarks use this so the record does not grow).
    void setKeepOnlyLastFrame(bool on) { keepOnlyLast_ = on; }
    void clear() { calls_.clear(); }

private:
    std::vector<RecordedCall> calls_;
    bool keepOnlyLast_ = false;
};

}  // namespace of
