#include "facts.h"

#include <cstdio>

int corvalisFacts(int, char**) {
  fprintf(stderr, "corvalis-record: --facts is not built\n");
  return 1;
}
