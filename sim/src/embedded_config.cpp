// Linked into the static libraries tests use: the world is set up through
// kinect_sim.h, never from the environment.
#include "world.h"

namespace kinect_sim::detail {
const bool kReadsEnvironment = false;
}
