#pragma once
// Standard output, which reports and log lines share: one writer keeps them
// in program order, and remembers the first write that failed, so that a run
// whose output was lost (a full disk, a closed reader) does not end as a
// success.

#include <string_view>

namespace korvane_routing::console {

// Writes `text` whole to standard output, after whatever stdio still holds,
// in one write where the system allows; safe from any thread.
void print(std::string_view text);

// Flushes what stdio still holds for standard output, then returns the
// error number of the first write to it that failed, 0 when none did.
int flush();

}  // namespace korvane_routing::console
