#pragma once
// Shared pieces of the libfreenect-level simulator's tests: one event pass, a
// stream opened and started in one go, and fixtures for a live context and
// for files in a folder of the test's own.
#include <libfreenect.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kinect_sim.h"
#include "frame_stream.h"
#include "kinect_sim_scenario.h"

namespace sim_test {

using kinect_sim::DeviceSetup;
using kinect_sim::kHeight;
using kinect_sim::kIrHeight;
using kinect_sim::kWidth;

using kinect_test::kDepthPixels;
using kinect_test::kIrBytes;
constexpr size_t kRgbBytes = static_cast<size_t>(kWidth) * kHeight * 3;

using kinect_test::device;

// One pass with the given timeout.
inline int pass(freenect_context* ctx, long microseconds = 0) {
    timeval tv{microseconds / 1000000, microseconds % 1000000};
    return freenect_process_events_timeout(ctx, &tv);
}

// Opened and streaming in one go: infrared (or the given video) and depth in
// millimetres, the libfreenect-level simulator's default modes.
struct Stream : kinect_test::FrameStream {
    bool start(freenect_context* context, int index, freenect_video_format fmt = FREENECT_VIDEO_IR_8BIT) {
        return open(context, index, fmt, FREENECT_DEPTH_MM) && startStreams();
    }
};

class SimTest : public ::testing::Test {
protected:
    void SetUp() override {
        kinect_sim::reset();
        ASSERT_EQ(freenect_init(&ctx_, nullptr), 0);
        ASSERT_NE(ctx_, nullptr);
    }
    void TearDown() override {
        if (ctx_) freenect_shutdown(ctx_);
        kinect_sim::setReportFile("");
        kinect_sim::reset();
    }
    std::vector<std::string> listed() {
        int n = 0;
        std::vector<std::string> serials = kinect_test::listedSerials(ctx_, &n);
        EXPECT_EQ(n, static_cast<int>(serials.size()));
        return serials;
    }

    freenect_context* ctx_ = nullptr;
};

class SimFiles : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::path(::testing::TempDir()) /
               ("sim_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string write(const std::string& name, const std::string& text) {
        const auto p = (dir_ / name).string();
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }
    static std::vector<std::string> lines(const std::string& path) {
        std::ifstream in(path);
        std::vector<std::string> out;
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }
    static std::string slurp(const std::string& path) {
        std::ifstream in(path);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    std::filesystem::path dir_;
};
}  // namespace sim_test
