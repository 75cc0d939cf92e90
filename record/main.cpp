// corvalis-record: runs the program with the USB recorder preloaded
// (preload/usb_record.cpp) and writes what it records, record by record, into
// a pcap file of usbmon's link type. Everything here runs on one thread; the
// program's side appends whole records to a ring in memory both share
// (ring.h), which this side empties every few milliseconds.
#include <fcntl.h>
#include <pcap/pcap.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "facts.h"
#include "ring.h"
#include "usbmon_record.h"

namespace {

constexpr const char* kName = "corvalis-record";
constexpr int kSnapLength = corvalis_record::kMaxRecord;  // the largest record the program's side makes
constexpr double kQuitGraceSeconds = 5.0;  // recording the program's own shutdown, at most

void usage(FILE* to) {
  fprintf(to,
          "usage: %s [-o FILE] [--seconds N] [-- PROGRAM [ARGS...]]\n"
          "       %s --facts FILE\n"
          "Runs PROGRAM (default: corvalis) and records its USB traffic with the Kinect\n"
          "as a usbmon pcap file (default: corvalis-<date>-<time>.pcap, for 10 seconds).\n",
          kName, kName);
}

[[noreturn]] void fail(const std::string& message) {
  fprintf(stderr, "%s: %s\n", kName, message.c_str());
  exit(1);
}

struct Options {
  std::string file;
  double seconds = 10;
  std::vector<char*> program;  // null-terminated
};

Options parse(int argc, char** argv) {
  Options o;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (a == "-h" || a == "--help") {
      usage(stdout);
      exit(0);
    }
    if ((a == "-o" || a == "--seconds") && i + 1 >= argc) fail(a + " needs a value");
    if (a == "-o") {
      o.file = argv[++i];
      if (o.file.empty()) fail("-o needs a file name");
    } else if (a == "--seconds") {
      const char* v = argv[++i];
      char* end = nullptr;
      errno = 0;
      o.seconds = strtod(v, &end);
      if (end == v || *end || errno || !std::isfinite(o.seconds) || o.seconds <= 0 || o.seconds > 86400)
        fail(std::string("--seconds takes a number of seconds (up to 86400), not '") + v + "'");
    } else {
      usage(stderr);
      exit(1);
    }
  }
  static char defaultProgram[] = "corvalis";
  if (i < argc)
    for (; i < argc; ++i) o.program.push_back(argv[i]);
  else
    o.program.push_back(defaultProgram);
  o.program.push_back(nullptr);
  if (o.file.empty()) {
    char name[64];
    const time_t now = time(nullptr);
    tm local;
    localtime_r(&now, &local);
    strftime(name, sizeof name, "corvalis-%Y%m%d-%H%M%S.pcap", &local);
    o.file = name;
  }
  return o;
}

// The interposing library: beside this program in a build folder
// (record/), else where the package puts it, relative to this program's
// folder (the installation's prefix is the package's, not the build's).
std::string preloadLibrary() {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "";
  self[n] = 0;
  std::string dir(self);
  dir.erase(dir.rfind('/') + 1);
  const std::string here = dir + "record/" CORVALIS_RECORD_PRELOAD_NAME;
  if (access(here.c_str(), R_OK) == 0) return here;
  std::string installed = dir + CORVALIS_RECORD_PRELOAD_INSTALLED;
  char resolved[4096];
  if (realpath(installed.c_str(), resolved)) installed = resolved;
  return installed;
}

// --- signals, through a pipe into the loop ---------------------------------------------

int signalPipe[2] = {-1, -1};

void onSignal(int signo, siginfo_t* info, void*) {
  const int saved = errno;
  // The signal, and whether the terminal sent it (to the program as well).
  const int message[2] = {signo, info && info->si_code == SI_KERNEL};
  if (write(signalPipe[1], message, sizeof message) < 0) {
  }
  errno = saved;
}

void catchSignals() {
  if (pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) fail(std::string("pipe: ") + strerror(errno));
  struct sigaction sa{};
  sa.sa_sigaction = onSignal;
  sa.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&sa.sa_mask);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaction(s, &sa, nullptr);
}

// --- the file ----------------------------------------------------------------------

// Whole records only: the file's length after the last flush that wrote
// everything; a failed write is cut back to it.
struct Capture {
  std::string path;
  int fd = -1;
  bool created = false;
  pcap_t* dead = nullptr;
  pcap_dumper_t* dumper = nullptr;
  int keep = -1;  // a second descriptor, to cut the file back after libpcap has closed its own
  long long written = 0;
  long long good = 0;
  bool failed = false;
  int error = 0;
  long long records = 0;
  long long frames = 0;

  bool open() { return dumper != nullptr; }
};

// Checked before the program starts, without truncating what is there (a
// program that cannot run leaves an existing file as it was).
// Only a regular file can be cut back to whole records; O_NONBLOCK keeps a
// FIFO of that name from holding the start up until it is refused.
void reserve(Capture& c) {
  c.fd = ::open(c.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
  if (c.fd >= 0) {
    c.created = true;
  } else if (errno == EEXIST) {
    c.fd = ::open(c.path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  }
  if (c.fd < 0 && errno == ENXIO) fail("cannot write " + c.path + ": not a regular file");
  if (c.fd < 0) fail("cannot write " + c.path + ": " + strerror(errno));
  struct stat st;
  if (fstat(c.fd, &st) != 0 || !S_ISREG(st.st_mode)) fail("cannot write " + c.path + ": not a regular file");
  fcntl(c.fd, F_SETFL, 0);
}

void begin(Capture& c) {
  if (ftruncate(c.fd, 0) != 0) fail("cannot write " + c.path + ": " + strerror(errno));
  c.keep = dup(c.fd);
  FILE* f = fdopen(c.fd, "wb");
  c.dead = pcap_open_dead(usbmon::kLinkType, kSnapLength);
  if (!f || c.keep < 0 || !c.dead) fail("cannot write " + c.path + ": " + strerror(errno));
  static char buffer[1 << 20];
  setvbuf(f, buffer, _IOFBF, sizeof buffer);
  c.dumper = pcap_dump_fopen(c.dead, f);
  if (!c.dumper) fail("cannot write " + c.path + ": " + pcap_geterr(c.dead));
  c.written = 24;  // pcap's file header
}

void flush(Capture& c) {
  if (!c.open() || c.failed) return;
  if (pcap_dump_flush(c.dumper) == 0) {
    c.good = c.written;
  } else {
    c.failed = true;
    c.error = errno ? errno : EIO;
  }
}

void finish(Capture& c) {
  if (!c.open()) return;
  flush(c);
  pcap_dump_close(c.dumper);
  c.dumper = nullptr;
  pcap_close(c.dead);
  if (c.failed && ftruncate(c.keep, c.good) != 0) {
  }
  close(c.keep);
}

// Video frames seen: isochronous packets on the video endpoint whose header
// flag marks a frame's end.
long long framesIn(const uint8_t* record, size_t length) {
  usbmon::UsbmonHeader h;
  if (length < sizeof h) return 0;
  memcpy(&h, record, sizeof h);
  if (h.type != usbmon::kComplete || h.transferType != usbmon::kIsochronous || h.endpoint != 0x81) return 0;
  const size_t data = sizeof h + size_t{h.ndesc} * sizeof(usbmon::UsbmonIsoDescriptor);
  if (data > length) return 0;
  long long frames = 0;
  for (uint32_t i = 0; i < h.ndesc; ++i) {
    usbmon::UsbmonIsoDescriptor d;
    memcpy(&d, record + sizeof h + i * sizeof d, sizeof d);
    const size_t at = data + d.offset;
    if (d.status == 0 && d.length >= 12 && at + 4 <= length && record[at] == 'R' && record[at + 1] == 'B' &&
        record[at + 3] == 0x85)
      ++frames;
  }
  return frames;
}

void store(Capture& c, const uint8_t* record, size_t length) {
  if (!c.open() || c.failed || length < sizeof(usbmon::UsbmonHeader)) return;
  usbmon::UsbmonHeader h;
  memcpy(&h, record, sizeof h);
  pcap_pkthdr p{};
  p.ts.tv_sec = static_cast<time_t>(h.tsSec);
  p.ts.tv_usec = h.tsUsec;
  p.caplen = p.len = static_cast<bpf_u_int32>(length);
  pcap_dump(reinterpret_cast<u_char*>(c.dumper), &p, record);
  c.written += 16 + static_cast<long long>(length);
  ++c.records;
  c.frames += framesIn(record, length);
}

double now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

std::string megabytes(long long bytes) {
  char text[32];
  snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && strcmp(argv[1], "--facts") == 0) return corvalisFacts(argc, argv);
  Options o = parse(argc, argv);

  Capture c;
  c.path = o.file;
  reserve(c);

  const std::string library = preloadLibrary();
  // ld.so splits LD_PRELOAD at blanks and colons.
  if (library.find_first_of(" :\t") != std::string::npos || access(library.c_str(), R_OK) != 0)
    fail("cannot use the recording library " + library);

  using corvalis_record::RingHeader;
  const int shared = memfd_create("corvalis-record", MFD_CLOEXEC);
  void* mapped = MAP_FAILED;
  if (shared >= 0 && ftruncate(shared, static_cast<off_t>(corvalis_record::kSharedBytes)) == 0)
    mapped = mmap(nullptr, corvalis_record::kSharedBytes, PROT_READ | PROT_WRITE, MAP_SHARED, shared, 0);
  if (mapped == MAP_FAILED) fail(std::string("cannot share memory with the program: ") + strerror(errno));
  auto* ring = new (mapped) RingHeader{};
  ring->magic = corvalis_record::kMagic;
  ring->recorder = getpid();
  const uint8_t* ringData = static_cast<const uint8_t*>(mapped) + corvalis_record::kRingOffset;
  int execPipe[2];
  if (pipe2(execPipe, O_CLOEXEC) != 0) fail(std::string("pipe: ") + strerror(errno));
  catchSignals();

  std::string preload = library;
  if (const char* old = getenv("LD_PRELOAD"); old && *old) preload += std::string(":") + old;
  const std::string handoff = std::to_string(shared) + ":" + std::to_string(getpid());

  const pid_t child = fork();
  if (child < 0) fail(std::string("fork: ") + strerror(errno));
  if (child == 0) {
    // The shared memory stays open across exec; the rest of ours closes there.
    fcntl(shared, F_SETFD, 0);
    setenv("LD_PRELOAD", preload.c_str(), 1);
    setenv("CORVALIS_RECORD", handoff.c_str(), 1);
    execvp(o.program[0], o.program.data());
    const int error = errno;
    if (write(execPipe[1], &error, sizeof error) < 0) {
    }
    _exit(127);
  }
  close(shared);
  close(execPipe[1]);
  int execError = 0;
  ssize_t got;
  do got = read(execPipe[0], &execError, sizeof execError);
  while (got < 0 && errno == EINTR);
  close(execPipe[0]);
  if (got > 0) {
    waitpid(child, nullptr, 0);
    if (c.created) unlink(c.path.c_str());
    fail(std::string("cannot run ") + o.program[0] + ": " + strerror(execError));
  }
  begin(c);

  const bool tty = isatty(STDERR_FILENO);
  const double start = now();
  double nextReport = start + 1;
  double quitAsked = 0;  // when the program was asked to quit (0: not yet)
  int status = 0;
  bool exited = false;
  bool stoppedBySignal = false;
  // Everything the program has published so far, into the file.
  auto drain = [&] {
    uint64_t tail = ring->tail.load(std::memory_order_relaxed);
    const uint64_t head = ring->head.load(std::memory_order_acquire);
    while (tail < head) {
      const uint64_t offset = tail % corvalis_record::kRingBytes;
      uint32_t length;
      memcpy(&length, ringData + offset, sizeof length);
      if (length == corvalis_record::kWrap) {
        tail += corvalis_record::kRingBytes - offset;
        continue;
      }
      // The program's memory is the program's: a length that cannot be ends the reading.
      if (length > corvalis_record::kMaxRecord || offset + corvalis_record::entryBytes(length) > corvalis_record::kRingBytes) {
        ring->overrun.store(1, std::memory_order_release);
        break;
      }
      store(c, ringData + offset + sizeof length, length);
      tail += corvalis_record::entryBytes(length);
    }
    ring->tail.store(tail, std::memory_order_release);
    flush(c);
  };

  auto stopRecording = [&] {
    if (!c.open()) return;
    ring->stopped.store(1, std::memory_order_release);  // the program's side records no more
    finish(c);
  };
  bool failureReported = false;
  auto reportFailure = [&] {
    if (!c.failed || failureReported) return;
    failureReported = true;
    fprintf(stderr, "%s%s: %s: %s: recording stopped\n", tty ? "\n" : "", kName, c.path.c_str(),
            c.error ? strerror(c.error) : "the disk does not keep up with the Kinect");
  };
  auto askToQuit = [&] {
    if (quitAsked == 0 && !exited) {
      kill(child, SIGTERM);
      quitAsked = now();
    }
  };

  while (!exited) {
    pollfd fds[1] = {{signalPipe[0], POLLIN, 0}};
    // Often enough that the ring stays far from full, seldom enough to cost nothing.
    const int n = poll(fds, 1, 10);
    if (n < 0 && errno != EINTR) break;
    if (fds[0].revents & POLLIN) {
      int message[2];
      while (read(signalPipe[0], message, sizeof message) == sizeof message) {
        if (message[0] == SIGCHLD) continue;
        // Stopped where it is: whole records only. The program gets the
        // signal and quits as it would (from the terminal it has it already).
        stoppedBySignal = true;
        if (c.open()) drain();
        stopRecording();
        if (!message[1]) kill(child, message[0]);
      }
    }
    if (c.open()) drain();
    if (c.open() && !c.failed && ring->overrun.load(std::memory_order_acquire)) {
      c.failed = true;  // the file holds what was written, but the program's side stopped
      c.error = 0;
    }
    if (c.failed && c.open()) {
      stopRecording();
      reportFailure();
      askToQuit();
    }
    const pid_t w = waitpid(child, &status, WNOHANG);
    if (w == child) exited = true;
    const double t = now();
    if (c.open() && !exited) {
      if (quitAsked == 0 && t - start >= o.seconds) askToQuit();
      if (quitAsked != 0 && t - quitAsked >= kQuitGraceSeconds) stopRecording();
    }
    if (t >= nextReport && c.open() && quitAsked == 0) {
      fprintf(stderr, "%s%s: %.0f s, %lld frames, %s%s", tty ? "\r" : "", kName, std::floor(t - start + 0.5),
              c.frames, megabytes(c.written).c_str(), tty ? "" : "\n");
      nextReport += 1;
    }
  }
  // The program has ended: what it published before it went is in the ring.
  if (c.open()) drain();
  stopRecording();
  reportFailure();
  const bool diskFull = c.failed;
  if (tty) fputc('\n', stderr);
  struct stat st{};
  stat(c.path.c_str(), &st);
  fprintf(stderr, "%s: %s: %lld frames, %s%s\n", kName, c.path.c_str(), c.frames,
          megabytes(static_cast<long long>(st.st_size)).c_str(), stoppedBySignal ? " (stopped by a signal)" : "");
  if (diskFull) return 1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // Ended by the SIGTERM that asked it to quit: as asked, not a failure.
  if (WIFSIGNALED(status) && !(quitAsked != 0 && WTERMSIG(status) == SIGTERM)) return 128 + WTERMSIG(status);
  return 0;
}
