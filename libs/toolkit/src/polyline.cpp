#include "ofPolyline.h"

#include "ofGraphics.h"

void ofPolyline::draw() const {
    if (points_.empty()) return;
    // One call from our own storage: the cost does not grow per point on our side.
    if (of::Renderer* r = of::currentRenderer()) r->drawPolyline(points_.data(), points_.size(), closed_, ofGetStyle());
}
