/*
 * Checks the bitmap font through the list of pixels that textPixels gives for a string, with no
 * window or renderer. The tests fix the geometry that callers rely on: cells 8 pixels wide and 14
 * high, y as the base line and growing downwards, and positions cut to whole pixels.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "bitmap_font.h"

namespace {

using of::font::Pixel;

std::vector<Pixel> pixelsOf(const std::string& s, float x, float y) {
    std::vector<Pixel> out;
    of::font::textPixels(s, x, y, out);
    return out;
}

TEST(BitmapFont, EveryPrintableCharacterStaysInItsCell) {
    for (int c = 32; c < 127; ++c) {
        SCOPED_TRACE(testing::Message() << "char " << c);
        const std::string s = std::string("a") + static_cast<char>(c);  // second cell
        const auto px = pixelsOf(s, 100, 890);
        // count_if visits each pixel once, so the bounds are checked in the same walk that counts
        // the second cell. Two cells from x = 100 span 100 to 115, and the second starts at 108.
        const auto second = std::count_if(px.begin(), px.end(), [&](const Pixel& p) {
            EXPECT_GE(p.y, 890 - 11);
            EXPECT_LE(p.y, 890 + 2);
            EXPECT_GE(p.x, 100);
            EXPECT_LT(p.x, 116);
            return p.x >= 108;
        });
        if (c == ' ') EXPECT_EQ(second, 0);
        else EXPECT_GT(second, 0) << "a glyph is drawn";
        EXPECT_LT(second, 8 * 14 / 2) << "no background: only the glyph's own pixels";
        ASSERT_NE(of::font::glyph(static_cast<unsigned char>(c)), nullptr);
    }
}

TEST(BitmapFont, BaseLineAndDescenders) {
    // The set is ordered and y grows downwards, so begin() is the topmost row and rbegin() the
    // lowest.
    auto rows = [](const std::vector<Pixel>& px) {
        std::set<int> r;
        for (const auto& p : px) r.insert(p.y);
        return r;
    };
    // Capitals and digits sit on the base line (their lowest row is y).
    for (const char* s : {"A", "E", "0", "5", "H"}) {
        SCOPED_TRACE(s);
        const auto r = rows(pixelsOf(s, 10, 50));
        EXPECT_EQ(*r.rbegin(), 50);
        EXPECT_GE(*r.begin(), 50 - 11);
    }
    // Descenders reach below it, but no further than y + 2.
    for (const char* s : {"g", "p", "y", "j"}) {
        SCOPED_TRACE(s);
        const auto r = rows(pixelsOf(s, 10, 50));
        EXPECT_GT(*r.rbegin(), 50);
        EXPECT_LE(*r.rbegin(), 52);
    }
}

TEST(BitmapFont, FixedPitchAndWholePixelPositions) {
    const auto one = pixelsOf("8", 0, 20);
    const auto shifted = pixelsOf("88", 0, 20);
    ASSERT_EQ(shifted.size(), 2 * one.size());
    for (size_t i = 0; i < one.size(); ++i) {
        // Relies on the pixels coming out character by character: the second half of the list is
        // the second 8, in the same order.
        EXPECT_EQ(shifted[one.size() + i], (Pixel{one[i].x + 8, one[i].y}));
    }
    // 0.7 and 20.9 are cut to 0 and 20; rounding would give 1 and 21 and move the glyph.
    EXPECT_EQ(pixelsOf("8", 0.7f, 20.9f), one) << "positions are taken at whole pixels";
    const auto moved = pixelsOf("8", 300, 880);
    for (size_t i = 0; i < one.size(); ++i) EXPECT_EQ(moved[i], (Pixel{one[i].x + 300, one[i].y + 860}));
}

TEST(BitmapFont, UndrawableCharactersKeepTheirCell) {
    // The literals are kept apart because a hex escape takes in all hex digits after it: "\xe91"
    // would be a single escape. Two undrawable bytes take 2 * 8 = 16 pixels, so the 1 must start
    // at x = 16.
    const std::string s = std::string("\x01") + "\xe9" + "1";
    const auto px = pixelsOf(s, 0, 20);
    const auto ref = pixelsOf("1", 16, 20);
    EXPECT_EQ(px, ref);
    EXPECT_TRUE(pixelsOf("", 0, 0).empty());
}

}  // namespace
