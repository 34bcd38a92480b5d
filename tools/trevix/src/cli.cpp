/*
 * Parses the trevix command line from one table of subcommands. description() gives each
 * subcommand a default record and its options, and each option carries a setter made by
 * to<&Record::field>. try_parse rejects non-UTF-8 arguments, handles the root and `help` forms,
 * finds the subcommand and passes the rest to parse_command. parse_command checks each value
 * against its option's kind and collects raw strings by option id. build then applies the setters,
 * in table order, onto a copy of the defaults. Errors and help come back as CliExit with a status
 * and a stream choice; parse prints them and exits the process.
 */
#include "cli.hpp"

#include <fmt/format.h>

#include "app.hpp"
#include "korvane_routing/core/console.hpp"
#include "korvane_routing/core/unicode.hpp"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <system_error>

namespace trevix {
namespace {

using korvane_routing::unicode::echoed;

// Flag takes no value, List splits on commas and may repeat, Float and Count must pass to_float or
// to_count, and Text is taken as given.
enum class Kind { Text, Float, Count, Flag, List };

// Stores an option's raw values (already checked to read as its kind) into
// its field of the command's record.
using Setter = void (*)(Commands& record, const std::vector<std::string>& values);

struct OptionDecl {
  std::string_view id;  // the record field; the long name is id with "_" -> "-"
  // 0 means the option has no short form.
  char short_name = 0;
  std::string_view value_name;  // empty for the flag
  Kind kind = Kind::Text;
  // Shown only in help. The value actually used comes from CommandDecl::defaults, so the two must
  // be changed together.
  std::string_view default_text;
  std::string_view help;
  Setter set = nullptr;
};

struct CommandDecl {
  std::string_view name;
  std::string_view about;
  Commands defaults;  // the record before any option is applied
  std::vector<OptionDecl> options;
};

std::optional<double> to_float(std::string_view s);
std::optional<std::uint64_t> to_count(std::string_view s);

// The single-value overloads read front(). That is always present, since every non-flag option
// stores at least one string, even an empty one.
void store(std::string& field, const std::vector<std::string>& v) { field = v.front(); }
void store(std::optional<std::string>& field, const std::vector<std::string>& v) { field = v.front(); }
// The dereference relies on parse_command having already rejected any text that to_float cannot
// read; to_count plays the same role for counts.
void store(double& field, const std::vector<std::string>& v) { field = *to_float(v.front()); }
void store(std::optional<double>& field, const std::vector<std::string>& v) { field = to_float(v.front()); }
void store(std::uint64_t& field, const std::vector<std::string>& v) { field = *to_count(v.front()); }
void store(std::optional<std::vector<std::string>>& field, const std::vector<std::string>& v) { field = v; }
// A flag arrives with an empty vector; being present is what sets it.
void store(bool& field, const std::vector<std::string>&) { field = true; }

// Recovers the record type from a pointer-to-member type, so to<&Calculate::target> knows which
// Commands alternative to std::get.
template <class M>
struct MemberOf;
template <class R, class T>
struct MemberOf<T R::*> {
  using Record = R;
};

// The setter of one record field, e.g. `to<&Calculate::target>`.
template <auto Member>
void to(Commands& record, const std::vector<std::string>& values) {
  // std::get throws std::bad_variant_access if `record` holds another command. build avoids this
  // by starting from the command's own defaults.
  store(std::get<typename MemberOf<decltype(Member)>::Record>(record).*Member, values);
}

// The facility that `calculate` fills with the database road network.
constexpr std::string_view kGraphFacility = "road_graph";
// Shared by calculate and calculate-fast, so their charge help reads the same.
constexpr std::string_view kChargeInitialHelp =
    "Initial battery charge in kWh (EV profiles only, default: battery capacity)";
constexpr std::string_view kChargeMinHelp =
    "Minimum battery reserve in kWh -- never route below this (EV profiles only, default: 10% capacity)";

// Built once on first use. Its order sets both the help listing and the indices find_command
// returns.
const std::vector<CommandDecl>& description() {
  static const std::vector<CommandDecl> commands = {
      {"calculate",
       "Calculate route from config file",
       Calculate{},
       {
           {"config_dir", 0, "CONFIG_DIR", Kind::Text, "config", "Path to shared config directory",
            to<&Calculate::config_dir>},
           {"target", 't', "TARGET", Kind::Text, "master", "Target database: master or local", to<&Calculate::target>},
           {"start_lat", 0, "START_LAT", Kind::Float, "", "Override start latitude", to<&Calculate::start_lat>},
           {"start_lon", 0, "START_LON", Kind::Float, "", "Override start longitude", to<&Calculate::start_lon>},
           {"end_lat", 0, "END_LAT", Kind::Float, "", "Override end latitude", to<&Calculate::end_lat>},
           {"end_lon", 0, "END_LON", Kind::Float, "", "Override end longitude", to<&Calculate::end_lon>},
           {"start_address", 0, "START_ADDRESS", Kind::Text, "",
            "Override start point with an address / POI / station search (resolved via `addresses` view)",
            to<&Calculate::start_address>},
           {"end_address", 0, "END_ADDRESS", Kind::Text, "",
            "Override end point with an address / POI / station search (resolved via `addresses` view)",
            to<&Calculate::end_address>},
           {"bbox_margin", 0, "BBOX_MARGIN", Kind::Float, "0.1",
            "Use bounding box around route (degrees) to limit data loading", to<&Calculate::bbox_margin>},
           {"profile", 0, "PROFILE", Kind::Text, "", "Routing profile: car-fast, car-short", to<&Calculate::profile>},
           {"avoid_tolls", 0, "AVOID_TOLLS", Kind::List, "",
            "Countries where tolls should be avoided (comma-separated ISO codes, overrides config)",
            to<&Calculate::avoid_tolls>},
           {"allow_tolls", 0, "ALLOW_TOLLS", Kind::List, "",
            "Countries where tolls should be allowed (comma-separated ISO codes, overrides config)",
            to<&Calculate::allow_tolls>},
           {"allow_all_tolls", 0, "", Kind::Flag, "", "Allow tolls everywhere (ignore config defaults)",
            to<&Calculate::allow_all_tolls>},
           {"initial_charge", 0, "INITIAL_CHARGE", Kind::Float, "", kChargeInitialHelp, to<&Calculate::initial_charge>},
           {"min_charge", 0, "MIN_CHARGE", Kind::Float, "", kChargeMinHelp, to<&Calculate::min_charge>},
           {"output", 'o', "OUTPUT", Kind::Text, "",
            "Output file path for route (GeoJSON format). Includes geometry, elevation profile, and route "
            "metadata", to<&Calculate::output>},
       }},
      {"calculate-fast",
       "Calculate route using the binary graph file (fast, no database needed)",
       CalculateFast{},
       {
           {"graph_file", 'g', "GRAPH_FILE", Kind::Text, "routing_graph.bin", "Path to the binary graph file",
            to<&CalculateFast::graph_file>},
           {"config_dir", 0, "CONFIG_DIR", Kind::Text, "config", "Path to shared config directory",
            to<&CalculateFast::config_dir>},
           {"target", 't', "TARGET", Kind::Text, "master", "Target database (only used for address resolution)",
            to<&CalculateFast::target>},
           {"start_lat", 0, "START_LAT", Kind::Float, "", "Start latitude", to<&CalculateFast::start_lat>},
           {"start_lon", 0, "START_LON", Kind::Float, "", "Start longitude", to<&CalculateFast::start_lon>},
           {"end_lat", 0, "END_LAT", Kind::Float, "", "End latitude", to<&CalculateFast::end_lat>},
           {"end_lon", 0, "END_LON", Kind::Float, "", "End longitude", to<&CalculateFast::end_lon>},
           {"start_address", 0, "START_ADDRESS", Kind::Text, "", "Override start point with an address search",
            to<&CalculateFast::start_address>},
           {"end_address", 0, "END_ADDRESS", Kind::Text, "", "Override end point with an address search",
            to<&CalculateFast::end_address>},
           {"profile", 0, "PROFILE", Kind::Text, "car-fast",
            "Routing profile: car-fast, car-short, ev-default, ev-efficient", to<&CalculateFast::profile>},
           {"avoid_tolls", 0, "AVOID_TOLLS", Kind::List, "",
            "Countries where tolls should be avoided (comma-separated ISO codes)", to<&CalculateFast::avoid_tolls>},
           {"allow_all_tolls", 0, "", Kind::Flag, "", "Allow tolls everywhere", to<&CalculateFast::allow_all_tolls>},
           {"initial_charge", 0, "INITIAL_CHARGE", Kind::Float, "", kChargeInitialHelp,
            to<&CalculateFast::initial_charge>},
           {"min_charge", 0, "MIN_CHARGE", Kind::Float, "", kChargeMinHelp, to<&CalculateFast::min_charge>},
           {"output", 'o', "OUTPUT", Kind::Text, "", "Output file path for route (GeoJSON format)",
            to<&CalculateFast::output>},
           {"max_steps", 0, "MAX_STEPS", Kind::Count, "50000000", "Maximum search steps (default: 50 million)",
            to<&CalculateFast::max_steps>},
       }},
      {"analyse",
       "Analyze the routing graph to diagnose connectivity issues",
       Analyse{},
       {
           {"config_dir", 0, "CONFIG_DIR", Kind::Text, "config", "Path to shared config directory",
            to<&Analyse::config_dir>},
           {"target", 't', "TARGET", Kind::Text, "master", "Target database: master or local", to<&Analyse::target>},
           {"bbox_margin", 0, "BBOX_MARGIN", Kind::Float, "",
            "Use bounding box around route (degrees) to limit data loading. If not specified, analyzes entire "
            "database", to<&Analyse::bbox_margin>},
           {"output", 'o', "OUTPUT", Kind::Text, "", "Optional output file path for detailed results (JSON format)",
            to<&Analyse::output>},
       }},
  };
  return commands;
}

// For example, "start_lat" becomes "--start-lat".
std::string long_name(std::string_view id) {
  std::string s = "--";
  for (char c : id) s += c == '_' ? '-' : c;
  return s;
}

// "--target <TARGET>" as help and errors show an option.
std::string display(const OptionDecl& o) {
  std::string s = long_name(o.id);
  // Flags show their long name alone, e.g. "--allow-all-tolls".
  if (o.kind != Kind::Flag) s += fmt::format(" <{}>", o.value_name);
  return s;
}

std::optional<double> to_float(std::string_view s) {
  // One leading '+' is dropped because from_chars rejects it, unless a sign follows. "+1.5" reads
  // as 1.5, while "+-1" and a bare "+" stay as they are and fail.
  if (s.size() > 1 && s[0] == '+' && s[1] != '-' && s[1] != '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  double v = 0;
  // General format accepts decimal and exponent forms but not hex.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  // Trailing text is refused, so "1.5x" fails rather than reading as 1.5.
  if (end != s.data() + s.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Too large or too small for a double: rounds to infinity or zero, as
    // decimal text in a 64-bit float does.
    std::string z(s);
    return std::strtod(z.c_str(), nullptr);
  }
  if (ec != std::errc()) return std::nullopt;
  return v;
}

std::optional<std::uint64_t> to_count(std::string_view s) {
  // The first character must be a digit after an optional '+', so "-1" and " 1" fail.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] < '0' || s[0] > '9') return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  // A value above the 64-bit range, such as "18446744073709551616", reports out of range and is
  // refused.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Only '/' is treated as a separator. "/usr/bin/" leaves an empty name, which falls back to
// "trevix".
std::string program_name(std::span<const std::string> args) {
  if (args.empty()) return "trevix";
  std::string_view p = args[0];
  std::size_t slash = p.rfind('/');
  if (slash != std::string_view::npos) p.remove_prefix(slash + 1);
  return p.empty() ? "trevix" : std::string(p);
}

std::string root_usage(const std::string& prog) { return fmt::format("Usage: {} <COMMAND>\n", prog); }
std::string command_usage(const std::string& prog, const CommandDecl& c) {
  return fmt::format("Usage: {} {} [OPTIONS]\n", prog, c.name);
}

std::string root_help(const std::string& prog) {
  std::string s = fmt::format("Calculate routes using Postgres Master DB and {}\n\n", kGraphFacility);
  s += root_usage(prog);
  s += "\nCommands:\n";
  // Names are padded to 16 columns; a longer name pushes its text right instead of being cut.
  for (const auto& c : description()) s += fmt::format("  {:<16}{}\n", c.name, c.about);
  s += fmt::format("  {:<16}{}\n", "help", "Print this message or the help of the given subcommand");
  s += "\nOptions:\n  -h, --help  Print help\n";
  return s;
}

std::string command_help(const std::string& prog, const CommandDecl& c) {
  std::string s = fmt::format("{}\n\n", c.about);
  s += command_usage(prog, c);
  s += "\nOptions:\n";
  // Rows are gathered first so the left column can be padded to its widest entry. Options without
  // a short form get four spaces so their long names line up with "-g, --graph-file".
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& o : c.options) {
    std::string left = o.short_name ? fmt::format("-{}, ", o.short_name) : std::string("    ");
    left += display(o);
    std::string right(o.help);
    if (!o.default_text.empty()) right += fmt::format(" [default: {}]", o.default_text);
    rows.emplace_back(std::move(left), std::move(right));
  }
  rows.emplace_back("-h, --help", "Print help");
  std::size_t width = 0;
  for (const auto& r : rows) width = std::max(width, r.first.size());
  for (const auto& [left, right] : rows) s += fmt::format("  {:<{}}  {}\n", left, width, right);
  return s;
}

CliExit usage_error(const std::string& message, const std::string& usage, std::string_view help_hint) {
  // Every usage error uses exit status 2 and goes to stderr, with the usage line and a hint to run
  // --help.
  return {2, true, fmt::format("error: {}\n\n{}\nFor more information, try '{}'.\n", message, usage, help_hint)};
}

// Raw values of one subcommand call, by option id; repeats are refused while
// parsing, so only the lists hold more than one.
using Values = std::map<std::string_view, std::vector<std::string>>;

// Options absent from `values` keep their default; a flag present with an empty vector still has
// its setter called.
Commands build(const CommandDecl& command, const Values& values) {
  Commands record = command.defaults;
  for (const auto& o : command.options)
    if (auto it = values.find(o.id); it != values.end()) o.set(record, it->second);
  return record;
}

std::variant<Cli, CliExit> parse_command(const std::string& prog, std::size_t index,
                                         std::span<const std::string> rest) {
  const CommandDecl& command = description()[index];
  const std::string usage = command_usage(prog, command);
  Values values;
  bool options_ended = false;

  for (std::size_t i = 0; i < rest.size(); ++i) {
    const std::string& arg = rest[i];
    // A lone "-", any plain word and everything after "--" are refused, because no subcommand
    // takes positional arguments.
    if (options_ended || arg.size() < 2 || arg[0] != '-')
      return usage_error(fmt::format("unexpected argument '{}' found", echoed(arg)), usage, "--help");
    if (arg == "--") {
      options_ended = true;
      continue;
    }
    // Help wins as soon as it is seen, and any arguments after it are left unchecked.
    if (arg == "-h" || arg == "--help") return CliExit{0, false, command_help(prog, command)};

    const OptionDecl* opt = nullptr;
    std::optional<std::string> attached;
    // Long form: the name runs up to '=', so "--target=local" attaches "local". A name with no
    // match leaves opt null.
    if (arg[1] == '-') {
      std::size_t eq = arg.find('=');
      std::string_view name = std::string_view(arg).substr(0, eq);
      for (const auto& o : command.options)
        if (long_name(o.id) == name) opt = &o;
      if (opt && eq != std::string::npos) attached = arg.substr(eq + 1);
    } else {
      for (const auto& o : command.options)
        if (o.short_name == arg[1]) opt = &o;
      // Short form: "-tlocal" and "-t=local" both attach "local"; "-t" alone takes the next
      // argument.
      if (opt && arg.size() > 2) attached = arg.substr(arg[2] == '=' ? 3 : 2);
    }
    if (!opt) return usage_error(fmt::format("unexpected argument '{}' found", echoed(arg)), usage, "--help");

    // Repeats are refused except for lists, which accumulate: "--avoid-tolls de --avoid-tolls at"
    // yields ["de", "at"].
    if (opt->kind != Kind::List && values.contains(opt->id))
      return usage_error(fmt::format("the argument '{}' cannot be used multiple times", display(*opt)), usage,
                         "--help");

    if (opt->kind == Kind::Flag) {
      if (attached)
        return usage_error(fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                                       echoed(*attached), display(*opt)),
                           usage, "--help");
      // Creates an empty entry, which is how build later sees the flag as given.
      values[opt->id];
      continue;
    }

    std::string value;
    if (attached) {
      value = *attached;
    } else {
      // A following "-..." is an option, never this option's value: negative
      // numbers must be attached with "=".
      if (i + 1 >= rest.size() || (rest[i + 1].size() > 1 && rest[i + 1][0] == '-'))
        return usage_error(fmt::format("a value is required for '{}' but none was supplied", display(*opt)), usage,
                           "--help");
      // The value is taken from the next argument, which the loop then skips. A lone "-" passes
      // the check above and becomes the value.
      value = rest[++i];
    }

    // Text and List values are not checked here.
    bool ok = true;
    if (opt->kind == Kind::Float) ok = to_float(value).has_value();
    if (opt->kind == Kind::Count) ok = to_count(value).has_value();
    if (!ok) {
      std::string_view why = opt->kind == Kind::Float ? "invalid float literal" : "invalid unsigned integer";
      return usage_error(fmt::format("invalid value '{}' for '{}': {}", echoed(value), display(*opt), why), usage,
                         "--help");
    }

    // Splitting keeps empty pieces: "de,,at" gives "de", "", "at", and an empty value gives one
    // empty string.
    auto& slot = values[opt->id];
    if (opt->kind == Kind::List) {
      std::size_t start = 0;
      while (true) {
        std::size_t comma = value.find(',', start);
        slot.push_back(value.substr(start, comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    } else {
      slot.push_back(std::move(value));
    }
  }
  return Cli{build(command, values)};
}

}  // namespace

std::variant<Cli, CliExit> Cli::try_parse(std::span<const std::string> args) {
  const std::string prog = program_name(args);
  // With no subcommand, the root help goes to stderr with status 2, unlike an explicit --help.
  if (args.size() <= 1) return CliExit{2, true, root_help(prog)};
  std::span<const std::string> rest = args.subspan(1);
  // Every argument is checked before any is read, so invalid UTF-8 anywhere fails at the root
  // level.
  for (const auto& a : rest)
    if (!korvane_routing::unicode::is_valid_utf8(a))
      return usage_error("invalid UTF-8 was detected in one or more arguments", root_usage(prog), "--help");

  const std::string& first = rest[0];
  if (first == "-h" || first == "--help") return CliExit{0, false, root_help(prog)};

  auto find_command = [](std::string_view name) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < description().size(); ++i)
      if (description()[i].name == name) return i;
    return std::nullopt;
  };

  // "help calculate" prints that command's help. An unknown name, or "help calculate extra", is an
  // error that names the offending word.
  if (first == "help") {
    if (rest.size() == 1 || rest[1] == "-h" || rest[1] == "--help") return CliExit{0, false, root_help(prog)};
    auto index = find_command(rest[1]);
    if (!index || rest.size() > 2) {
      const std::string& bad = index ? rest[2] : rest[1];
      return usage_error(fmt::format("unrecognized subcommand '{}'", echoed(bad)), root_usage(prog), "--help");
    }
    return CliExit{0, false, command_help(prog, description()[*index])};
  }
  // An option placed before any subcommand is refused at the root.
  if (first.size() > 1 && first[0] == '-')
    return usage_error(fmt::format("unexpected argument '{}' found", echoed(first)), root_usage(prog), "--help");
  auto index = find_command(first);
  if (!index)
    return usage_error(fmt::format("unrecognized subcommand '{}'", echoed(first)), root_usage(prog), "--help");
  return parse_command(prog, *index, rest.subspan(1));
}

Cli Cli::parse(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  auto parsed = try_parse(args);
  // Only here does control return to the caller; every other path leaves through std::exit.
  if (auto* cli = std::get_if<Cli>(&parsed)) return std::move(*cli);
  const auto& exit = std::get<CliExit>(parsed);
  if (exit.to_stderr) {
    std::fwrite(exit.text.data(), 1, exit.text.size(), stderr);
    std::fflush(stderr);
    std::exit(exit.status);
  }
  // Help asked for is output like a report: lost, it fails the run.
  korvane_routing::console::print(exit.text);
  // After help has been printed, the exit status is whatever finish({}) returns.
  std::exit(exit.status == 0 ? finish({}) : exit.status);
}

}  // namespace trevix
