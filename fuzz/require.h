#pragma once
// A check of a fuzz target: a violation names itself and traps, so that libFuzzer keeps the input.
#include <cstdio>

#define REQUIRE(cond)                                                            \
  do {                                                                           \
    if (!(cond)) {                                                               \
      std::fprintf(stderr, "violated: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
      __builtin_trap();                                                          \
    }                                                                            \
  } while (0)
