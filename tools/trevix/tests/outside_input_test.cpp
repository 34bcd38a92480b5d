// Input from outside that is odd or hostile: special files where files are
// read, a grid of millions of empty cells, names and values that try to
// reach other files or flood the terminal, long typed text, output files
// whose owner's protection must hold, and a process started with closed
// standard streams, a full standard output or little memory.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "analysis.hpp"
#include "graph_writer.hpp"
#include "output_file.hpp"
#include "report.hpp"
#include "run_trevix.hpp"
#include "test_db_gtest.hpp"

namespace trevix {
namespace {

namespace fs = std::filesystem;
using fixtures::GraphDescription;
using fixtures::TempGraphFile;
using testing::HasSubstr;
using testing::Not;
using trevix_test::Outcome;
using trevix_test::slurp;
using trevix_test::spit;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Two nodes 111 m apart, joined both ways.
GraphDescription pair_graph() {
  GraphDescription d;
  d.nodes = {{47.000f, 9.5f, 100}, {47.001f, 9.5f, 101}};
  d.edges = {{.source = 0, .target = 1, .length_dm = 1112}, {.source = 1, .target = 0, .length_dm = 1112}};
  return d;
}

// A scratch root (open to every user), a working directory, a configuration
// whose only database sits on a closed port, and a graph.
class Sandbox {
 public:
  Sandbox() : root_(trevix_test::make_temp_dir("trevix-outside")), graph_(pair_graph()) {
    fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    fs::create_directories(work());
    spit(config() / "database.yaml",
         "master:\n  host: 127.0.0.1\n  port: 9\n  user: nobody\n  password: unused\n  database: none\n");
    spit(config() / "navigation.yaml", "route:\n  start:\n    latitude: 47.0\n    longitude: 9.5\n  end:\n"
                                       "    latitude: 47.001\n    longitude: 9.5\n");
    spit(config() / "vehicles" / "korv_ane.yaml", "{}\n");
  }
  ~Sandbox() { fs::remove_all(root_); }

  fs::path root() const { return root_; }
  fs::path work() const { return root_ / "work"; }
  fs::path config() const { return root_ / "config"; }
  std::string graph() const { return graph_.path(); }

  // "trevix calculate-fast --config-dir <config> <args>"; a graph file is
  // added unless the arguments name one. `cpu_seconds`: as run_trevix's.
  Outcome fast(std::vector<std::string> args, unsigned cpu_seconds = 0) const {
    std::vector<std::string> full = {"calculate-fast", "--config-dir", config().string()};
    if (std::find(args.begin(), args.end(), "--graph-file") == args.end())
      full.insert(full.end(), {"--graph-file", graph()});
    full.insert(full.end(), args.begin(), args.end());
    return trevix_test::run_trevix(full, {"NO_COLOR=1"}, root_, work(), cpu_seconds);
  }

 private:
  fs::path root_;
  TempGraphFile graph_;
};

// ---- files that are read, names and values from the configuration ----

std::string with_paths(std::string text, const Sandbox& box) {
  for (const auto& [key, value] : {std::pair<std::string, std::string>{"{config}", box.config().string()},
                                   std::pair<std::string, std::string>{"{work}", box.work().string()},
                                   std::pair<std::string, std::string>{"{graph}", box.graph()}})
    for (std::size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
  return text;
}

TEST(OutsideInput, SpecialFilesNamesAndValuesGetAClearErrorThatQuotesNothingUnexpected) {
  struct Case {
    const char* name;
    std::function<void(const Sandbox&)> setup;
    std::vector<std::string> args;
    std::string error;  // the whole of standard error; {config} and {work} stand for the paths
  };
  const auto set_file = [](const char* rel, std::string text) {
    return [rel, text](const Sandbox& box) { spit(box.config() / rel, text); };
  };
  const auto vehicle = [&](const std::string& yaml_name) {
    return set_file("navigation.yaml", "vehicle: " + yaml_name + "\nroute: {start: , end: }\n");
  };
  const auto replace_by = [](const char* rel, const std::function<void(const fs::path&)>& make) {
    return [rel, make](const Sandbox& box) {
      fs::remove(box.config() / rel);
      make(box.config() / rel);
    };
  };
  const auto fifo = [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); };
  const auto nothing = [](const Sandbox&) {};
  const std::string caused = "\n\nCaused by:\n    ";
  const std::string vehicle_file = "Error: Failed to parse vehicle config: {config}/vehicles/korv_ane.yaml" + caused;
  const std::string shown_host = "/h\\u{1b}[2J\\u{7}" + std::string(193, 'x') + "\u2026";
  const std::vector<Case> cases = {
      {"graph file is a FIFO", [&](const Sandbox& box) { fifo(box.work() / "pipe"); }, {"--graph-file", "{work}/pipe"},
       "Error: Failed to open graph file: {work}/pipe" + caused + "Not a regular file (FIFO)\n"},
      {"graph file is a directory", nothing, {"--graph-file", "{work}"},
       "Error: Failed to open graph file: {work}" + caused + "Not a regular file (directory)\n"},
      {"database.yaml is a FIFO", replace_by("database.yaml", fifo), {},
       "Error: Failed to read {config}/database.yaml" + caused + "Not a regular file (FIFO)\n"},
      {"database.yaml links to /dev/zero",
       replace_by("database.yaml", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }), {},
       "Error: Failed to read {config}/database.yaml" + caused + "Not a regular file (character device)\n"},
      {"navigation.yaml over 16 MiB",
       [](const Sandbox& box) { fs::resize_file(box.config() / "navigation.yaml", 16 * 1024 * 1024 + 1); }, {},
       "Error: Failed to read {config}/navigation.yaml" + caused + "File too large (16777217 bytes, at most 16 MiB)\n"},
      // The vehicle names a plain file in vehicles/; a NUL would cut the
      // path after secret.txt, whose content a type error would then quote.
      {"vehicle name leaving vehicles/", vehicle("../../secret.txt"), {},
       "Error: Invalid vehicle name: \"../../secret.txt\"\n"},
      {"vehicle name cut by a NUL", vehicle("\"../../secret.txt\\0\""), {},
       "Error: Failed to parse {config}/navigation.yaml" + caused +
           "vehicle: invalid value: string \"../../secret.txt\\0\" holding a NUL character, expected a string "
           "without one at line 1 column 10\n"},
      {"vehicle name ..", vehicle("\"..\""), {}, "Error: Invalid vehicle name: \"..\"\n"},
      {"vehicle name .", vehicle("\".\""), {}, "Error: Invalid vehicle name: \".\"\n"},
      {"vehicle name with a slash", vehicle("trucks/big"), {}, "Error: Invalid vehicle name: \"trucks/big\"\n"},
      {"vehicle name with a control character", vehicle("\"van\\e[2J\""), {},
       "Error: Invalid vehicle name: \"van\\u{1b}[2J\"\n"},
      // A value quoted in a reader error is cut after 200 characters, as all
      // echoed text is, and its control characters are escaped.
      {"long mistyped value", set_file("vehicles/korv_ane.yaml", "vehicle_mass_kg: " + std::string(300, 'x') + "\n"),
       {},
       vehicle_file + "vehicle_mass_kg: invalid type: string \"" + std::string(200, 'x') +
           "\u2026\", expected f32 at line 1 column 18\n"},
      {"control characters in a value",
       set_file("vehicles/korv_ane.yaml", "aero_factor: \"a\\0b\\e\\u0085\"\n"), {},
       vehicle_file + "aero_factor: invalid type: string \"a\\0b\\u{1b}\\u{85}\", expected f32 at line 1 column 14\n"},
      // A host of 300 characters holding a terminal escape: the context line
      // and the client's cause keep its printable text, cut after 200
      // characters. (A host beginning with "/" names a socket folder, which
      // the client refuses without a network.)
      {"host with control characters", set_file("database.yaml", "master:\n  host: \"/h\\e[2J\\a" +
                                                                     std::string(293, 'x') +
                                                                     "\"\n  port: 9\n  user: nobody\n"
                                                                     "  password: unused\n  database: none\n"),
       {"--start-address", "Somewhere 1"},
       "Error: Failed to connect to database at " + shown_host + ":9" + caused + "Unix-domain socket path \"" +
           shown_host + "/.s.PGSQL.9\" is too long (maximum 107 bytes)\n"},
      {"graph path with control characters", nothing, {"--graph-file", "{work}/gr\x1b]0;owned\x07" "aph"},
       "Error: Failed to open graph file: {work}/gr\\u{1b}]0;owned\\u{7}aph" + caused + "No such file or directory\n"},
      // Typed text is echoed cut after 200 characters.
      {"long invalid number", nothing, {"--start-lat", std::string(300, '9') + "x"},
       "error: invalid value '" + std::string(200, '9') +
           "\u2026' for '--start-lat <START_LAT>': invalid float literal\n\nUsage: trevix calculate-fast "
           "[OPTIONS]\n\nFor more information, try '--help'.\n"},
      {"long target name", nothing, {"--start-address", "Somewhere 1", "--target", std::string(300, 't')},
       "Error: Invalid target '" + std::string(200, 't') + "\u2026'. Use 'master', 'production', or 'local'\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Sandbox box;
    spit(box.root() / "secret.txt", "hunter2-XYZ\n");
    c.setup(box);
    std::vector<std::string> args;
    for (const auto& a : c.args) args.push_back(with_paths(a, box));
    const Outcome r = box.fast(args);
    EXPECT_EQ(r.status, c.error.starts_with("error:") ? 2 : 1);
    EXPECT_EQ(r.err, with_paths(c.error, box));
    EXPECT_THAT(r.err + r.out, Not(HasSubstr("hunter2")));
    EXPECT_EQ((r.err + r.out).find_first_of("\x1b\x07"), std::string::npos);
  }
}

// ---- a grid of millions of empty cells ----

TEST(OutsideInput, AGridOfMillionsOfEmptyCellsSnapsBothEnds) {
  // Two nodes in opposite corners of 2000 x 2000 cells of 1e-6 degrees: a
  // valid 16 MB file whose snapping radius covers nearly every cell. A walk
  // over the empty cells takes seconds of processor time, a ring walk a
  // fraction of one: the run is stopped after 5.
  GraphDescription d = pair_graph();
  d.version = 2;
  d.auto_grid = false;
  d.cell_size_deg = 1e-6f;
  d.grid_origin_lat = 47.0f;
  d.grid_origin_lon = 9.5f;
  d.grid_rows = d.grid_cols = 2000;
  d.nodes[1] = {47.002f, 9.502f, 101};
  TempGraphFile sparse(d);
  Sandbox box;
  const Outcome r = box.fast({"--graph-file", sparse.path(), "--start-lat", "47.0", "--start-lon", "9.5",
                              "--end-lat", "47.002", "--end-lon", "9.502"},
                             5);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("Route nodes: 2\n"));
}

// ---- long typed addresses ----

class OutsideAddress : public trevix_test::DatabaseTest {};

TEST_F(OutsideAddress, AnAddressOverAThousandCharactersIsRefusedBeforeAnyQuery) {
  Sandbox box;
  db.write_config_dir(box.config());
  // Characters as typed: "ä" is two bytes, one character.
  std::string a1000;
  for (int i = 0; i < 1000; ++i) a1000 += "\xC3\xA4";
  std::string a200;
  for (int i = 0; i < 200; ++i) a200 += "\xC3\xA4";
  struct Case {
    std::string address, error;
  };
  const Case cases[] = {
      {a1000 + "\xC3\xA4", "Error: Address too long (1001 characters, at most 1000)\n"},
      {std::string(100000, 'x'), "Error: Address too long (100000 characters, at most 1000)\n"},
      // At the limit the query runs; the text echoed is cut after 200.
      {a1000, "Error: No match found for address: '" + a200 + "\u2026'\n"},
  };
  for (const auto& c : cases) {
    const Outcome r = box.fast({"--target", "local", "--start-address", c.address});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.error);
  }
}

// ---- output files ----

class OutsideOutput : public trevix_test::DatabaseTest {};

TEST_F(OutsideOutput, CalculateAndAnalyseRefuseAnOutputOntoTheirConfiguration) {
  Sandbox box;
  db.write_config_dir(box.config());
  struct Case {
    const char* command;
    const char* file;
  };
  for (const auto& c : {Case{"calculate", "navigation.yaml"}, Case{"analyse", "database.yaml"}}) {
    SCOPED_TRACE(c.command);
    const std::string path = (box.config() / c.file).string(), before = slurp(path);
    const Outcome r = trevix_test::run_trevix(
        {c.command, "--config-dir", box.config().string(), "--target", "local", "--output", path}, {"NO_COLOR=1"},
        box.root());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: Failed to create output file: " + path +
                         "\n\nCaused by:\n    It is a configuration file this run reads: " + path + "\n");
    EXPECT_EQ(slurp(path), before);
  }
}

// `base` extended by folder names to a path of exactly `bytes` bytes.
fs::path path_of_length(const fs::path& base, std::size_t bytes) {
  std::string p = base.string();
  while (p.size() < bytes) {
    const std::size_t room = bytes - p.size();
    p += '/' + std::string(room > 203 ? 200 : room - 1, 'd');
  }
  return p;
}

// A file or folder bind-mounted over another, as a container's volumes are,
// writable or read-only; gone with the object.
class BindMount {
 public:
  BindMount(const fs::path& source, const fs::path& target, bool read_only = false) : target_(target) {
    if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      error_ = std::strerror(errno);
    } else if (read_only &&
               ::mount(nullptr, target.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
      error_ = std::strerror(errno);
      ::umount2(target_.c_str(), MNT_DETACH);
    }
  }
  ~BindMount() {
    if (error_.empty()) ::umount2(target_.c_str(), MNT_DETACH);
  }
  BindMount(const BindMount&) = delete;
  BindMount& operator=(const BindMount&) = delete;
  const std::string& error() const { return error_; }

 private:
  fs::path target_;
  std::string error_;
};

TEST_F(OutsideOutput, OutputsTheReplaceCannotReachAreWrittenInPlace) {
  Sandbox box;
  db.write_config_dir(box.config());
  struct Command {
    const char* name;
    std::vector<std::string> args;
    const char* refused;  // the error for a target that cannot be written; {} the path
  };
  const Command commands[] = {
      {"calculate-fast",
       {"calculate-fast", "--config-dir", box.config().string(), "--graph-file", box.graph(), "--start-lat", "47.0",
        "--start-lon", "9.5", "--end-lat", "47.001", "--end-lon", "9.5"},
       "Error: Read-only file system\n"},
      {"analyse",
       {"analyse", "--config-dir", box.config().string(), "--target", "local"},
       "Error: Failed to create output file: {}\n\nCaused by:\n    Read-only file system\n"},
  };
  // The folder path leaves no room for the temporary name: 4085 bytes, and
  // "/r.geojson" makes 4095, the longest path there is.
  const fs::path long_dir = path_of_length(box.work() / "long", 4085);
  // A read-only folder (a container's read-only root) holding its own file
  // and a writable file volume mounted into it.
  const fs::path read_only = box.work() / "read-only";
  struct Target {
    const char* name;
    fs::path path;
    fs::path other_name;  // the bind mount's source, read as well
    bool exists;
    bool in_read_only_folder = false;
    bool written = true;
  };
  const fs::path mounted = box.work() / "mounted";
  const Target targets[] = {
      {"a bind-mounted file", mounted / "out.json", mounted / "volume.json", true},
      {"a new file whose folder leaves no room for the temporary name", long_dir / "r.geojson", {}, false},
      {"an existing file whose folder leaves no room for the temporary name", long_dir / "r.geojson", {}, true},
      {"a writable file bind-mounted into a read-only folder", read_only / "route.geojson",
       box.work() / "volume.geojson", true, true},
      {"a file of a read-only folder", read_only / "own.geojson", {}, true, true, false},
      {"a new file in a read-only folder", read_only / "new.geojson", {}, false, true, false},
  };
  for (const auto& command : commands) {
    // The whole document, but for the measured search time.
    const auto untimed = [](std::string text) {
      const std::size_t at = text.find("\"route_time_ms\"");
      if (at != std::string::npos) text.erase(at, text.find('\n', at) - at);
      return text;
    };
    const auto run = [&](const fs::path& output) {
      std::vector<std::string> args = command.args;
      args.insert(args.end(), {"--output", output.string()});
      return trevix_test::run_trevix(args, {"NO_COLOR=1"}, box.root());
    };
    const fs::path plain = box.work() / "plain.json";
    ASSERT_EQ(run(plain).status, 0);
    const std::string document = untimed(slurp(plain));
    ASSERT_THAT(document, HasSubstr("{\n"));
    for (const auto& target : targets) {
      SCOPED_TRACE(std::string(command.name) + " to " + target.name);
      const fs::path dir = target.path.parent_path();
      ASSERT_EQ(target.path.string().size() < PATH_MAX, true);
      // A read-only folder is a read-only view of a writable one, filled
      // before it is mounted.
      const fs::path filled = target.in_read_only_folder ? box.work() / "read-only-source" : dir;
      for (const fs::path& d : {filled, dir}) {
        fs::remove_all(d);
        fs::create_directories(d);
      }
      if (target.exists) spit(filled / target.path.filename(), "old content");
      std::optional<BindMount> folder_mount, file_mount;
      if (target.in_read_only_folder) {
        folder_mount.emplace(filled, dir, true);
        ASSERT_EQ(folder_mount->error(), "") << "mounting a folder needs root (CAP_SYS_ADMIN), which this run lacks";
      }
      if (!target.other_name.empty()) {
        spit(target.other_name, "old content");
        file_mount.emplace(target.other_name, target.path);
        ASSERT_EQ(file_mount->error(), "") << "mounting a file needs root (CAP_SYS_ADMIN), which this run lacks";
      }
      const std::vector<std::string> names_before = names_in(dir);
      const Outcome r = run(target.path);
      if (target.written) {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(untimed(slurp(target.path)), document);
        if (!target.other_name.empty()) {
          EXPECT_EQ(untimed(slurp(target.other_name)), document);
        }
        EXPECT_THAT(names_in(dir), Not(testing::Contains(HasSubstr(".tmp-"))));
      } else {
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, fmt::format(fmt::runtime(command.refused), target.path.string()));
        if (target.exists) {
          EXPECT_EQ(slurp(target.path), "old content");
        }
        EXPECT_EQ(names_in(dir), names_before);
      }
    }
  }
  fs::remove_all(box.work() / "long");
}

constexpr uid_t kUnprivileged = 65534;
constexpr gid_t kNoGroup = static_cast<gid_t>(-1);

// A group this process belongs to besides its primary one, or kNoGroup.
gid_t second_group_of_this_user() {
  gid_t groups[256];
  const int n = ::getgroups(256, groups);
  for (int i = 0; i < n; ++i)
    if (groups[i] != ::getegid()) return groups[i];
  return kNoGroup;
}

// The user the rows write as: an unprivileged one when this process is root
// (as in CI), for whom root's right to write anything does not hold, and who
// also belongs to group 100; else this process's own user.
struct Writer {
  bool drop_root = ::geteuid() == 0;
  uid_t uid = ::geteuid() == 0 ? kUnprivileged : ::geteuid();
  gid_t gid = ::geteuid() == 0 ? kUnprivileged : ::getegid();
  gid_t second_group = ::geteuid() == 0 ? 100 : second_group_of_this_user();
  bool exists = ::geteuid() != 0 || ::getpwuid(kUnprivileged) != nullptr;
};

// Whether files in `dir` can be made unnamed (else a named temporary file
// is the fallback, and a killed run leaves it behind).
bool offers_unnamed_files(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Runs `body` in a child process as the writer; its exit status, or minus
// the signal that ended it, and what it wrote to the pipe.
std::pair<int, std::string> as_writer(const Writer& w, const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return {-1000, "pipe"};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const bool dropped = !w.drop_root || (::setgroups(1, &w.second_group) == 0 &&
                                          ::setresgid(w.gid, w.gid, w.gid) == 0 &&
                                          ::setresuid(w.uid, w.uid, w.uid) == 0);
    if (!dropped) _exit(99);
    const std::string out = body();
    (void)!::write(fds[1], out.data(), out.size());
    _exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buf[256];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {WIFSIGNALED(status) ? -WTERMSIG(status) : WEXITSTATUS(status), text};
}

std::string write_or_reason(const fs::path& path, std::string_view text) {
  auto r = write_whole_file(path.string(), text);
  return r ? "written" : r.error().message();
}

TEST(OutsideInput, OutputFilesKeepTheOwnersProtectionLinksGroupAndFolder) {
  const Writer w;
  Sandbox box;
  enum class Needs { Nothing, Root, SecondGroup };
  struct Case {
    const char* name;
    Needs needs;  // Root: the setup hands a file to someone else
    std::function<void(const fs::path& dir, const fs::path& file)> setup;
    std::string outcome;  // "written" or the system's reason
    std::function<void(const fs::path& dir, const fs::path& file)> check;
    bool replaced = false;  // a new file takes the old one's place
  };
  const auto own = [&](const fs::path& p) { ASSERT_EQ(::chown(p.c_str(), w.uid, w.gid), 0); };
  const auto group_of = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_gid;
  };
  const auto content_is = [](std::string want) {
    return [want](const fs::path&, const fs::path& file) { EXPECT_EQ(slurp(file), want); };
  };
  const std::vector<Case> cases = {
      {"a read-only file is refused and kept", Needs::Nothing,
       [&](const fs::path& dir, const fs::path& file) {
         own(dir), own(file);
         fs::permissions(file, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
       },
       "Permission denied",
       [](const fs::path& dir, const fs::path& file) {
         EXPECT_EQ(slurp(file), "old content");
         EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
                   fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
         EXPECT_EQ(names_in(dir), std::vector<std::string>{"route.geojson"});
       }},
      {"a writable file in a folder the user cannot write is written in place", Needs::Nothing,
       [&](const fs::path& dir, const fs::path& file) {
         own(dir), own(file);
         fs::permissions(dir, fs::perms::owner_write, fs::perm_options::remove);
         if (w.drop_root) {
           ASSERT_EQ(::chown(dir.c_str(), 0, 0), 0);
         }
       },
       "written", content_is("new")},
      {"another user's file in a sticky folder is written in place", Needs::Root,
       [&](const fs::path& dir, const fs::path& file) {
         fs::permissions(dir, fs::perms::all | fs::perms::sticky_bit);
         fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                   fs::perms::group_write | fs::perms::others_read | fs::perms::others_write);
       },
       "written",
       [](const fs::path&, const fs::path& file) {
         EXPECT_EQ(slurp(file), "new");
         struct stat st {};
         ASSERT_EQ(::stat(file.c_str(), &st), 0);
         EXPECT_EQ(st.st_uid, 0u);
       }},
      {"every hard link sees the new content", Needs::Nothing,
       [&](const fs::path& dir, const fs::path& file) {
         own(dir), own(file);
         fs::create_hard_link(file, dir / "other-name.geojson");
       },
       "written",
       [](const fs::path& dir, const fs::path& file) {
         EXPECT_EQ(slurp(file), "new");
         EXPECT_EQ(slurp(dir / "other-name.geojson"), "new");
         EXPECT_EQ(fs::hard_link_count(file), 2u);
       }},
      // The other members of the group keep their access to the new file.
      {"a group-shared file keeps its group and mode", Needs::SecondGroup,
       [&](const fs::path& dir, const fs::path& file) {
         own(dir), own(file);
         ASSERT_EQ(::chown(file.c_str(), w.uid, w.second_group), 0);
         ASSERT_EQ(::chmod(file.c_str(), 0660), 0);
       },
       "written",
       [&](const fs::path&, const fs::path& file) {
         EXPECT_EQ(slurp(file), "new");
         EXPECT_EQ(group_of(file), w.second_group);
         EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
                   fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::group_write);
       },
       true},
      // A replace could not keep the group, so the file itself is written.
      {"a file of a group the user is not in is written in place", Needs::Root,
       [&](const fs::path& dir, const fs::path& file) {
         own(dir), own(file);
         ASSERT_EQ(::chown(file.c_str(), w.uid, 0), 0);
         ASSERT_EQ(::chmod(file.c_str(), 0664), 0);
       },
       "written",
       [&](const fs::path&, const fs::path& file) {
         EXPECT_EQ(slurp(file), "new");
         EXPECT_EQ(group_of(file), 0u);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const char* missing = !w.exists ? "no user with uid 65534"
                          : c.needs == Needs::Root && !w.drop_root
                              ? "needs root to give a file to another user or group"
                          : c.needs == Needs::SecondGroup && w.second_group == kNoGroup
                              ? "this user belongs to no second group"
                              : nullptr;
    if (missing) {
      std::printf("[ SKIPPED  ] %s: %s\n", c.name, missing);
      continue;
    }
    const fs::path dir = box.work() / "out", file = dir / "route.geojson";
    fs::remove_all(dir);
    fs::create_directories(dir);
    spit(file, "old content");
    c.setup(dir, file);
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    const auto [status, outcome] = as_writer(w, [&] { return write_or_reason(file, "new"); });
    ASSERT_EQ(status, 0);
    EXPECT_EQ(outcome, c.outcome);
    c.check(dir, file);
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    if (c.replaced) {
      EXPECT_NE(after.st_ino, before.st_ino);
    } else {
      EXPECT_EQ(after.st_ino, before.st_ino);  // the same file, never a replacement
    }
    EXPECT_THAT(names_in(dir), Not(testing::Contains(testing::HasSubstr(".tmp-"))));
    fs::permissions(dir, fs::perms::all);
  }

  // A run killed while writing (here by its file-size limit) leaves the old
  // file and no half-written temporary file beside it.
  const fs::path dir = box.work() / "killed", file = dir / "route.geojson";
  fs::create_directories(dir);
  spit(file, "old content");
  if (!offers_unnamed_files(dir)) {
    std::printf("[ SKIPPED  ] killed while writing: the file system of %s has no unnamed files\n", dir.c_str());
    return;
  }
  const Writer killed = w.exists ? w : Writer{.drop_root = false, .uid = ::geteuid(), .gid = ::getegid()};
  ASSERT_EQ(::chown(dir.c_str(), killed.uid, killed.gid), 0);
  ASSERT_EQ(::chown(file.c_str(), killed.uid, killed.gid), 0);
  const auto [status, outcome] = as_writer(killed, [&] {
    const struct rlimit size_limit{16, 16}, no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    ::setrlimit(RLIMIT_FSIZE, &size_limit);
    return write_or_reason(file, std::string(4096, 'n'));
  });
  EXPECT_EQ(status, -SIGXFSZ) << outcome;
  EXPECT_EQ(slurp(file), "old content");
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"route.geojson"});
}

TEST(OutsideInput, OutputNamesOfEveryLengthTheFileSystemAllowsAreWritten) {
  Sandbox box;
  struct Case {
    std::size_t name_bytes;
    std::size_t folder_bytes;  // 0: a short folder; 4085 leaves no room for the temporary name
    bool exists;
    std::string outcome;
  };
  const Case cases[] = {{255, 0, false, "written"},
                        {255, 0, true, "written"},
                        {256, 0, false, "File name too long"},
                        {9, 4085, false, "written"},
                        {9, 4085, true, "written"},
                        {10, 4085, false, "File name too long"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.name_bytes << " bytes in a folder of " << c.folder_bytes << ", "
                                    << (c.exists ? "replaced" : "new"));
    const fs::path dir = c.folder_bytes ? path_of_length(box.work() / "names", c.folder_bytes) : box.work() / "names";
    const fs::path file = dir / std::string(c.name_bytes, 'n');
    fs::remove_all(box.work() / "names");
    fs::create_directories(dir);
    if (c.exists) spit(file, "old content");
    EXPECT_EQ(write_or_reason(file, "new"), c.outcome);
    if (c.outcome == "written") {
      EXPECT_EQ(slurp(file), "new");
      EXPECT_EQ(names_in(dir), std::vector<std::string>{file.filename().string()});
    }
  }
  fs::remove_all(box.work() / "names");
}

TEST(OutsideInput, WriteFailuresOfEveryOutputNameTheStepThatFailed) {
  Sandbox box;
  const Json doc = Json{{"padding", std::string(4096, 'x')}};
  struct Saver {
    const char* name;
    std::function<korvane_routing::Status(const std::string&)> save;
    bool names_the_step;  // the analysis report's context
  };
  const Saver savers[] = {
      // The electric-vehicle document is saved by the same step.
      {"route GeoJSON", [&](const std::string& p) { return save_route_geojson(doc, p, {}); }, false},
      {"analysis report",
       [](const std::string& p) { return analysis::save_results_to_file(analysis::AnalysisResult{}, p, {}); }, true},
  };
  struct Target {
    const char* name;
    std::function<std::string(const fs::path& dir)> setup;  // the path to write
    bool size_limited;
    std::string reason;
    std::string old_content_after;  // "" when not looked at
  };
  const Target targets[] = {
      {"a new file", [](const fs::path& dir) { return (dir / "out.json").string(); }, true, "File too large", ""},
      {"a replaced file",
       [](const fs::path& dir) {
         spit(dir / "out.json", "old content");
         return (dir / "out.json").string();
       },
       true, "File too large", "old content"},
      {"a hard-linked file written in place",
       [](const fs::path& dir) {
         spit(dir / "out.json", "old content");
         fs::create_hard_link(dir / "out.json", dir / "link.json");
         return (dir / "out.json").string();
       },
       true, "File too large", ""},
      {"a full device", [](const fs::path&) { return std::string("/dev/full"); }, false, "No space left on device", ""},
  };
  const Writer self{.drop_root = false, .uid = ::geteuid(), .gid = ::getegid()};
  for (const auto& saver : savers) {
    for (const auto& target : targets) {
      SCOPED_TRACE(std::string(saver.name) + " to " + target.name);
      const fs::path dir = box.work() / "failing";
      fs::remove_all(dir);
      fs::create_directories(dir);
      const std::string path = target.setup(dir);
      const auto [status, chain] = as_writer(self, [&] {
        // The limit's signal ignored, the write fails with EFBIG.
        const struct rlimit size_limit{16, 16};
        ::signal(SIGXFSZ, SIG_IGN);
        if (target.size_limited) ::setrlimit(RLIMIT_FSIZE, &size_limit);
        const auto saved = saver.save(path);
        if (saved) return std::string("written");
        std::string chain;
        for (const auto& m : saved.error().chain()) chain += (chain.empty() ? "" : " | ") + m;
        return chain;
      });
      ASSERT_EQ(status, 0);
      EXPECT_EQ(chain, saver.names_the_step ? "Failed to write to file: " + path + " | " + target.reason
                                            : target.reason);
      if (!target.old_content_after.empty()) {
        EXPECT_EQ(slurp(path), target.old_content_after);
        EXPECT_EQ(names_in(dir), std::vector<std::string>{"out.json"});
      }
    }
  }
}

TEST(OutsideInput, ConcurrentWritersInPlaceEachLeaveOneWholeDocument) {
  Sandbox box;
  const fs::path dir = box.work() / "shared", file = dir / "route.geojson";
  fs::create_directories(dir);
  spit(file, "old content");
  fs::create_hard_link(file, dir / "other-name.geojson");  // so every writer writes in place
  // Of different lengths, so that a longer one cut short by a later
  // truncation or overwritten by a shorter one shows.
  std::vector<std::string> documents;
  for (int i = 0; i < 8; ++i)
    documents.push_back("{\"writer\": \"" + std::string(64 * 1024 * (i + 1), static_cast<char>('a' + i)) + "\"}");
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    std::vector<pid_t> writers;
    for (const auto& doc : documents) {
      const pid_t pid = ::fork();
      if (pid == 0) _exit(write_whole_file(file.string(), doc) ? 0 : 1);
      writers.push_back(pid);
    }
    for (const pid_t pid : writers) {
      int status = 0;
      ::waitpid(pid, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const std::string content = slurp(file);
    EXPECT_TRUE(std::find(documents.begin(), documents.end(), content) != documents.end())
        << content.size() << " bytes, starting " << content.substr(0, 20);
  }
}

TEST(OutsideInput, AnOutputOntoAStandardStreamFollowsItAndOneOntoAnInputIsRefused) {
  struct Case {
    const char* name;
    std::function<void(const Sandbox&)> setup;
    std::string output;
    std::string error;  // the whole of standard error when the run fails; {config} and the like stand for paths
    std::string kept;   // a file the run must leave as it was
  };
  const auto nothing = [](const Sandbox&) {};
  const std::string caused = "\n\nCaused by:\n    ";
  const std::vector<Case> cases = {
      {"standard output", nothing, "/dev/stdout", "", ""},
      {"standard error", nothing, "/dev/stderr", "", ""},
      {"the graph file", nothing, "{graph}",
       "Error: Failed to create output file: {graph}" + caused + "It is the graph file this run reads: {graph}\n",
       "{graph}"},
      {"a hard link of the graph file",
       [](const Sandbox& box) { fs::create_hard_link(box.graph(), box.work() / "link.krvn"); }, "{work}/link.krvn",
       "Error: Failed to create output file: {work}/link.krvn" + caused +
           "It is the graph file this run reads: {graph}\n",
       "{graph}"},
      {"a configuration file", nothing, "{config}/vehicles/korv_ane.yaml",
       "Error: Failed to create output file: {config}/vehicles/korv_ane.yaml" + caused +
           "It is a configuration file this run reads: {config}/vehicles/korv_ane.yaml\n",
       "{config}/vehicles/korv_ane.yaml"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Sandbox box;
    c.setup(box);
    const std::string output = with_paths(c.output, box), kept = with_paths(c.kept, box);
    const std::string kept_before = kept.empty() ? "" : slurp(kept);
    const Outcome r = box.fast({"--output", output});
    if (!c.error.empty()) {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, with_paths(c.error, box));
      EXPECT_THAT(r.out, Not(HasSubstr("Route saved")));
      EXPECT_EQ(slurp(kept), kept_before);
      continue;
    }
    // The document follows the report on the stream it names, and the
    // confirmation follows the document: nothing is lost or truncated.
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string saved = "\nRoute saved to " + output + "\n";
    ASSERT_TRUE(r.out.ends_with(saved)) << r.out;
    std::string report = r.out.substr(0, r.out.size() - saved.size());
    std::string doc = r.err;
    if (output == "/dev/stdout") {
      const std::size_t at = report.find("{\n  \"features\"");
      ASSERT_NE(at, std::string::npos) << r.out;
      doc = report.substr(at);
      report.resize(at);
    }
    EXPECT_THAT(report, HasSubstr("Route nodes: 2\n"));
    const Json parsed = Json::parse(doc, nullptr, false);
    ASSERT_TRUE(parsed.is_object()) << doc;
    EXPECT_EQ(parsed["type"], "FeatureCollection");
  }
}

// ---- texts from outside echoed by the database commands ----

class OutsideEcho : public trevix_test::ScratchDatabaseTest {
 protected:
  OutsideEcho() : ScratchDatabaseTest("trevix-echo") {}
};

TEST_F(OutsideEcho, PathsAndAddressesAreEchoedWithTheirControlCharactersEscaped) {
  struct Case {
    const char* name;
    const char* command;
    std::vector<std::string> args;  // "{root}" stands for the scratch folder
    int status;
    std::string err;       // the whole of standard error
    std::string out_line;  // a line of standard output, when not empty
  };
  const std::string caused = "\n\nCaused by:\n    ";
  const std::vector<Case> cases = {
      {"analysis file in a missing folder", "analyse", {"-o", "{root}/no\x1b[2J/out.json"}, 1,
       "Error: Failed to create output file: {root}/no\\u{1b}[2J/out.json" + caused + "No such file or directory\n",
       ""},
      {"analysis file saved", "analyse", {"-o", "{root}/out\x1b[2J.json"}, 0, "",
       " INFO trevix: Detailed results saved to {root}/out\\u{1b}[2J.json\n"},
      {"route file saved", "calculate", {"-o", "{root}/route\x07.geojson"}, 0, "",
       "\nRoute saved to {root}/route\\u{7}.geojson\n"},
      {"address without a match", "calculate", {"--start-address", "\x1b[2JNowhere"}, 1,
       "Error: No match found for address: '\\u{1b}[2JNowhere'\n", ""},
  };
  const auto rooted = [&](std::string text) {
    for (std::size_t at; (at = text.find("{root}")) != std::string::npos;) text.replace(at, 6, file("").string());
    return text;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args;
    for (const auto& a : c.args) args.push_back(rooted(a));
    const Outcome r = run_local(c.command, args, {"NO_COLOR=1", "TREVIX_LOG=trevix=info"});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, rooted(c.err));
    if (!c.out_line.empty()) {
      EXPECT_THAT(r.out, HasSubstr(rooted(c.out_line)));
    }
    EXPECT_EQ((r.err + r.out).find_first_of("\x1b\x07"), std::string::npos);
  }
}

// ---- closed and full standard streams ----

// The child's stream `fd` closed, or reopened on `path`.
std::function<void()> stream(int fd, const char* path = nullptr) {
  return [fd, path] {
    ::close(fd);
    if (path) ::dup2(::open(path, fd == 0 ? O_RDONLY : O_WRONLY), fd);
  };
}

class OutsideProcess : public trevix_test::ScratchDatabaseTest {
 protected:
  OutsideProcess() : ScratchDatabaseTest("trevix-process") {}

  Outcome run(std::vector<std::string> args, const std::function<void()>& in_child,
              std::vector<std::string> env = {}) const {
    if (!args.empty() && (args[0] == "calculate" || args[0] == "analyse" || args[0] == "calculate-fast"))
      args.insert(args.begin() + 1, {"--config-dir", config().string(), "--target", "local"});
    return trevix_test::run_trevix(args, env, file(""), {}, 0, in_child);
  }
};

// A closed stream is /dev/null for the run: the database connection, opened
// next, does not take its number, so no report or log line is written into
// the connection.
TEST_F(OutsideProcess, ARunStartedWithAClosedStandardStreamStillRoutes) {
  const fs::path route = file("route.geojson");
  for (const int fd : {1, 2, 0}) {
    SCOPED_TRACE(fd);
    fs::remove(route);
    // An electric-vehicle route queries the stations after the car report.
    const Outcome r = run({"calculate", "--profile", "ev-default", "-o", route.string()}, stream(fd),
                          {"TREVIX_LOG=info", "NO_COLOR=1"});
    EXPECT_EQ(r.status, 0) << r.err;
    if (fd != 1) {
      EXPECT_THAT(r.out, HasSubstr("Route nodes: 8\n"));
    }
    if (fd != 2) {
      EXPECT_EQ(r.err, "");
    }
    const auto doc = nlohmann::json::parse(slurp(route), nullptr, false);
    ASSERT_FALSE(doc.is_discarded());
    EXPECT_EQ(doc["features"][0]["properties"]["route_nodes"], 8);
  }
}

// A report that cannot be written fails the run, help asked for included;
// the route file is written all the same.
TEST_F(OutsideProcess, ALostReportFailsTheRunWithTheSystemsCause) {
  TempGraphFile graph(pair_graph());
  const fs::path route = file("route.geojson");
  const std::vector<std::vector<std::string>> runs = {
      {"calculate", "-o", route.string()},
      {"calculate-fast", "--graph-file", graph.path(), "--start-lat", "47.0", "--start-lon", "9.5", "--end-lat",
       "47.001", "--end-lon", "9.5"},
      {"analyse"},
      {"--help"},
      {"help", "calculate"},
  };
  for (const auto& args : runs) {
    SCOPED_TRACE(testing::PrintToString(args));
    fs::remove(route);
    const Outcome r = run(args, stream(1, "/dev/full"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: Failed to write to standard output\n\nCaused by:\n    No space left on device\n");
    EXPECT_EQ(fs::exists(route), args[0] == "calculate");
  }
}

// ---- little memory ----

// Every command, under address-space limits from the least that starts the
// binary up to the least it succeeds with, either succeeds and writes its
// whole file, or says "Error:" with status 1 and leaves no file; never a
// signal.
TEST_F(OutsideProcess, RunsOutOfMemoryEndWithAnErrorAndNoPartialFile) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer reserves terabytes of address space at start, so no address-space limit "
                  "lets the binary start";
#endif
  // 10,000 more nodes and 19,600 more edges inside the box of the route, so
  // that loading them is a step that memory can run out in.
  ASSERT_EQ(db.exec("INSERT INTO nodes (id, lat, lon, geometry) SELECT 100000 + r * 100 + c, 47.30 + r * 0.0005, "
                    "7.85 + c * 0.0005, ST_SetSRID(ST_MakePoint(7.85 + c * 0.0005, 47.30 + r * 0.0005), 4326) "
                    "FROM generate_series(0, 99) r, generate_series(0, 99) c;"
                    "INSERT INTO routing_edges SELECT 100000 + r * 100 + c, 100000 + r * 100 + c + d, 5000 + r, "
                    "37.7, 'residential', 30, false, 'asphalt', 'CH', 400, 400 FROM generate_series(0, 99) r, "
                    "generate_series(1, 98) c, (VALUES (1), (-1)) v(d); ANALYZE;"),
            "");
  const std::string sample = std::string(TREVIX_SOURCE_DIR) + "/examples/liechtenstein-2013.routing_graph.bin";
  const std::vector<std::string> across_liechtenstein = {"--graph-file", sample,         "--start-lat",
                                                         "47.0619492",   "--start-lon",  "9.4986553",
                                                         "--end-lat",    "47.2114888",   "--end-lon",
                                                         "9.5026745"};
  const fs::path out = file("out.json");
  const auto limited = [](std::uint64_t bytes) {
    return [bytes] {
      const rlimit as{bytes, bytes}, no_core{0, 0};
      ::setrlimit(RLIMIT_AS, &as);
      ::setrlimit(RLIMIT_CORE, &no_core);
    };
  };

  // The least limit in [lo, hi] that `ok` passes, to 64 KiB; `ok(hi)` is
  // taken to hold.
  constexpr std::uint64_t kStep = 64 * 1024;
  const auto least_passing = [&](std::uint64_t lo, std::uint64_t hi, const std::function<bool(std::uint64_t)>& ok) {
    while (hi - lo > kStep) {
      const std::uint64_t mid = (lo + hi) / 2 / kStep * kStep;
      (ok(mid) ? hi : lo) = mid;
    }
    return hi;
  };
  // The least limit that starts the binary.
  const std::uint64_t floor = least_passing(1 << 20, 64 << 20, [&](std::uint64_t limit) {
    return run({"--help"}, limited(limit)).status == 0;
  });
  ASSERT_LT(floor, std::uint64_t{64} << 20);
  const auto names = [&] { return names_in(file("")); };
  const std::vector<std::string> files_before = names();

  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  std::vector<Case> cases = {
      {"calculate", {"calculate", "-o", out.string()}},
      {"analyse", {"analyse", "-o", out.string()}},
      {"calculate-fast", {"calculate-fast", "-o", out.string()}},
      {"calculate-fast, electric vehicle", {"calculate-fast", "--profile", "ev-default", "-o", out.string()}},
  };
  for (auto& c : cases)
    if (c.args[0] == "calculate-fast")
      c.args.insert(c.args.begin() + 1, across_liechtenstein.begin(), across_liechtenstein.end());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool out_of_memory_seen = false;
    const auto succeeds_at = [&](std::uint64_t limit) {
      SCOPED_TRACE(limit);
      fs::remove(out);
      const Outcome r = run(c.args, limited(limit));
      if (r.status == 0) {
        EXPECT_FALSE(nlohmann::json::parse(slurp(out), nullptr, false).is_discarded());
      } else {
        EXPECT_EQ(r.status, 1) << r.err;  // -1: ended by a signal
        // The client library may print its own notices first.
        EXPECT_TRUE(r.err.starts_with("Error: ") || r.err.find("\nError: ") != std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(out));
        out_of_memory_seen = out_of_memory_seen || r.err.find("Out of memory\n") != std::string::npos;
      }
      std::vector<std::string> left = names();
      std::erase(left, out.filename().string());
      EXPECT_EQ(left, files_before);  // no temporary file left behind
      return r.status == 0;
    };
    const std::uint64_t enough = least_passing(floor, 128 << 20, succeeds_at);
    ASSERT_LT(enough, std::uint64_t{128} << 20);
    // Between the two, where the steps before the last run out.
    for (int k = 1; k < 8; ++k) succeeds_at(floor + (enough - floor) * k / 8);
    EXPECT_TRUE(out_of_memory_seen);
  }
}

}  // namespace
}  // namespace trevix
