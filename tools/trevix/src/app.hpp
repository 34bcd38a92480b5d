#pragma once
// The process frame: logging, command line, one flow, and the exit report.

#include <string>
#include <string_view>

#include "cli.hpp"
#include "korvane_routing/config.hpp"
#include "korvane_routing/core/error.hpp"

namespace trevix {

// Picks the connection named by a flow's `target` option. Never null on
// success; the pointer lends into `databases`.
korvane_routing::Result<const korvane_routing::config::DatabaseConnection*> get_database_connection(
    const korvane_routing::config::DatabaseConfig& databases, std::string_view target);

// Runs the flow of the chosen command and returns its outcome unchanged.
korvane_routing::Status dispatch(Commands command);

// Installs logging, parses the command line (which may end the process) and
// runs exactly one flow.
korvane_routing::Status async_main(int argc, char** argv);

// The text written to standard error for a failed run: "Error: " and the
// message, then the numbered causes.
std::string format_error_report(const korvane_routing::Error& error);

// The exit status of a run with this outcome, once standard output has been
// flushed and checked: a failure of the flow, or else a write to standard
// output that failed, is reported on standard error with status 1.
int finish(const korvane_routing::Status& outcome);

// The whole process: returns the exit status.
int run_main(int argc, char** argv);

}  // namespace trevix
