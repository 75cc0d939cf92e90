#pragma once
// The built-in bitmap font: Terminus 8x14 glyphs for printable ASCII, in
// cells 8 pixels wide that reach 11 pixels above the base line and 3 below.
#include <string>
#include <vector>

namespace of::font {

constexpr int kCellWidth = 8;
constexpr int kCellHeight = 14;
constexpr int kAscent = 11;  // rows above the base line
constexpr int kDescent = 3;  // the base line's row and the two below it

// The 14 rows of a character's glyph, top first, bit 7 leftmost; null for
// characters the font does not draw (they still take a cell).
const unsigned char* glyph(unsigned char c);

struct Pixel {
    int x, y;
    friend bool operator==(const Pixel& a, const Pixel& b) { return a.x == b.x && a.y == b.y; }
};

// Appends the pixels set by text whose base line starts at (x, y): character i
// takes columns x + 8i .. x + 8i + 7 and rows y - 11 .. y + 2. The position is
// rounded down to whole pixels.
void textPixels(const std::string& text, float x, float y, std::vector<Pixel>& out);

}  // namespace of::font
