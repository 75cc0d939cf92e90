// Preloaded into the program by corvalis-record (LD_PRELOAD): wraps the libusb
// entry points libfreenect uses, found with dlsym(RTLD_NEXT), and turns every
// transfer with a Kinect device into usbmon records (usbmon_record.h),
// appended to the ring it shares with the recorder (ring.h), named by
// CORVALIS_RECORD. Without that variable every wrapper only passes the call on.
//
// What the program sees does not change: each wrapper calls the real function
// with the caller's arguments and returns its result; an asynchronous
// transfer's callback is swapped for a trampoline only while the transfer is
// in flight, and put back before the caller's callback runs.
//
// Threads: libfreenect calls in from the application thread (opening) and its
// event thread (streams, the motor). A record goes into the ring on the
// thread that makes it (ringLock: one copy, no system call). The in-flight
// table has a lock of its own (flightLock). Neither lock is held while
// calling into libusb or the program.
#include <dlfcn.h>
#include <fcntl.h>
#include <libusb.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "ring.h"
#include "usbmon_record.h"

#define RECORD_API extern "C" __attribute__((visibility("default")))

namespace {

// The Kinect's devices (vendor 045e): motor, audio (1473; Kinect for Windows
// and its alternative ids), camera (1414/1473; Kinect for Windows). Nothing
// of other USB devices is recorded.
bool isKinect(const libusb_device_descriptor& d) {
  if (d.idVendor != 0x045e) return false;
  switch (d.idProduct) {
    case 0x02b0: case 0x02ad: case 0x02be: case 0x02bb: case 0x02c3: case 0x02ae: case 0x02bf:
      return true;
    default:
      return false;
  }
}

template <typename F>
F real(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}
#define REAL(name) static const auto real_##name = real<decltype(&name)>(#name)

// --- the shared ring (ring.h) ---------------------------------------------------------

using corvalis_record::RingHeader;
int ringFd = -1;          // set once by the constructor, before any thread of the program runs
RingHeader* ring = nullptr;
uint8_t* ringData = nullptr;
std::atomic<bool> recording{false};
std::mutex ringLock;      // the program's threads append one at a time
bool claimed = false;     // under ringLock

// CORVALIS_RECORD is "<fd>:<pid>": the shared memory corvalis-record (pid)
// made. A descriptor of that number that is not it (the variable inherited
// by a program this one runs) records nothing. The descriptor stays open
// across exec until a process records, so a wrapper that executes the
// program passes it on.
__attribute__((constructor)) void start() {
  const char* value = getenv("CORVALIS_RECORD");
  int fd = -1;
  long long pid = 0;
  char rest = 0;
  if (!value || sscanf(value, "%d:%lld%c", &fd, &pid, &rest) != 2 || fd < 0) return;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) != corvalis_record::kSharedBytes)
    return;
  void* shared = mmap(nullptr, corvalis_record::kSharedBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (shared == MAP_FAILED) return;
  auto* header = static_cast<RingHeader*>(shared);
  if (header->magic != corvalis_record::kMagic || header->recorder != pid) {
    munmap(shared, corvalis_record::kSharedBytes);
    return;
  }
  ringFd = fd;
  ring = header;
  ringData = static_cast<uint8_t*>(shared) + corvalis_record::kRingOffset;
  recording = true;
}

void stopRecording() { recording = false; }

struct Piece {
  const void* data;
  size_t length;
};

// Appends one record made of pieces; whole records only, in the order made.
void append(std::initializer_list<Piece> pieces) {
  size_t length = 0;
  for (const Piece& p : pieces) length += p.length;
  std::lock_guard lock(ringLock);
  if (!recording.load(std::memory_order_relaxed)) return;
  if (!claimed) {
    int64_t none = 0;
    if (!ring->writer.compare_exchange_strong(none, getpid())) {  // another process records
      stopRecording();
      return;
    }
    claimed = true;
    fcntl(ringFd, F_SETFD, FD_CLOEXEC);  // not for this process's children
  }
  if (ring->stopped.load(std::memory_order_acquire)) {
    stopRecording();
    return;
  }
  using corvalis_record::kRingBytes;
  const uint64_t need = corvalis_record::entryBytes(length);
  uint64_t head = ring->head.load(std::memory_order_relaxed);
  const uint64_t offset = head % kRingBytes;
  const uint64_t pad = offset + need > kRingBytes ? kRingBytes - offset : 0;
  if (head + pad + need - ring->tail.load(std::memory_order_acquire) > kRingBytes) {
    // The recorder falls behind (a stalled disk): it ends the recording.
    ring->overrun.store(1, std::memory_order_release);
    stopRecording();
    return;
  }
  if (pad) {
    const uint32_t wrap = corvalis_record::kWrap;
    memcpy(ringData + offset, &wrap, sizeof wrap);
    head += pad;
  }
  uint8_t* at = ringData + head % kRingBytes;
  const auto length32 = static_cast<uint32_t>(length);
  memcpy(at, &length32, sizeof length32);
  at += sizeof length32;
  for (const Piece& p : pieces) {
    if (p.length) memcpy(at, p.data, p.length);
    at += p.length;
  }
  ring->head.store(head + need, std::memory_order_release);
}

// --- the devices ------------------------------------------------------------------

struct Device {
  bool kinect = false;
  uint16_t bus = 0;
  uint8_t address = 0;
};

// libusb_get_device_address where the libusb has it; the emulated bus (which
// exports only what libfreenect imports) gets addresses in order of first
// sight, as a bus numbers its devices when they enumerate.
uint8_t addressOf(libusb_device* dev) {
  using Fn = uint8_t (*)(libusb_device*);
  static const Fn getAddress = real<Fn>("libusb_get_device_address");
  if (getAddress) return getAddress(dev);
  static std::mutex lock;
  static std::unordered_map<libusb_device*, uint8_t> numbers;
  std::lock_guard guard(lock);
  auto [it, added] = numbers.try_emplace(dev, static_cast<uint8_t>(numbers.size() % 127 + 1));
  return it->second;
}

Device deviceOf(libusb_device* dev) {
  REAL(libusb_get_device_descriptor);
  REAL(libusb_get_bus_number);
  Device d;
  libusb_device_descriptor desc;
  if (!dev || real_libusb_get_device_descriptor(dev, &desc) != 0 || !isKinect(desc)) return d;
  d.kinect = true;
  d.bus = real_libusb_get_bus_number(dev);
  d.address = addressOf(dev);
  return d;
}

Device deviceOf(libusb_device_handle* handle) {
  REAL(libusb_get_device);
  return handle ? deviceOf(real_libusb_get_device(handle)) : Device{};
}

// --- the records ----------------------------------------------------------------------

// A wrapper that records calls the real function with this raised; a libusb
// whose own functions call each other (the system's: a synchronous transfer
// submits one) then records only the outer call. Callbacks run with it cleared.
thread_local int inside = 0;
struct Inside {
  Inside() { ++inside; }
  ~Inside() { --inside; }
};

std::atomic<uint64_t> nextId{0xffff'9000'0000'0000ull};

int32_t errnoOf(int libusbError) {
  switch (libusbError) {
    case LIBUSB_ERROR_IO: return -EPROTO;
    case LIBUSB_ERROR_INVALID_PARAM: return -EINVAL;
    case LIBUSB_ERROR_ACCESS: return -EACCES;
    case LIBUSB_ERROR_NO_DEVICE: return -ENODEV;
    case LIBUSB_ERROR_NOT_FOUND: return -ENOENT;
    case LIBUSB_ERROR_BUSY: return -EBUSY;
    case LIBUSB_ERROR_TIMEOUT: return -ETIMEDOUT;
    case LIBUSB_ERROR_OVERFLOW: return -EOVERFLOW;
    case LIBUSB_ERROR_PIPE: return -EPIPE;
    case LIBUSB_ERROR_INTERRUPTED: return -EINTR;
    case LIBUSB_ERROR_NO_MEM: return -ENOMEM;
    case LIBUSB_ERROR_NOT_SUPPORTED: return -ENOSYS;
    default: return libusbError < 0 ? -EIO : 0;
  }
}

// As the kernel reports a transfer's status (libusb maps these back).
int32_t errnoOf(libusb_transfer_status status) {
  switch (status) {
    case LIBUSB_TRANSFER_COMPLETED: return 0;
    case LIBUSB_TRANSFER_ERROR: return -EPROTO;
    case LIBUSB_TRANSFER_TIMED_OUT: return -ETIMEDOUT;
    case LIBUSB_TRANSFER_CANCELLED: return -ENOENT;
    case LIBUSB_TRANSFER_STALL: return -EPIPE;
    case LIBUSB_TRANSFER_NO_DEVICE: return -ENODEV;
    case LIBUSB_TRANSFER_OVERFLOW: return -EOVERFLOW;
  }
  return -EIO;
}

usbmon::UsbmonHeader header(uint64_t id, char type, uint8_t transferType, uint8_t endpoint, const Device& d) {
  usbmon::UsbmonHeader h;
  memset(&h, 0, sizeof h);
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  h.id = id;
  h.type = static_cast<uint8_t>(type);
  h.transferType = transferType;
  h.endpoint = endpoint;
  h.device = d.address;
  h.bus = d.bus;
  h.flagSetup = usbmon::kNoSetup;
  h.flagData = usbmon::kNoData;
  h.tsSec = now.tv_sec;
  h.tsUsec = static_cast<int32_t>(now.tv_nsec / 1000);
  if (endpoint & 0x80) h.transferFlags = usbmon::kUrbDirIn;
  return h;
}

// The header, then `extra` (isochronous descriptors), then `data`.
void emit(usbmon::UsbmonHeader h, const void* extra, size_t extraLength, const void* data, size_t dataLength) {
  constexpr size_t kMax = corvalis_record::kMaxRecord - sizeof h;
  if (extraLength + dataLength > kMax) dataLength = extraLength < kMax ? kMax - extraLength : 0;
  h.capturedLength = static_cast<uint32_t>(extraLength + dataLength);
  if (dataLength > 0) h.flagData = usbmon::kDataPresent;
  append({{&h, sizeof h}, {extra, extraLength}, {data, dataLength}});
}

// A control transfer's submit: its setup, and an OUT transfer's data.
void controlSubmit(uint64_t id, const Device& d, const uint8_t setup[8], const uint8_t* data) {
  const bool in = setup[0] & 0x80;
  const uint16_t wLength = static_cast<uint16_t>(setup[6] | setup[7] << 8);
  auto h = header(id, usbmon::kSubmit, usbmon::kControl, in ? 0x80 : 0x00, d);
  h.flagSetup = usbmon::kSetupPresent;
  memcpy(h.s.setup, setup, 8);
  h.length = wLength;
  if (in) h.flagData = usbmon::kDataIn;
  emit(h, nullptr, 0, data, in ? 0 : wLength);
}

// A control transfer's completion: its status, and an IN transfer's data.
void controlComplete(uint64_t id, const Device& d, bool in, int32_t status, const uint8_t* data, size_t actual) {
  auto h = header(id, usbmon::kComplete, usbmon::kControl, in ? 0x80 : 0x00, d);
  h.status = status;
  h.length = static_cast<uint32_t>(actual);
  if (!in) h.flagData = usbmon::kDataOut;
  emit(h, nullptr, 0, data, in ? actual : 0);
}

void setupOf(uint8_t out[8], uint8_t requestType, uint8_t request, uint16_t value, uint16_t index, uint16_t length) {
  const uint8_t setup[8] = {requestType, request, static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                            static_cast<uint8_t>(index), static_cast<uint8_t>(index >> 8),
                            static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8)};
  memcpy(out, setup, 8);
}

// A descriptor libusb hands over without a transfer of its own (Linux reads
// it from the kernel's copy), recorded as the GET_DESCRIPTOR request that
// reads it from the device.
void descriptorRead(const Device& d, uint16_t value, uint16_t index, uint16_t wLength, int32_t status,
                    const std::vector<uint8_t>& answer) {
  uint8_t setup[8];
  setupOf(setup, LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_GET_DESCRIPTOR, value, index, wLength);
  const uint64_t id = nextId++;
  controlSubmit(id, d, setup, nullptr);
  controlComplete(id, d, true, status, answer.data(), status == 0 ? std::min<size_t>(answer.size(), wLength) : 0);
}

void put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

std::vector<uint8_t> deviceDescriptorBytes(const libusb_device_descriptor& d) {
  std::vector<uint8_t> out{LIBUSB_DT_DEVICE_SIZE, LIBUSB_DT_DEVICE};
  put16(out, d.bcdUSB);
  out.insert(out.end(), {d.bDeviceClass, d.bDeviceSubClass, d.bDeviceProtocol, d.bMaxPacketSize0});
  put16(out, d.idVendor);
  put16(out, d.idProduct);
  put16(out, d.bcdDevice);
  out.insert(out.end(), {d.iManufacturer, d.iProduct, d.iSerialNumber, d.bNumConfigurations});
  return out;
}

void appendExtra(std::vector<uint8_t>& out, const unsigned char* extra, int length) {
  if (extra && length > 0) out.insert(out.end(), extra, extra + length);
}

// The configuration as the device sends it: its descriptor, then each
// interface setting's, each followed by its endpoints' (with the class
// descriptors libusb kept as "extra" after each).
std::vector<uint8_t> configDescriptorBytes(const libusb_config_descriptor& c) {
  std::vector<uint8_t> out{LIBUSB_DT_CONFIG_SIZE, LIBUSB_DT_CONFIG, 0, 0, c.bNumInterfaces, c.bConfigurationValue,
                           c.iConfiguration, c.bmAttributes, c.MaxPower};
  appendExtra(out, c.extra, c.extra_length);
  for (int i = 0; i < c.bNumInterfaces && c.interface; ++i) {
    const libusb_interface& itf = c.interface[i];
    for (int a = 0; a < itf.num_altsetting && itf.altsetting; ++a) {
      const libusb_interface_descriptor& s = itf.altsetting[a];
      out.insert(out.end(), {LIBUSB_DT_INTERFACE_SIZE, LIBUSB_DT_INTERFACE, s.bInterfaceNumber, s.bAlternateSetting,
                             s.bNumEndpoints, s.bInterfaceClass, s.bInterfaceSubClass, s.bInterfaceProtocol,
                             s.iInterface});
      appendExtra(out, s.extra, s.extra_length);
      for (int e = 0; e < s.bNumEndpoints && s.endpoint; ++e) {
        const libusb_endpoint_descriptor& ep = s.endpoint[e];
        const bool audio = ep.bLength == LIBUSB_DT_ENDPOINT_AUDIO_SIZE;
        out.insert(out.end(), {static_cast<uint8_t>(audio ? LIBUSB_DT_ENDPOINT_AUDIO_SIZE : LIBUSB_DT_ENDPOINT_SIZE),
                               LIBUSB_DT_ENDPOINT, ep.bEndpointAddress, ep.bmAttributes});
        put16(out, ep.wMaxPacketSize);
        out.push_back(ep.bInterval);
        if (audio) out.insert(out.end(), {ep.bRefresh, ep.bSynchAddress});
        appendExtra(out, ep.extra, ep.extra_length);
      }
    }
  }
  out[2] = static_cast<uint8_t>(out.size());
  out[3] = static_cast<uint8_t>(out.size() >> 8);
  return out;
}

// --- asynchronous transfers ---------------------------------------------------------

struct InFlight {
  libusb_transfer_cb_fn callback;
  Device device;
};
std::mutex flightLock;
std::unordered_map<libusb_transfer*, InFlight> inFlight;

uint8_t transferTypeOf(const libusb_transfer* t) {
  switch (t->type) {
    case LIBUSB_TRANSFER_TYPE_ISOCHRONOUS: return usbmon::kIsochronous;
    case LIBUSB_TRANSFER_TYPE_INTERRUPT: return usbmon::kInterrupt;
    case LIBUSB_TRANSFER_TYPE_CONTROL: return usbmon::kControl;
    default: return usbmon::kBulk;
  }
}

// The isochronous descriptors: offsets where libusb lays the packets out
// (back to back at their asked-for lengths), with each packet's length and
// status; the data runs to the end of the last packet that got any, as the
// kernel's usbmon collates it.
size_t isoDescriptors(const libusb_transfer* t, bool completed, std::vector<usbmon::UsbmonIsoDescriptor>& out,
                      uint32_t& total, int32_t& errors) {
  out.resize(static_cast<size_t>(std::max(t->num_iso_packets, 0)));
  uint32_t offset = 0;
  size_t extent = 0;
  total = 0;
  errors = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    const libusb_iso_packet_descriptor& p = t->iso_packet_desc[i];
    const int32_t status = completed ? errnoOf(p.status) : -EXDEV;
    const uint32_t length = completed ? p.actual_length : p.length;
    out[i] = {status, offset, length, 0};
    if (completed) {
      if (status != 0) ++errors;
      if (length != 0) extent = std::max<size_t>(extent, offset + length);
      total += length;
    } else {
      total += p.length;
    }
    offset += p.length;
  }
  return extent;
}

void asyncRecord(libusb_transfer* t, const Device& d, char type, int32_t status) {
  const bool in = t->type == LIBUSB_TRANSFER_TYPE_CONTROL ? (t->buffer && (t->buffer[0] & 0x80))
                                                           : (t->endpoint & 0x80);
  const bool done = type == usbmon::kComplete;
  const uint64_t id = reinterpret_cast<uintptr_t>(t);
  if (t->type == LIBUSB_TRANSFER_TYPE_CONTROL && t->buffer && t->length >= static_cast<int>(LIBUSB_CONTROL_SETUP_SIZE)) {
    if (type == usbmon::kSubmit) {
      controlSubmit(id, d, t->buffer, t->buffer + LIBUSB_CONTROL_SETUP_SIZE);
    } else {
      const size_t actual = static_cast<size_t>(std::max(t->actual_length, 0));
      controlComplete(id, d, in, status, t->buffer + LIBUSB_CONTROL_SETUP_SIZE, actual);
    }
    return;
  }
  auto h = header(id, type, transferTypeOf(t), t->endpoint, d);
  h.status = status;
  if (t->type == LIBUSB_TRANSFER_TYPE_ISOCHRONOUS) {
    std::vector<usbmon::UsbmonIsoDescriptor> descs;
    uint32_t total;
    int32_t errors;
    const size_t extent = isoDescriptors(t, done, descs, total, errors);
    h.length = total;
    h.ndesc = static_cast<uint32_t>(descs.size());
    h.s.iso.packets = t->num_iso_packets;
    h.s.iso.errorCount = errors;
    h.interval = 1;
    h.transferFlags |= usbmon::kUrbIsoAsap;
    if (in && !done) h.flagData = usbmon::kDataIn;
    if (!in && done) h.flagData = usbmon::kDataOut;
    const size_t dataLength = in ? (done ? extent : 0) : (done ? 0 : static_cast<size_t>(std::max(t->length, 0)));
    emit(h, descs.data(), descs.size() * sizeof(usbmon::UsbmonIsoDescriptor), t->buffer, dataLength);
    return;
  }
  const size_t actual = static_cast<size_t>(std::max(done ? t->actual_length : t->length, 0));
  h.length = static_cast<uint32_t>(actual);
  if (t->type == LIBUSB_TRANSFER_TYPE_INTERRUPT) h.interval = 1;
  if (in && !done) h.flagData = usbmon::kDataIn;
  if (!in && done) h.flagData = usbmon::kDataOut;
  emit(h, nullptr, 0, t->buffer, in == done ? actual : 0);
}

void LIBUSB_CALL trampoline(libusb_transfer* t) {
  InFlight f{};
  {
    std::lock_guard lock(flightLock);
    auto it = inFlight.find(t);
    if (it != inFlight.end()) {
      f = it->second;
      inFlight.erase(it);
    }
  }
  if (!f.callback) return;  // cannot happen: only transfers we swapped come here
  t->callback = f.callback;
  if (recording.load()) asyncRecord(t, f.device, usbmon::kComplete, errnoOf(t->status));
  const int outer = inside;
  inside = 0;
  f.callback(t);
  inside = outer;
}

bool active() { return recording.load() && inside == 0; }

}  // namespace

// --- the wrapped entry points ---------------------------------------------------------

RECORD_API int LIBUSB_CALL libusb_get_device_descriptor(libusb_device* dev, libusb_device_descriptor* desc) {
  REAL(libusb_get_device_descriptor);
  if (!active()) return real_libusb_get_device_descriptor(dev, desc);
  int r;
  {
    Inside guard;
    r = real_libusb_get_device_descriptor(dev, desc);
  }
  if (r == 0 && isKinect(*desc))
    descriptorRead(deviceOf(dev), LIBUSB_DT_DEVICE << 8, 0, LIBUSB_DT_DEVICE_SIZE, 0, deviceDescriptorBytes(*desc));
  return r;
}

RECORD_API int LIBUSB_CALL libusb_get_active_config_descriptor(libusb_device* dev, libusb_config_descriptor** config) {
  REAL(libusb_get_active_config_descriptor);
  if (!active()) return real_libusb_get_active_config_descriptor(dev, config);
  int r;
  {
    Inside guard;
    r = real_libusb_get_active_config_descriptor(dev, config);
  }
  const Device d = deviceOf(dev);
  if (d.kinect && r == 0 && config && *config) {
    auto bytes = configDescriptorBytes(**config);
    descriptorRead(d, static_cast<uint16_t>(LIBUSB_DT_CONFIG << 8), 0, static_cast<uint16_t>(bytes.size()), 0, bytes);
  } else if (d.kinect) {
    descriptorRead(d, static_cast<uint16_t>(LIBUSB_DT_CONFIG << 8), 0, LIBUSB_DT_CONFIG_SIZE, errnoOf(r), {});
  }
  return r;
}

// Recorded as the two reads a device answers: the language table (string 0),
// then the string in the first language, UTF-16 as the device sends it.
RECORD_API int LIBUSB_CALL libusb_get_string_descriptor_ascii(libusb_device_handle* handle, uint8_t index,
                                                              unsigned char* data, int length) {
  REAL(libusb_get_string_descriptor_ascii);
  if (!active()) return real_libusb_get_string_descriptor_ascii(handle, index, data, length);
  int r;
  {
    Inside guard;
    r = real_libusb_get_string_descriptor_ascii(handle, index, data, length);
  }
  const Device d = deviceOf(handle);
  if (!d.kinect) return r;
  // US English: what libusb takes when the device lists it first, as
  // Microsoft's devices do.
  constexpr uint16_t kLanguage = 0x0409;
  constexpr uint16_t kAsked = 255;  // what libusb asks for
  descriptorRead(d, LIBUSB_DT_STRING << 8, 0, kAsked, r < 0 ? errnoOf(r) : 0, {4, LIBUSB_DT_STRING, 0x09, 0x04});
  if (r < 0) return r;
  const int characters = std::min(r, 126);  // a descriptor's length is one byte
  std::vector<uint8_t> utf16{static_cast<uint8_t>(2 + 2 * characters), LIBUSB_DT_STRING};
  for (int i = 0; i < characters; ++i) put16(utf16, data[i]);
  descriptorRead(d, static_cast<uint16_t>(LIBUSB_DT_STRING << 8 | index), kLanguage, kAsked, 0, utf16);
  return r;
}

RECORD_API int LIBUSB_CALL libusb_control_transfer(libusb_device_handle* handle, uint8_t requestType, uint8_t request,
                                                   uint16_t value, uint16_t index, unsigned char* data,
                                                   uint16_t length, unsigned int timeout) {
  REAL(libusb_control_transfer);
  if (!active()) return real_libusb_control_transfer(handle, requestType, request, value, index, data, length, timeout);
  const Device d = deviceOf(handle);
  if (!d.kinect) return real_libusb_control_transfer(handle, requestType, request, value, index, data, length, timeout);
  uint8_t setup[8];
  setupOf(setup, requestType, request, value, index, length);
  const uint64_t id = nextId++;
  controlSubmit(id, d, setup, data);
  int r;
  {
    Inside guard;
    r = real_libusb_control_transfer(handle, requestType, request, value, index, data, length, timeout);
  }
  controlComplete(id, d, requestType & 0x80, r < 0 ? errnoOf(r) : 0, data, r < 0 ? 0 : static_cast<size_t>(r));
  return r;
}

RECORD_API int LIBUSB_CALL libusb_bulk_transfer(libusb_device_handle* handle, unsigned char endpoint,
                                                unsigned char* data, int length, int* transferred,
                                                unsigned int timeout) {
  REAL(libusb_bulk_transfer);
  if (!active()) return real_libusb_bulk_transfer(handle, endpoint, data, length, transferred, timeout);
  const Device d = deviceOf(handle);
  if (!d.kinect) return real_libusb_bulk_transfer(handle, endpoint, data, length, transferred, timeout);
  const bool in = endpoint & 0x80;
  const uint64_t id = nextId++;
  const size_t asked = static_cast<size_t>(std::max(length, 0));
  auto s = header(id, usbmon::kSubmit, usbmon::kBulk, endpoint, d);
  s.length = static_cast<uint32_t>(asked);
  if (in) s.flagData = usbmon::kDataIn;
  emit(s, nullptr, 0, data, in ? 0 : asked);
  int r;
  int done = 0;
  {
    Inside guard;
    r = real_libusb_bulk_transfer(handle, endpoint, data, length, &done, timeout);
  }
  if (transferred) *transferred = done;
  auto c = header(id, usbmon::kComplete, usbmon::kBulk, endpoint, d);
  c.status = errnoOf(r);
  const size_t actual = static_cast<size_t>(std::max(done, 0));
  c.length = static_cast<uint32_t>(actual);
  if (!in) c.flagData = usbmon::kDataOut;
  emit(c, nullptr, 0, data, in ? actual : 0);
  return r;
}

RECORD_API int LIBUSB_CALL libusb_submit_transfer(libusb_transfer* t) {
  REAL(libusb_submit_transfer);
  if (!active() || !t || !t->callback || t->callback == trampoline) return real_libusb_submit_transfer(t);
  const Device d = deviceOf(t->dev_handle);
  if (!d.kinect) return real_libusb_submit_transfer(t);
  asyncRecord(t, d, usbmon::kSubmit, 0);
  {
    std::lock_guard lock(flightLock);
    inFlight[t] = InFlight{t->callback, d};
  }
  const libusb_transfer_cb_fn callback = t->callback;
  t->callback = trampoline;
  int r;
  {
    Inside guard;
    r = real_libusb_submit_transfer(t);
  }
  if (r != 0) {
    t->callback = callback;
    {
      std::lock_guard lock(flightLock);
      inFlight.erase(t);
    }
    auto e = header(reinterpret_cast<uintptr_t>(t), usbmon::kSubmitError, transferTypeOf(t), t->endpoint, d);
    e.status = errnoOf(r);
    emit(e, nullptr, 0, nullptr, 0);
  }
  return r;
}
