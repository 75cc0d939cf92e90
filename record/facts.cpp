/*
 * Hands the single FILE argument to printFacts, or prints the usage and returns 1.
 */
#include "facts.h"

#include <iostream>

#include "capture_facts.h"

int corvalisFacts(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: corvalis-record --facts FILE\n";
    return 1;
  }
  return kinect_capture::printFacts(argv[2], std::cout, std::cerr);
}
