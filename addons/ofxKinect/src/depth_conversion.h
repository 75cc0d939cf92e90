#pragma once
// update()'s depth pass: one depth frame to float millimetres and grey bytes.
#include <cstddef>
#include <vector>

namespace ofxKinectDetail {

// The grey image's depth range, the one definition that both the capture
// object's depthToGray table (its nearMm and farMm) and the conversion below
// are built from: nearer than kGrayNearMm is white (255), from kGrayFarMm on
// black (0).
inline constexpr int kGrayNearMm = 500;
inline constexpr int kGrayFarMm = 4000;
// The table's last entry; deeper readings are looked up there.
inline constexpr int kMaxDepthMm = 10000;

using DepthConversion = void (*)(const unsigned short* depth, float* distance, unsigned char* gray, size_t count);

// distance[i] = depth[i]; gray[i] = the depthToGray entry of depth[i], values
// above kMaxDepthMm taken as kMaxDepthMm. Any thread; the three arrays must
// not overlap. Runs the widest variant this processor has (chosen once).
void convertDepth(const unsigned short* depth, float* distance, unsigned char* gray, size_t count);

// One build of the conversion for one instruction set.
struct DepthConversionVariant {
    const char* name;  // "baseline", "avx2", "avx512bw"
    DepthConversion convert;
};

// The variants built for this target that this processor can run, narrowest
// first; convertDepth runs the last. Tests run every one.
std::vector<DepthConversionVariant> depthConversionVariants();

}  // namespace ofxKinectDetail
