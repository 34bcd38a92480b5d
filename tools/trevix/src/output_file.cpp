#include "output_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

namespace trevix {
namespace {

using korvane_routing::Error;
using korvane_routing::Status;

// The system's reason alone: the commands pass it on as their whole error,
// with nothing wrapped around it.
std::unexpected<Error> fail_errno(int err) { return std::unexpected(Error(std::strerror(err))); }

// Writes everything, riding out short writes and signals.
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

Status write_direct(const std::string& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail_errno(errno);
  int err = write_all(fd, text);
  if (::close(fd) != 0 && err == 0 && errno != EINTR) err = errno;
  if (err != 0) return fail_errno(err);
  return {};
}

mode_t default_new_file_mode() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

// `target` is the regular file to replace (possibly not there yet).
Status replace_regular(const std::string& target, std::string_view text, const struct stat* old) {
  const auto slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  std::string tmp = dir + "." + base + ".tmp-XXXXXX";
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return fail_errno(errno);

  const mode_t mode = old ? (old->st_mode & 07777) : default_new_file_mode();
  int err = ::fchmod(fd, mode) != 0 ? errno : 0;
  if (err == 0) err = write_all(fd, text);
  // The rename must not publish a file whose data is still only in flight.
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0 && errno != EINTR) err = errno;
  if (err == 0 && ::rename(tmp.c_str(), target.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    return fail_errno(err);
  }
  return {};
}

}  // namespace

Status write_whole_file(const std::string& path, std::string_view text) {
  if (path.empty()) return fail_errno(ENOENT);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return fail_errno(errno);
    // A dangling link is followed by a direct create, like any writer would.
    struct stat lst {};
    if (::lstat(path.c_str(), &lst) == 0) return write_direct(path, text);
    return replace_regular(path, text, nullptr);
  }
  if (!S_ISREG(st.st_mode)) return write_direct(path, text);

  struct stat lst {};
  if (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) == nullptr) return fail_errno(errno);
    return replace_regular(resolved, text, &st);
  }
  return replace_regular(path, text, &st);
}

}  // namespace trevix
