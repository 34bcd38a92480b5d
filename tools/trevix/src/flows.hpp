#pragma once
// The three command flows. Each takes its option record and returns success
// or its first error, which main reports.

#include "cli.hpp"
#include "korvane_routing/core/error.hpp"

namespace trevix {

korvane_routing::Status run_calculate(Calculate args);
korvane_routing::Status run_calculate_fast(CalculateFast args);
korvane_routing::Status run_analyse(Analyse args);

}  // namespace trevix
