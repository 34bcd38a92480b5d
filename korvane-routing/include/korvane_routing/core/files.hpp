#pragma once
// Opening the files the system reads (the graph file, the configuration
// files): only regular files, and an open that never waits.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "korvane_routing/core/error.hpp"

namespace korvane_routing::files {

// Which file a name or a descriptor stands for, whatever the name: the
// device and the inode.
struct FileId {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  bool operator==(const FileId&) const = default;
};

// An open read-only descriptor, the file's size at opening and its
// identity; the descriptor is closed with the object.
class InputFile {
 public:
  InputFile(int fd, std::uint64_t size, FileId id) : fd_(fd), size_(size), id_(id) {}
  InputFile(InputFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)), size_(o.size_), id_(o.id_) {}
  InputFile& operator=(InputFile&&) = delete;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile() { close(); }

  int fd() const { return fd_; }
  std::uint64_t size() const { return size_; }
  FileId id() const { return id_; }
  void close();

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
  FileId id_;
};

// Opens `path` for reading. The open does not block (a FIFO without a
// writer would otherwise wait forever), and anything but a regular file is
// refused with "Not a regular file (FIFO)", "(directory)", "(character
// device)" and the like. Other failures carry the system's message.
Result<InputFile> open_regular(const std::string& path);

// Writes all of `text` to `fd`, riding out short writes and signals: 0, or
// the error number of the write that failed (what came before it is
// written).
int write_all(int fd, std::string_view text);

}  // namespace korvane_routing::files
