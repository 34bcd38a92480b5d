/*
 * Tests Config::load_from_dir, which reads database.yaml, navigation.yaml and the vehicle file
 * vehicles/<vehicle>.yaml from one configuration directory into a Config. When loading fails, the
 * error chain holds two messages: first the context naming the file, then the reader's cause. Each
 * test builds a fresh temporary directory with ConfigDir, starting from good default files and
 * applying its own overrides. The directory is removed on destruction, so tests never see each
 * other's files. Expected error contexts are written with a {dir} placeholder, which replace_dir
 * fills with that test's real path. Other tests check the connection string's quoting, the ../../
 * fallback for relative directories and that no error message echoes the password.
 */
#include "korvane_routing/config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace fs = std::filesystem;
using korvane_routing::config::Config;
using korvane_routing::config::Coordinate;
using korvane_routing::config::DatabaseConnection;
using korvane_routing::config::EvConfig;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Default database.yaml with a complete local connection and no master or production, so the
// database file loads on its own.
const char* const kDatabase =
    "local:\n"
    "  host: localhost\n"
    "  port: 5432\n"
    "  user: trevix\n"
    "  password: s3cr3t-pw\n"
    "  database: roads\n";
// Default navigation.yaml with both route coordinates and no vehicle key, so the loader falls back
// to the vehicle name korv_ane, whose file the default set supplies as an empty map.
const char* const kNavigation =
    "route:\n"
    "  start: {latitude: 48.1, longitude: 11.5}\n"
    "  end: {latitude: 48.2, longitude: 11.6}\n";

using Files = std::map<std::string, const char*>;

// A fresh configuration directory; files are relative path -> content, and
// a content of nullptr leaves the file out.
class ConfigDir {
 public:
  // Overrides are laid over the defaults by relative path, so a test only names the files it
  // changes. The std::map writes files in key order, which lets database.yaml/x come after a
  // suppressed database.yaml and turn that name into a directory.
  explicit ConfigDir(const Files& overrides = {}) {
    // mkdtemp rewrites the XXXXXX in tmpl in place, giving a unique directory per ConfigDir, so
    // cases in one loop never collide.
    char tmpl[] = "/tmp/config_test_XXXXXX";
    root_ = mkdtemp(tmpl);
    Files files = {
        {"database.yaml", kDatabase}, {"navigation.yaml", kNavigation}, {"vehicles/korv_ane.yaml", "{}\n"}};
    // Assigning rather than inserting lets a nullptr override replace a default, so that default
    // file is never written.
    for (const auto& [k, v] : overrides) files[k] = v;
    for (const auto& [rel, content] : files) {
      if (!content) continue;
      const fs::path p = root_ / rel;
      // Creates parents such as vehicles/ for nested paths; for database.yaml/x this makes
      // database.yaml itself a directory.
      fs::create_directories(p.parent_path());
      // Binary mode writes the content byte for byte, which the cases holding bytes that are not
      // UTF-8 depend on.
      std::ofstream(p, std::ios::binary) << content;
    }
  }
  // Removes the whole tree, including directories created later by a test such as a/b.
  ~ConfigDir() { fs::remove_all(root_); }
  const fs::path& root() const { return root_; }
  std::string str() const { return root_.string(); }

 private:
  fs::path root_;
};

// Replaces every {dir} by the temporary path. For example, with dir /tmp/config_test_ab12cd, the
// text "Failed to read {dir}/database.yaml" becomes "Failed to read
// /tmp/config_test_ab12cd/database.yaml".
std::string replace_dir(std::string s, const std::string& dir) {
  // The search restarts from the front after each replacement; 5 is the length of {dir}.
  for (std::size_t at; (at = s.find("{dir}")) != std::string::npos;) s.replace(at, 5, dir);
  return s;
}

}  // namespace

// Every text field is wrapped in single quotes, and a backslash or a quote inside it gets a
// backslash before it, so it's becomes 'it\'s'. The port is written bare in decimal, from 0 up to
// 65535, and empty texts become ''.
TEST(ConnectionString, QuotesEveryTextAndWritesThePortInDecimal) {
  struct Case {
    DatabaseConnection in;
    const char* want;
  } cases[] = {
      {{"db.example", 5432, "trevix", "pw", "roads"},
       "host='db.example' port=5432 user='trevix' password='pw' dbname='roads'"},
      {{"/run/pg sock", 0, "a b", "it's", "x"}, "host='/run/pg sock' port=0 user='a b' password='it\\'s' dbname='x'"},
      {{"h", 65535, "u\\", "\\'", "d b"}, "host='h' port=65535 user='u\\\\' password='\\\\\\'' dbname='d b'"},
      {{"", 1, "", "", ""}, "host='' port=1 user='' password='' dbname=''"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.in.connection_string(), c.want);
}

// Absent or empty optional keys must load without error. A database key with no value or ~ yields
// no connection. A missing vehicle key selects korv_ane, a missing profile becomes car-fast, and
// an empty vehicle file yields the float defaults listed below.
TEST(LoadFromDir, MissingOptionalKeysTakeTheirDefaults) {
  ConfigDir dir(Files{{"database.yaml", "master:\nproduction: ~\n"},
                 {"navigation.yaml", "route:\n  start:\n  end: {address: Main Street 1}\n"}});
  auto cfg = Config::load_from_dir(dir.str());
  // On failure, the first message of the chain is printed so the broken file is visible.
  ASSERT_TRUE(cfg) << cfg.error().chain().front();

  EXPECT_FALSE(cfg->database.master);
  EXPECT_FALSE(cfg->database.production);
  EXPECT_FALSE(cfg->database.local);

  EXPECT_EQ(cfg->navigation.vehicle, "korv_ane");
  // An empty value after start: is taken as the default Coordinate, while an explicit start: ~ is
  // rejected in BadInputGetsAClearError.
  EXPECT_EQ(cfg->navigation.route.start, Coordinate{});
  EXPECT_EQ(cfg->navigation.route.end, (Coordinate{0.0, 0.0, "Main Street 1"}));
  EXPECT_EQ(cfg->navigation.route.profile, "car-fast");
  EXPECT_TRUE(cfg->navigation.route.avoid_tolls.empty());

  const EvConfig& v = cfg->vehicle;
  EXPECT_EQ(v.name, std::nullopt);
  EXPECT_EQ(v.vehicle_mass_kg, 2000.0f);
  EXPECT_EQ(v.battery_capacity_kwh, 75.0f);
  EXPECT_EQ(v.base_consumption_wh_per_km, 180.0f);
  EXPECT_EQ(v.regen_efficiency, 0.65f);
  EXPECT_EQ(v.motor_efficiency, 0.9f);
  EXPECT_EQ(v.aero_factor, 0.6f);
  EXPECT_EQ(v.charge_target_pct, 0.8f);
  EXPECT_TRUE(v.road_class_factors.empty() && v.speed_table.empty() && v.plug_types.empty());
  // Every optional vehicle number without a key stays unset rather than taking a default.
  EXPECT_FALSE(v.time_weight || v.initial_charge_kwh || v.min_charge_kwh || v.max_charge_power_kw ||
               v.forecast_drive_speed_factor || v.forecast_intersection_delay_s ||
               v.forecast_intersection_min_out_degree);
}

// Quoted and plain scalars read the same, and keys no struct declares, even nested ones such as
// extra or sslmode, are skipped. Map keys are compared case-sensitively, and a map key given twice
// keeps its later value. By contrast, a struct field given twice is an error, as the duplicate
// field cases below show.
TEST(LoadFromDir, ReadsEveryKeyAndSkipsUndeclaredOnes) {
  ConfigDir dir(Files{
      {"database.yaml",
       "master:\n"
       "  host: 10.0.0.1\n  port: 6543\n  user: 'admin'\n  password: \"p w\"\n  database: osm\n"
       "  sslmode: require\n"
       "local: {host: /var/run/postgresql, port: 0, user: me, password: '', database: 5}\n"},
      {"navigation.yaml",
       "vehicle: truck\n"
       "extra: {deep: [1, {still: ignored}]}\n"
       "route:\n"
       "  start: {latitude: 48, longitude: -11.25, address: ~}\n"
       "  end:\n    latitude: 1.5e1\n    longitude: .5\n    address: \"Station Road\"\n    ignored: [x]\n"
       "  profile: ev-efficient\n"
       "  avoid_tolls: {de: true, DE: false, at: false, at: true}\n"},
      {"vehicles/truck.yaml",
       "name: Big One\n"
       "vehicle_mass_kg: 12000\n"
       "battery_capacity_kwh: 60\n"
       "Battery_capacity_kwh: 99\n"
       "base_consumption_wh_per_km: 210.5\n"
       "regen_efficiency: 0.7\n"
       "motor_efficiency: 0.95\n"
       "aero_factor: 0.5\n"
       "time_weight: ~\n"
       "road_class_factors: {motorway: 1.1, primary: 1, motorway: 1.2}\n"
       "speed_table:\n  residential: 30\n"
       "initial_charge_kwh: 50\n"
       "min_charge_kwh:\n"
       "charge_target_pct: 0.9\n"
       "max_charge_power_kw: 150\n"
       "plug_types: [CCS, Type2]\n"
       "forecast_drive_speed_factor: 0.95\n"
       "forecast_intersection_delay_s: 2\n"
       "forecast_intersection_min_out_degree: 3\n"},
  });
  auto cfg = Config::load_from_dir(dir.str());
  ASSERT_TRUE(cfg) << cfg.error().chain().front();

  EXPECT_EQ(cfg->database.master, (DatabaseConnection{"10.0.0.1", 6543, "admin", "p w", "osm"}));
  // The scalar 5 under database is kept as the text "5", and port 0 is accepted.
  EXPECT_EQ(cfg->database.local, (DatabaseConnection{"/var/run/postgresql", 0, "me", "", "5"}));
  EXPECT_FALSE(cfg->database.production);

  const auto& nav = cfg->navigation;
  EXPECT_EQ(nav.vehicle, "truck");
  // An integer latitude reads as 48.0, and address: ~ yields no address.
  EXPECT_EQ(nav.route.start, (Coordinate{48.0, -11.25, std::nullopt}));
  // 1.5e1 reads as 15.0 and .5 as 0.5.
  EXPECT_EQ(nav.route.end, (Coordinate{15.0, 0.5, "Station Road"}));
  EXPECT_EQ(nav.route.profile, "ev-efficient");
  // Codes stay as written; a code given twice keeps its later value.
  EXPECT_EQ(nav.route.avoid_tolls, (std::map<std::string, bool>{{"DE", false}, {"at", true}, {"de", true}}));

  const EvConfig& v = cfg->vehicle;
  EXPECT_EQ(v.name, "Big One");
  EXPECT_EQ(v.vehicle_mass_kg, 12000.0f);
  // Battery_capacity_kwh differs from the declared key only in case, so it is skipped and 60
  // stays.
  EXPECT_EQ(v.battery_capacity_kwh, 60.0f);
  EXPECT_EQ(v.base_consumption_wh_per_km, 210.5f);
  EXPECT_EQ(v.regen_efficiency, 0.7f);
  EXPECT_EQ(v.motor_efficiency, 0.95f);
  EXPECT_EQ(v.aero_factor, 0.5f);
  // An optional key given ~ or no value stays unset, while the same on a required float fails with
  // "expected f32".
  EXPECT_EQ(v.time_weight, std::nullopt);
  // motorway is given twice, so the later 1.2 wins.
  EXPECT_EQ(v.road_class_factors, (std::map<std::string, float>{{"motorway", 1.2f}, {"primary", 1.0f}}));
  EXPECT_EQ(v.speed_table, (std::map<std::string, float>{{"residential", 30.0f}}));
  EXPECT_EQ(v.initial_charge_kwh, 50.0f);
  EXPECT_EQ(v.min_charge_kwh, std::nullopt);
  EXPECT_EQ(v.charge_target_pct, 0.9f);
  EXPECT_EQ(v.max_charge_power_kw, 150.0f);
  EXPECT_EQ(v.plug_types, (std::vector<std::string>{"CCS", "Type2"}));
  EXPECT_EQ(v.forecast_drive_speed_factor, 0.95f);
  EXPECT_EQ(v.forecast_intersection_delay_s, 2.0f);
  EXPECT_EQ(v.forecast_intersection_min_out_degree, 3u);
}

// YAML's .inf, -.Inf, .nan and a leading + are accepted for float keys. 0.1 is compared with the
// float narrowing of the double 0.1, so the stored value must be exactly that narrowing.
TEST(LoadFromDir, FloatKeysStoreTheNarrowedValue) {
  ConfigDir dir(Files{{"vehicles/korv_ane.yaml",
                  "vehicle_mass_kg: 0.1\ntime_weight: .inf\naero_factor: -.Inf\nregen_efficiency: .nan\n"
                  "motor_efficiency: +1e-2\n"}});
  auto cfg = Config::load_from_dir(dir.str());
  ASSERT_TRUE(cfg) << cfg.error().chain().front();
  EXPECT_EQ(cfg->vehicle.vehicle_mass_kg, static_cast<float>(0.1));
  EXPECT_EQ(cfg->vehicle.time_weight, INFINITY);
  EXPECT_EQ(cfg->vehicle.aero_factor, -INFINITY);
  EXPECT_TRUE(std::isnan(cfg->vehicle.regen_efficiency));
  EXPECT_EQ(cfg->vehicle.motor_efficiency, 0.01f);
}

// From base/a/b the relative directory config does not exist, so the loader tries ../../config,
// which does. That directory's database.yaml is broken, so the error names the file by the
// fallback path as written.
TEST(LoadFromDir, FallsBackToTwoLevelsUpAndShowsThatPath) {
  ConfigDir base(Files{{"config/database.yaml", "local: [\n"}});
  fs::create_directories(base.root() / "a" / "b");
  const fs::path old = fs::current_path();
  fs::current_path(base.root() / "a" / "b");
  auto cfg = Config::load_from_dir("config");
  // The working directory is restored before any ASSERT can return early, so the process never
  // stays inside a directory the ConfigDir destructor is about to remove.
  fs::current_path(old);
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().message(), "Failed to parse ../../config/database.yaml");
}

// A missing directory is one message that names both places tried. For an absolute path, the
// second place is the same path, since no ../../ prefix is added.
TEST(LoadFromDir, MissingDirectoryNamesBothPlaces) {
  auto rel = Config::load_from_dir("no/such/dir");
  ASSERT_FALSE(rel);
  EXPECT_EQ(rel.error().chain(),
            std::vector<std::string>{"Config directory not found: 'no/such/dir' (also tried '../../no/such/dir')"});
  auto abs = Config::load_from_dir("/no/such/dir");
  ASSERT_FALSE(abs);
  EXPECT_EQ(abs.error().message(), "Config directory not found: '/no/such/dir' (also tried '/no/such/dir')");
}

// Each case: files replacing the good defaults, the exact context message and
// a piece of the reader's cause that names the key or what was expected.
TEST(LoadFromDir, BadInputGetsAClearError) {
  // One failing setup, checked by the loop below. A nullptr in files removes a default file.
  struct Case {
    Files files;
    const char* context;
    const char* cause;
  } cases[] = {
      // reading
      {{{"database.yaml", nullptr}}, "Failed to read {dir}/database.yaml", "No such file"},
      {{{"database.yaml", nullptr}, {"database.yaml/x", "dir"}}, "Failed to read {dir}/database.yaml", "directory"},
      {{{"database.yaml", "local: \"caf\xE9\"\n"}}, "Failed to read {dir}/database.yaml", "UTF-8"},
      {{{"navigation.yaml", "\xC0\xAF: x\n"}}, "Failed to read {dir}/navigation.yaml", "UTF-8"},
      {{{"navigation.yaml", "vehicle: van\nroute: {start: , end: }\n"}},
       "Failed to read vehicle config '{dir}/vehicles/van.yaml'. Available vehicles are in {dir}/vehicles/",
       "No such file"},
      // documents and syntax
      {{{"database.yaml", ""}}, "Failed to parse {dir}/database.yaml", "no YAML document"},
      {{{"database.yaml", "# only a comment\n"}}, "Failed to parse {dir}/database.yaml", "no YAML document"},
      {{{"database.yaml", "local: ~\n---\nmaster: ~\n"}}, "Failed to parse {dir}/database.yaml", "2 YAML documents"},
      {{{"navigation.yaml", "route: [1\n"}}, "Failed to parse {dir}/navigation.yaml", "line"},
      {{{"vehicles/korv_ane.yaml", "a: b: c\n"}}, "Failed to parse vehicle config: {dir}/vehicles/korv_ane.yaml",
       "line 1"},
      // DatabaseConnection
      {{{"database.yaml", "local: {host: h, port: 70000, user: u, password: p, database: d}\n"}},
       "Failed to parse {dir}/database.yaml", "local.port: invalid value: integer `70000`, expected u16"},
      {{{"database.yaml", "local: {host: h, port: -1, user: u, password: p, database: d}\n"}},
       "Failed to parse {dir}/database.yaml", "expected u16"},
      {{{"database.yaml", "local: {host: h, port: '5432', user: u, password: p, database: d}\n"}},
       "Failed to parse {dir}/database.yaml", "invalid type: string \"5432\", expected u16"},
      {{{"database.yaml", "local: {host: h, port: 5432.5, user: u, password: p, database: d}\n"}},
       "Failed to parse {dir}/database.yaml", "expected u16"},
      {{{"database.yaml", "local: {host: h, port: 1, user: u, database: d}\n"}}, "Failed to parse {dir}/database.yaml",
       "local: missing field `password`"},
      {{{"database.yaml", "local: {port: 1, password: p}\n"}}, "Failed to parse {dir}/database.yaml",
       "missing field `host`"},
      {{{"database.yaml", "local: {host: h, port: 1, port: 2, user: u, password: p, database: d}\n"}},
       "Failed to parse {dir}/database.yaml", "duplicate field `port`"},
      {{{"database.yaml", "local: localhost\n"}}, "Failed to parse {dir}/database.yaml",
       "expected struct DatabaseConnection"},
      {{{"database.yaml", "local:\n  ? [host]\n  : h\n"}}, "Failed to parse {dir}/database.yaml",
       "expected field identifier"},
      {{{"database.yaml", "[local]\n"}}, "Failed to parse {dir}/database.yaml", "expected struct DatabaseConfig"},
      {{{"database.yaml", "local: {host: h, port: 1, user: u, password:, database: d}\n"}},
       "Failed to parse {dir}/database.yaml", "local.password: invalid type: null, expected a string"},
      // a NUL cannot reach the database's client or the server
      {{{"database.yaml", "local: {host: h, port: 1, user: u, password: p, database: \"trevix\\0x\"}\n"}},
       "Failed to parse {dir}/database.yaml",
       "local.database: invalid value: string \"trevix\\0x\" holding a NUL character, expected a string without "
       "one at line 1 column 59"},
      {{{"database.yaml", "local: {host: h, port: 1, user: u, password: \"a\\0b\", database: d}\n"}},
       "Failed to parse {dir}/database.yaml",
       "local.password: invalid value: a string holding a NUL character, expected a string without one"},
      // NavigationConfig, RouteConfig, Coordinate
      {{{"navigation.yaml", "vehicle: x\n"}}, "Failed to parse {dir}/navigation.yaml", "missing field `route`"},
      {{{"navigation.yaml", "route:\n"}}, "Failed to parse {dir}/navigation.yaml", "route: missing field `start`"},
      {{{"navigation.yaml", "route: {start: }\n"}}, "Failed to parse {dir}/navigation.yaml", "missing field `end`"},
      {{{"navigation.yaml", "route: ~\n"}}, "Failed to parse {dir}/navigation.yaml", "expected struct RouteConfig"},
      {{{"navigation.yaml", "route:\n  start: ~\n  end:\n"}}, "Failed to parse {dir}/navigation.yaml",
       "route.start: invalid type: null, expected struct Coordinate"},
      {{{"navigation.yaml", "route: {start: {latitude: north}, end: }\n"}}, "Failed to parse {dir}/navigation.yaml",
       "route.start.latitude: invalid type: string \"north\", expected f64"},
      {{{"navigation.yaml", "route: {start: , end: , avoid_tolls: {de: yes}}\n"}},
       "Failed to parse {dir}/navigation.yaml", "route.avoid_tolls.de: invalid type: string \"yes\", expected a boolean"},
      {{{"navigation.yaml", "route: {start: , start: , end: }\n"}}, "Failed to parse {dir}/navigation.yaml",
       "duplicate field `start`"},
      {{{"navigation.yaml", "- route\n"}}, "Failed to parse {dir}/navigation.yaml", "expected struct NavigationConfig"},
      {{{"navigation.yaml", "route: {start: {address: \"\\0\"}, end: }\n"}}, "Failed to parse {dir}/navigation.yaml",
       "route.start.address: invalid value: string \"\\0\" holding a NUL character, expected a string without one"},
      {{{"navigation.yaml", "route: {start: , end: {address: \"Schaan\\0Kunstmuseum\"}}\n"}},
       "Failed to parse {dir}/navigation.yaml",
       "route.end.address: invalid value: string \"Schaan\\0Kunstmuseum\" holding a NUL character"},
      // EvConfig
      {{{"vehicles/korv_ane.yaml", "vehicle_mass_kg: ~\n"}},
       "Failed to parse vehicle config: {dir}/vehicles/korv_ane.yaml",
       "vehicle_mass_kg: invalid type: null, expected f32"},
      {{{"vehicles/korv_ane.yaml", "aero_factor:\n"}}, "Failed to parse vehicle config: {dir}/vehicles/korv_ane.yaml",
       "aero_factor: invalid type: null, expected f32"},
      {{{"vehicles/korv_ane.yaml", "battery_capacity_kwh: \"75\"\n"}},
       "Failed to parse vehicle config: {dir}/vehicles/korv_ane.yaml", "expected f32"},
      {{{"vehicles/korv_ane.yaml", "plug_types: ~\n"}}, "Failed to parse vehicle config: {dir}/vehicles/korv_ane.yaml",
       "plug_types: invalid type: null, expected a sequence"},
      {{{"vehicles/korv_ane.yaml", "plug_types: [CCS, [x]]\n"}},
       "Failed to parse vehicle config: {dir}/vehicles/korv_ane.yaml", "plug_types[1]"},
      {{{"vehicles/korv_ane.yaml", "speed_table: [1]\n"}}, "Failed to parse vehicle config: {dir}/vehicles/korv_ane.yaml",
       "expected a map"},
      {{{"vehicles/korv_ane.yaml", "plug_types: [CCS, \"Type 2\\0CCS\"]\n"}},
       "Failed to parse vehicle config: {dir}/vehicles/korv_ane.yaml",
       "plug_types[1]: invalid value: string \"Type 2\\0CCS\" holding a NUL character, expected a string without one"},
      {{{"vehicles/korv_ane.yaml", "forecast_intersection_min_out_degree: 1.5\n"}},
       "Failed to parse vehicle config: {dir}/vehicles/korv_ane.yaml", "expected u32"},
      {{{"vehicles/korv_ane.yaml", "name: a\nname: b\n"}},
       "Failed to parse vehicle config: {dir}/vehicles/korv_ane.yaml", "duplicate field `name`"},
      {{{"vehicles/korv_ane.yaml", "75\n"}}, "Failed to parse vehicle config: {dir}/vehicles/korv_ane.yaml",
       "expected struct EvConfig"},
      // the first failing file wins, and no vehicle file is needed before that
      {{{"database.yaml", "local: [\n"}, {"navigation.yaml", "route: [\n"}}, "Failed to parse {dir}/database.yaml",
       "line"},
      {{{"navigation.yaml", "route: ~\n"}, {"vehicles/korv_ane.yaml", nullptr}},
       "Failed to parse {dir}/navigation.yaml", "struct RouteConfig"},
  };
  // Each case gets its own directory, so files written for one case never reach the next.
  for (const auto& c : cases) {
    ConfigDir dir(c.files);
    // The trace labels a failure with the case's context and cause.
    SCOPED_TRACE(c.context + std::string(" / ") + c.cause);
    auto cfg = Config::load_from_dir(dir.str());
    ASSERT_FALSE(cfg);
    const auto& chain = cfg.error().chain();
    // Exactly two messages are expected, the context and then the reader's cause; on any other
    // count the first message is printed.
    ASSERT_EQ(chain.size(), 2u) << chain.front();
    // The context must match exactly once the temporary path is put in place of {dir}.
    EXPECT_EQ(chain[0], replace_dir(c.context, dir.str()));
    EXPECT_THAT(chain[1], HasSubstr(c.cause));
  }
}

// Each database fails in a different way while holding the same password: the password has the
// wrong type, appears twice, sits beside a bad port or a missing field, holds an unknown escape,
// or holds a NUL. In each case no message in the chain may contain any part of it. The NUL case
// contrasts with the database field, where the string is quoted in full.
TEST(LoadFromDir, NoMessageQuotesThePassword) {
  const char* databases[] = {
      "local: {host: h, port: 1, user: u, password: [s3cr3t-pw], database: d}\n",
      "local: {host: h, port: 1, user: u, password: {s3cr3t-pw: 1}, database: d}\n",
      "local: {host: h, port: 1, user: u, password: s3cr3t-pw, password: s3cr3t-pw, database: d}\n",
      "local: {host: h, port: 99999, user: u, password: s3cr3t-pw, database: d}\n",
      "local: {host: h, port: 1, user: u, password: \"s3cr3t-pw\\q\", database: d}\n",
      "local: {host: h, port: 1, user: u, password: \"s3cr3t-pw\\x\", database: d}\n",
      "local: {host: h, port: 1, user: u, password: s3cr3t-pw}\n",
      "local: {host: h, port: 1, user: u, password: \"s3cr3t-pw\\0\", database: d}\n",
  };
  for (const char* db : databases) {
    SCOPED_TRACE(db);
    ConfigDir dir(Files{{"database.yaml", db}});
    auto cfg = Config::load_from_dir(dir.str());
    ASSERT_FALSE(cfg);
    // Every message of the chain is searched, not just the first, since the cause is the one built
    // from the YAML value.
    for (const auto& m : cfg.error().chain()) {
      EXPECT_THAT(m, Not(HasSubstr("s3cr3t"))) << m;
      EXPECT_THAT(m, Not(HasSubstr("-pw"))) << m;
    }
  }
}
