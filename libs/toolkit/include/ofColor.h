#pragma once
#include <cstdint>

// Four bytes: red, green, blue, alpha. Default opaque white.
struct ofColor {
    unsigned char r = 255, g = 255, b = 255, a = 255;

    static constexpr float limit() { return 255.0f; }

    ofColor() = default;
    // Each channel is clamped to [0, 255] and truncated toward zero.
    ofColor(float red, float green, float blue, float alpha = 255.0f);
    // Grey: all three channels gray.
    explicit ofColor(float gray, float alpha = 255.0f);

    static ofColor fromBytes(unsigned char r, unsigned char g, unsigned char b, unsigned char a = 255) {
        ofColor c;
        c.r = r; c.g = g; c.b = b; c.a = a;
        return c;
    }

    friend bool operator==(const ofColor& x, const ofColor& y) {
        return x.r == y.r && x.g == y.g && x.b == y.b && x.a == y.a;
    }
    friend bool operator!=(const ofColor& x, const ofColor& y) { return !(x == y); }
};
static_assert(sizeof(ofColor) == 4, "ofColor is four bytes");
