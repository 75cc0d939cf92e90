#pragma once
// What the camera puts on the wire for a frame: 10-bit infrared samples and
// 11-bit (or 10-bit) raw disparities, packed most significant bit first, as
// libfreenect unpacks them. The world's frames are 8-bit infrared and depth
// in millimetres; the depth encoder turns millimetres into the disparity
// libfreenect converts back, with the camera's registration parameters.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kinect_sim::usb {

constexpr int kFrameWidth = 640;
constexpr int kDepthRows = 480;
constexpr int kIrRows = 488;
constexpr size_t kIrPixels = static_cast<size_t>(kFrameWidth) * kIrRows;
constexpr size_t kDepthPixels = static_cast<size_t>(kFrameWidth) * kDepthRows;
constexpr size_t kIrRawBytes = kIrPixels * 10 / 8;       // 390,400
constexpr size_t kBayerBytes = kDepthPixels;             // 307,200
constexpr size_t kDepth11Bytes = kDepthPixels * 11 / 8;  // 422,400
constexpr size_t kDepth10Bytes = kDepthPixels * 10 / 8;  // 384,000
constexpr uint16_t kNoDisparity = 2047;                  // libfreenect: no reading

// 8-bit infrared values as 10-bit samples (the value, then guess::kIrLowBits).
// `pixels` is a multiple of 4; `out` holds pixels * 10 / 8 bytes.
void packIr10(const uint8_t* ir, size_t pixels, uint8_t* out);
// Raw disparities of `bits` (11 or 10) bits. `pixels` is a multiple of 8;
// `out` holds pixels * bits / 8 bytes.
void packDisparity(const uint16_t* raw, size_t pixels, int bits, uint8_t* out);

// Millimetres to the 11-bit disparity whose libfreenect conversion comes
// nearest (0 = no reading = 2047). Immutable; shared by every stream.
class DepthEncoder {
public:
    static const DepthEncoder& instance();
    uint16_t disparityFor(unsigned mm) const { return mm < toRaw_.size() ? toRaw_[mm] : toRaw_.back(); }
    // What libfreenect makes of a disparity (0 for none or out of its range).
    uint16_t millimetresFor(uint16_t raw) const { return raw < toMm_.size() ? toMm_[raw] : 0; }
    // Packs a frame of millimetres into `out` (kDepth11Bytes, or kDepth10Bytes for 10 bits).
    void encode(const uint16_t* mm, int bits, uint8_t* out) const;

private:
    DepthEncoder();
    std::vector<uint16_t> toRaw_;  // index: millimetres 0..10000
    std::vector<uint16_t> toMm_;   // index: disparity 0..2047
};

}  // namespace kinect_sim::usb
