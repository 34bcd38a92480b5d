#pragma once
// How long something took, as every figure and log line of the system gives
// it.

#include <chrono>

namespace korvane_routing::timing {

// Milliseconds of a monotonic duration: (whole seconds + nanoseconds / 1e9)
// x 1000 in 64-bit floats, in that order, so that every duration reported
// rounds alike.
inline double elapsed_ms(std::chrono::steady_clock::duration d) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs);
  return (static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1e9) * 1000.0;
}

}  // namespace korvane_routing::timing
