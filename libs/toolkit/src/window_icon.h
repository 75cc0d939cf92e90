#pragma once
// The window's icon: the program's icon (packaging/corvalis.svg) drawn at a
// few sizes at build time by tools/icongen.

namespace of {

struct IconImage {
    int width, height;
    const unsigned char* pixels;  // RGBA, 8 bits a channel, not premultiplied, rows top first
};

extern const IconImage kWindowIcons[];
extern const int kWindowIconCount;

}  // namespace of
