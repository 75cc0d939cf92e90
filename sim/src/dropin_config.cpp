// Linked into the drop-in libraries: they configure themselves from the
// environment (KINECT_SIM_SCENARIO, KINECT_SIM_REPORT) at their first
// initialisation.
#include "world.h"

namespace kinect_sim::detail {
const bool kReadsEnvironment = true;
}
