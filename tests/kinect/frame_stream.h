#pragma once
// Shared by the simulator's tests on both faces (the libfreenect-level
// simulator's, and the system's libfreenect on the emulated USB bus): a
// device set-up, and an opened device whose callbacks keep every frame.
#include <libfreenect.h>

#include <functional>
#include <string>
#include <vector>

#include "kinect_sim.h"

namespace kinect_test {

constexpr size_t kIrBytes = static_cast<size_t>(kinect_sim::kWidth) * kinect_sim::kIrHeight;
constexpr size_t kDepthPixels = static_cast<size_t>(kinect_sim::kWidth) * kinect_sim::kHeight;

inline kinect_sim::DeviceSetup device(const std::string& serial,
                                      kinect_sim::Model model = kinect_sim::Model::Kinect1414) {
    kinect_sim::DeviceSetup d;
    d.serial = serial;
    d.model = model;
    return d;
}

// The serials freenect_list_device_attributes lists, in its order; `count`,
// when given, gets what it returned.
inline std::vector<std::string> listedSerials(freenect_context* ctx, int* count = nullptr) {
    freenect_device_attributes* list = nullptr;
    const int n = freenect_list_device_attributes(ctx, &list);
    std::vector<std::string> serials;
    for (auto* a = list; a; a = a->next) serials.push_back(a->camera_serial);
    freenect_free_device_attributes(list);
    if (count) *count = n;
    return serials;
}

// An opened device whose callbacks keep a copy of every frame (and its
// timestamp and data pointer) and, like the capture layer, hand libfreenect
// the other of two buffers after each.
struct FrameStream {
    freenect_context* ctx = nullptr;
    freenect_device* dev = nullptr;
    size_t videoBytes = kIrBytes;
    std::vector<unsigned char> video[2];
    std::vector<unsigned short> depth[2];
    int videoBack = 0;
    int depthBack = 0;
    // Copies of the frames, unless `keep` is off (copying them is most of an
    // event pass's time in an instrumented build); counts of them in any case.
    bool keep = true;
    std::vector<std::vector<unsigned char>> videoFrames;
    std::vector<std::vector<unsigned short>> depthFrames;
    size_t videoCount = 0;
    size_t depthCount = 0;
    std::vector<uint32_t> videoTimestamps;
    std::vector<const void*> videoData;  // the data pointer of each video callback
    // Called after each video frame was stored (a test's slow consumer).
    std::function<void(size_t frames)> afterVideo;

    static void onVideo(freenect_device* d, void* data, uint32_t timestamp) {
        auto* s = static_cast<FrameStream*>(freenect_get_user(d));
        s->videoData.push_back(data);
        auto* p = static_cast<unsigned char*>(data);
        if (s->keep) s->videoFrames.emplace_back(p, p + s->videoBytes);
        ++s->videoCount;
        s->videoTimestamps.push_back(timestamp);
        s->videoBack ^= 1;
        freenect_set_video_buffer(d, s->video[s->videoBack].data());
        if (s->afterVideo) s->afterVideo(s->videoCount);
    }
    static void onDepth(freenect_device* d, void* data, uint32_t) {
        auto* s = static_cast<FrameStream*>(freenect_get_user(d));
        auto* p = static_cast<unsigned short*>(data);
        if (s->keep) s->depthFrames.emplace_back(p, p + kDepthPixels);
        ++s->depthCount;
        s->depthBack ^= 1;
        freenect_set_depth_buffer(d, s->depth[s->depthBack].data());
    }

    // Opens device `index` and sets the modes (depth registered, as the
    // capture layer has it, unless told otherwise).
    bool open(freenect_context* context, int index, freenect_video_format videoFormat = FREENECT_VIDEO_IR_8BIT,
              freenect_depth_format depthFormat = FREENECT_DEPTH_REGISTERED) {
        ctx = context;
        if (freenect_open_device(ctx, &dev, index) < 0) return false;
        const freenect_frame_mode vm = freenect_find_video_mode(FREENECT_RESOLUTION_MEDIUM, videoFormat);
        videoBytes = static_cast<size_t>(vm.bytes);
        for (auto& b : video) b.assign(videoBytes, 0);
        for (auto& b : depth) b.assign(kDepthPixels, 0);
        freenect_set_user(dev, this);
        freenect_set_video_mode(dev, vm);
        freenect_set_depth_mode(dev, freenect_find_depth_mode(FREENECT_RESOLUTION_MEDIUM, depthFormat));
        freenect_set_video_buffer(dev, video[0].data());
        freenect_set_depth_buffer(dev, depth[0].data());
        freenect_set_video_callback(dev, onVideo);
        freenect_set_depth_callback(dev, onDepth);
        return true;
    }
    // Starts depth, then video, as the capture layer does.
    bool startStreams(bool withVideo = true, bool withDepth = true) {
        return (!withDepth || freenect_start_depth(dev) == 0) && (!withVideo || freenect_start_video(dev) == 0);
    }
};

}  // namespace kinect_test
