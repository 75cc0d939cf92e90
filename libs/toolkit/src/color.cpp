#include "ofColor.h"

namespace {
unsigned char toByte(float v) {
    // Clamp first: converting an out-of-range float to a byte is undefined.
    if (!(v > 0.0f)) return 0;
    if (v >= 255.0f) return 255;
    return static_cast<unsigned char>(v);
}
}  // namespace

ofColor::ofColor(float red, float green, float blue, float alpha)
    : r(toByte(red)), g(toByte(green)), b(toByte(blue)), a(toByte(alpha)) {}

ofColor::ofColor(float gray, float alpha) : ofColor(gray, gray, gray, alpha) {}
