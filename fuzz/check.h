// FUZZ_CHECK: a property of a fuzz target. When it fails, the target prints what broke and
// aborts, so libFuzzer keeps the input as a crash.
#pragma once

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition, what)                                                         \
  do {                                                                                      \
    if (!(condition)) {                                                                     \
      std::fprintf(stderr, "%s:%d: property broken: %s (%s)\n", __FILE__, __LINE__, (what), \
                   #condition);                                                             \
      std::abort();                                                                         \
    }                                                                                       \
  } while (false)
