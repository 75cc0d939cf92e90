// The fast scan against the pixel-by-pixel loop: the same mask and the same
// spot for every image and threshold.
#include <gtest/gtest.h>

#include <climits>
#include <random>
#include <vector>

#include "literal_scan.h"
#include "penScan.h"

namespace {

// Grey image stored row by row, with w * h bytes in px.
struct Image {
    int w, h;
    std::vector<unsigned char> px;
};

// scanPenSpot itself, then every build of it this processor runs.
std::vector<PenScanVariant> scansUnderTest() {
    std::vector<PenScanVariant> scans{{"scanPenSpot", scanPenSpot}};
    for (const PenScanVariant& v : penScanVariants()) scans.push_back(v);
    return scans;
}

// Scans overwrite their input with the mask, so the reference and each variant get a fresh copy of
// the image. Coordinates are compared only when a spot was found. A failed assertion leaves this
// function but not the calling test, which goes on with its next image.
void expectSameAsLiteral(const Image& img, int threshold, const char* what) {
    std::vector<unsigned char> slow = img.px;
    const PenSpot b = literalPenScan(slow.data(), img.w, img.h, threshold);
    for (const PenScanVariant& scan : scansUnderTest()) {
        std::vector<unsigned char> fast = img.px;
        const PenSpot a = scan.scan(fast.data(), img.w, img.h, threshold);
        ASSERT_EQ(a.found, b.found) << scan.name << ", " << what << " " << img.w << "x" << img.h << " threshold "
                                    << threshold;
        if (b.found) {
            ASSERT_EQ(a.x, b.x) << scan.name << ", " << what << " " << img.w << "x" << img.h << " threshold "
                                << threshold;
            ASSERT_EQ(a.y, b.y) << scan.name << ", " << what << " " << img.w << "x" << img.h << " threshold "
                                << threshold;
        }
        ASSERT_TRUE(fast == slow) << scan.name << ", " << what << ": masks differ, " << img.w << "x" << img.h
                                  << " threshold " << threshold;
    }
}

TEST(ScanProperty, MatchesTheLiteralLoopOnRandomImages) {
    // The fixed seed brings the same images back on a repeated run, so a failure can be
    // reproduced.
    std::mt19937 rng(20240611);
    const int thresholds[] = {INT_MIN, -1000, -1, 0, 1, 127, 128, 200, 253, 254, 255, 256, 1000, INT_MAX};
    for (int round = 0; round < 4000; ++round) {
        Image img;
        // Mostly odd sizes (the block search's tail), every tenth a camera frame.
        if (round % 10 == 0) {
            img.w = 640;
            img.h = 480;
        } else {
            img.w = std::uniform_int_distribution<int>(1, 160)(rng);
            img.h = std::uniform_int_distribution<int>(1, 40)(rng);
        }
        const size_t n = size_t(img.w) * img.h;
        img.px.resize(n);
        // Background below, around or at saturation.
        const int style = round % 4;
        for (auto& p : img.px) {
            const int v = style == 0   ? std::uniform_int_distribution<int>(0, 255)(rng)
                          : style == 1 ? std::uniform_int_distribution<int>(0, 250)(rng)
                          : style == 2 ? std::uniform_int_distribution<int>(253, 255)(rng)
                                       : std::uniform_int_distribution<int>(0, 254)(rng);
            p = static_cast<unsigned char>(v);
        }
        // A few saturated pixels anywhere (none in a quarter of the rounds).
        if (round % 4 == 1 || round % 4 == 3) {
            // Styles 1 and 3 contain no 255 of their own, so it is added here. Positions may
            // coincide, leaving fewer spots than drawn.
            const int spots = std::uniform_int_distribution<int>(1, 3)(rng);
            for (int s = 0; s < spots; ++s) img.px[std::uniform_int_distribution<size_t>(0, n - 1)(rng)] = 255;
        }
        // Every third round uses the application's own threshold and the others take one from the
        // table: round 15 gets 254, round 16 gets entry 16 % 14 = 2, which is -1.
        const int threshold = round % 3 == 0 ? 254 : thresholds[round % std::size(thresholds)];
        expectSameAsLiteral(img, threshold, "random image");
    }
}

// One saturated pixel at every position of images around the block size and
// the camera frame, so the spot falls at block starts and ends and in the tail.
TEST(ScanProperty, SingleSpotAtEveryPositionOfSmallImages) {
    // The pixel counts are 1, 21, 1024, 1040, 1023 and 1056, so they lie below, at and just above
    // 1024.
    const int sizes[][2] = {{1, 1}, {7, 3}, {64, 16}, {65, 16}, {1023, 1}, {32, 33}};
    for (const auto& s : sizes) {
        // The background is 254, equal to the threshold: a scan that accepted equal values would
        // report the first pixel instead of the spot.
        Image img{s[0], s[1], std::vector<unsigned char>(size_t(s[0]) * s[1], 254)};
        for (size_t i = 0; i < img.px.size(); ++i) {
            img.px[i] = 255;
            expectSameAsLiteral(img, 254, "single spot");
            // Restores the background so that the next image again has a single spot.
            img.px[i] = 254;
        }
    }
}

TEST(ScanProperty, SpotNearTheEndOfACameraFrame) {
    Image img{640, 480, std::vector<unsigned char>(640 * 480, 100)};
    for (size_t i : {size_t{640 * 480 - 1}, size_t{640 * 480 - 64}, size_t{640 * 480 - 1025}, size_t{300 * 1024}}) {
        // 300 * 1024 is 307200, the pixel count of the frame and so one past its last index; it is
        // skipped here. The other three fall at (639, 479), (576, 479) and (255, 478).
        if (i >= img.px.size()) continue;
        img.px[i] = 255;
        expectSameAsLiteral(img, 254, "late spot");
        img.px[i] = 100;
    }
}

TEST(ScanProperty, EmptyImagesAreNotTouched) {
    // The first byte would count as a spot if it were read, and the last would turn from 9 to 0 if
    // a mask were written. The negative sizes would become huge counts if converted to an unsigned
    // type unchecked.
    unsigned char guard[4] = {255, 255, 7, 9};
    for (const PenScanVariant& scan : scansUnderTest()) {
        for (const auto& [w, h] : std::vector<std::pair<int, int>>{{0, 0}, {0, 4}, {4, 0}, {-1, 4}, {4, -3}}) {
            const PenSpot s = scan.scan(guard, w, h, 254);
            EXPECT_FALSE(s.found) << scan.name << " " << w << "x" << h;
            EXPECT_EQ(guard[0], 255);
            EXPECT_EQ(guard[3], 9);
        }
    }
}

// Below zero even a black pixel exceeds the threshold, so the whole mask is 255 and the spot is
// the first pixel, not the brighter one at index 700. From 255 upwards no byte can exceed it. The
// two extreme integers would overflow if a scan stepped one beyond the threshold.
TEST(ScanProperty, ThresholdsOutsideTheByteRange) {
    struct Case {
        int threshold;
        bool found;
        unsigned char maskValue;
    } cases[] = {{-1, true, 255}, {INT_MIN, true, 255}, {255, false, 0}, {INT_MAX, false, 0}};
    for (const PenScanVariant& scan : scansUnderTest()) {
        for (const Case& c : cases) {
            std::vector<unsigned char> px(640 * 3, 0);
            px[700] = 255;
            const PenSpot s = scan.scan(px.data(), 640, 3, c.threshold);
            EXPECT_EQ(s.found, c.found) << scan.name << " " << c.threshold;
            if (c.found) {
                EXPECT_EQ(s.x, 0);
                EXPECT_EQ(s.y, 0);
            }
            for (unsigned char p : px) ASSERT_EQ(p, c.maskValue) << scan.name << " " << c.threshold;
        }
    }
}

}  // namespace
