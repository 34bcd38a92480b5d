#pragma once
// The configuration of one run: database connections, the default route and
// the vehicle parameters, read from a directory of three YAML files.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvane_routing/core/error.hpp"
#include "korvane_routing/core/files.hpp"
#include "korvane_routing/records.hpp"

namespace korvane_routing::config {

struct DatabaseConnection {
  std::string host;
  std::uint16_t port = 0;
  std::string user;
  std::string password;  // never logged, printed or put into a message
  std::string database;

  // libpq key=value form; carries the password, so it must never be shown.
  std::string connection_string() const;

  bool operator==(const DatabaseConnection&) const = default;
};

struct DatabaseConfig {
  std::optional<DatabaseConnection> master;
  std::optional<DatabaseConnection> production;
  std::optional<DatabaseConnection> local;

  bool operator==(const DatabaseConfig&) const = default;
};

// Latitude and longitude both 0.0 mean "no coordinates given".
struct Coordinate {
  double latitude = 0.0;
  double longitude = 0.0;
  std::optional<std::string> address;

  bool operator==(const Coordinate&) const = default;
};

struct RouteConfig {
  Coordinate start;
  Coordinate end;
  std::string profile = "car-fast";
  // Country code as written (not upper-cased) -> avoid toll roads there.
  std::map<std::string, bool> avoid_tolls;

  bool operator==(const RouteConfig&) const = default;
};

struct NavigationConfig {
  std::string vehicle = "korv_ane";
  RouteConfig route;

  bool operator==(const NavigationConfig&) const = default;
};

// The vehicle record is plain (records.hpp): the costs read it without the
// YAML reader.
using records::EvConfig;

// A file a load read: its path as the messages show it, and which file it was.
struct SourceFile {
  std::string path;
  files::FileId id;
};

struct Config {
  DatabaseConfig database;
  NavigationConfig navigation;
  EvConfig vehicle;

  // Reads database.yaml, navigation.yaml and vehicles/<vehicle>.yaml, in that
  // order, from `config_dir` or else from "../.." joined with it. A loaded
  // configuration lists the three files in `read`, when given, so that a run
  // can keep its outputs off them.
  static Result<Config> load_from_dir(std::string_view config_dir, std::vector<SourceFile>* read = nullptr);

  bool operator==(const Config&) const = default;
};

}  // namespace korvane_routing::config
