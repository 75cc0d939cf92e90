#pragma once
// The three Kinect models as the emulated bus shows them: one row each, the
// only place their USB sides differ. kinect.cpp builds the devices and the
// camera's replies from it, libusb.cpp the serials and the reset,
// iso_stream.cpp near mode. Each value keeps its source: published.h (seen on
// real units), guesses.h (not yet known), or libfreenect's source (the ids it
// looks for, the replies it accepts).
#include <cstddef>
#include <cstdint>

#include "guesses.h"
#include "kinect_sim.h"
#include "published.h"

namespace kinect_sim::usb {

// The ids libfreenect looks for on the bus (its source).
constexpr uint16_t kMicrosoftVendorId = 0x045e;
constexpr uint16_t kCameraProductId = 0x02ae;     // 1414 and 1473
constexpr uint16_t kK4wCameraProductId = 0x02bf;  // Kinect for Windows
constexpr uint16_t kMotorProductId = 0x02b0;      // the 1414's motor
constexpr uint16_t kAudioProductId = 0x02ad;      // 1414 and 1473

struct ModelTraits {
    Model model;
    // The internal hub every other device hangs off.
    uint16_t hubVendorId;
    uint16_t hubProductId;
    // A motor device of its own; without one, the motor, LED and
    // accelerometer go through the firmware libfreenect loads into the audio
    // device, whose reset can then drop it off the bus (a scenario's
    // audio-reset-drops).
    bool motorDevice;
    uint16_t cameraProductId;
    uint16_t cameraBcdDevice;  // libfreenect tells the 1414 from the newer models by it
    // The camera reports published::kNewerCameraSerial (sixteen zeros), and
    // libfreenect reads the audio device's serial instead.
    bool cameraSerialZeros;
    uint16_t audioProductId;
    // Camera register 0x2ef selects near mode (published::kNearModeNearestMm).
    bool nearMode;
    // The reply to camera command 0x04 (fixed parameters), in bytes: what
    // libfreenect expects of the model.
    size_t fixedParametersBytes;
};

constexpr ModelTraits kModelTable[] = {
    {Model::Kinect1414, published::kNecVendorId, published::kNecHubProductId, true, kCameraProductId,
     published::kCameraBcdDevice1414, false, kAudioProductId, false, 322},
    {Model::Kinect1473, kMicrosoftVendorId, published::kNewerHubProductId, false, kCameraProductId,
     guess::kCameraBcdDeviceNewer, true, kAudioProductId, false, 334},
    {Model::KinectForWindows, kMicrosoftVendorId, published::kNewerHubProductId, false, kK4wCameraProductId,
     guess::kCameraBcdDeviceNewer, true, guess::kK4wAudioProductId, true, 334},
};

constexpr const ModelTraits& traitsOf(Model m) { return kModelTable[static_cast<size_t>(m)]; }

static_assert(sizeof kModelTable / sizeof kModelTable[0] == 3, "one row per model");
static_assert(traitsOf(Model::Kinect1414).model == Model::Kinect1414 &&
                  traitsOf(Model::Kinect1473).model == Model::Kinect1473 &&
                  traitsOf(Model::KinectForWindows).model == Model::KinectForWindows,
              "the rows in the order of Model");

}  // namespace kinect_sim::usb
