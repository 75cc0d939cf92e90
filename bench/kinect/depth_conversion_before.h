#pragma once
// The depth conversion before it became one generic-vector source: the
// benchmark's reference.
#include <cstddef>

namespace depth_before {
// The widest path the processor has (AVX2 or SSE2), as update() ran it.
void convertDepth(const unsigned short* depth, float* distance, unsigned char* gray, size_t count);
// SSE2 intrinsics (the x86-64 baseline), then a scalar loop for the tail.
void convertDepthSse2(const unsigned short* depth, float* distance, unsigned char* gray, size_t count);
#if defined(__x86_64__)
// AVX2 intrinsics; call only when the processor has AVX2.
void convertDepthAvx2Only(const unsigned short* depth, float* distance, unsigned char* gray, size_t count);
bool processorHasAvx2();
#endif
}  // namespace depth_before
