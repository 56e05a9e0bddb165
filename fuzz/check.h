// A property that must hold for every input; a failure is a crash that
// libFuzzer keeps as an artifact.
#pragma once

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition)                                        \
  do {                                                               \
    if (!(condition)) {                                              \
      std::fprintf(stderr, "property failed: %s\n", #condition);     \
      std::abort();                                                  \
    }                                                                \
  } while (0)
