// What the fuzz targets share: quiet logs and a stop that names the broken rule.
#pragma once

// RAND_set_rand_method is kept for exactly this: a random source of one's own.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/rand.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "base/log.h"

namespace kv::fuzz {

// Log lines of the code under test would drown libFuzzer's own output.
inline void quiet() { logToStderr(false); }

// Random bytes (nonces, codes) from a fixed sequence that starts again for
// each input: an input runs the same way every time, so a kept input shows
// its fault again and a seeded run is the same run on every machine.
// Call at the start of each input.
inline void fixedRandom() {
  static std::uint64_t state;
  static const RAND_METHOD method = {
      nullptr,
      [](unsigned char* out, int n) {
        for (int i = 0; i < n; i++) {
          std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
          z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
          z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
          out[i] = static_cast<unsigned char>(z ^ (z >> 31));
        }
        return 1;
      },
      nullptr,
      nullptr,
      nullptr,
      [] { return 1; },
  };
  static const bool installed = RAND_set_rand_method(&method) == 1;
  if (!installed) std::abort();
  state = 0;
}

// A property that must hold for every input: a crash libFuzzer keeps.
#define KV_FUZZ_CHECK(cond)                                                               \
  do {                                                                                    \
    if (!(cond)) {                                                                        \
      std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
      std::abort();                                                                       \
    }                                                                                     \
  } while (0)

}  // namespace kv::fuzz
