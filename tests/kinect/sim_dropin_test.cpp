// The drop-in libraries, each run in a process of its own: the
// libfreenect-level simulator's libfreenect.so.0.5, and the system's
// libfreenect on the USB face's libusb-1.0.so.0.
#include <elf.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

extern char** environ;

#include "sim_support.h"

namespace sim_test {
namespace {

std::string sonameOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> elf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (elf.size() < sizeof(Elf64_Ehdr) || std::memcmp(elf.data(), ELFMAG, SELFMAG) != 0) return "";
    Elf64_Ehdr eh;
    std::memcpy(&eh, elf.data(), sizeof eh);
    auto section = [&](size_t i) {
        Elf64_Shdr sh;
        std::memcpy(&sh, elf.data() + eh.e_shoff + i * eh.e_shentsize, sizeof sh);
        return sh;
    };
    for (size_t i = 0; i < eh.e_shnum; ++i) {
        const Elf64_Shdr dyn = section(i);
        if (dyn.sh_type != SHT_DYNAMIC) continue;
        const Elf64_Shdr strtab = section(dyn.sh_link);
        for (size_t off = 0; off + sizeof(Elf64_Dyn) <= dyn.sh_size; off += sizeof(Elf64_Dyn)) {
            Elf64_Dyn d;
            std::memcpy(&d, elf.data() + dyn.sh_offset + off, sizeof d);
            if (d.d_tag == DT_SONAME) return std::string(elf.data() + strtab.sh_offset + d.d_un.d_val);
        }
    }
    return "";
}

TEST(SimDropIn, EachFaceHasItsLibrarysSoname) {
    EXPECT_EQ(sonameOf(SIM_DROPIN_DIR "/libfreenect.so.0.5.3"), "libfreenect.so.0.5");
    EXPECT_TRUE(std::filesystem::exists(SIM_DROPIN_DIR "/libfreenect.so.0.5"));
#if defined(SIM_USB_DROPIN_DIR)
    EXPECT_EQ(sonameOf(SIM_USB_DROPIN_DIR "/libusb-1.0.so.0.3.0"), "libusb-1.0.so.0");
    EXPECT_TRUE(std::filesystem::exists(SIM_USB_DROPIN_DIR "/libusb-1.0.so.0"));
#endif
    // The real library, for comparison.
    EXPECT_EQ(sonameOf(REAL_FREENECT_LIBRARY), "libfreenect.so.0.5");
}

// Which drop-in a run uses: the simulator's libfreenect, or the system's
// libfreenect on the simulator's libusb.
struct Face {
    const char* name;
    const char* libraryPath;  // first on LD_LIBRARY_PATH
    const char* freenect;     // what the probe loads
};

void PrintTo(const Face& f, std::ostream* os) { *os << f.name; }

class SimDropInRun : public SimFiles, public ::testing::WithParamInterface<Face> {
protected:
    // Runs the probe with the drop-in first on the library path; returns its exit status.
    int run(const std::vector<std::string>& env, int frames) {
        std::vector<std::string> vars = {std::string("LD_LIBRARY_PATH=") + GetParam().libraryPath};
        for (char** e = environ; *e; ++e) {
            const std::string v = *e;
            if (v.rfind("LD_LIBRARY_PATH=", 0) != 0 && v.rfind("KINECT_SIM_", 0) != 0) vars.push_back(v);
        }
        vars.insert(vars.end(), env.begin(), env.end());
        std::vector<char*> envp;
        for (auto& v : vars) envp.push_back(v.data());
        envp.push_back(nullptr);
        std::string probe = SIM_PROBE, lib = GetParam().freenect, count = std::to_string(frames);
        char* argv[] = {probe.data(), lib.data(), count.data(), nullptr};
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        const std::string out = (dir_ / "stdout").string(), err = (dir_ / "stderr").string();
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        pid_t pid = 0;
        const int rc = posix_spawn(&pid, probe.c_str(), &fa, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) return -1;
        int status = 0;
        waitpid(pid, &status, 0);
        stdout_ = slurp(out);
        stderr_ = slurp(err);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string stdout_, stderr_;
};

// The same session makes the same report on both faces. Without a scenario
// the USB camera is on the wall clock, as a real one: on a slow machine (a
// sanitizer build) libfreenect may drop a frame whose packets the host was too
// late for, which the report counts all the same.
TEST_P(SimDropInRun, WithoutAScenarioOneQuietDeviceStreams) {
    const std::string report = (dir_ / "report").string();
    ASSERT_EQ(run({"KINECT_SIM_REPORT=" + report}, 3), 0) << stderr_;
    EXPECT_EQ(stdout_, "devices 1\nframes 3\n");
    std::vector<std::string> events, frames;
    for (const auto& l : lines(report)) (l.rfind("frame ", 0) == 0 ? frames : events).push_back(l);
    EXPECT_EQ(events, (std::vector<std::string>{"init", "open 0", "start_video 0", "stop_video 0", "led 0 2",
                                                "close 0", "shutdown"}));
    EXPECT_EQ(lines(report)[3], "frame 1 pen off") << "frames come after the stream's start";
    if (std::string(GetParam().name) == "Usb") {
        EXPECT_GE(frames.size(), 3u);
    } else {
        EXPECT_EQ(frames.size(), 3u);
    }
    for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i], "frame " + std::to_string(i + 1) + " pen off");
}

TEST_P(SimDropInRun, FollowsTheScenarioFile) {
    // On the host's clock (the libfreenect-level face has no other): no frame
    // is lost to a slow machine before the unplug.
    const std::string scenario = write("s.txt", "device A unplug-after 2\nrate 30\nclock host\npen 7 8\nhold 600\n");
    const std::string report = (dir_ / "report").string();
    EXPECT_EQ(run({"KINECT_SIM_SCENARIO=" + scenario, "KINECT_SIM_REPORT=" + report}, 5), 4) << stderr_;
    EXPECT_EQ(stdout_, "devices 1\nframes 2\n");
    const auto l = lines(report);
    ASSERT_GE(l.size(), 5u);
    EXPECT_EQ(l[3], "frame 1 pen 7 8");
    EXPECT_EQ(l[4], "frame 2 pen 7 8");
    EXPECT_EQ(l[5], "unplug A");
}

TEST_P(SimDropInRun, AMalformedScenarioMakesInitFailWithAClearMessage) {
    const std::string scenario = write("bad.txt", "device A\nrate fast\n");
    EXPECT_EQ(run({"KINECT_SIM_SCENARIO=" + scenario}, 1), 2);
    EXPECT_EQ(stderr_, "kinect_sim: " + scenario + ":2: bad number 'fast' for a rate in Hz\n");
    EXPECT_EQ(run({"KINECT_SIM_SCENARIO=" + (dir_ / "nope").string()}, 1), 2);
    EXPECT_NE(stderr_.find("nope: cannot read scenario file"), std::string::npos) << stderr_;
}

TEST_P(SimDropInRun, AReplayOfAFileThatIsNoKinectCaptureMakesInitFailWithOneLine) {
    const std::string capture = write("notes.pcap", "not a capture\n");
    EXPECT_EQ(run({"KINECT_SIM_SCENARIO=" + write("s.txt", "replay notes.pcap\n")}, 1), 2);
    EXPECT_EQ(stderr_, "kinect_sim: " + capture + ": not a pcap capture: unknown file format\n");
}

TEST_P(SimDropInRun, AScenarioWithoutDevicesHasAnEmptyBus) {
    EXPECT_EQ(run({"KINECT_SIM_SCENARIO=" + write("none.txt", "# nothing plugged in\n")}, 1), 3);
    EXPECT_EQ(stdout_, "devices 0\n");
}

INSTANTIATE_TEST_SUITE_P(SimDropIn, SimDropInRun,
                         ::testing::Values(Face{"Libfreenect", SIM_DROPIN_DIR, "libfreenect.so.0.5"}
#if defined(SIM_USB_DROPIN_DIR)
                                           ,
                                           Face{"Usb", SIM_USB_DROPIN_DIR, REAL_FREENECT_LIBRARY}
#endif
                                           ),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sim_test
