#pragma once
// The program's arithmetic, restated for the tests' expected values: the
// toolkit's single-precision ofMap, then truncation toward zero to int.
#include <cfloat>
#include <cmath>

namespace e2e {

inline float ofMapExpected(float value, float inMin, float inMax, float outMin, float outMax) {
    if (std::fabs(inMin - inMax) < FLT_EPSILON) return outMin;
    return (value - inMin) / (inMax - inMin) * (outMax - outMin) + outMin;
}

inline int mapToInt(int value, int inMin, int inMax, int outMin, int outMax) {
    return static_cast<int>(ofMapExpected(float(value), float(inMin), float(inMax), float(outMin),
                                          float(outMax)));
}

struct Point {
    int x = 0, y = 0;
};

// A camera pixel as the pen spot, in a window of the given size (640 x 480 image).
inline Point penFromSpot(Point spot, int windowWidth, int windowHeight) {
    return {mapToInt(spot.x, 0, 640, 0, windowWidth), mapToInt(spot.y, 0, 480, 0, windowHeight)};
}

struct Corners {
    Point topLeft, topRight, bottomRight, bottomLeft;
};

// Where the ring is drawn for an uncalibrated pen position.
inline Point cursorFor(Point pen, const Corners& c, int windowWidth, int windowHeight) {
    int left = (c.topLeft.x + c.bottomLeft.x) / 2;
    int top = (c.topLeft.y + c.topRight.y) / 2;
    int right = (c.topRight.x + c.bottomRight.x) / 2;
    int bottom = (c.bottomRight.y + c.bottomLeft.y) / 2;
    return {mapToInt(pen.x, left, right, 0, windowWidth), mapToInt(pen.y, top, bottom, 0, windowHeight)};
}

}  // namespace e2e
