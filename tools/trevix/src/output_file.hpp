#pragma once
// Output files are replaced whole: a reader never sees half a file, and a
// failed write leaves the previous file untouched.

#include <string>
#include <string_view>

#include "korvane_routing/core/error.hpp"

namespace trevix {

// Writes `text` as the whole content of `path`. A regular file (or a new one)
// is written to a temporary file beside it, which keeps the old file's mode
// and is then renamed over it; a symbolic link keeps pointing where it did.
// Anything else (/dev/stdout, a pipe) is written directly. No directory is
// created. The error is the system's reason alone, without causes.
korvane_routing::Status write_whole_file(const std::string& path, std::string_view text);

}  // namespace trevix
