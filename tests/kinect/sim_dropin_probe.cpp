// Loads a libfreenect by name or path with dlopen and runs one short capture
// session on it (the simulator's drop-in, or the real library over the
// emulated USB bus): init, list, open device 0 in infrared, stream until the given
// number of video frames arrived (or the device died), LED red, close,
// shutdown. Exit status: 0 done, 2 init failed, 3 open failed, 4 event error,
// 1 the library or a symbol could not be loaded. Used by the simulator's tests
// to drive the drop-in in a process of its own (it configures itself once per
// process, from its environment).
#include <dlfcn.h>
#include <libfreenect.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

namespace {

template <typename F>
bool load(void* lib, const char* name, F& out) {
    out = reinterpret_cast<F>(dlsym(lib, name));
    if (!out) std::fprintf(stderr, "probe: no symbol %s\n", name);
    return out != nullptr;
}

int frames = 0;
void onVideo(freenect_device*, void*, uint32_t) { ++frames; }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <library> <frames>\n", argv[0]);
        return 1;
    }
    void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        std::fprintf(stderr, "probe: %s\n", dlerror());
        return 1;
    }
    const int wanted = std::atoi(argv[2]);

    decltype(&freenect_init) init;
    decltype(&freenect_shutdown) shutdown;
    decltype(&freenect_num_devices) numDevices;
    decltype(&freenect_open_device) open;
    decltype(&freenect_close_device) close;
    decltype(&freenect_find_video_mode) findVideoMode;
    decltype(&freenect_set_video_mode) setVideoMode;
    decltype(&freenect_set_video_buffer) setVideoBuffer;
    decltype(&freenect_set_video_callback) setVideoCallback;
    decltype(&freenect_start_video) startVideo;
    decltype(&freenect_stop_video) stopVideo;
    decltype(&freenect_process_events_timeout) processEvents;
    decltype(&freenect_set_led) setLed;
    if (!load(lib, "freenect_init", init) || !load(lib, "freenect_shutdown", shutdown) ||
        !load(lib, "freenect_num_devices", numDevices) || !load(lib, "freenect_open_device", open) ||
        !load(lib, "freenect_close_device", close) ||
        !load(lib, "freenect_find_video_mode", findVideoMode) ||
        !load(lib, "freenect_set_video_mode", setVideoMode) ||
        !load(lib, "freenect_set_video_buffer", setVideoBuffer) ||
        !load(lib, "freenect_set_video_callback", setVideoCallback) ||
        !load(lib, "freenect_start_video", startVideo) || !load(lib, "freenect_stop_video", stopVideo) ||
        !load(lib, "freenect_process_events_timeout", processEvents) ||
        !load(lib, "freenect_set_led", setLed))
        return 1;

    freenect_context* ctx = nullptr;
    if (init(&ctx, nullptr) < 0) return 2;
    std::printf("devices %d\n", numDevices(ctx));
    freenect_device* dev = nullptr;
    if (open(ctx, &dev, 0) < 0) {
        shutdown(ctx);
        return 3;
    }
    std::vector<unsigned char> buffer(640 * 488);
    setVideoMode(dev, findVideoMode(FREENECT_RESOLUTION_MEDIUM, FREENECT_VIDEO_IR_8BIT));
    setVideoBuffer(dev, buffer.data());
    setVideoCallback(dev, onVideo);
    startVideo(dev);
    // Event passes until the frames are in, the device died, or 60 seconds
    // passed (a pass may end after every USB transfer, not only per frame);
    // the limit only ends a probe that hangs.
    int result = 0;
    const time_t giveUp = std::time(nullptr) + 60;
    while (frames < wanted && std::time(nullptr) < giveUp) {
        timeval tv{0, 200000};
        if ((result = processEvents(ctx, &tv)) < 0) break;
    }
    stopVideo(dev);
    setLed(dev, LED_RED);
    close(dev);
    shutdown(ctx);
    std::printf("frames %d\n", frames);
    return result < 0 ? 4 : 0;
}
