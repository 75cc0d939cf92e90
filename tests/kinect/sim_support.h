#pragma once
// Shared pieces of the simulator's own tests: a device set-up, one event pass,
// a stream that keeps every frame, and fixtures for a live context and for
// files in a folder of the test's own.
#include <libfreenect.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kinect_sim.h"
#include "kinect_sim_scenario.h"

namespace sim_test {

using kinect_sim::DeviceSetup;
using kinect_sim::kHeight;
using kinect_sim::kIrHeight;
using kinect_sim::kWidth;

constexpr size_t kIrBytes = static_cast<size_t>(kWidth) * kIrHeight;
constexpr size_t kRgbBytes = static_cast<size_t>(kWidth) * kHeight * 3;
constexpr size_t kDepthPixels = static_cast<size_t>(kWidth) * kHeight;

inline DeviceSetup device(const std::string& serial) {
    DeviceSetup d;
    d.serial = serial;
    return d;
}

// One pass with the given timeout.
inline int pass(freenect_context* ctx, long microseconds = 0) {
    timeval tv{microseconds / 1000000, microseconds % 1000000};
    return freenect_process_events_timeout(ctx, &tv);
}

// An opened device whose callbacks keep a copy of every frame and, like the
// capture layer, hand libfreenect the other of two buffers after each frame.
struct Stream {
    freenect_device* dev = nullptr;
    size_t videoBytes = kIrBytes;
    std::vector<unsigned char> video[2];
    std::vector<unsigned short> depth[2];
    int videoBack = 0;
    int depthBack = 0;
    std::vector<std::vector<unsigned char>> videoFrames;
    std::vector<std::vector<unsigned short>> depthFrames;
    std::vector<const void*> videoData;  // the data pointer of each video callback

    static void onVideo(freenect_device* d, void* data, uint32_t) {
        auto* s = static_cast<Stream*>(freenect_get_user(d));
        s->videoData.push_back(data);
        auto* p = static_cast<unsigned char*>(data);
        s->videoFrames.emplace_back(p, p + s->videoBytes);
        s->videoBack ^= 1;
        freenect_set_video_buffer(d, s->video[s->videoBack].data());
    }
    static void onDepth(freenect_device* d, void* data, uint32_t) {
        auto* s = static_cast<Stream*>(freenect_get_user(d));
        auto* p = static_cast<unsigned short*>(data);
        s->depthFrames.emplace_back(p, p + kDepthPixels);
        s->depthBack ^= 1;
        freenect_set_depth_buffer(d, s->depth[s->depthBack].data());
    }

    // Opens device `index` and starts both streams.
    bool start(freenect_context* ctx, int index, freenect_video_format fmt = FREENECT_VIDEO_IR_8BIT) {
        if (freenect_open_device(ctx, &dev, index) < 0) return false;
        const freenect_frame_mode vm = freenect_find_video_mode(FREENECT_RESOLUTION_MEDIUM, fmt);
        videoBytes = static_cast<size_t>(vm.bytes);
        for (auto& b : video) b.assign(videoBytes, 0);
        for (auto& b : depth) b.assign(kDepthPixels, 0);
        freenect_set_user(dev, this);
        freenect_set_video_mode(dev, vm);
        freenect_set_depth_mode(dev, freenect_find_depth_mode(FREENECT_RESOLUTION_MEDIUM, FREENECT_DEPTH_MM));
        freenect_set_video_buffer(dev, video[0].data());
        freenect_set_depth_buffer(dev, depth[0].data());
        freenect_set_video_callback(dev, onVideo);
        freenect_set_depth_callback(dev, onDepth);
        return freenect_start_depth(dev) == 0 && freenect_start_video(dev) == 0;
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
        freenect_device_attributes* list = nullptr;
        const int n = freenect_list_device_attributes(ctx_, &list);
        std::vector<std::string> serials;
        for (auto* a = list; a; a = a->next) serials.push_back(a->camera_serial);
        freenect_free_device_attributes(list);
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
