#pragma once
// Runs the built trevix binary (TREVIX_BINARY) for the tool's tests: the
// given arguments and nothing but the given environment, standard output and
// standard error captured through files in a scratch directory.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "test_db_gtest.hpp"

namespace trevix_test {

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// The whole file, or "" when it cannot be read.
inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Writes `text` as the whole file, creating its directories.
inline void spit(const std::filesystem::path& p, std::string_view text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A new directory "<temp>/<stem>-XXXXXX", or an empty path on failure.
inline std::filesystem::path make_temp_dir(const char* stem) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(stem) + "-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) return {};
  return tmpl;
}

inline constexpr unsigned kHangSeconds = 120;

// Runs "trevix <args>" with exactly `env`, in `working_dir` when one is
// given (else in this process's directory). The streams go to
// `scratch_dir`/stdout and `scratch_dir`/stderr; the status is the exit code,
// or -1 when the process did not exit normally (also after kHangSeconds, or
// after `cpu_seconds` of processor time when that is not 0). `in_child`, when
// given, runs in the child just before the binary starts (to close a stream
// or set a limit).
inline Outcome run_trevix(const std::vector<std::string>& args, const std::vector<std::string>& env,
                          const std::filesystem::path& scratch_dir, const std::filesystem::path& working_dir = {},
                          unsigned cpu_seconds = 0, const std::function<void()>& in_child = {}) {
  const std::filesystem::path out = scratch_dir / "stdout", err = scratch_dir / "stderr";
  std::vector<char*> argv{const_cast<char*>(TREVIX_BINARY)};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& v : env) envp.push_back(const_cast<char*>(v.c_str()));
  envp.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (!working_dir.empty() && ::chdir(working_dir.c_str()) != 0) _exit(127);
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(o, 1);
    ::dup2(e, 2);
    // A run that hangs (a blocking open, a runaway search) is ended by
    // SIGALRM and fails its test, instead of stalling the whole suite.
    ::alarm(kHangSeconds);
    if (cpu_seconds != 0) {
      const rlimit cpu{cpu_seconds, cpu_seconds};
      ::setrlimit(RLIMIT_CPU, &cpu);
    }
    if (in_child) in_child();
    ::execve(TREVIX_BINARY, argv.data(), envp.data());
    _exit(127);
  }
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  return {WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1, slurp(out), slurp(err)};
}

// A scratch directory "<temp>/<stem>-XXXXXX" per test, holding a
// configuration that points at this test's database.
class ScratchDatabaseTest : public DatabaseTest {
 protected:
  explicit ScratchDatabaseTest(const char* stem) : stem_(stem) {}

  void SetUp() override {
    DatabaseTest::SetUp();
    root_ = make_temp_dir(stem_);
    ASSERT_FALSE(root_.empty());
    db.write_config_dir(config());
  }
  void TearDown() override {
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }

  std::filesystem::path config() const { return root_ / "config"; }
  std::filesystem::path file(const char* name) const { return root_ / name; }

  // Runs "trevix <command> --config-dir <config> --target local <args>".
  Outcome run_local(const char* command, const std::vector<std::string>& args,
                    const std::vector<std::string>& env) const {
    std::vector<std::string> full = {command, "--config-dir", config().string(), "--target", "local"};
    full.insert(full.end(), args.begin(), args.end());
    return run_trevix(full, env, root_);
  }

 private:
  const char* stem_;
  std::filesystem::path root_;
};

}  // namespace trevix_test
