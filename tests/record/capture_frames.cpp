// capture_frames FILE: the frames a capture's camera streams carry, one line
// each in the order they came, "<endpoint> <FNV-1a 64 of the data received>
// <bytes received> <packets missing>": a frame is its packets from the start
// flag to the end flag (or the next start); a packet lost on the bus, or one
// that is not the next in sequence, counts as missing. The replay tests hold
// the frames a replay delivered against the recorded ones with it.
#include <cstdio>
#include <string>

#include "capture.h"

namespace {

struct Frame {
    bool open = false;
    uint64_t hash = 0;
    size_t bytes = 0;
    int missing = 0;
};

void print(uint8_t endpoint, Frame& f) {
    if (!f.open) return;
    std::printf("%02x %016llx %zu %d\n", endpoint, static_cast<unsigned long long>(f.hash), f.bytes, f.missing);
    f.open = false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: capture_frames FILE\n");
        return 1;
    }
    kinect_capture::Capture c;
    std::string error;
    if (!kinect_capture::readCapture(argv[1], c, error)) {
        std::fprintf(stderr, "capture_frames: %s: %s\n", argv[1], error.c_str());
        return 1;
    }
    for (const uint8_t ep : {uint8_t{0x81}, uint8_t{0x82}}) {
        Frame f;
        uint8_t nextSeq = 0;
        for (const auto& t : c.transfers) {
            const kinect_capture::Device* d = nullptr;
            for (const auto& dev : c.devices)
                if (dev.bus == t.bus && dev.address == t.device) d = &dev;
            if (!d || d->role != kinect_capture::Role::Camera || t.endpoint != ep) continue;
            for (const auto& p : t.packets) {
                const auto& b = p.data;
                if (p.status != 0) {
                    f.missing += f.open;
                    continue;
                }
                if (b.size() < 12) continue;  // idle
                const int flag = b[3] & 0x0f;
                if (b[0] != 'R' || b[1] != 'B') {
                    f.missing += f.open;
                    continue;
                }
                if (flag == 1) {
                    print(ep, f);
                    f = Frame{true, 1469598103934665603ull, 0, 0};
                } else if (!f.open) {
                    continue;
                } else if (b[5] != nextSeq) {
                    f.missing += static_cast<uint8_t>(b[5] - nextSeq);
                }
                nextSeq = static_cast<uint8_t>(b[5] + 1);
                for (size_t i = 12; i < b.size(); ++i) f.hash = (f.hash ^ b[i]) * 1099511628211ull;
                f.bytes += b.size() - 12;
                if (flag == 5) print(ep, f);
            }
        }
        print(ep, f);
    }
    return 0;
}
