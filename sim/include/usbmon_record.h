#pragma once
// One record of a Linux usbmon capture in pcap's LINKTYPE_USB_LINUX_MMAPPED
// (220) link type, as the kernel's binary interface writes it
// (Documentation/usb/usbmon.rst, "struct usbmon_packet") and Wireshark and
// libpcap read it: this 64-byte header, then for an isochronous transfer
// `ndesc` packet descriptors (UsbmonIsoDescriptor), then the data.
//
// The fields are in the byte order of the machine that captured (the pcap
// file's own byte order says which; libpcap swaps them when reading a file of
// the other order). corvalis-record writes these records and the emulated
// bus's replay reads them.
#include <cstddef>
#include <cstdint>

namespace usbmon {

constexpr int kLinkType = 220;  // LINKTYPE_USB_LINUX_MMAPPED

// UsbmonHeader::type
constexpr char kSubmit = 'S';
constexpr char kComplete = 'C';
constexpr char kSubmitError = 'E';

// UsbmonHeader::transferType
constexpr uint8_t kIsochronous = 0;
constexpr uint8_t kInterrupt = 1;
constexpr uint8_t kControl = 2;
constexpr uint8_t kBulk = 3;

// UsbmonHeader::flagSetup: the setup bytes are there (a control submit), or not.
constexpr char kSetupPresent = 0;
constexpr char kNoSetup = '-';
// UsbmonHeader::flagData: the data is there, or why not: an IN transfer's
// submit ('<') or an OUT transfer's completion ('>') carries none.
constexpr char kDataPresent = 0;
constexpr char kDataIn = '<';
constexpr char kDataOut = '>';
constexpr char kNoData = '=';

struct UsbmonHeader {
  uint64_t id;            // the transfer's identity, the same in its submit and its completion
  uint8_t type;           // kSubmit, kComplete or kSubmitError
  uint8_t transferType;   // kIsochronous, kInterrupt, kControl or kBulk
  uint8_t endpoint;       // endpoint number, 0x80 set for IN
  uint8_t device;         // the device's address on its bus
  uint16_t bus;           // the bus number
  char flagSetup;         // kSetupPresent or kNoSetup
  char flagData;          // kDataPresent, kDataIn, kDataOut or kNoData
  int64_t tsSec;          // wall-clock time of the event
  int32_t tsUsec;
  int32_t status;         // 0 or a negative errno (-ENOENT cancelled, -ENODEV gone, -EPIPE stall, ...)
  uint32_t length;        // submitted length (submit) or actual length (completion)
  uint32_t capturedLength;  // bytes after this header: descriptors and data
  union {
    uint8_t setup[8];     // a control submit's setup packet
    struct {
      int32_t errorCount;
      int32_t packets;    // the transfer's number of isochronous packets
    } iso;
  } s;
  int32_t interval;       // polling interval (interrupt, isochronous)
  int32_t startFrame;     // isochronous
  uint32_t transferFlags; // the kernel's URB transfer flags
  uint32_t ndesc;         // isochronous descriptors that follow this header
};
static_assert(sizeof(UsbmonHeader) == 64, "usbmon's mmapped header is 64 bytes");
static_assert(offsetof(UsbmonHeader, tsSec) == 16 && offsetof(UsbmonHeader, status) == 28 &&
                  offsetof(UsbmonHeader, s) == 40 && offsetof(UsbmonHeader, ndesc) == 60,
              "usbmon's field offsets");

// One isochronous packet of a transfer: its status, where its data starts in
// the record's data (from the first data byte) and its length (asked for in
// a submit, received in a completion).
struct UsbmonIsoDescriptor {
  int32_t status;
  uint32_t offset;
  uint32_t length;
  uint32_t pad;
};
static_assert(sizeof(UsbmonIsoDescriptor) == 16, "usbmon's isochronous descriptor is 16 bytes");

// URB transfer flags the kernel reports (include/linux/usb.h).
constexpr uint32_t kUrbIsoAsap = 0x0002;
constexpr uint32_t kUrbDirIn = 0x0200;

}  // namespace usbmon
