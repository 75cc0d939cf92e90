#pragma once
// A list of 3-D points with a closed flag. The points are stored contiguously
// and draw() hands that storage to the renderer in one call: nothing for an
// empty polyline, a line strip when open, a line loop when closed.
#include <cstddef>
#include <vector>
#include "ofVec3f.h"

class ofPolyline {
public:
    void addVertex(const ofVec3f& p) { points_.push_back(p); }
    void addVertex(float x, float y, float z = 0) { points_.emplace_back(x, y, z); }
    // Marks the polyline closed without adding a point.
    void close() { closed_ = true; }
    void setClosed(bool closed) { closed_ = closed; }
    bool isClosed() const { return closed_; }
    size_t size() const { return points_.size(); }
    const std::vector<ofVec3f>& getVertices() const { return points_; }
    void clear() { points_.clear(); closed_ = false; }

    void draw() const;

private:
    std::vector<ofVec3f> points_;
    bool closed_ = false;
};
