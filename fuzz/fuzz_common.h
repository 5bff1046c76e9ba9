// What the fuzz targets share: quiet logs and a stop that names the broken rule.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "base/log.h"

namespace kv::fuzz {

// Log lines of the code under test would drown libFuzzer's own output.
inline void quiet() { logToStderr(false); }

// A property that must hold for every input: a crash libFuzzer keeps.
#define KV_FUZZ_CHECK(cond)                                                               \
  do {                                                                                    \
    if (!(cond)) {                                                                        \
      std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
      std::abort();                                                                       \
    }                                                                                     \
  } while (0)

}  // namespace kv::fuzz
