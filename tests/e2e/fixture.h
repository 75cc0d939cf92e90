#pragma once
// One run of the real program on its own virtual display: start it with a
// scenario for the simulated Kinect (on the system's libfreenect over the
// emulated USB bus, one of three models; or on the libfreenect-level
// simulator; or with the real libfreenect and no Kinect), find its window,
// press keys, look at pixels, and end it.
//
// Every wait is for an event (a log line, a report line, a frame the program
// drew, pixels on screen) with one limit, kWaitLimit, that only ends a test
// that hangs: a slow machine (a sanitizer build, a loaded host) takes longer
// and draws the same. Each also watches the program and gives up once it has
// ended: a program that crashes fails its test at once, with how it ended. The scenarios run the camera on the host's clock, and
// the pen moves on from a key's position only when the test opens its gate.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <optional>
#include <stdexcept>
#include <tuple>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "expect.h"
#include "process.h"
#include "readme.h"
#include "report.h"
#include "scenario.h"
#include "xdisplay.h"

namespace e2e {

constexpr int kScreenWidth = 1920;  // the virtual display; full screen takes this size
constexpr int kScreenHeight = 1080;
constexpr Rgb kBackground{200, 200, 200};
// How long a wait for an event may take before the test is taken for hung:
// long enough for the slowest sanitizer build on a loaded 2-core machine.
constexpr double kWaitLimit = 60.0;
constexpr Rgb kWhite{255, 255, 255};

// The figure the drawing tests share, pen centres in camera pixels. The
// corners' spots land on exact window pixels: (160,120) -> (400,225),
// (480,120) -> (1200,225) and so on. Then A, along to B, down to C. A's spot
// (198, 188) is where single precision matters: the pen is at (494, 352), not
// (495, 352.5), and the ring at (188, 253), not (190, 254).
constexpr Point kTopLeft{160, 123}, kTopRight{480, 123}, kBottomRight{480, 363}, kBottomLeft{160, 363};
constexpr Point kA{198, 191}, kB{431, 191}, kC{431, 301};

// The pen waits at each corner (gates "top-left", "top-right", "bottom-right",
// "bottom-left": storeFigureCorners opens them) and at A ("a"), then moves to
// B, waiting there too when `gateAtB` ("b"), and on to C, where it stays.
inline std::string figureScenario(bool gateAtB) {
    ScenarioText text;
    text.device("A00362A04934047A").rate(30);
    text.jump(kTopLeft).wait("top-left").jump(kTopRight).wait("top-right");
    text.jump(kBottomRight).wait("bottom-right").jump(kBottomLeft).wait("bottom-left");
    text.jump(kA).wait("a").move(kB, 1.0);
    if (gateAtB) text.wait("b");
    text.move(kC, 1.0);
    return text.str();
}

inline std::string logLine(const std::string& level, const std::string& message) {
    return "[" + level + "] ofxKinect: " + message;
}
// The log's first lines when the program starts with one Kinect attached.
inline std::vector<std::string> startupLog(const std::string& serial) {
    return {
        logLine("verbose", "context inited"),
        logLine("verbose", "1 device found"),
        logLine("verbose", "    id: 0 serial: " + serial),
        logLine("verbose", "device 0 " + serial + " connection opened"),
    };
}

// What the program runs on: the libfreenect-level simulator, or the system's
// libfreenect over the emulated USB bus with Kinects of one model.
enum class Bus { Freenect, Usb1414, Usb1473, UsbK4w };

inline const char* busName(Bus b) {
    switch (b) {
        case Bus::Freenect: return "Freenect";
        case Bus::Usb1414: return "Usb1414";
        case Bus::Usb1473: return "Usb1473";
        case Bus::UsbK4w: return "UsbK4w";
    }
    return "?";
}
inline void PrintTo(Bus b, std::ostream* os) { *os << busName(b); }

// The scenario word for the bus's model ("" for the libfreenect-level simulator).
inline const char* modelWord(Bus b) {
    switch (b) {
        case Bus::Usb1414: return "1414";
        case Bus::Usb1473: return "1473";
        case Bus::UsbK4w: return "k4w";
        default: return "";
    }
}

// A stand-in for Microsoft's audio firmware, of the size the program takes for
// the model's audios.bin, with a header the emulated bootloader starts.
inline bool writeFakeFirmware(const std::filesystem::path& file, Bus b) {
    const size_t size = b == Bus::UsbK4w ? 145920 : 474624;
    std::string image(size, '\0');
    for (size_t i = 0; i < size; ++i) image[i] = char(i * 7 + 3);
    const uint32_t header[6] = {0xCA77F00D, 0x00010002, 0x00030004, 0x00080000, uint32_t(size), 0x00080100};
    for (size_t i = 0; i < 24; ++i) image[i] = char(header[i / 4] >> (8 * (i % 4)));
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    out.write(image.data(), std::streamsize(image.size()));
    return bool(out);
}

// The program the tests run and the drop-ins it runs on: this build's, or a
// cross build's under its emulator (qemu-user). A cross build's CTest names
// its own in a file that CORVALIS_E2E_TARGET points to, one "<key> <value>"
// a line: program, sim and sim-usb (the drop-ins' folders), drawn (the
// preload that reports each buffer swap) and emulator (its command, words
// separated by blanks).
struct Target {
    std::string program = CORVALIS_BINARY;
    std::string simDir = SIM_LIBRARY_DIR;
    std::string simUsbDir = SIM_USB_LIBRARY_DIR;
    std::string drawnPreload = SIM_DRAWN_PRELOAD;
    std::vector<std::string> emulator;  // empty: the program runs natively
};

// This build's, or the one CORVALIS_E2E_TARGET names; nullopt (and *error)
// when that file cannot be read or names an unknown key.
inline std::optional<Target> testTarget(std::string* error) {
    Target t;
    const char* file = std::getenv("CORVALIS_E2E_TARGET");
    if (!file || !*file) return t;
    std::ifstream in(file);
    if (!in) {
        *error = std::string("cannot read CORVALIS_E2E_TARGET's file ") + file;
        return std::nullopt;
    }
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string key, value;
        if (!(words >> key)) continue;
        std::getline(words >> std::ws, value);
        if (key == "program") {
            t.program = value;
        } else if (key == "sim") {
            t.simDir = value;
        } else if (key == "sim-usb") {
            t.simUsbDir = value;
        } else if (key == "drawn") {
            t.drawnPreload = value;
        } else if (key == "emulator") {
            std::istringstream command(value);
            for (std::string w; command >> w;) t.emulator.push_back(w);
        } else {
            *error = std::string(file) + ": unknown key '" + key + "'";
            return std::nullopt;
        }
    }
    return t;
}

class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY"))
            GTEST_SKIP() << "no display: DISPLAY is unset (scripts/test starts Xvfb for these tests)";
        std::string error;
        auto target = testTarget(&error);
        ASSERT_TRUE(target) << error;
        target_ = *target;
        binary_ = target_.program;
        drawnPreload_ = target_.drawnPreload;
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = std::filesystem::path(E2E_WORK_DIR) /
               (std::string(info->test_suite_name()) + "." + info->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        display_ = startDisplay(&error);
        ASSERT_TRUE(display_) << error;
        x_ = XClient::open(display_->name());
        ASSERT_TRUE(x_) << "cannot open " << display_->name();
        x_->watch(programEnded());
    }
    // The test's X server: Xvfb with one screen of screenWidth_ x screenHeight_.
    virtual std::unique_ptr<VirtualDisplay> startDisplay(std::string* error) {
        return VirtualDisplay::start(screenWidth_, screenHeight_, error);
    }

    void TearDown() override {
        if (HasFailure() && x_ && window_) {
            Image shot = x_->grab(window_);
            std::string path = (dir_ / "failure.ppm").string();
            if (shot.width > 0 && shot.savePpm(path)) std::cerr << "screenshot: " << path << "\n";
        }
        if (HasFailure() && program_) {
            if (auto status = program_->ended() ? program_->waitExit(5.0) : std::nullopt)
                std::cerr << "the program has ended: " << toString(*status) << "\n";
            std::cerr << program_->transcript();
        }
        if (HasFailure() && report_) {
            report_->poll();  // all of it, not just what the test had read
            std::cerr << "--- simulator report ---\n" << reportWithoutSwaps();
        }
        if (HasFailure() && openbox_) {
            std::cerr << "--- openbox ---\n";
            if (const auto ended = openbox_->waitExit(0.0))
                std::cerr << "(it had ended: " << (ended->exited ? "status " + std::to_string(ended->code)
                                                                 : "signal " + std::to_string(ended->signal))
                          << ")\n";
            std::cerr << openbox_->transcript();
        }
        program_.reset();  // the program goes before its window manager
        openbox_.reset();
        x_.reset();
        display_.reset();
    }

    // Starts openbox on the test's display and waits until it runs its
    // start-up command, not only until its EWMH check window appears, early
    // in its start: a window mapped between the two can wait unmanaged until
    // the next X event (openbox keeps events it read while starting in a
    // queue of its own, which its main loop does not look at before the
    // display's socket wakes it again). An openbox that cannot take the
    // display ends, and with it its output. Its configuration and cache go
    // under the run's own folder.
    void startOpenbox() {
        static constexpr const char* kRunning = "openbox: running";
        const std::string home = (dir_ / "home").string();
        std::filesystem::create_directories(home);
        std::string error;
        openbox_ = Process::start({"/usr/bin/openbox", "--sm-disable", "--startup", std::string("/bin/echo ") + kRunning},
                                  {{"DISPLAY", display_->name()}, {"HOME", home}, {"XDG_CONFIG_HOME", home + "/.config"},
                                   {"XDG_CACHE_HOME", home + "/.cache"}},
                                  {}, &error);
        ASSERT_TRUE(openbox_) << "cannot start openbox: " << error;
        ASSERT_GE(openbox_->waitForLine(Stream::Out, kRunning, kWaitLimit), 0)
            << "openbox did not finish starting\n" << openbox_->transcript();
    }

    // Thrown when the program did not start or showed no window. An ASSERT
    // here would leave only launch(), and the test would go on without a
    // program or a window; the exception ends the test body, which GoogleTest
    // reports as a failure (TearDown still runs and prints the transcript).
    struct LaunchFailed : std::runtime_error {
        using std::runtime_error::runtime_error;
    };

    // Starts the program on the simulated Kinect of bus_ with this scenario,
    // the camera on the host's clock (no packet lost to a slow machine), and
    // drawnPreload_ preloaded (a "drawn" report line per buffer swap: see
    // waitForDrawnAfter). The scenario's gates are files in dir_ (openGate).
    // On the USB bus the newer models find their firmware where the program
    // looks first, under a HOME of the run's own (unless withFirmware_ is off).
    void launchWithScenario(const std::string& scenario) {
        std::string scenarioPath = (dir_ / "scenario.txt").string();
        std::string reportPath = (dir_ / "report.txt").string();
        const std::string model = modelWord(bus_);
        std::ofstream(scenarioPath) << "clock host\n" << (model.empty() ? "" : "model " + model + "\n") << scenario;
        report_ = std::make_unique<ReportTail>(reportPath);
        report_->watch(programEnded());
        std::map<std::string, std::string> set = {{"KINECT_SIM_SCENARIO", scenarioPath},
                                                  {"KINECT_SIM_REPORT", reportPath},
                                                  {"LD_PRELOAD", drawnPreload_}};
        if (bus_ == Bus::Freenect) {
            set["LD_LIBRARY_PATH"] = target_.simDir;
        } else {
            set["LD_LIBRARY_PATH"] = target_.simUsbDir;
            const auto home = dir_ / "home";
            std::filesystem::create_directories(home);
            if (withFirmware_ && bus_ != Bus::Usb1414 && !writeFakeFirmware(home / ".libfreenect" / "audios.bin", bus_))
                throw LaunchFailed("cannot write the firmware file under " + home.string());
            set["HOME"] = home.string();
        }
        launch(set, {"LIBFREENECT_FIRMWARE_PATH"});
    }

    // Starts the program on the system's own libfreenect.
    void launchWithRealLibfreenect() {
        launch({}, {"LD_LIBRARY_PATH", "LD_PRELOAD", "KINECT_SIM_SCENARIO", "KINECT_SIM_REPORT"});
    }

    void launch(std::map<std::string, std::string> set, const std::vector<std::string>& unset) {
        set.insert_or_assign("DISPLAY", display_->name());
        set.insert_or_assign("LP_NUM_THREADS", std::string("2"));  // software GL: tests run side by side
        std::vector<std::string> unsetToo = unset;
        adjustEnvironment(set, unsetToo);
        std::vector<std::string> argv = {binary_};
        // Under an emulator the variables are the guest program's alone (qemu
        // -E): the emulator itself runs on this machine's libraries (the
        // guest's preload would not load into it). qemu splits -E's argument
        // at commas, so a value with one cannot pass.
        if (!target_.emulator.empty()) {
            argv = target_.emulator;
            for (const auto& [name, value] : set) {
                if (value.find(',') != std::string::npos)
                    throw LaunchFailed("cannot hand " + name + " to the emulated program: its value has a comma");
                argv.insert(argv.end(), {"-E", name + "=" + value});
            }
            argv.push_back(binary_);
            set.clear();
        }
        std::string error;
        program_ = Process::start(argv, set, unsetToo, &error);
        if (!program_) throw LaunchFailed("the program did not start: " + error);
        window_ = findProgramWindow();
        if (window_ == 0 && program_->ended()) {
            const auto status = program_->waitExit(5.0);  // its log read to the end
            throw LaunchFailed("the program ended before it showed a window: " + toString(*status) + "\n" +
                               program_->lastLines(20));
        }
        if (window_ == 0)
            throw LaunchFailed("the program showed no window within " + std::to_string(int(windowSeconds_)) +
                               " s (" + x_->describeWindows(program_->pid()) + ")");
        x_->focus(window_);
    }
    // What a fixture on another display server changes in the program's
    // environment, and where it finds the program's window and its pixels.
    virtual void adjustEnvironment(std::map<std::string, std::string>& /*set*/, std::vector<std::string>& /*unset*/) {}
    virtual XWindow findProgramWindow() { return x_->findWindow(program_->pid(), windowSeconds_); }
    virtual Image grabProgram() { return x_->grab(window_); }
    // What every wait watches (see XClient::watch).
    Ended programEnded() {
        return [this] { return program_ && program_->ended(); };
    }

    void press(unsigned long keysym, bool shift = false) {
        x_->focus(window_);
        x_->pressKey(keysym, shift);
    }

    // Grabs the window until the check passes (true) or the time is up or the
    // program has ended (false).
    bool waitForScreen(const std::function<bool(const Image&)>& check, Image* last = nullptr,
                       double timeoutSeconds = kWaitLimit) {
        auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(int(timeoutSeconds * 1000));
        const Ended ended = programEnded();
        for (;;) {
            const bool gone = ended();
            Image img = grabProgram();
            bool ok = img.width > 0 && check(img);
            if (last) *last = img;
            if (ok) return true;
            if (gone || std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    Image screen() { return grabProgram(); }

    // --- the simulator's report -------------------------------------------
    static bool isFrameWithPen(const std::string& line, Point centre) {
        int n, x, y;
        char tail;
        return std::sscanf(line.c_str(), "frame %d pen %d %d%c", &n, &x, &y, &tail) == 3 &&
               x == centre.x && y == centre.y;
    }
    static bool isFrame(const std::string& line) { return line.rfind("frame ", 0) == 0; }
    // The preloaded library's line after each of the program's buffer swaps.
    static bool isDrawn(const std::string& line) { return line.rfind("drawn ", 0) == 0; }

    // Waits until `count` video frames showing the pen at `centre` have been
    // delivered (counted from the first one); the report line of the last of
    // them, -1 on timeout.
    int waitForPenFrames(Point centre, int count, double timeoutSeconds = kWaitLimit) {
        int at = report_->waitFor([&](const std::string& l) { return isFrameWithPen(l, centre); },
                                  timeoutSeconds);
        for (int seen = 1; at >= 0 && seen < count; ++seen)
            at = report_->waitFor([&](const std::string& l) { return isFrameWithPen(l, centre); },
                                  timeoutSeconds, size_t(at) + 1);
        return at;
    }
    // Waits until n more video frames have been delivered.
    bool waitForMoreFrames(int n, double timeoutSeconds = kWaitLimit) {
        size_t from = report_->poll().size();
        int at = -1;
        for (int i = 0; i < n; ++i) {
            at = report_->waitFor(isFrame, timeoutSeconds, from);
            if (at < 0) return false;
            from = size_t(at) + 1;
        }
        return true;
    }
    // Waits until the program has drawn what the simulator's report line
    // `reportLine` stands for, however slowly it draws: four buffer swaps
    // after the line ("drawn" lines). A frame delivered before the line is
    // taken at the start of a draw that begins after the first of them, scanned
    // in the next, and the ring is drawn where it puts the pen in the one
    // after; a key pressed before the line was handled by the second. So
    // after this a key acts on the pen of that frame (or a later one), and the
    // screen shows that frame's ring and that key's effect. Returns the line
    // of the fourth swap, -1 on timeout.
    int waitForDrawnAfter(int reportLine, double timeoutSeconds = kWaitLimit) {
        int at = reportLine;
        for (int swaps = 0; swaps < 4; ++swaps) {
            at = report_->waitFor(isDrawn, timeoutSeconds, size_t(at + 1));
            if (at < 0) return -1;
        }
        return at;
    }
    // The report's last line now: what a key pressed now comes after.
    int reportNow() { return int(report_->poll().size()) - 1; }
    // Presses the key, then waits until the program has drawn its effect
    // (false on timeout).
    bool pressAndWaitDrawn(unsigned long keysym) {
        press(keysym);
        return waitForDrawnAfter(reportNow()) >= 0;
    }
    // Opens a gate of the scenario (`wait <gate>`): the pen moves on.
    void openGate(const std::string& gate) { std::ofstream(dir_ / gate).flush(); }
    // Where the program puts the pen for a disc centred on `centre` (camera
    // pixels), in the window's pixels before calibration.
    static Point penOf(Point centre) { return penFromSpot(spotOf(centre), 1600, 900); }
    // With the pen waiting at `centre` at `gate`: once a few of its frames
    // there are drawn, presses the corner's key, waits for the corner's
    // read-out (x at 10, white) to show the stored x, and opens the gate.
    void storeCorner(Point centre, unsigned long key, int readoutBaseline, const std::string& gate);
    // The end of a run that was asked to quit (`status`: its exit, nullopt
    // when it was still running `waited` seconds later): status `code` (0
    // for a quit), the Kinect's streams stopped, its LED red, it closed and
    // libfreenect shut down, in that order and last, and the log's last two
    // lines saying so.
    void expectCleanEnd(const std::optional<ExitStatus>& status, double waited, int code = 0);
    // Stores the four corners of figureScenario's pen, each with its key, in turn.
    void storeFigureCorners();
    // Where the calibration storeFigureCorners makes puts the ring for a pen
    // disc centred on `centre`.
    static Point figureCursor(Point centre) {
        const Corners corners{penOf(kTopLeft), penOf(kTopRight), penOf(kBottomRight), penOf(kBottomLeft)};
        return cursorFor(penOf(centre), corners, 1600, 900);
    }

    // The program still runs and its window answers keys (full screen), and it
    // quits with status 0 on Escape.
    void expectItAnswersKeysAndQuits() {
        ASSERT_TRUE(program_->running());
        press(XK_f);
        EXPECT_TRUE(x_->waitForSize(window_, kScreenWidth, kScreenHeight, kWaitLimit));
        press(XK_Escape);
        auto status = program_->waitExit(kWaitLimit);
        ASSERT_TRUE(status);
        EXPECT_EQ(status->code, 0);
    }

    // The log docs/troubleshooting.md quotes under `heading` for the user (the
    // README points there), checked against this run:
    // each line on the stream it is written to (the program's verbose, notice
    // and warning lines on standard output; its errors, and libfreenect's
    // lines, on standard error), in order, each directly after the one before
    // it on that stream unless a "..." line stands between them.
    void expectTheLogTheReadmeQuotes(const std::string& heading, double timeoutSeconds = kWaitLimit) {
        std::string error;
        const std::vector<std::string> quoted = quotedLog(CORVALIS_TROUBLESHOOTING, heading, &error);
        ASSERT_FALSE(quoted.empty()) << error;
        size_t next[2] = {0, 0};
        bool directly[2] = {false, false};
        for (const std::string& line : quoted) {
            if (line == "...") {
                directly[0] = directly[1] = false;
                continue;
            }
            const bool out = line.rfind("[verbose] ", 0) == 0 || line.rfind("[notice ] ", 0) == 0 ||
                             line.rfind("[warning] ", 0) == 0;
            const Stream stream = out ? Stream::Out : Stream::Err;
            const int s = int(stream);
            const int at = program_->waitForLine(stream, line, timeoutSeconds, next[s]);
            ASSERT_GE(at, 0) << "the guide (" << heading << ") quotes \"" << line << "\", which never came\n"
                             << program_->transcript();
            if (directly[s]) {
                EXPECT_EQ(size_t(at), next[s]) << "the guide (" << heading << ") quotes \"" << line
                                               << "\" right after the line before it\n"
                                               << program_->transcript();
            }
            next[s] = size_t(at) + 1;
            directly[s] = true;
        }
    }

    // The report's lines other than frames and swaps, in order.
    std::vector<std::string> reportEvents() {
        std::vector<std::string> ev;
        for (const auto& l : report_->poll())
            if (!isFrame(l) && !isDrawn(l)) ev.push_back(l);
        return ev;
    }
    // The report as read so far, the swaps only counted.
    std::string reportWithoutSwaps() const {
        std::string t;
        int swaps = 0;
        for (const auto& l : report_->lines()) {
            if (isDrawn(l)) {
                ++swaps;
            } else {
                t += l + "\n";
            }
        }
        return t + "(and " + std::to_string(swaps) + " \"drawn\" lines)\n";
    }

    Bus bus_ = Bus::Freenect;
    bool withFirmware_ = true;
    Target target_;
    std::string binary_;        // the program launch() starts: the target's
    std::string drawnPreload_;  // its "drawn" report lines: the target's
    double windowSeconds_ = kWaitLimit;  // how long launch() waits for the window
    int screenWidth_ = kScreenWidth, screenHeight_ = kScreenHeight;  // the virtual display's size
    std::filesystem::path dir_;
    std::unique_ptr<VirtualDisplay> display_;
    std::unique_ptr<XClient> x_;
    std::unique_ptr<Process> program_;
    std::unique_ptr<ReportTail> report_;
    std::unique_ptr<Process> openbox_;  // startOpenbox's
    XWindow window_ = 0;
};

// The program on the real libfreenect over the emulated bus, once per model.
class OnEveryModel : public ProgramTest, public ::testing::WithParamInterface<Bus> {
protected:
    void SetUp() override {
        bus_ = GetParam();
        ProgramTest::SetUp();
    }
};

#define E2E_EVERY_MODEL ::testing::Values(Bus::Usb1414, Bus::Usb1473, Bus::UsbK4w)
#define E2E_BUS_NAME [](const auto& info) { return std::string(busName(info.param)); }

// --- what the eye checks --------------------------------------------------

inline bool near(const Rgb& a, const Rgb& b, int tol) {
    return std::abs(a.r - b.r) <= tol && std::abs(a.g - b.g) <= tol && std::abs(a.b - b.b) <= tol;
}

// A white ring of radius 15 centred on c: white on all four axes at about the
// radius, background at the centre.
inline bool ringAt(const Image& img, Point c) {
    if (!img.contains(c.x, c.y) || !(img.at(c.x, c.y) == kBackground)) return false;
    const int dirs[4][2] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}};
    for (const auto& d : dirs) {
        bool found = false;
        for (int r = 13; r <= 17 && !found; ++r) {
            int x = c.x + d[0] * r, y = c.y + d[1] * r;
            found = img.contains(x, y) && img.at(x, y) == kWhite;
        }
        if (!found) return false;
    }
    return true;
}

// The centre of the white ring near p: the middle of its white extent along
// the row and the column through p (within 25 pixels). Pixel i covers
// [i, i + 1), so a 2-pixel outline of radius 15 about c covers pixels c - 16
// to c + 15: the centre is (min + max + 1) / 2.
inline std::optional<Point> ringCentre(const Image& img, Point p) {
    int minX = INT_MAX, maxX = INT_MIN, minY = INT_MAX, maxY = INT_MIN;
    for (int d = -25; d <= 25; ++d) {
        if (img.contains(p.x + d, p.y) && img.at(p.x + d, p.y) == kWhite) {
            minX = std::min(minX, p.x + d);
            maxX = std::max(maxX, p.x + d);
        }
        if (img.contains(p.x, p.y + d) && img.at(p.x, p.y + d) == kWhite) {
            minY = std::min(minY, p.y + d);
            maxY = std::max(maxY, p.y + d);
        }
    }
    if (minX > maxX || minY > maxY) return std::nullopt;
    return Point{(minX + maxX + 1) / 2, (minY + maxY + 1) / 2};
}

// Pixels of colour col within a box around p (a 2-pixel line passes through p).
inline bool colourNear(const Image& img, Point p, const Rgb& col, int box = 2) {
    for (int dy = -box; dy <= box; ++dy)
        for (int dx = -box; dx <= box; ++dx)
            if (img.contains(p.x + dx, p.y + dy) && img.at(p.x + dx, p.y + dy) == col) return true;
    return false;
}

inline bool onlyBackgroundNear(const Image& img, Point p, int box = 3) {
    for (int dy = -box; dy <= box; ++dy)
        for (int dx = -box; dx <= box; ++dx)
            if (img.contains(p.x + dx, p.y + dy) && !(img.at(p.x + dx, p.y + dy) == kBackground))
                return false;
    return true;
}

// The colour a read-out is written in: the most common non-background colour
// in its text box (x from `left`, base line y; cells reach 11 above and 3 below).
inline std::optional<Rgb> textColour(const Image& img, int left, int baseline, int chars = 20) {
    std::map<std::tuple<int, int, int>, int> counts;
    for (int y = baseline - 11; y <= baseline + 3; ++y)
        for (int x = left; x < left + 8 * chars; ++x) {
            if (!img.contains(x, y)) continue;
            Rgb p = img.at(x, y);
            if (!(p == kBackground)) ++counts[{p.r, p.g, p.b}];
        }
    if (counts.empty()) return std::nullopt;
    auto best = counts.begin();
    for (auto it = counts.begin(); it != counts.end(); ++it)
        if (it->second > best->second) best = it;
    auto [r, g, b] = best->first;
    return Rgb{uint8_t(r), uint8_t(g), uint8_t(b)};
}

// How many 8-pixel character cells from `left` along base line y hold ink of
// colour col, counting until the first empty cell: the length of a number.
inline int textCells(const Image& img, int left, int baseline, const Rgb& col, int maxCells = 12) {
    int cells = 0;
    for (int c = 0; c < maxCells; ++c) {
        bool ink = false;
        for (int y = baseline - 11; y <= baseline + 3 && !ink; ++y)
            for (int x = left + 8 * c; x < left + 8 * c + 8 && !ink; ++x)
                ink = img.contains(x, y) && img.at(x, y) == col;
        if (!ink) break;
        ++cells;
    }
    return cells;
}

inline void ProgramTest::expectCleanEnd(const std::optional<ExitStatus>& status, double waited, int code) {
    ASSERT_TRUE(status) << "still running " << waited << " s after the request to quit";
    EXPECT_TRUE(status->exited) << "killed by signal " << status->signal;
    EXPECT_EQ(status->code, code);
    auto events = reportEvents();
    auto pos = [&](const std::string& e) {
        auto it = std::find(events.begin(), events.end(), e);
        return it == events.end() ? -1 : int(it - events.begin());
    };
    int led = pos("led 0 2"), close = pos("close 0"), shutdown = pos("shutdown");
    EXPECT_GE(led, 0);
    EXPECT_LT(led, close);
    EXPECT_LT(close, shutdown);
    EXPECT_EQ(shutdown, int(events.size()) - 1) << "something happened after the shutdown";
    EXPECT_LT(pos("stop_depth 0"), led);
    EXPECT_LT(pos("stop_video 0"), led);
    auto out = program_->lines(Stream::Out);
    ASSERT_GE(out.size(), 2u);
    EXPECT_EQ(out[out.size() - 2], logLine("verbose", "device 0 connection closed"));
    EXPECT_EQ(out.back(), logLine("verbose", "context cleared"));
}

inline void ProgramTest::storeFigureCorners() {
    ASSERT_NO_FATAL_FAILURE(storeCorner(kTopLeft, XK_q, 890, "top-left"));
    ASSERT_NO_FATAL_FAILURE(storeCorner(kTopRight, XK_e, 875, "top-right"));
    ASSERT_NO_FATAL_FAILURE(storeCorner(kBottomRight, XK_c, 860, "bottom-right"));
    ASSERT_NO_FATAL_FAILURE(storeCorner(kBottomLeft, XK_z, 845, "bottom-left"));
}

inline void ProgramTest::storeCorner(Point centre, unsigned long key, int readoutBaseline, const std::string& gate) {
    const int at = waitForPenFrames(centre, 10);  // enough that a frame libfreenect dropped does not matter
    ASSERT_GE(at, 0) << "pen never reached " << centre.x << "," << centre.y;
    ASSERT_GE(waitForDrawnAfter(at), 0) << "the program drew nothing after the pen reached " << centre.x << ","
                                        << centre.y;
    press(key);
    int digits = int(std::to_string(penOf(centre).x).size());
    Image img;
    EXPECT_TRUE(waitForScreen([&](const Image& i) { return textCells(i, 10, readoutBaseline, kWhite) == digits; },
                              &img))
        << "corner read-out at y " << readoutBaseline << " shows " << textCells(img, 10, readoutBaseline, kWhite)
        << " digits, want " << digits;
    openGate(gate);
}

}  // namespace e2e
