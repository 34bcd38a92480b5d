/*
 * Opens input files only when they are regular files, and writes whole buffers to descriptors.
 * open_regular checks the opened descriptor with fstat and closes it on each refusal, so a failed
 * Result holds no descriptor; the InputFile it returns carries the size and device/inode identity
 * from that same check.
 */
#include "korvane_routing/core/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace korvane_routing::files {
namespace {

std::string_view kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "directory";
  if (S_ISFIFO(mode)) return "FIFO";
  if (S_ISCHR(mode)) return "character device";
  if (S_ISBLK(mode)) return "block device";
  if (S_ISSOCK(mode)) return "socket";
  return "unknown kind";
}

}  // namespace

void InputFile::close() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

Result<InputFile> open_regular(const std::string& path) {
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; such a file is refused below
  // anyway.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(std::strerror(err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail("Not a regular file (" + std::string(kind_of(st.st_mode)) + ")");
  }
  return InputFile(fd, static_cast<std::uint64_t>(st.st_size), FileId{st.st_dev, st.st_ino});
}

int write_all(int fd, std::string_view text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace korvane_routing::files
