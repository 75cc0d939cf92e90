/*
 * Holds the current renderer as a plain, unowned pointer and computes evenly stepped points around
 * an ellipse.
 */
#include "ofRenderer.h"

#include <cmath>

namespace of {
namespace {
// Set and read on the main thread only.
Renderer* current = nullptr;
}  // namespace

void ellipseVertices(float x, float y, float w, float h, int n, ofVec3f* out) {
    // A smaller n still writes three points, so out needs room for at least three.
    if (n < 3) n = 3;
    const double rx = w * 0.5, ry = h * 0.5;
    const double step = 2.0 * M_PI / n;
    for (int k = 0; k < n; ++k) {
        const double a = step * k;
        out[k] = ofVec3f(static_cast<float>(x + rx * std::cos(a)), static_cast<float>(y + ry * std::sin(a)), 0.0f);
    }
}

Renderer* currentRenderer() { return current; }
void setCurrentRenderer(Renderer* renderer) { current = renderer; }

}  // namespace of
