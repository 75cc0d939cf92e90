#pragma once
// The pen-spot scan written out pixel by pixel, the way the application's
// frame describes it: the reference the fast scan must match exactly.
#include "penScan.h"

inline PenSpot literalPenScan(unsigned char* pixels, int w, int h, int threshold) {
    PenSpot spot;
    if (h < 1 || w < 1) return spot;
    float best = 0.0f;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const int i = y * w + x;
            const int v = pixels[i];
            pixels[i] = v > threshold ? 255 : 0;
            const float written = static_cast<float>(pixels[i]);
            if (written > best) {
                spot.found = true;
                spot.x = x;
                spot.y = y;
                best = written;
            }
        }
    }
    return spot;
}
