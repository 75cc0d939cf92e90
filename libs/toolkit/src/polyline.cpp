#include "ofPolyline.h"

#include <atomic>
#include <utility>

#include "ofGraphics.h"

unsigned long long ofPolyline::newHistory() {
    static std::atomic<unsigned long long> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

// A move hands the history over with the points; what is left behind is a new, empty one.
ofPolyline::ofPolyline(ofPolyline&& other) noexcept
    : points_(std::move(other.points_)), closed_(other.closed_), history_(other.history_) {
    other.points_.clear();
    other.closed_ = false;
    other.history_ = newHistory();
}

ofPolyline& ofPolyline::operator=(const ofPolyline& other) {
    if (this != &other) {
        points_ = other.points_;
        closed_ = other.closed_;
        history_ = newHistory();
    }
    return *this;
}

ofPolyline& ofPolyline::operator=(ofPolyline&& other) noexcept {
    if (this != &other) {
        points_ = std::move(other.points_);
        closed_ = other.closed_;
        history_ = other.history_;
        other.points_.clear();
        other.closed_ = false;
        other.history_ = newHistory();
    }
    return *this;
}

void ofPolyline::setClosed(bool closed) {
    if (closed_ && !closed) history_ = newHistory();  // the closing segment goes
    closed_ = closed;
}

void ofPolyline::clear() {
    points_.clear();
    closed_ = false;
    history_ = newHistory();
}

void ofPolyline::draw() const {
    if (points_.empty()) return;
    // One call from our own storage: the cost does not grow per point on our side.
    if (of::Renderer* r = of::currentRenderer()) r->drawPolyline(points_.data(), points_.size(), closed_, ofGetStyle());
}
