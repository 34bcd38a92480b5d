#include <new>

#include "app.hpp"

namespace {

// Memory that runs out while the libraries set up their static data, before
// main, has no handler to unwind to (nor room for the exception): that run
// ends as under EndRunIfMemoryRunsOut. run_main puts the usual throw back.
// Here rather than beside run_main, so that only the tool, not every program
// that links the flows (the tests), has it.
__attribute__((constructor(101))) void end_run_if_start_up_runs_out_of_memory() {
  std::set_new_handler(trevix::end_run_out_of_memory);
}

}  // namespace

int main(int argc, char** argv) { return trevix::run_main(argc, argv); }
