#pragma once
// The shared memory between corvalis-record and the library it preloads into
// the program: a header, then a ring of records. The program's side appends
// each usbmon record (usbmon_record.h) where it is made, with one copy and no
// system call; the recorder takes them out every few milliseconds and writes
// them to the capture. What the program published stays readable after it
// has ended, however it ended.
//
// One process writes (the first that records claims the ring: `writer`),
// one reads. Positions count bytes from the start and only grow; the ring's
// offset is the position modulo kRingBytes. An entry is its length (u32) and
// that many bytes, padded to 8; a record never wraps: an entry of length
// kWrap sends the reader on to the ring's start.
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace corvalis_record {

constexpr uint64_t kMagic = 0x63'6f'72'76'72'65'63'31ull;  // "corvrec1"
// About two seconds of the Kinect's two streams: room for a disk that stalls.
constexpr uint64_t kRingBytes = 64ull << 20;
constexpr size_t kRingOffset = 4096;  // the header's page
constexpr size_t kSharedBytes = kRingOffset + kRingBytes;
constexpr uint32_t kWrap = 0xffffffffu;
// A record longer than this keeps only its head, so that one always fits.
constexpr size_t kMaxRecord = 256 * 1024;

struct RingHeader {
  uint64_t magic;
  int64_t recorder;                  // the recorder's process id
  std::atomic<int64_t> writer;       // the process that records into the ring (0: none yet)
  std::atomic<uint64_t> head;        // published by the writer (release)
  std::atomic<uint64_t> tail;        // taken by the recorder (release)
  std::atomic<uint32_t> stopped;     // the recorder takes no more
  std::atomic<uint32_t> overrun;     // the writer found the ring full and stopped
};
static_assert(std::atomic<uint64_t>::is_always_lock_free && std::atomic<int64_t>::is_always_lock_free,
              "the ring's positions are shared between processes");
static_assert(sizeof(RingHeader) <= kRingOffset);

constexpr uint64_t entryBytes(size_t length) { return (4 + length + 7) & ~uint64_t{7}; }

}  // namespace corvalis_record
