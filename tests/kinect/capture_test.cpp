// Captures of a Kinect's USB traffic: the reader on damaged files and on
// random damage, what --facts says of a capture, and a scenario's `replay`.
#include <cstdlib>
#include <cstring>
#include <random>
#include <regex>
#include <sstream>

#include "capture.h"
#include "capture_builder.h"
#include "capture_facts.h"
#include "recording.h"
#include "sim_support.h"

namespace sim_test {
namespace {

using capture_test::CaptureBuilder;
using kinect_capture::Capture;
using usbmon::UsbmonHeader;
using usbmon::UsbmonIsoDescriptor;
using kinect_capture::Verdict;
using kinect_sim::Model;

// Each helper works inside dir_, the folder that comes from SimFiles, so the tests can reuse short
// names such as k.pcap.
class CaptureFiles : public SimFiles {
protected:
    std::string path(const std::string& name) const { return (dir_ / name).string(); }
    // Returns the path it has just written, so a test can build the file inside the argument of
    // readCapture or printFacts.
    std::string built(const std::string& name, const CaptureBuilder& b) {
        b.write(path(name));
        return path(name);
    }
    // What the reader says of the file ("" when it takes it).
    static std::string readError(const std::string& file) {
        Capture c;
        std::string error;
        // Success and an empty message must go together: a refusal without a reason, or a message
        // beside a success, fails here whichever test called.
        const bool ok = kinect_capture::readCapture(file, c, error);
        EXPECT_EQ(ok, error.empty()) << error;
        return error;
    }
};

// A record header as usbmon writes it for a transfer to the camera.
UsbmonHeader header(char type, uint8_t transferType, uint8_t endpoint) {
    // Zeroing the struct leaves both lengths and the descriptor count at 0, so a record made from
    // this header is consistent with carrying no data until a case sets a field. The cases rely on
    // this to have one chosen thing wrong.
    UsbmonHeader h{};
    h.id = 1;
    h.type = static_cast<uint8_t>(type);
    h.transferType = transferType;
    h.endpoint = endpoint;
    h.device = capture_test::kCamera;
    h.bus = capture_test::kBus;
    // In usbmon's format a non-zero setup flag means that no setup packet was captured, while a
    // data flag of 0 means that data is present.
    h.flagSetup = '-';
    h.flagData = 0;
    return h;
}

// The bytes of a file built with a Kinect's device descriptor then `more`.
template <typename F>
std::vector<uint8_t> withCamera(const std::string& scratch, F&& more) {
    // The descriptor makes this a capture with a Kinect in it, so a refusal comes from what `more`
    // adds. It takes up two records, which is why the added one is reported as record 3 below.
    CaptureBuilder b;
    b.deviceDescriptor(capture_test::kCamera, 0x045e, 0x02ae, 0x010b);
    more(b);
    b.write(scratch);
    // The bytes are read back at once, so the next call may overwrite the same scratch file.
    return capture_test::readFile(scratch);
}

TEST_F(CaptureFiles, AFileThatIsNoKinectCaptureIsOneLineSayingWhatIsWrong) {
    const std::string scratch = path("scratch.pcap");
    const std::vector<uint8_t> good = withCamera(scratch, [](CaptureBuilder&) {});
    // The undamaged file has to be accepted first; otherwise the refusals below would prove
    // nothing about the damage.
    ASSERT_EQ(readError(scratch), "");
    // The cuts below count from here: 24 + 7 ends inside the 16-byte pcap record header, and 24 +
    // 16 + 40 ends inside the 64-byte usbmon header that follows it.
    const size_t firstRecord = 24;  // after pcap's file header
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        std::string error;  // what the message starts with
    };
    std::vector<uint8_t> otherLink = good;
    // Byte 20 is the low byte of pcap's little-endian link type field. The value 220 fits in that
    // byte, so changing it alone turns the type into 1.
    otherLink[20] = 1;  // Ethernet
    const auto rawRecord = [&](const UsbmonHeader& h, const std::vector<UsbmonIsoDescriptor>& d,
                               const std::vector<uint8_t>& data) {
        return withCamera(scratch, [&](CaptureBuilder& b) { b.raw(h, d, data); });
    };
    // Both lengths say 100, so they agree with each other; the fault is that the case gives the
    // record only 10 bytes after its header.
    UsbmonHeader overDeclared = header('C', usbmon::kControl, 0x80);
    overDeclared.capturedLength = 100;
    overDeclared.length = 100;
    // Here the record really holds the 8 bytes it declares, but the transfer is said to have moved
    // 4, and no more can be captured than was moved.
    UsbmonHeader overCaptured = header('C', usbmon::kControl, 0x80);
    overCaptured.capturedLength = 8;
    overCaptured.length = 4;
    // 1000 descriptors of 16 bytes would need 16000 bytes, while the record has 64 + 2 * 16 = 96.
    // The count must be checked before the descriptors are walked, or the reader would run past
    // the record.
    UsbmonHeader manyDescriptors = header('C', usbmon::kIsochronous, 0x81);
    manyDescriptors.ndesc = 1000;
    manyDescriptors.capturedLength = 2 * 16;
    manyDescriptors.s.iso.packets = 1000;
    // The captured length covers two 16-byte descriptors and 1920 data bytes. Packet 0 fills bytes
    // 0 to 1919, so packet 1, at offset 1920 with length 1920, would end at 3840. Packets are
    // counted from 0 in the message, records from 1.
    UsbmonHeader packetOutside = header('C', usbmon::kIsochronous, 0x81);
    packetOutside.ndesc = 2;
    packetOutside.capturedLength = 2 * 16 + 1920;
    // The message gives the type as a number: 'X' is 88.
    UsbmonHeader badType = header('X', usbmon::kControl, 0x80);
    // usbmon numbers its four transfer types 0 to 3, so 7 is outside them.
    UsbmonHeader badTransfer = header('C', 7, 0x80);
    // A well-formed capture of some other USB device: each record is readable, and only the search
    // for a Kinect can fail.
    CaptureBuilder mouse;
    mouse.deviceDescriptor(2, 0x046d, 0xc077, 0x7200);
    // The initialisers run from top to bottom and each keeps its own copy of the bytes, so sharing
    // one scratch file is harmless. The last case keeps just the 24-byte file header, which is a
    // valid pcap file with no records, so it fails for want of a Kinect and not as truncated.
    const std::vector<Case> cases = {
        {"empty file", {}, "not a pcap capture: truncated dump file"},
        {"truncated file header", std::vector<uint8_t>(good.begin(), good.begin() + 10),
         "not a pcap capture: truncated dump file"},
        {"not pcap at all", std::vector<uint8_t>(400, 'x'), "not a pcap capture: unknown file format"},
        {"another link type", otherLink, "link type 1 (EN10MB), not a usbmon capture (220, USB_LINUX_MMAPPED)"},
        {"truncated record header", std::vector<uint8_t>(good.begin(), good.begin() + firstRecord + 7),
         "record 1: truncated dump file"},
        {"truncated record", std::vector<uint8_t>(good.begin(), good.begin() + firstRecord + 16 + 40),
         "record 1: truncated dump file"},
        {"record shorter than a usbmon header",
         withCamera(scratch, [](CaptureBuilder& b) { b.rawBytes(std::vector<uint8_t>(20, 0)); }),
         "record 3: 20 bytes, less than a usbmon header (64)"},
        {"more data declared than held", rawRecord(overDeclared, {}, std::vector<uint8_t>(10)),
         "record 3: its header declares 100 bytes after it, the record holds 10"},
        {"more data captured than the transfer moved", rawRecord(overCaptured, {}, std::vector<uint8_t>(8)),
         "record 3: 8 data bytes captured of a transfer of 4"},
        {"iso descriptor count beyond the record",
         rawRecord(manyDescriptors, std::vector<UsbmonIsoDescriptor>(2), {}),
         "record 3: 1000 isochronous packet descriptors, beyond the record's 96 bytes"},
        {"iso packet beyond its data",
         rawRecord(packetOutside, {{0, 0, 1920, 0}, {0, 1920, 1920, 0}}, std::vector<uint8_t>(1920)),
         "record 3: isochronous packet 1 (1920 bytes at 1920) lies beyond the record's 1920 data bytes"},
        {"unknown event type", rawRecord(badType, {}, {}), "record 3: unknown event type 88"},
        {"unknown transfer type", rawRecord(badTransfer, {}, {}), "record 3: unknown transfer type 7"},
        {"no Kinect in it", (mouse.write(scratch), capture_test::readFile(scratch)), "no Kinect in it"},
        {"no records at all", std::vector<uint8_t>(good.begin(), good.begin() + firstRecord), "no Kinect in it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t>& bytes = c.bytes;
        const std::string& expected = c.error;
        capture_test::writeFile(path("case.pcap"), bytes);
        const std::string error = readError(path("case.pcap"));
        // Only the start is compared, so the message may go on with more detail; an error shorter
        // than expected still fails, since substr then returns all of it.
        EXPECT_EQ(error.substr(0, expected.size()), expected) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos);
    }
    EXPECT_EQ(readError(path("missing.pcap")), "cannot read capture: No such file or directory");
}

// The recorder's files and tcpdump's: whatever bytes a file holds, the reader
// answers, and what it takes replays and is judged without fault (in the
// sanitizer build: without a bad read). CAPTURE_FUZZ_ROUNDS runs more,
// CAPTURE_FUZZ_SEED other damage.
TEST_F(CaptureFiles, RandomDamageIsAnsweredNeverACrash) {
    // The undamaged file mixes complete packets, an empty packet and a full 1920-byte one on two
    // endpoints, so damage can land in headers, descriptors and data alike.
    CaptureBuilder b;
    b.kinect(1473, "B00362A04934047B", 0);
    b.iso(0x81, {{'R', 'B', 0, 0x81, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2}, {}, {'R', 'B', 0, 0x85, 0, 1}});
    b.iso(0x82, {{'R', 'B', 0, 0x71, 0, 0, 0, 0, 0, 0, 0, 0, 3}, std::vector<uint8_t>(1920, 0x52)});
    const std::vector<uint8_t> good = capture_test::readFile(built("good.pcap", b));
    const char* env = std::getenv("CAPTURE_FUZZ_ROUNDS");
    const char* seed = std::getenv("CAPTURE_FUZZ_SEED");
    const int rounds = env ? std::atoi(env) : 400;
    // With a fixed default seed a failing round comes back on the next run; the standard defines
    // this generator's output exactly, so it is the same with any library.
    std::mt19937_64 rng(seed ? std::strtoull(seed, nullptr, 10) : 26);
    int taken = 0;
    for (int round = 0; round < rounds; ++round) {
        std::vector<uint8_t> bytes = good;
        // Gives an index from 0 to n - 1. n must not be 0, which holds because each round starts
        // from a fresh copy of the good file.
        const auto at = [&](size_t n) { return static_cast<size_t>(rng() % n); };
        // The kinds of damage take turns, so 400 rounds give each of them 100.
        switch (round % 4) {
            // The new size is below the old one, so at least one byte goes, and the file may
            // become empty.
            case 0: bytes.resize(at(bytes.size())); break;  // cut anywhere
            case 1:                                           // a few bytes changed anywhere
                for (int i = 0, n = 1 + static_cast<int>(rng() % 8); i < n; ++i) bytes[at(bytes.size())] = static_cast<uint8_t>(rng());
                break;
            case 2: {  // a 32-bit field set to an extreme
                const uint32_t extremes[] = {0, 1, 0x7fffffff, 0x80000000, 0xffffffff, 64, 1920};
                const uint32_t v = extremes[at(std::size(extremes))];
                // The offset is at most size - 5 before it is rounded down to a multiple of 4, so
                // the four bytes stay inside the buffer. With 100 bytes the highest offset is 95
                // rounded to 92, which writes 92 to 95.
                std::memcpy(&bytes[at(bytes.size() - 4) & ~size_t{3}], &v, 4);
                break;
            }
            case 3: {  // a run of bytes copied over another place
                const size_t from = at(bytes.size()), to = at(bytes.size());
                // The length is cut to what is left after both places, so neither the read nor the
                // write passes the end. It can be 0, which leaves the file as it was.
                const size_t n = std::min({at(256), bytes.size() - from, bytes.size() - to});
                // The two ranges may overlap, which memmove allows and memcpy does not.
                std::memmove(&bytes[to], &bytes[from], n);
                break;
            }
        }
        capture_test::writeFile(path("fuzz.pcap"), bytes);
        Capture c;
        std::string error;
        // Refusing the file is a correct answer, provided that it comes with a reason on a single
        // line.
        if (!kinect_capture::readCapture(path("fuzz.pcap"), c, error)) {
            EXPECT_FALSE(error.empty());
            EXPECT_EQ(error.find('\n'), std::string::npos) << error;
            continue;
        }
        ++taken;
        kinect_sim::Recording r;
        // A readable capture may still be unfit for replay, so a false result is no failure here.
        // When it does build, the packets of a run must have strictly rising microframes, with no
        // two sharing one.
        if (kinect_sim::buildRecording(c, r, error)) {
            for (const auto& [ep, runs] : r.streams)
                for (const auto& run : runs)
                    for (size_t i = 1; i < run.size(); ++i) EXPECT_LT(run[i - 1].microframe, run[i].microframe);
        }
        // The facts are judged whether or not a recording could be built, and even a badly damaged
        // capture must give a list.
        EXPECT_FALSE(kinect_capture::judgeFacts(c).empty());
    }
    // If each round were refused, the checks after the `continue` would not have run at all and
    // the test would pass without testing them.
    EXPECT_GT(taken, 0) << "some damage leaves a readable capture";
}

// Timestamps a damaged file may carry (a transfer completed ages after the
// stream began, or before it) put its packets at the run's end or start.
TEST_F(CaptureFiles, AReplayPlacesPacketsWithImpossibleTimesAtTheEndsOfTheirRun) {
    for (const double completed : {1e15, -1e15}) {
        SCOPED_TRACE(completed);
        CaptureBuilder b;
        b.kinect(1414, "A", 0);
        b.iso(0x81, {{'R', 'B', 0, 0x81, 0, 0, 0, 0, 0, 0, 0, 0, 1}});
        // Only the second transfer gets the impossible time; the first keeps an ordinary one,
        // which gives the run a start to be measured from.
        b.now = completed;
        b.iso(0x81, {{'R', 'B', 0, 0x82, 0, 1, 0, 0, 0, 0, 0, 0, 2}});
        Capture c;
        std::string error;
        ASSERT_TRUE(kinect_capture::readCapture(built("t.pcap", b), c, error)) << error;
        kinect_sim::Recording r;
        ASSERT_TRUE(kinect_sim::buildRecording(c, r, error)) << error;
        const auto& runs = r.streams.at(0x81);
        ASSERT_FALSE(runs.empty());
        // The bound is one year of microframes at 8000 a second, 252288000000, plus one for a
        // packet placed just after the limit. It is unsigned, so a negative position would compare
        // as a huge number and fail too.
        for (const auto& run : runs)
            for (const auto& p : run) EXPECT_LE(p.microframe, uint64_t{8000} * 86400 * 365 + 1);
    }
}

// tcpdump's capture of a plug-in: the camera's descriptor read at address 0
// while it enumerates, then at its own; and a capture begun after it
// enumerated, with no descriptor at all: the camera is where its traffic is.
TEST_F(CaptureFiles, TheCameraIsFoundAtItsAddressByItsDescriptorOrItsTraffic) {
    // In the first round the descriptor appears at address 0 and at the camera's own address, and
    // the latter must win. In the second, only the command and the depth stream can reveal the
    // camera.
    for (const bool descriptors : {true, false}) {
        SCOPED_TRACE(descriptors);
        CaptureBuilder b;
        if (descriptors) {
            b.deviceDescriptor(0, 0x045e, 0x02ae, 0x010b);
            b.deviceDescriptor(capture_test::kCamera, 0x045e, 0x02ae, 0x010b);
        }
        b.cameraCommand(0x04, 0, {0, 0, 0, 0, 0}, std::vector<uint8_t>(322, 0));
        b.iso(0x82, {{'R', 'B', 0, 0x71, 0, 0, 0, 0, 0, 0, 0, 0, 1}});
        Capture c;
        std::string error;
        ASSERT_TRUE(kinect_capture::readCapture(built("p.pcap", b), c, error)) << error;
        // Must be an ASSERT, as the next line dereferences the pointer.
        ASSERT_NE(c.first(kinect_capture::Role::Camera), nullptr);
        EXPECT_EQ(c.first(kinect_capture::Role::Camera)->address, capture_test::kCamera);
        kinect_sim::Recording r;
        ASSERT_TRUE(kinect_sim::buildRecording(c, r, error)) << error;
        EXPECT_EQ(r.model, Model::Kinect1414) << "by its 322-byte fixed parameters";
        EXPECT_EQ(r.streams.at(0x82).at(0).size(), 1u);
        // The count is 1 in both rounds, so the two descriptor reads of the first round are not
        // kept as answers; only the camera command is.
        EXPECT_EQ(r.answers.size(), 1u);
    }
}

// --- what --facts says ----------------------------------------------------------------

std::map<std::string, kinect_capture::Fact> factsOf(const std::string& file) {
    Capture c;
    std::string error;
    // EXPECT and not ASSERT, because a fatal assertion can only be used in a function returning
    // void. After a failed read the facts are still judged, on whatever the capture holds.
    EXPECT_TRUE(kinect_capture::readCapture(file, c, error)) << error;
    std::map<std::string, kinect_capture::Fact> out;
    // Keyed by name, so the tests can use at(), which throws and so fails the test when a fact of
    // that name does not exist.
    for (const auto& f : kinect_capture::judgeFacts(c)) out[f.name] = f;
    return out;
}

// Every constant of both headers, in their order, with its namespace.
std::vector<std::string> constantsOf(const std::string& header, const std::string& prefix) {
    std::ifstream in(header);
    std::vector<std::string> out;
    // Reads the header as text, one line at a time. No '=' or '(' may come between constexpr and
    // the name, which leaves out functions, and the '=' must follow the name on the same line.
    // With the prefix "guess::", a line `constexpr int kFoo = 3;` gives "guess::kFoo".
    const std::regex constant(R"(^\s*constexpr[^=(]*\b(k[A-Za-z0-9_]+)\s*=)");
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (std::regex_search(line, m, constant)) out.push_back(prefix + m[1].str());
    }
    return out;
}

TEST_F(CaptureFiles, FactsHaveOneLinePerValueOfBothHeadersThenTheCounts) {
    CaptureBuilder b;
    b.kinect(1414, "A00362A04934047A", 1);
    std::vector<std::string> expected = constantsOf(SIM_SOURCE_DIR "/src/usb/published.h", "published::");
    const auto guesses = constantsOf(SIM_SOURCE_DIR "/src/usb/guesses.h", "guess::");
    expected.insert(expected.end(), guesses.begin(), guesses.end());
    // A header that cannot be opened gives an empty list and no error, so this floor guards
    // against comparing with next to nothing.
    ASSERT_GT(expected.size(), 40u);

    std::ostringstream out, err;
    ASSERT_EQ(kinect_capture::printFacts(built("k.pcap", b), out, err), 0) << err.str();
    std::istringstream lines(out.str());
    std::vector<std::string> names;
    int counts[3] = {0, 0, 0};
    std::string line, last;
    // A contradicted line must also carry the recorded value after the word; the other two
    // verdicts stand alone.
    const std::regex fact(R"(^([a-z]+::k\w+): (confirmed|contradicted .+|not in capture)$)");
    while (std::getline(lines, line)) {
        std::smatch m;
        // The first line that is not a fact is taken to be the line of counts, and reading stops
        // there. A malformed fact line would end the loop too, and then fails both comparisons
        // below.
        if (!std::regex_match(line, m, fact)) {
            last = line;
            break;
        }
        names.push_back(m[1]);
        const std::string verdict = m[2];
        // The slots follow the order of the summary line: 0 confirmed, 1 contradicted, 2 not in
        // capture. The totals are thus checked against the lines really printed.
        ++counts[verdict == "confirmed" ? 0 : verdict == "not in capture" ? 2 : 1];
    }
    // Comparing whole vectors checks the order as well, and catches a constant that was added to a
    // header but is not judged.
    EXPECT_EQ(names, expected);
    EXPECT_EQ(last, std::to_string(counts[0]) + " confirmed, " + std::to_string(counts[1]) + " contradicted, " +
                        std::to_string(counts[2]) + " not in capture");
    EXPECT_FALSE(std::getline(lines, line)) << "nothing after the counts";
}

// A Kinect as the emulated one answers: every value the capture holds is
// confirmed, none contradicted; on each model what its devices show.
TEST_F(CaptureFiles, FactsConfirmEveryValueACaptureOfTheEmulatedKinectHolds) {
    // Model 0 stands for the Kinect for Windows, as in the replay test further down.
    struct Case {
        int model;
        std::vector<std::string> confirmed;  // among others
        std::vector<std::string> absent;
    };
    const std::vector<Case> cases = {
        {1414,
         {"published::kCameraBcdDevice1414", "published::kMotorBcdDevice", "published::kNecVendorId",
          "published::kNecHubProductId", "guess::kCountsPerG", "published::kTiltStopped"},
         {"published::kNewerHubProductId", "guess::kCameraBcdDeviceNewer", "published::kNewerCameraSerial"}},
        {1473,
         {"published::kNewerHubProductId", "guess::kCameraBcdDeviceNewer", "published::kNewerCameraSerial"},
         {"published::kCameraBcdDevice1414", "published::kMotorBcdDevice", "guess::kK4wAudioProductId"}},
        {0, {"guess::kK4wAudioProductId", "published::kNewerCameraSerial"}, {"published::kNecVendorId"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        CaptureBuilder b;
        b.kinect(c.model, "A00362A04934047A", 17);  // half a second of frames
        const auto facts = factsOf(built("k.pcap", b));
        // Looks at each fact and not just the listed ones, so a new fact that misjudges the
        // emulated device shows up here.
        for (const auto& [name, f] : facts)
            EXPECT_NE(f.verdict, Verdict::Contradicted) << name << " contradicted " << f.recorded;
        for (const char* name : {"published::kCameraSerialIndex", "published::kIsoWMaxPacketSize",
                                        "published::kTransactionBytes", "published::kTimestampHz",
                                        "published::kDcmosEmitterDist", "published::kReferencePixelSize",
                                        "guess::kConstShift", "guess::kPadStartLines", "guess::kIdlePacketBytes",
                                        "guess::kOtherBcdDevice", "guess::kAudioSerialIndex"})
            EXPECT_EQ(facts.at(name).verdict, Verdict::Confirmed) << name;
        for (const std::string& name : c.confirmed) EXPECT_EQ(facts.at(name).verdict, Verdict::Confirmed) << name;
        for (const std::string& name : c.absent) EXPECT_EQ(facts.at(name).verdict, Verdict::NotInCapture) << name;
        EXPECT_EQ(facts.at("guess::kIrLowBits").verdict, Verdict::NotInCapture);
    }
}

// Replaces every occurrence of `from` in the file's bytes by `to` (as long).
int edit(const std::string& file, const std::vector<uint8_t>& from, const std::vector<uint8_t>& to) {
    // `to` must be as long as `from`, since a longer one could write past the end and another
    // length would not replace the match exactly. `from` must not be empty, as an empty pattern
    // matches without moving on and the loop would not end. The search resumes after the bytes
    // just written, so a replacement is not matched again. Callers check the returned count to be
    // sure that the edit hit one place.
    std::vector<uint8_t> bytes = capture_test::readFile(file);
    int n = 0;
    for (auto it = bytes.begin(); (it = std::search(it, bytes.end(), from.begin(), from.end())) != bytes.end(); ++n)
        it = std::copy(to.begin(), to.end(), it);
    capture_test::writeFile(file, bytes);
    return n;
}

// USB string descriptors hold UTF-16 with the low byte first, so "A0" becomes 41 00 30 00. Adding
// a zero byte is right for ASCII text only.
std::vector<uint8_t> utf16(const std::string& s) {
    std::vector<uint8_t> out;
    for (char c : s) out.insert(out.end(), {static_cast<uint8_t>(c), 0});
    return out;
}

TEST_F(CaptureFiles, ACaptureEditedToCarryAnotherValueContradictsIt) {
    CaptureBuilder b;
    b.kinect(1473, "A00362A04934047A", 1);
    // Both edits keep the file's length, so the record lengths stay true and the reader still
    // accepts it.
    const std::string file = built("k.pcap", b);
    // The depth endpoint's descriptor: 2 x 880 bytes instead of 2 x 960.
    ASSERT_EQ(edit(file, {7, 5, 0x82, 0x05, 0xc0, 0x0b}, {7, 5, 0x82, 0x05, 0x70, 0x0b}), 1);
    // The camera's serial: a real one where the newer models show zeros.
    ASSERT_EQ(edit(file, utf16("0000000000000000"), utf16("C00362A04934047C")), 1);
    auto facts = factsOf(file);
    EXPECT_EQ(facts.at("published::kIsoWMaxPacketSize").verdict, Verdict::Contradicted);
    // The descriptor stores the value low byte first, so 0x70, 0x0b reads as 0x0b70.
    EXPECT_EQ(facts.at("published::kIsoWMaxPacketSize").recorded, "0x0b70");
    // The low 11 bits of 0x0b70 are 0x370, which is 880; the next two bits are 1, meaning one
    // extra transaction per microframe, hence 2 x 880.
    EXPECT_EQ(facts.at("published::kTransactionBytes").recorded, "880");
    EXPECT_EQ(facts.at("published::kNewerCameraSerial").verdict, Verdict::Contradicted);
    EXPECT_EQ(facts.at("published::kNewerCameraSerial").recorded, "\"C00362A04934047C\"");
    int contradicted = 0;
    for (const auto& [name, f] : facts) contradicted += f.verdict == Verdict::Contradicted;
    // Two edits give three contradictions, because the endpoint's value feeds both the packet size
    // and the transaction size.
    EXPECT_EQ(contradicted, 3);

    // Measured values: another timestamp clock and a reply of another size.
    CaptureBuilder slow;
    slow.kinect(1414, "A", 0);
    for (int k = 0; k < 40; ++k) {  // 40 frame starts 1/30 s apart, 1 MHz stamps
        // The stamp goes into the packet low byte first. The last one is 39 * 33333 = 1299987,
        // which fits in three bytes, so the fourth can stay 0.
        const uint32_t stamp = static_cast<uint32_t>(k * 33333);
        slow.iso(0x82, {{'R', 'B', 0, 0x71, 0, 0, 0, 0, static_cast<uint8_t>(stamp), static_cast<uint8_t>(stamp >> 8),
                         static_cast<uint8_t>(stamp >> 16), 0}});
        // One microframe, 1/8000 s, is left out of the step because the one-packet transfer
        // accounts for it; without that the starts would drift from 1/30 s apart.
        slow.now += 1.0 / 30 - 1.0 / 8000;
    }
    facts = factsOf(built("slow.pcap", slow));
    EXPECT_EQ(facts.at("published::kTimestampHz").verdict, Verdict::Contradicted);
    // 33333 ticks in 1/30 s make 999990 Hz, so the expected text also shows that the measured rate
    // is rounded before it is reported.
    EXPECT_EQ(facts.at("published::kTimestampHz").recorded, "1000000");
}

TEST_F(CaptureFiles, FactsOfAFileThatIsNoCaptureAreOneLineAndStatusOne) {
    std::ostringstream out, err;
    const std::string file = write("notes.txt", "not a capture\n");
    EXPECT_EQ(kinect_capture::printFacts(file, out, err), 1);
    // Nothing may reach the normal output on failure; the reason goes to the error stream, with
    // the file's name before the reader's own message.
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), "corvalis-record: " + file + ": not a pcap capture: unknown file format\n");
}

// --- a scenario's replay ------------------------------------------------------------------

TEST_F(CaptureFiles, AReplayPutsTheRecordedModelAndSerialOnTheBus) {
    struct Case {
        int recorded;
        Model model;
    };
    for (const Case c : {Case{1414, Model::Kinect1414}, Case{1473, Model::Kinect1473}, Case{0, Model::KinectForWindows}}) {
        SCOPED_TRACE(c.recorded);
        CaptureBuilder b;
        b.kinect(c.recorded, "A00362A04934047A", 1);
        // The folder must exist before the builder writes into it; on later rounds it is already
        // there, which create_directories accepts.
        std::filesystem::create_directories(dir_ / "captures");
        b.write(path("captures/k.pcap"));
        // Relative to the scenario file's folder, wherever the program runs.
        const std::string scenario = write("s.txt", "replay captures/k.pcap unplug-at 5\nreplay " + path("captures/k.pcap") + "\n");
        kinect_sim::Scenario s;
        std::string error;
        ASSERT_TRUE(kinect_sim::loadScenarioFile(scenario, s, error)) << error;
        ASSERT_EQ(s.devices.size(), 2u);
        // One device names the capture by a relative path and the other by its full path, and both
        // must load the same recording.
        for (const auto& d : s.devices) {
            EXPECT_EQ(d.setup.model, c.model);
            EXPECT_EQ(d.setup.serial, "A00362A04934047A");
            ASSERT_TRUE(d.setup.replay);
            EXPECT_EQ(d.setup.replay->streams.at(0x81).size(), 1u) << "one recorded stream start";
        }
        // The unplug time belongs to the device on whose line it stands, here the first.
        EXPECT_EQ(s.devices[0].unplugAtSeconds, std::vector<double>{5.0});
    }
}

TEST_F(CaptureFiles, AReplayOfABadCaptureFailsTheScenarioNamingTheCapture) {
    const std::string notes = write("notes.pcap", "not a capture\n");
    // This file is a valid capture of a Kinect's motor, so reading it succeeds and the refusal
    // comes from finding no camera to replay.
    CaptureBuilder motorOnly;
    motorOnly.deviceDescriptor(capture_test::kMotor, 0x045e, 0x02b0, 0x0105);
    motorOnly.write(path("motor.pcap"));
    struct Case {
        std::string text;
        std::string error;
    };
    // Trouble with a capture is reported under the capture's full path, although the scenario
    // gives a relative name; trouble with the line itself is reported under the scenario's path
    // and line number. The blank first line shows that empty lines are counted, and the control
    // byte must come out as the visible text \x01.
    const std::vector<Case> cases = {
        {"replay notes.pcap\n", notes + ": not a pcap capture: unknown file format"},
        {"replay missing.pcap\n", path("missing.pcap") + ": cannot read capture: No such file or directory"},
        {"replay motor.pcap\n", path("motor.pcap") + ": no Kinect camera in it (045e:02ae or 02bf, or its commands or streams)"},
        {"\nreplay\n", path("s.txt") + ":2: 'replay' needs a capture file"},
        {"replay motor.pcap\x01\n", path("s.txt") + ":1: bad file name 'motor.pcap\\x01'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        kinect_sim::Scenario s;
        std::string error;
        // The scenario is written to the same s.txt each time, which is why the expected messages
        // can be built before the file exists.
        EXPECT_FALSE(kinect_sim::loadScenarioFile(write("s.txt", c.text), s, error));
        EXPECT_EQ(error, c.error);
    }
}

}  // namespace
}  // namespace sim_test
