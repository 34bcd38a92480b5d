#pragma once
// The command line of trevix: one record per subcommand, its fields named
// after the options and in the order help lists them.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace trevix {

struct Calculate {
  std::string config_dir = "config";
  std::string target = "master";
  std::optional<double> start_lat;
  std::optional<double> start_lon;
  std::optional<double> end_lat;
  std::optional<double> end_lon;
  std::optional<std::string> start_address;
  std::optional<std::string> end_address;
  double bbox_margin = 0.1;
  std::optional<std::string> profile;
  std::optional<std::vector<std::string>> avoid_tolls;
  std::optional<std::vector<std::string>> allow_tolls;
  bool allow_all_tolls = false;
  std::optional<double> initial_charge;
  std::optional<double> min_charge;
  std::optional<std::string> output;

  bool operator==(const Calculate&) const = default;
};

struct CalculateFast {
  std::string graph_file = "routing_graph.bin";
  std::string config_dir = "config";
  std::string target = "master";
  std::optional<double> start_lat;
  std::optional<double> start_lon;
  std::optional<double> end_lat;
  std::optional<double> end_lon;
  std::optional<std::string> start_address;
  std::optional<std::string> end_address;
  std::string profile = "car-fast";
  std::optional<std::vector<std::string>> avoid_tolls;
  bool allow_all_tolls = false;
  std::optional<double> initial_charge;
  std::optional<double> min_charge;
  std::optional<std::string> output;
  std::uint64_t max_steps = 50000000;

  bool operator==(const CalculateFast&) const = default;
};

struct Analyse {
  std::string config_dir = "config";
  std::string target = "master";
  std::optional<double> bbox_margin;
  std::optional<std::string> output;

  bool operator==(const Analyse&) const = default;
};

using Commands = std::variant<Calculate, CalculateFast, Analyse>;

// How the parser ends the process instead of returning a command: help asked
// for (status 0, stdout), or a usage error / no argument (status 2, stderr).
struct CliExit {
  int status = 0;
  bool to_stderr = false;
  std::string text;

  bool operator==(const CliExit&) const = default;
};

struct Cli {
  Commands command;

  // Parses `args` (args[0] is the program path) without side effects.
  static std::variant<Cli, CliExit> try_parse(std::span<const std::string> args);
  // Parses the process arguments; on help or a usage error prints the text
  // and exits the process.
  static Cli parse(int argc, char** argv);
};

}  // namespace trevix
