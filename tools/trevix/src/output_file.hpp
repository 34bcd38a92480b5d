#pragma once
// Output files are replaced whole where that keeps what the user set up: a
// reader never sees half a file, and a failed write leaves the previous file
// untouched. Where a replace would break the user's arrangement, the file is
// written in place instead.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvane_routing/config.hpp"
#include "korvane_routing/core/error.hpp"
#include "korvane_routing/core/files.hpp"

namespace trevix {

// A file this run reads. An output that is the same file, by whatever name,
// is refused before anything is written.
struct RunInput {
  std::string what;  // "the graph file", "a configuration file"
  std::string path;
  korvane_routing::files::FileId id;
};

// The configuration files a load read, as inputs of the run.
std::vector<RunInput> config_inputs(std::span<const korvane_routing::config::SourceFile> read);

// The step at which writing an output file failed: it could not be created
// (or opened), not be written once open, or it was refused as one of the
// run's inputs.
enum class WriteStep { Create, Write, Refused };

// Writes `text` as the whole content of `path`. No directory is created.
// - A path that is one of `inputs` is refused ("It is the graph file this
//   run reads: PATH") and left untouched.
// - A path that is the file standard output or standard error already
//   writes to gets the text on that stream, after what it holds.
// - A new file, or an existing regular file that the user may write, is
//   written to a temporary file in its folder (unnamed until it is complete,
//   where the file system allows), which keeps the old file's mode and group
//   and is then renamed over it; a symbolic link keeps pointing where it did.
// - An existing file that the user may not write is refused ("Permission
//   denied") and left untouched.
// - An existing file is written in place (truncated, then written, under an
//   exclusive lock) when it has more than one hard link, belongs to another
//   user or to a group the user may not give a file, or sits in a folder
//   that refuses the replace (no write right there, a read-only folder, or
//   a sticky folder). So is a new or existing file whose replace cannot be
//   made: the rename is refused for the target itself (a bind-mounted file,
//   another file system), or the temporary name does not fit in a path
//   while the target's does. So is anything that is not a regular file (a
//   pipe, a terminal).
// The error is the system's reason (or the refused input) alone, without
// causes; `failed_at`, when given, tells the step.
korvane_routing::Status write_whole_file(const std::string& path, std::string_view text,
                                         std::span<const RunInput> inputs = {}, WriteStep* failed_at = nullptr);

}  // namespace trevix
