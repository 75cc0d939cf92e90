// A recorded Kinect arranged for replay: its model and serial, the camera's
// answers by command, and its isochronous packets placed on the microframes
// they arrived in.
#include "recording.h"

#include <algorithm>
#include <cmath>

#include "capture.h"
#include "usbmon_record.h"

namespace kinect_sim {

namespace {

using kinect_capture::Capture;
using kinect_capture::Device;
using kinect_capture::Role;
using kinect_capture::Transfer;

constexpr double kMicroframesPerSecond = 8000.0;
constexpr double kLatestMicroframe = kMicroframesPerSecond * 86400 * 365;
constexpr uint16_t kCameraBcd1414 = 0x010b;
constexpr size_t kFixedParams1414 = 322;

// Each command's reply, by command and payload, on the replayed camera.
void collectAnswers(const Capture& c, const Device* camera, Recording& out) {
    for (const kinect_capture::CameraExchange& e : kinect_capture::cameraExchanges(c))
        if (e.reply && c.isOn(*e.command, camera))
            out.answers[{e.cmd, std::string(e.payload.begin(), e.payload.end())}].push_back(e.reply->in);
}

// Each endpoint's transfers as runs of packets: a run starts with a
// submission while none of the endpoint's transfers is in flight; each
// transfer's packets end on the microframe it completed in (those of the
// transfers a busy host collected late go on after the run's last).
void collectStreams(const Capture& c, const Device* camera, Recording& out) {
    for (const uint8_t ep : {uint8_t{0x81}, uint8_t{0x82}}) {
        auto& runs = out.streams[ep];
        double busyUntil = -1.0;  // when the last transfer in flight completes
        double start = 0.0;
        uint64_t next = 0;  // the first microframe the next packet may take
        for (const Transfer& t : c.transfers) {
            if (!c.isOn(t, camera) || t.type != usbmon::kIsochronous || t.endpoint != ep || !t.completed) continue;
            const double perPacket = 1.0 / kMicroframesPerSecond;
            const double submitted =
                t.submitted ? t.submittedAt : t.completedAt - static_cast<double>(t.packets.size()) * perPacket;
            if (runs.empty() || submitted > busyUntil) {
                runs.emplace_back();
                start = submitted;
                next = 0;
            }
            busyUntil = std::max(busyUntil, t.completedAt);
            // A damaged timestamp (a year or more away, or before the run)
            // moves the packets to the run's end or start, no further.
            const double since = (t.completedAt - start) * kMicroframesPerSecond;
            const int64_t end = since > 0 ? std::llround(std::min(since, kLatestMicroframe)) : 0;
            const auto count = static_cast<int64_t>(t.packets.size());
            int64_t first = end - count;
            first = std::max<int64_t>(first, static_cast<int64_t>(next));
            for (int64_t i = 0; i < count; ++i) {
                const kinect_capture::Packet& p = t.packets[static_cast<size_t>(i)];
                const auto m = static_cast<uint64_t>(first + i);
                if (p.status != 0) runs.back().push_back({m, true, {}});
                else if (!p.data.empty()) runs.back().push_back({m, false, p.data});
            }
            next = static_cast<uint64_t>(first + count);
        }
    }
}

bool goodSerial(const std::string& s) {
    if (s.empty() || s.size() > 126) return false;
    return std::all_of(s.begin(), s.end(), [](char ch) { return ch > 0x20 && ch < 0x7f; });
}

std::string serialOf(const Device* d) {
    if (!d) return "";
    const uint8_t index = d->hasDescriptor ? d->descriptor.serial : uint8_t{3};
    const auto it = d->strings.find(index);
    return it == d->strings.end() || !goodSerial(it->second) ? "" : it->second;
}

}  // namespace

const std::vector<uint8_t>* Recording::answer(const Command& command, size_t ask) const {
    const auto it = answers.find(command);
    if (it == answers.end() || it->second.empty()) return nullptr;
    return &it->second[std::min(ask, it->second.size() - 1)];
}

const Recording::Packet* Recording::packet(uint8_t endpoint, size_t run, uint64_t microframe) const {
    const auto it = streams.find(endpoint);
    if (it == streams.end() || run >= it->second.size()) return nullptr;
    const auto& packets = it->second[run];
    const auto at = std::lower_bound(packets.begin(), packets.end(), microframe,
                                     [](const Packet& p, uint64_t m) { return p.microframe < m; });
    return at != packets.end() && at->microframe == microframe ? &*at : nullptr;
}

bool loadRecording(const std::string& path, Recording& out, std::string& error) {
    Capture capture;
    std::string what;
    if (!kinect_capture::readCapture(path, capture, what) || !buildRecording(capture, out, what)) {
        error = path + ": " + what;
        return false;
    }
    return true;
}

bool buildRecording(const Capture& capture, Recording& out, std::string& error) {
    const Device* camera = capture.first(Role::Camera);
    if (!camera) {
        error = "no Kinect camera in it (045e:02ae or 02bf, or its commands or streams)";
        return false;
    }
    Recording r;
    for (const Role role : {Role::Hub, Role::Camera, Role::Motor, Role::Audio})
        if (const Device* d = capture.first(role); d && d->hasDescriptor) r.devices[role] = *d;
    collectAnswers(capture, camera, r);
    collectStreams(capture, camera, r);

    // The model: the Kinect for Windows by its camera's id; the 1414 by its
    // motor device, its camera's release or its fixed parameters' size.
    bool fixedKnown = false;
    size_t fixedBytes = 0;
    for (const auto& [asked, replies] : r.answers) {
        if (asked.first != 0x04 || replies.empty()) continue;
        fixedKnown = true;
        fixedBytes = replies.front().size() - 8;
        break;
    }
    if (camera->hasDescriptor && camera->descriptor.product == kinect_capture::kK4wCameraProduct)
        r.model = Model::KinectForWindows;
    else if (capture.first(Role::Motor) || (camera->hasDescriptor && camera->descriptor.bcdDevice == kCameraBcd1414) ||
             (fixedKnown && fixedBytes == kFixedParams1414))
        r.model = Model::Kinect1414;
    else if (camera->hasDescriptor || fixedKnown)
        r.model = Model::Kinect1473;

    // The newer models report sixteen zeros on the camera and their serial
    // on the audio device.
    r.serial = serialOf(camera);
    if (r.serial.empty() || r.serial == "0000000000000000") {
        const std::string audio = serialOf(capture.first(Role::Audio));
        if (!audio.empty()) r.serial = audio;
    }
    out = std::move(r);
    return true;
}

}  // namespace kinect_sim
