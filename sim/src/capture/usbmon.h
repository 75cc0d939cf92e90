#pragma once
// One record of a Linux usbmon capture (pcap link type 220,
// LINKTYPE_USB_LINUX_MMAPPED): the kernel's 64-byte binary header, then, for
// isochronous transfers, `descriptorCount` packet descriptors, then the
// captured data. Fields are in the capturing host's byte order; libpcap
// swaps them when it reads a file written on a host of the other order.
#include <cstdint>

namespace kinect_capture {

constexpr int kLinkTypeUsbLinuxMmapped = 220;

struct UsbmonHeader {
    uint64_t id;               // the URB's tag: a submission and its completion share it
    uint8_t type;              // 'S' submission, 'C' completion, 'E' error
    uint8_t transferType;      // 0 isochronous, 1 interrupt, 2 control, 3 bulk
    uint8_t endpoint;          // with 0x80 for IN
    uint8_t device;            // address on its bus
    uint16_t bus;
    int8_t setupFlag;          // 0: `setup` holds the control setup
    int8_t dataFlag;           // 0: data follows (otherwise '<', '>', ...)
    int64_t seconds;
    int32_t microseconds;
    int32_t status;            // -errno; -EINPROGRESS on a submission
    uint32_t length;           // of the transfer (asked for, or actually moved on completion)
    uint32_t captured;         // data bytes in this record
    union {
        uint8_t setup[8];
        struct {
            int32_t errorCount;
            int32_t packets;   // the transfer's packet count
        } iso;
    } s;
    int32_t interval;
    int32_t startFrame;
    uint32_t transferFlags;
    uint32_t descriptorCount;  // isochronous packet descriptors in this record
};
static_assert(sizeof(UsbmonHeader) == 64);

struct UsbmonIsoDescriptor {
    int32_t status;
    uint32_t offset;  // of the packet's data in the transfer's buffer
    uint32_t length;
    uint32_t pad;
};
static_assert(sizeof(UsbmonIsoDescriptor) == 16);

enum UsbmonTransferType : uint8_t { kIso = 0, kInterrupt = 1, kControl = 2, kBulk = 3 };

}  // namespace kinect_capture
