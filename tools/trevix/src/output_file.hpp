#pragma once
// Output files are replaced whole where that keeps what the user set up: a
// reader never sees half a file, and a failed write leaves the previous file
// untouched. Where a replace would break the user's arrangement, the file is
// written in place instead.

#include <string>
#include <string_view>

#include "korvane_routing/core/error.hpp"

namespace trevix {

// The step at which writing an output file failed.
enum class WriteStep { Create, Write };

// Writes `text` as the whole content of `path`. No directory is created.
// - A new file, or an existing regular file that the user may write, is
//   written to a temporary file in its folder (unnamed until it is complete,
//   where the file system allows), which keeps the old file's mode and is
//   then renamed over it; a symbolic link keeps pointing where it did.
// - An existing file that the user may not write is refused ("Permission
//   denied") and left untouched.
// - An existing file is written in place (truncated, then written) when it
//   has more than one hard link, belongs to another user, or sits in a
//   folder that refuses the replace (no write right there, or a sticky
//   folder); so is anything that is not a regular file (/dev/stdout, a pipe).
// The error is the system's reason alone, without causes; `failed_at`, when
// given, tells whether the file could not be created (or opened) or not be
// written once open.
korvane_routing::Status write_whole_file(const std::string& path, std::string_view text,
                                         WriteStep* failed_at = nullptr);

}  // namespace trevix
