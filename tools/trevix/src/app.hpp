#pragma once
// The process frame: logging, command line, one flow, and the exit report.

#include <new>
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

// While one lives, memory that runs out ends the run on the spot with
// "Error: Out of memory" and status 1, instead of unwinding. It guards the
// JSON documents of the route files: nlohmann's destructor takes a document
// apart on a stack of its own on the heap, so unwinding through a large one
// needs memory again, and failing inside a destructor would end the process
// with std::terminate. The output file is whole or not there either way:
// once its temporary file is open, writing it takes no memory.
class EndRunIfMemoryRunsOut {
 public:
  EndRunIfMemoryRunsOut();
  ~EndRunIfMemoryRunsOut();
  EndRunIfMemoryRunsOut(const EndRunIfMemoryRunsOut&) = delete;
  EndRunIfMemoryRunsOut& operator=(const EndRunIfMemoryRunsOut&) = delete;

 private:
  std::new_handler previous_;
};

// Ends the process at once with "Error: Out of memory" and status 1; a new
// handler, so it needs no memory of its own.
[[noreturn]] void end_run_out_of_memory();

// The exit status of a run with this outcome, once standard output has been
// flushed and checked: a failure of the flow, or else a write to standard
// output that failed, is reported on standard error with status 1.
int finish(const korvane_routing::Status& outcome);

// The whole process: returns the exit status. Memory that runs out where no
// step turned it into an error value ends the run with "Error: Out of
// memory".
int run_main(int argc, char** argv);

}  // namespace trevix
