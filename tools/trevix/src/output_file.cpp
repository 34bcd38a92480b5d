#include "output_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <string>
#include <utility>

#include "korvane_routing/core/unicode.hpp"

namespace trevix {
namespace {

using korvane_routing::Error;
using korvane_routing::Status;

using korvane_routing::files::FileId;
using korvane_routing::files::write_all;

// A failure: the system's error number and the step it stopped at, or the
// input the target is. A replace that the folder, the group or the target's
// mount refuses, or whose temporary name does not fit, has written nothing
// where anyone sees it, and may fall back to an in-place write.
struct Failure {
  int err = 0;
  WriteStep step = WriteStep::Create;
  bool replace_refused = false;  // by the folder or the group
  const RunInput* input = nullptr;
  bool target_unreachable = false;  // the rename or the temporary name cannot be made for this target
};
using Outcome = std::expected<void, Failure>;

std::unexpected<Failure> failed(int err, WriteStep step = WriteStep::Create) {
  return std::unexpected(Failure{err, step});
}

// The folder of the target refuses new entries (no write right there, or a
// read-only file system while the target itself is writable: a file volume
// bind-mounted into a read-only root) or the replace of another user's file
// (a sticky folder); or the temporary name is longer than a path may be
// while `target` itself is not.
std::unexpected<Failure> failed_in_folder(int err, const std::string& target) {
  Failure f{err, WriteStep::Create, err == EACCES || err == EPERM || err == EROFS};
  f.target_unreachable = err == ENAMETOOLONG && target.size() < PATH_MAX;
  return std::unexpected(f);
}

// The rename over `target` is refused for the target itself: it is a mount
// point (a bind-mounted file), or on a mount of its own.
std::unexpected<Failure> failed_to_rename(int err, const std::string& target) {
  if (err != EBUSY && err != EXDEV) return failed_in_folder(err, target);
  Failure f{err, WriteStep::Create};
  f.target_unreachable = true;
  return std::unexpected(f);
}

// Truncates (or creates) the file and writes it: every name of the file and
// its owner, mode and links stay as they are. A regular file is locked from
// the truncation to the last byte, so that concurrent writers in place never
// mix their texts; the lock is the system's advisory one, and a file system
// without it is written unlocked.
Outcome write_in_place(const std::string& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return failed(errno);
  int err = 0;
  struct stat st {};
  if (::fstat(fd, &st) != 0) err = errno;
  if (err == 0 && S_ISREG(st.st_mode)) {
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    if (::ftruncate(fd, 0) != 0) err = errno;
  }
  if (err != 0) {
    ::close(fd);
    return failed(err);
  }
  err = write_all(fd, text);
  if (::close(fd) != 0 && err == 0 && errno != EINTR) err = errno;
  if (err != 0) return failed(err, WriteStep::Write);
  return {};
}

// The text goes after what the stream has written so far, so the file holds
// the report, the document and the confirmation in their order.
Outcome write_to_stream(int fd, std::string_view text) {
  std::fflush(fd == STDOUT_FILENO ? stdout : stderr);
  if (const int err = write_all(fd, text); err != 0) return failed(err, WriteStep::Write);
  return {};
}

FileId id_of(const struct stat& st) { return {st.st_dev, st.st_ino}; }

// Standard output or standard error when the target is the file it writes
// to; else -1.
int stream_of(const struct stat& target) {
  for (const int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && id_of(st) == id_of(target)) return fd;
  }
  return -1;
}

mode_t default_new_file_mode() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

// The temporary file's name has a fixed length, so that every name the file
// system allows for the target works: "<folder>/.trevix.tmp-" and six
// letters or digits (random ones, or those of mkostemp).
constexpr std::string_view kTempPrefix = ".trevix.tmp-";

std::string temp_name(const std::string& dir) {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[6] = {};
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    // Only uniqueness matters here; a taken name is retried.
    const auto t = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    for (std::size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>(t >> (8 * i));
  }
  std::string name = dir + std::string(kTempPrefix);
  for (unsigned char b : bytes) name += kChars[b % (sizeof kChars - 1)];
  return name;
}

// Gives the unnamed file `fd` the name `name`: through the descriptor itself
// where that is allowed, else through its /proc link.
int link_unnamed(int fd, const std::string& name) {
  if (::linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
  return errno;
}

// A file being prepared beside the target. Where the file system offers
// unnamed files, it gets a name only once its content is complete, so that a
// run killed while writing leaves nothing behind; elsewhere it is a named
// temporary file from the start.
class TempFile {
 public:
  explicit TempFile(std::string dir) : dir_(std::move(dir)) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!name_.empty()) ::unlink(name_.c_str());
  }

  // Opens the file; the error number on failure.
  int open() {
    fd_ = ::open(dir_.empty() ? "." : dir_.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd_ >= 0) return 0;
    // Not offered by this kernel or file system: a named file instead.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return errno;
    name_ = dir_ + std::string(kTempPrefix) + "XXXXXX";
    fd_ = ::mkostemp(name_.data(), O_CLOEXEC);
    if (fd_ >= 0) return 0;
    const int err = errno;
    name_.clear();
    return err;
  }

  int fd() const { return fd_; }

  // Closes the complete file and renames it over `target`.
  Outcome publish(const std::string& target) {
    if (name_.empty()) {
      int err = 0;
      // A few tries: another writer may have taken a random name.
      for (int attempt = 0; attempt < 8; ++attempt) {
        std::string name = temp_name(dir_);
        err = link_unnamed(fd_, name);
        if (err == 0) name_ = std::move(name);
        if (err != EEXIST) break;
      }
      if (err != 0) return failed_in_folder(err, target);
    }
    if (::close(std::exchange(fd_, -1)) != 0 && errno != EINTR) return failed(errno, WriteStep::Write);
    if (::rename(name_.c_str(), target.c_str()) != 0) return failed_to_rename(errno, target);
    name_.clear();
    return {};
  }

 private:
  std::string dir_, name_;
  int fd_ = -1;
};

// Replaces `target`, a regular file (possibly not there yet), by a new file
// holding `text`.
Outcome replace_regular(const std::string& target, std::string_view text, const struct stat* old) {
  const auto slash = target.rfind('/');
  TempFile tmp(slash == std::string::npos ? std::string() : target.substr(0, slash + 1));
  if (const int err = tmp.open(); err != 0) return failed_in_folder(err, target);

  if (old) {
    // The members of the old file's group keep their access; a group the
    // user may not give a file leaves the file to be written in place.
    struct stat st {};
    if (::fstat(tmp.fd(), &st) != 0) return failed(errno);
    if (st.st_gid != old->st_gid && ::fchown(tmp.fd(), static_cast<uid_t>(-1), old->st_gid) != 0)
      return std::unexpected(Failure{errno, WriteStep::Create, errno == EPERM});
  }
  // After the group, which may clear the set-id bits.
  const mode_t mode = old ? (old->st_mode & 07777) : default_new_file_mode();
  if (::fchmod(tmp.fd(), mode) != 0) return failed(errno);
  if (const int err = write_all(tmp.fd(), text); err != 0) return failed(err, WriteStep::Write);
  // The rename must not publish a file whose data is still only in flight.
  if (::fsync(tmp.fd()) != 0) return failed(errno, WriteStep::Write);
  return tmp.publish(target);
}

// Replaces `target` as replace_regular does, or writes it in place where
// the replace cannot be made for this target, or, for an existing file, is
// refused by the folder or the group; by then the temporary file is gone.
Outcome replace_or_write_in_place(const std::string& target, std::string_view text, const struct stat* old) {
  auto replaced = replace_regular(target, text, old);
  if (!replaced && (replaced.error().target_unreachable || (old && replaced.error().replace_refused)))
    return write_in_place(target, text);
  return replaced;
}

// An existing regular file: refused when the user may not write it, written
// in place where a replace would lose a link, the owner or the group, or is
// refused; else replaced.
Outcome write_existing_regular(const std::string& target, std::string_view text, const struct stat& st) {
  // The effective ids decide, as they would for an open; root may write
  // anything that is not on a read-only file system.
  if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) return failed(errno);
  if (st.st_nlink > 1 || st.st_uid != ::geteuid()) return write_in_place(target, text);
  return replace_or_write_in_place(target, text, &st);
}

Outcome write_file(const std::string& path, std::string_view text, std::span<const RunInput> inputs) {
  if (path.empty()) return failed(ENOENT);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return failed(errno);
    // A dangling link is followed by a direct create, like any writer would.
    struct stat lst {};
    if (::lstat(path.c_str(), &lst) == 0) return write_in_place(path, text);
    return replace_or_write_in_place(path, text, nullptr);
  }
  for (const RunInput& input : inputs)
    if (input.id == id_of(st)) return std::unexpected(Failure{.step = WriteStep::Refused, .input = &input});
  if (const int fd = stream_of(st); fd >= 0) return write_to_stream(fd, text);
  if (!S_ISREG(st.st_mode)) return write_in_place(path, text);

  struct stat lst {};
  if (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) == nullptr) return failed(errno);
    return write_existing_regular(resolved, text, st);
  }
  return write_existing_regular(path, text, st);
}

}  // namespace

std::vector<RunInput> config_inputs(std::span<const korvane_routing::config::SourceFile> read) {
  std::vector<RunInput> inputs;
  for (const auto& file : read) inputs.push_back({"a configuration file", file.path, file.id});
  return inputs;
}

Status write_whole_file(const std::string& path, std::string_view text, std::span<const RunInput> inputs,
                        WriteStep* failed_at) {
  const Outcome written = write_file(path, text, inputs);
  if (written) return {};
  const Failure& f = written.error();
  if (failed_at) *failed_at = f.step;
  if (f.input) return std::unexpected(Error("It is " + f.input->what + " this run reads: " +
                                                 korvane_routing::unicode::echoed(f.input->path)));
  return std::unexpected(Error(std::strerror(f.err)));
}

}  // namespace trevix
