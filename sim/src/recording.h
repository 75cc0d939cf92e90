#pragma once
// A recorded Kinect, as the scenario's `replay <file>` puts it on the bus:
// what a usbmon capture (ours or tcpdump's) shows of it, arranged for the
// libusb face to answer with. Which model it is and its serial (for both
// faces); the camera's answers to its commands, matched to the command and
// its data; each isochronous stream's packets at the microframe they came in,
// counted from the stream's start, one run of packets per recorded start.
// Built once when the scenario is read; read-only after that, so devices of
// any thread share it without a lock.
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "kinect_sim.h"

#include "capture.h"

namespace kinect_sim {

struct Recording {
    Model model = Model::Kinect1414;
    std::string serial;  // empty: the capture never read it
    // The descriptors the capture shows of the Kinect's hub, camera, motor
    // and audio device (those it read).
    std::map<kinect_capture::Role, kinect_capture::Device> devices;

    // The camera's replies ({'R','B', len, cmd, tag} + payload) to each command
    // and payload (its bytes), in the order they came; the k-th ask of the
    // same command gets the k-th reply (then the last again).
    using Command = std::pair<uint16_t, std::string>;
    std::map<Command, std::vector<std::vector<uint8_t>>> answers;

    struct Packet {
        uint64_t microframe;  // since the stream's start
        bool lost;            // it never reached the host in the recording
        std::vector<uint8_t> data;
    };
    // Per endpoint (0x81 video, 0x82 depth): the runs, one per stream start,
    // each in microframe order; microframes not in a run sent nothing (0 bytes).
    std::map<uint8_t, std::vector<std::vector<Packet>>> streams;

    // The recorded reply to the ask-th (from 0) ask of a command, or null
    // when the recording has none.
    const std::vector<uint8_t>* answer(const Command& command, size_t ask) const;
    // The packet of run `run` at `microframe`, or null (nothing sent then).
    const Packet* packet(uint8_t endpoint, size_t run, uint64_t microframe) const;
};

// Builds the recording from a capture; false and `error` (what is wrong)
// when it holds no camera to replay.
bool buildRecording(const kinect_capture::Capture& capture, Recording& out, std::string& error);
// Reads the capture at `path` and builds its recording; false and `error`
// ("<path>: <what is wrong>") when it is not a capture of a Kinect.
bool loadRecording(const std::string& path, Recording& out, std::string& error);

}  // namespace kinect_sim
