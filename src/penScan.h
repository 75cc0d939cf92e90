#pragma once
// The per-frame pen-spot scan over a grey image.
#include <cstddef>
#include <vector>

struct PenSpot {
    bool found = false;
    int x = 0;
    int y = 0;
};

// Thresholds pixels[0 .. width*height) in place (value > threshold -> 255,
// else 0) and returns the first pixel, in row-major order, that became 255.
// Leaves exactly the mask and gives exactly the spot of a pixel-by-pixel scan,
// for every image and threshold. Nothing is scanned when width or height < 1.
// Allocates nothing.
PenSpot scanPenSpot(unsigned char* pixels, int width, int height, int threshold);

using PenScan = PenSpot (*)(unsigned char* pixels, int width, int height, int threshold);

// One build of the scan for one instruction set; scanPenSpot runs the widest
// this processor has (chosen once).
struct PenScanVariant {
    const char* name;  // "baseline", "avx2"
    PenScan scan;
};

// The variants built for this target that this processor can run, narrowest
// first; scanPenSpot runs the last. Tests run every one.
std::vector<PenScanVariant> penScanVariants();
