#pragma once
// A list of 3-D points with a closed flag. The points are stored contiguously
// and draw() hands that storage to the renderer in one call: nothing for an
// empty polyline, a line strip when open, a line loop when closed.
#include <cstddef>
#include <vector>
#include "ofVec3f.h"

class ofPolyline {
public:
    ofPolyline() = default;
    ofPolyline(const ofPolyline& other) : points_(other.points_), closed_(other.closed_) {}
    ofPolyline(ofPolyline&& other) noexcept;
    ofPolyline& operator=(const ofPolyline& other);
    ofPolyline& operator=(ofPolyline&& other) noexcept;

    void addVertex(const ofVec3f& p) { points_.push_back(p); }
    void addVertex(float x, float y, float z = 0) { points_.emplace_back(x, y, z); }
    // Marks the polyline closed without adding a point.
    void close() { closed_ = true; }
    void setClosed(bool closed);
    bool isClosed() const { return closed_; }
    size_t size() const { return points_.size(); }
    const std::vector<ofVec3f>& getVertices() const { return points_; }
    void clear();

    void draw() const;

    // Names what the polyline has been: it stays while points are only added at
    // the end and the polyline is closed, and is new after anything else
    // (clear, reopening, assignment, the object a copy makes), so what was
    // drawn of it can be kept (ofPolylineLayer). Unique within the process.
    unsigned long long history() const { return history_; }

private:
    static unsigned long long newHistory();

    std::vector<ofVec3f> points_;
    bool closed_ = false;
    unsigned long long history_ = newHistory();
};
