#pragma once
// `corvalis-record --facts FILE`: what a capture says of the emulated Kinect's
// values. argv[1] is "--facts"; the result is the process's exit status.
int corvalisFacts(int argc, char** argv);
