// libfreenect's per-device functions: user data, buffers, callbacks, frame
// modes (the medium-resolution infrared, colour, millimetre and registered
// depth that the simulator produces), streams, LED, tilt and accelerometer.
#include <algorithm>
#include <cmath>

#include "face.h"

using namespace kinect_sim::detail;

namespace kinect_sim::detail {

namespace {
// The resolution goes above bit 8 and the format in the low byte, so a format must stay below 256
// to keep the two apart. Medium resolution (1) with 8-bit infrared (2) gives 0x102.
constexpr uint32_t reservedId(int res, int fmt) {
    return static_cast<uint32_t>(res) << 8 | static_cast<uint32_t>(fmt);
}
}  // namespace

// Builds the mode from scratch for a resolution and format. An unsupported pair still comes back
// carrying both values, but with is_valid left at 0 by the zero initialisation, so callers must
// test is_valid before using the sizes.
freenect_frame_mode videoModeFor(freenect_resolution res, freenect_video_format fmt) {
    freenect_frame_mode m{};
    m.resolution = res;
    m.video_format = fmt;
    if (res != FREENECT_RESOLUTION_MEDIUM) return m;
    if (fmt == FREENECT_VIDEO_IR_8BIT) {
        // One byte per pixel, and the height includes the tail rows below the 480 image rows.
        // writeIrFrame fills those rows too, so a buffer sized for the image alone would be
        // overrun.
        m.bytes = kWidth * kIrHeight;
        m.height = kIrHeight;
        m.data_bits_per_pixel = 8;
    } else if (fmt == FREENECT_VIDEO_RGB) {
        // Three bytes per pixel and no tail rows: 640 * 480 * 3 = 921600 bytes.
        m.bytes = kWidth * kHeight * 3;
        m.height = kHeight;
        m.data_bits_per_pixel = 24;
    } else {
        return m;
    }
    // setMode compares this id with the one it computes itself, so it has to be set for every mode
    // that is marked valid.
    m.reserved = reservedId(res, fmt);
    m.width = kWidth;
    m.padding_bits_per_pixel = 0;
    m.framerate = 30;
    m.is_valid = 1;
    return m;
}

// Depth counterpart of videoModeFor, with the same convention for unsupported pairs. Both accepted
// formats share one layout of 16 bits per pixel, 640 * 480 * 2 = 614400 bytes, and differ only in
// the format and the reserved id.
freenect_frame_mode depthModeFor(freenect_resolution res, freenect_depth_format fmt) {
    freenect_frame_mode m{};
    m.resolution = res;
    m.depth_format = fmt;
    if (res != FREENECT_RESOLUTION_MEDIUM ||
        (fmt != FREENECT_DEPTH_MM && fmt != FREENECT_DEPTH_REGISTERED))
        return m;
    m.reserved = reservedId(res, fmt);
    m.bytes = kWidth * kHeight * 2;
    m.width = kWidth;
    m.height = kHeight;
    m.data_bits_per_pixel = 16;
    m.padding_bits_per_pixel = 0;
    m.framerate = 30;
    m.is_valid = 1;
    return m;
}

}  // namespace kinect_sim::detail

namespace {

const char* streamName(bool video) { return video ? "video" : "depth"; }

// Shared by the video and depth entry points; function is the public name used in messages. The
// mutex is not recursive, so this must not be called with it held. A frame callback may call it,
// because the event pass releases the mutex around callbacks.
int startStream(freenect_device* dev, bool video, const char* function) {
    auto& w = world();
    std::lock_guard lk(w.mutex);
    if (!validDevice(dev, function)) return -1;
    OpenDevice* d = asDevice(dev);
    const std::string id = std::to_string(d->id);
    // Passed on before the checks below, so refused starts on a valid handle are reported as well.
    w.event(video ? Event::StartVideo : Event::StartDepth, d->id);
    // Tested before the stream state and d->bus are touched; stopStream and setMode keep the same
    // order.
    if (d->dead()) {
        complain(std::string(function) + ": device " + id + " is gone");
        return -1;
    }
    if (d->stream(video).on) {
        complain(std::string(function) + ": device " + id + " already streams " + streamName(video));
        return -1;
    }
    const auto now = Clock::now();
    // Only the first running stream sets the schedule; a second one joins the existing tick so
    // that both stay in step. At 30 Hz, video started at 0 ms is due at about 33 ms, and depth
    // started at 10 ms leaves that tick alone. The test has to come before streamStarted, while
    // the flags still describe the state without the new stream.
    if (!d->bus->video.on && !d->bus->depth.on) {
        d->nextTick = now + periodOf(w.hz);
        d->timing = w.timingChanges;
    }
    w.streamStarted(*d->bus, video, now);
    return 0;
}

// Mirrors startStream, including the event sent ahead of the checks, but a stop with nothing
// running returns -1 without a complaint.
int stopStream(freenect_device* dev, bool video, const char* function) {
    auto& w = world();
    std::lock_guard lk(w.mutex);
    if (!validDevice(dev, function)) return -1;
    OpenDevice* d = asDevice(dev);
    w.event(video ? Event::StopVideo : Event::StopDepth, d->id);
    // As libfreenect: stopping a stream that is not running (never started, or
    // stopped when the device died) fails, and does no harm.
    if (d->dead() || !d->stream(video).on) return -1;
    w.streamStopped(*d->bus, video);
    return 0;
}

// Takes only the resolution, format, validity and reserved id from the caller's mode. What gets
// stored is the mode rebuilt here, so altered sizes in the caller's copy have no effect on the
// device.
int setMode(freenect_device* dev, const freenect_frame_mode& mode, bool video, const char* function) {
    auto& w = world();
    std::lock_guard lk(w.mutex);
    if (!validDevice(dev, function)) return -1;
    OpenDevice* d = asDevice(dev);
    // dummy shares a union with the video and depth formats, so one expression prints either.
    // Infrared on device 0 is recorded as "set_video_mode 0 2", even if the mode is then refused.
    w.record(std::string("set_") + streamName(video) + "_mode " + std::to_string(d->id) + " " +
             std::to_string(mode.dummy));
    const freenect_frame_mode known =
        video ? videoModeFor(mode.resolution, mode.video_format)
              : depthModeFor(mode.resolution, mode.depth_format);
    // The reserved id catches a mode whose fields were edited after it was obtained: a colour mode
    // (0x100) switched to infrared by hand computes as 0x102 and is refused.
    if (!mode.is_valid || !known.is_valid || known.reserved != mode.reserved) {
        complain(std::string(function) + ": unsupported mode (resolution " +
                 std::to_string(static_cast<int>(mode.resolution)) + ", format " +
                 std::to_string(mode.dummy) + ")");
        return -1;
    }
    // The mode decides how many bytes a frame writes, so changing it mid-stream could outgrow the
    // buffer in use. A dead device has no running stream and still accepts a mode.
    if (!d->dead() && d->stream(video).on) {
        complain(std::string(function) + ": cannot change the mode of a running stream");
        return -1;
    }
    (video ? d->videoMode : d->depthMode) = known;
    return 0;
}

}  // namespace

KINECT_SIM_API void freenect_set_user(freenect_device* dev, void* user) {
    auto& w = world();
    std::lock_guard lk(w.mutex);
    if (validDevice(dev, "freenect_set_user")) asDevice(dev)->user = user;
}

// Null means either an invalid device or that no pointer is set; the result does not tell them
// apart.
KINECT_SIM_API void* freenect_get_user(freenect_device* dev) {
    auto& w = world();
    std::lock_guard lk(w.mutex);
    return validDevice(dev, "freenect_get_user") ? asDevice(dev)->user : nullptr;
}

// May change while streaming: the event pass reads the pointer under the mutex for each frame.
// With a null callback frames are still written and counted.
KINECT_SIM_API void freenect_set_depth_callback(freenect_device* dev, freenect_depth_cb cb) {
    auto& w = world();
    std::lock_guard lk(w.mutex);
    if (validDevice(dev, "freenect_set_depth_callback")) asDevice(dev)->depthCallback = cb;
}

KINECT_SIM_API void freenect_set_video_callback(freenect_device* dev, freenect_video_cb cb) {
    auto& w = world();
    std::lock_guard lk(w.mutex);
    if (validDevice(dev, "freenect_set_video_callback")) asDevice(dev)->videoCallback = cb;
}

// Frames arrive whole; there are no chunks to process.
KINECT_SIM_API void freenect_set_depth_chunk_callback(freenect_device* dev, freenect_chunk_cb /*cb*/) {
    // The device is still checked, but the result is not needed because nothing is stored.
    auto& w = world();
    std::lock_guard lk(w.mutex);
    validDevice(dev, "freenect_set_depth_chunk_callback");
}

KINECT_SIM_API void freenect_set_video_chunk_callback(freenect_device* dev, freenect_chunk_cb /*cb*/) {
    auto& w = world();
    std::lock_guard lk(w.mutex);
    validDevice(dev, "freenect_set_video_chunk_callback");
}

// A null buffer returns to the simulator's own, as with libfreenect.
KINECT_SIM_API int freenect_set_depth_buffer(freenect_device* dev, void* buf) {
    auto& w = world();
    std::lock_guard lk(w.mutex);
    if (!validDevice(dev, "freenect_set_depth_buffer")) return -1;
    // The caller keeps ownership. The buffer must hold the bytes of the current depth mode and
    // stay alive until it is replaced, since later frames are written straight into it.
    asDevice(dev)->depthBuffer = buf;
    return 0;
}

KINECT_SIM_API int freenect_set_video_buffer(freenect_device* dev, void* buf) {
    auto& w = world();
    std::lock_guard lk(w.mutex);
    if (!validDevice(dev, "freenect_set_video_buffer")) return -1;
    // Same contract as the depth buffer; in infrared mode the size includes the tail rows.
    asDevice(dev)->videoBuffer = buf;
    return 0;
}

// Must match the number of indices freenect_get_video_mode answers.
KINECT_SIM_API int freenect_get_video_mode_count() { return 2; }

KINECT_SIM_API freenect_frame_mode freenect_get_video_mode(int mode_num) {
    if (mode_num == 0) return videoModeFor(FREENECT_RESOLUTION_MEDIUM, FREENECT_VIDEO_RGB);
    if (mode_num == 1) return videoModeFor(FREENECT_RESOLUTION_MEDIUM, FREENECT_VIDEO_IR_8BIT);
    // Any other index, negative ones included, gives a zeroed mode with is_valid 0.
    return freenect_frame_mode{};
}

KINECT_SIM_API int freenect_get_depth_mode_count() { return 2; }

KINECT_SIM_API freenect_frame_mode freenect_get_depth_mode(int mode_num) {
    if (mode_num == 0) return depthModeFor(FREENECT_RESOLUTION_MEDIUM, FREENECT_DEPTH_REGISTERED);
    if (mode_num == 1) return depthModeFor(FREENECT_RESOLUTION_MEDIUM, FREENECT_DEPTH_MM);
    return freenect_frame_mode{};
}

KINECT_SIM_API freenect_frame_mode freenect_find_video_mode(freenect_resolution res,
                                                            freenect_video_format fmt) {
    // Computed from the arguments alone, so neither a device nor the mutex is needed.
    return videoModeFor(res, fmt);
}

KINECT_SIM_API freenect_frame_mode freenect_find_depth_mode(freenect_resolution res,
                                                            freenect_depth_format fmt) {
    return depthModeFor(res, fmt);
}

KINECT_SIM_API freenect_frame_mode freenect_get_current_video_mode(freenect_device* dev) {
    auto& w = world();
    std::lock_guard lk(w.mutex);
    if (!validDevice(dev, "freenect_get_current_video_mode")) return freenect_frame_mode{};
    // Returned as a copy; editing it does nothing until it is passed to freenect_set_video_mode,
    // which checks it again.
    return asDevice(dev)->videoMode;
}

KINECT_SIM_API freenect_frame_mode freenect_get_current_depth_mode(freenect_device* dev) {
    auto& w = world();
    std::lock_guard lk(w.mutex);
    if (!validDevice(dev, "freenect_get_current_depth_mode")) return freenect_frame_mode{};
    return asDevice(dev)->depthMode;
}

KINECT_SIM_API int freenect_set_video_mode(freenect_device* dev, freenect_frame_mode mode) {
    return setMode(dev, mode, true, "freenect_set_video_mode");
}

KINECT_SIM_API int freenect_set_depth_mode(freenect_device* dev, const freenect_frame_mode mode) {
    return setMode(dev, mode, false, "freenect_set_depth_mode");
}

KINECT_SIM_API int freenect_start_depth(freenect_device* dev) {
    return startStream(dev, false, "freenect_start_depth");
}

KINECT_SIM_API int freenect_start_video(freenect_device* dev) {
    return startStream(dev, true, "freenect_start_video");
}

KINECT_SIM_API int freenect_stop_depth(freenect_device* dev) {
    return stopStream(dev, false, "freenect_stop_depth");
}

KINECT_SIM_API int freenect_stop_video(freenect_device* dev) {
    return stopStream(dev, true, "freenect_stop_video");
}

KINECT_SIM_API int freenect_set_led(freenect_device* dev, freenect_led_options option) {
    auto& w = world();
    std::lock_guard lk(w.mutex);
    if (!validDevice(dev, "freenect_set_led")) return -1;
    OpenDevice* d = asDevice(dev);
    // Sent before the dead check, so a request to a dead device is reported although the call
    // fails.
    w.event(Event::Led, d->id, static_cast<int>(option));
    return d->dead() ? -1 : 0;
}

KINECT_SIM_API int freenect_update_tilt_state(freenect_device* dev) {
    auto& w = world();
    std::lock_guard lk(w.mutex);
    if (!validDevice(dev, "freenect_update_tilt_state")) return -1;
    // There is nothing to fetch: freenect_set_tilt_degs writes the state directly, so only the
    // device's presence decides the result.
    return asDevice(dev)->dead() ? -1 : 0;
}

// The pointer stays valid until the device is closed.
KINECT_SIM_API freenect_raw_tilt_state* freenect_get_tilt_state(freenect_device* dev) {
    auto& w = world();
    std::lock_guard lk(w.mutex);
    if (!validDevice(dev, "freenect_get_tilt_state")) return nullptr;
    // Points into the device itself, so a later freenect_set_tilt_degs shows through a pointer
    // obtained earlier.
    return &asDevice(dev)->tilt;
}

KINECT_SIM_API double freenect_get_tilt_degs(freenect_raw_tilt_state* state) {
    if (!state) {
        complain("freenect_get_tilt_degs: null state");
        return 0.0;
    }
    return static_cast<double>(state->tilt_angle) / 2.0;  // the encoder counts half degrees
}

KINECT_SIM_API freenect_tilt_status_code freenect_get_tilt_status(freenect_raw_tilt_state* state) {
    if (!state) {
        complain("freenect_get_tilt_status: null state");
        return TILT_STATUS_STOPPED;
    }
    return state->tilt_status;
}

// Stores the angle in half degrees, so it is rounded to the nearest 0.5: 10.3 becomes 20.6, is
// stored as 21 and reads back as 10.5. The limit of 31 degrees gives 62, which fits the int8_t.
KINECT_SIM_API int freenect_set_tilt_degs(freenect_device* dev, double angle) {
    auto& w = world();
    std::lock_guard lk(w.mutex);
    if (!validDevice(dev, "freenect_set_tilt_degs")) return -1;
    // A NaN would pass through the clamp and leave lround without a defined result. Infinities are
    // refused too rather than clamped to the limit.
    if (!std::isfinite(angle)) {
        complain("freenect_set_tilt_degs: angle is not a number");
        return -1;
    }
    OpenDevice* d = asDevice(dev);
    if (d->dead()) return -1;
    // The motor moves instantly here, within the Kinect's +-31 degrees.
    d->tilt.tilt_angle = static_cast<int8_t>(std::lround(std::clamp(angle, -31.0, 31.0) * 2.0));
    return 0;
}

KINECT_SIM_API void freenect_get_mks_accel(freenect_raw_tilt_state* state, double* x, double* y,
                                           double* z) {
    // Checked before anything is written, so a failed call leaves all the outputs untouched.
    if (!state || !x || !y || !z) {
        complain("freenect_get_mks_accel: null argument");
        return;
    }
    // Standard gravity in m/s²; a reading of exactly FREENECT_COUNTS_PER_G converts to 9.80665.
    constexpr double kGravity = 9.80665;
    *x = static_cast<double>(state->accelerometer_x) / FREENECT_COUNTS_PER_G * kGravity;
    *y = static_cast<double>(state->accelerometer_y) / FREENECT_COUNTS_PER_G * kGravity;
    *z = static_cast<double>(state->accelerometer_z) / FREENECT_COUNTS_PER_G * kGravity;
}

KINECT_SIM_API int freenect_set_flag(freenect_device* dev, freenect_flag /*flag*/,
                                     freenect_flag_value value) {
    auto& w = world();
    std::lock_guard lk(w.mutex);
    if (!validDevice(dev, "freenect_set_flag")) return -1;
    // Only the value is validated; the flag is ignored and no state changes.
    if (value != FREENECT_ON && value != FREENECT_OFF) {
        complain("freenect_set_flag: value must be FREENECT_ON or FREENECT_OFF");
        return -1;
    }
    return 0;
}

KINECT_SIM_API int freenect_get_ir_brightness(freenect_device* dev) {
    auto& w = world();
    std::lock_guard lk(w.mutex);
    if (!validDevice(dev, "freenect_get_ir_brightness")) return -1;
    // A fixed reading, independent of freenect_set_ir_brightness.
    return 25;
}

KINECT_SIM_API int freenect_set_ir_brightness(freenect_device* dev, uint16_t brightness) {
    auto& w = world();
    std::lock_guard lk(w.mutex);
    if (!validDevice(dev, "freenect_set_ir_brightness")) return -1;
    // Both ends are accepted: 1 and 50 pass, 0 and 51 fail.
    if (brightness < 1 || brightness > 50) {
        complain("freenect_set_ir_brightness: brightness must be 1 to 50");
        return -1;
    }
    return 0;
}
