/*
 * Turns text into a list of lit pixels by looking up each character's rows and testing their bits
 * from the left.
 */
#include "bitmap_font.h"

#include <cmath>

namespace of::font {

extern const unsigned char kGlyphRows[128][14];
extern const bool kGlyphPresent[128];

const unsigned char* glyph(unsigned char c) {
    // The range test must come first: bytes from 128 up would index past both tables.
    if (c >= 128 || !kGlyphPresent[c]) return nullptr;
    return kGlyphRows[c];
}

void textPixels(const std::string& text, float x, float y, std::vector<Pixel>& out) {
    const int x0 = static_cast<int>(std::floor(x));
    // Floor before the cast, which alone would take -0.5 to 0 instead of -1.
    const int top = static_cast<int>(std::floor(y)) - kAscent;
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char* rows = glyph(static_cast<unsigned char>(text[i]));
        if (!rows) continue;
        const int cx = x0 + static_cast<int>(i) * kCellWidth;
        for (int r = 0; r < kCellHeight; ++r) {
            const unsigned bits = rows[r];
            for (int c = 0; c < kCellWidth; ++c) {
                if (bits & (0x80u >> c)) out.push_back({cx + c, top + r});
            }
        }
    }
}

}  // namespace of::font
