#include "app.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

#include "flows.hpp"
#include "korvane_routing/core/console.hpp"
#include "korvane_routing/core/log.hpp"
#include "korvane_routing/core/unicode.hpp"

namespace trevix {

using korvane_routing::Error;
using korvane_routing::Result;
using korvane_routing::Status;
using korvane_routing::config::DatabaseConfig;
using korvane_routing::config::DatabaseConnection;

Result<const DatabaseConnection*> get_database_connection(const DatabaseConfig& databases, std::string_view target) {
  const std::optional<DatabaseConnection>* entry = nullptr;
  if (target == "master")
    entry = &databases.master;
  else if (target == "production")
    entry = &databases.production;
  else if (target == "local")
    entry = &databases.local;
  else
    return korvane_routing::fail(fmt::format("Invalid target '{}'. Use 'master', 'production', or 'local'",
                                             korvane_routing::unicode::echoed(target)));
  if (!entry->has_value()) return korvane_routing::fail(fmt::format("'{}' database not configured", target));
  return &**entry;
}

Status dispatch(Commands command) {
  return std::visit(
      [](auto&& args) -> Status {
        using T = std::decay_t<decltype(args)>;
        if constexpr (std::is_same_v<T, Calculate>)
          return run_calculate(std::move(args));
        else if constexpr (std::is_same_v<T, CalculateFast>)
          return run_calculate_fast(std::move(args));
        else
          return run_analyse(std::move(args));
      },
      std::move(command));
}

Status async_main(int argc, char** argv) {
  // Before anything else, so that every later event meets the filter.
  if (auto installed = korvane_routing::log::install(); !installed) {
    std::string text = installed.error().message();
    for (const auto& cause : installed.error().causes()) text += ": " + cause;
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
    std::exit(1);
  }
  Cli cli = Cli::parse(argc, argv);
  return dispatch(std::move(cli.command));
}

namespace {
// Continuation lines of a multi-line text, each after `indent`.
void append_indented(std::string& out, std::string_view text, std::string_view indent) {
  std::size_t start = 0;
  while (true) {
    std::size_t nl = text.find('\n', start);
    if (start > 0) out.append(indent);
    out.append(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    out.push_back('\n');
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
}
}  // namespace

std::string format_error_report(const Error& error) {
  std::string out = "Error: ";
  append_indented(out, error.message(), "");
  const auto& chain = error.chain();
  if (chain.size() < 2) return out;
  out += "\nCaused by:\n";
  if (chain.size() == 2) {
    out += "    ";
    append_indented(out, chain[1], "    ");
    return out;
  }
  for (std::size_t i = 1; i < chain.size(); ++i) {
    out += fmt::format("{:>5}: ", i - 1);
    append_indented(out, chain[i], "       ");
  }
  return out;
}

namespace {

// Writes the report of a failed run to standard error.
int report_failure(const Error& error) {
  const std::string report = format_error_report(error);
  std::fwrite(report.data(), 1, report.size(), stderr);
  std::fflush(stderr);
  return 1;
}

// A standard stream that the caller closed gets /dev/null, before anything
// else opens a file: else the next file or socket opened takes its number,
// and reports and log lines are written into it (into the database
// connection, or an output file).
Status open_closed_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number, which is this one: those below it are open.
    const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened != fd) {
      const int err = opened < 0 ? errno : EBADF;
      if (opened >= 0) ::close(opened);
      return std::unexpected(Error(std::strerror(err)).context("Failed to open /dev/null"));
    }
  }
  return {};
}

// Memory ran out where no step turned it into an error value. The text is
// fixed, so that reporting it needs no memory.
int report_out_of_memory() {
  std::fflush(stdout);
  static constexpr char kReport[] = "Error: Out of memory\n";
  (void)!::write(STDERR_FILENO, kReport, sizeof kReport - 1);
  return 1;
}

}  // namespace

void end_run_out_of_memory() { ::_exit(report_out_of_memory()); }

EndRunIfMemoryRunsOut::EndRunIfMemoryRunsOut() : previous_(std::set_new_handler(end_run_out_of_memory)) {}
EndRunIfMemoryRunsOut::~EndRunIfMemoryRunsOut() { std::set_new_handler(previous_); }

int finish(const Status& outcome) {
  // Whatever the flow printed goes out before the report. A report that did
  // not reach its reader is no success, but the flow's own failure, if any,
  // is the one to tell.
  const int output_error = korvane_routing::console::flush();
  if (!outcome) return report_failure(outcome.error());
  if (output_error != 0)
    return report_failure(Error(std::strerror(output_error)).context("Failed to write to standard output"));
  return 0;
}

int run_main(int argc, char** argv) {
  std::set_new_handler(nullptr);
  if (auto opened = open_closed_standard_streams(); !opened) return report_failure(opened.error());
  try {
    return finish(async_main(argc, argv));
  } catch (const std::bad_alloc&) {
    return report_out_of_memory();
  }
}

}  // namespace trevix
