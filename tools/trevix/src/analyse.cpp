// The analyse command: the connectivity diagnosis of the road network in the
// database, for all of it or for a box around the configured route.

#include <cmath>
#include <optional>
#include <vector>

#include "analysis.hpp"
#include "app.hpp"
#include "flows.hpp"
#include "korvane_routing/config.hpp"
#include "korvane_routing/core/log.hpp"
#include "korvane_routing/core/unicode.hpp"
#include "korvane_routing/database.hpp"

namespace trevix {

namespace kr = korvane_routing;
using kr::Status;

Status run_analyse(Analyse args) {
  constexpr const char* kLog = "trevix";
  KR_LOG_INFO(kLog, "Loading configuration from {}", kr::unicode::echoed(args.config_dir));
  std::vector<kr::config::SourceFile> read;
  KR_TRY(const kr::config::Config config, kr::config::Config::load_from_dir(args.config_dir, &read));
  KR_LOG_INFO(kLog, "Connecting to {} database...", kr::unicode::echoed(args.target));
  KR_TRY(const kr::config::DatabaseConnection* connection, get_database_connection(config.database, args.target));
  KR_TRY(kr::database::DatabaseClient client, kr::database::connect(*connection));

  // The configured numbers are taken as they stand: addresses are not
  // resolved here, and 0.0 is a coordinate like any other.
  std::optional<kr::database::BoundingBox> box;
  std::optional<analysis::Coordinates> coords;
  if (args.bbox_margin) {
    const double m = *args.bbox_margin;
    const auto& start = config.navigation.route.start;
    const auto& end = config.navigation.route.end;
    box = kr::database::BoundingBox{std::fmin(start.longitude, end.longitude) - m,
                                    std::fmin(start.latitude, end.latitude) - m,
                                    std::fmax(start.longitude, end.longitude) + m,
                                    std::fmax(start.latitude, end.latitude) + m};
    coords = analysis::Coordinates{start.latitude, start.longitude, end.latitude, end.longitude};
  }

  KR_TRY(const analysis::AnalysisResult result, analysis::analyze_graph(client, box, coords));
  analysis::display_results(result);
  if (args.output) {
    KR_TRY_VOID(analysis::save_results_to_file(result, *args.output, config_inputs(read)));
    KR_LOG_INFO(kLog, "Detailed results saved to {}", kr::unicode::echoed(*args.output));
  }
  return {};
}

}  // namespace trevix
