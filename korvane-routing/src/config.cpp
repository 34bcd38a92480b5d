/*
 * Loads database.yaml, navigation.yaml and vehicles/<vehicle>.yaml from a directory into a Config,
 * and builds the database connection string. Each file is read with a size cap and a UTF-8 check,
 * then parsed by yaml-cpp and must hold exactly one document. A small typed layer reads the tree:
 * Doc::kind classifies nodes by the YAML 1.2 core schema and tells an empty value from a written
 * null, the scalar readers return typed values or errors with their location, and read_record maps
 * each record's declared keys onto its members through tables of Field entries. The navigation
 * file has to be read before the vehicle file, because it names the vehicle. Errors carry the key
 * path and the line and column, and secret values are described by kind only.
 */
#include "korvane_routing/config.hpp"

#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "korvane_routing/core/files.hpp"
#include "korvane_routing/core/unicode.hpp"

namespace korvane_routing::config {

namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- files

// A configuration file is a few hundred bytes; anything near this size is a
// mistake (or /dev/zero behind a link) and would only exhaust memory.
constexpr std::uint64_t kMaxFileBytes = 16 * 1024 * 1024;

// The size in the message is either the size the file reports or the number of bytes read so far.
std::unexpected<Error> too_large(std::uint64_t bytes) {
  return fail(fmt::format("File too large ({} bytes, at most 16 MiB)", bytes));
}

// The file's identity goes into `id` as soon as the file is open. The reported size is checked
// first, and the running total is checked again during the reads, because the size can change
// after the first check.
Result<std::string> read_utf8_file(const fs::path& path, files::FileId& id) {
  KR_TRY(files::InputFile file, files::open_regular(path.string()));
  id = file.id();
  if (file.size() > kMaxFileBytes) return too_large(file.size());
  std::string text;
  char buf[65536];
  // Reads to end of file in 64 KiB chunks; a read cut short by a signal (EINTR) is retried, and
  // any other failure returns the system message for errno.
  for (;;) {
    const ssize_t got = ::read(file.fd(), buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(std::system_category().message(errno));
    }
    if (got == 0) break;
    text.append(buf, static_cast<std::size_t>(got));
    // A file that grows while it is read.
    if (text.size() > kMaxFileBytes) return too_large(text.size());
  }
  // The whole text must be valid UTF-8 before it is parsed; the error gives the byte offset of the
  // first bad sequence.
  if (auto bad = unicode::first_invalid_utf8(text))
    return fail(fmt::format("stream did not contain valid UTF-8 (invalid byte at offset {})", *bad));
  return text;
}

// ---------------------------------------------------------------- YAML values

enum class Kind { Empty, Null, Text, Int, Float, Bool, Map, Seq };

// An empty string fails, so "", "0x" and a bare "+" are not numbers.
bool all_of(std::string_view s, bool (*pred)(char)) {
  if (s.empty()) return false;
  for (char c : s)
    if (!pred(c)) return false;
  return true;
}
bool is_dec(char c) { return c >= '0' && c <= '9'; }
bool is_oct(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) { return is_dec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string_view strip_sign(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  return s;
}

// YAML 1.2 core schema: the plain scalars that read as numbers and booleans.
bool is_core_int(std::string_view s) {
  // Octal and hex take no sign and only lowercase prefixes, so "-0x1F" and "0X1F" read as text;
  // decimals may be signed and have leading zeros, such as "+12" or "007".
  if (s.starts_with("0o")) return all_of(s.substr(2), is_oct);
  if (s.starts_with("0x")) return all_of(s.substr(2), is_hex);
  return all_of(strip_sign(s), is_dec);
}

// .nan takes no sign but .inf may have one: "-.inf" is a float, while "-.nan" fails here and in
// is_core_float as well, so it reads as text.
bool is_special_float(std::string_view s) {
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return true;
  s = strip_sign(s);
  return s == ".inf" || s == ".Inf" || s == ".INF";
}

// Takes an optional sign, digits with an optional fraction, and an optional exponent: "1.", ".5",
// "1e3" and "-2.5E-3" pass, while ".", "e3" and "1e" fail. A "1e" fails because all_of rejects the
// empty exponent digits.
bool is_core_float(std::string_view s) {
  if (is_special_float(s)) return true;
  s = strip_sign(s);
  std::size_t i = 0, int_digits = 0, frac_digits = 0;
  while (i < s.size() && is_dec(s[i])) ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_dec(s[i])) ++i, ++frac_digits;
    if (int_digits == 0 && frac_digits == 0) return false;
  } else if (int_digits == 0) {
    return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!all_of(s.substr(i), is_dec)) return false;
    i = s.size();
  }
  return i == s.size();
}

// Only these six spellings count, so "yes" and "on" read as text.
bool is_core_bool(std::string_view s) {
  return s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE";
}

// One parsed file: its text (for telling an empty value from a written null)
// and its single document.
struct Doc {
  // The text exactly as it was given to yaml-cpp, with the BOM already removed, so node marks
  // index straight into it.
  std::string_view src;

  // yaml-cpp gives the same null node for "key:" and "key: ~"; the text at
  // the node's position tells them apart. An empty value borrows the mark of
  // the next token, which may itself be a key spelled "~" or "null", hence
  // the check for a following colon.
  bool written_null(const YAML::Node& n) const {
    // A node without a mark, or with a position outside the text, is not a written null.
    const YAML::Mark m = n.Mark();
    if (m.is_null() || m.pos < 0 || static_cast<std::size_t>(m.pos) >= src.size()) return false;
    const std::string_view rest = src.substr(static_cast<std::size_t>(m.pos));
    for (std::string_view w : {"~", "null", "Null", "NULL"}) {
      if (!rest.starts_with(w)) continue;
      std::size_t q = w.size();
      while (q < rest.size() && (rest[q] == ' ' || rest[q] == '\t')) ++q;
      if (q == rest.size()) return true;
      const char c = rest[q];
      // The first null word that matches decides. After it may come blanks, then the end of the
      // text, a line end, a comment or a flow separator; "null:" (a key) or "nullable" gives
      // false.
      return c == '\n' || c == '\r' || c == '#' || c == ',' || c == ']' || c == '}';
    }
    return false;
  }

  // Scalars tagged "!" (the non-specific tag of a quoted scalar) or !!str are always Text, so "42"
  // in quotes stays a string. Plain scalars are tested as bool, then int, then float, and fall
  // back to text.
  Kind kind(const YAML::Node& n) const {
    switch (n.Type()) {
      case YAML::NodeType::Map: return Kind::Map;
      case YAML::NodeType::Sequence: return Kind::Seq;
      // Any other node type, such as an undefined node, reads as Empty, the same as "key:".
      case YAML::NodeType::Null: return written_null(n) ? Kind::Null : Kind::Empty;
      case YAML::NodeType::Scalar: break;
      default: return Kind::Empty;
    }
    const std::string& tag = n.Tag();
    // The explicit tag !!null marks a scalar as Null whatever it says.
    if (tag == "!" || tag == "tag:yaml.org,2002:str") return Kind::Text;
    if (tag == "tag:yaml.org,2002:null") return Kind::Null;
    const std::string& s = n.Scalar();
    if (is_core_bool(s)) return Kind::Bool;
    if (is_core_int(s)) return Kind::Int;
    if (is_core_float(s)) return Kind::Float;
    return Kind::Text;
  }
};

std::string at(const YAML::Node& n) {
  const YAML::Mark m = n.Mark();
  if (m.is_null()) return {};
  return fmt::format(" at line {} column {}", m.line + 1, m.column + 1);
}

// Builds "<path>: <what> at line L column C"; at the root, where the path is empty, the path and
// colon are left out.
std::unexpected<Error> reader_error(const std::string& path, const YAML::Node& where, std::string_view what) {
  return fail(fmt::format("{}{}{}", path.empty() ? "" : path + ": ", what, at(where)));
}

// A value from the file as a message shows it: cut as every echoed text is,
// and escaped for the double quotes it stands between.
std::string shown(std::string_view s) { return unicode::escape(unicode::cut(s, unicode::kEchoedChars)); }
std::string quoted_text(std::string_view s) { return "\"" + shown(s) + "\""; }

// What was found, for a type error. `secret` values are described by kind only.
std::string found(const Doc& d, const YAML::Node& n, bool secret) {
  // Empty and Null are both shown as null, because yaml-cpp builds the same node for both.
  switch (d.kind(n)) {
    case Kind::Empty:
    case Kind::Null: return "null";
    case Kind::Map: return "map";
    case Kind::Seq: return "sequence";
    default: break;
  }
  // A secret scalar's text is never read for the message.
  if (secret) return "a scalar";
  const std::string& s = n.Scalar();
  switch (d.kind(n)) {
    case Kind::Int: return fmt::format("integer `{}`", shown(s));
    case Kind::Float: return fmt::format("floating point `{}`", shown(s));
    case Kind::Bool: return fmt::format("boolean `{}`", shown(s));
    default: return "string " + quoted_text(s);
  }
}

std::unexpected<Error> type_error(const Doc& d, const YAML::Node& n, const std::string& path, std::string_view expected,
                                  bool secret = false) {
  return reader_error(path, n, fmt::format("invalid type: {}, expected {}", found(d, n, secret), expected));
}

// "route" and "start" give "route.start"; at the root the key stands alone.
std::string join(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

// ---------------------------------------------------------------- scalars

// YAML lets a quoted text hold a NUL ("\0"), but neither the database nor
// the C interfaces to its client can carry one: the text would reach them
// cut at the NUL and mean something else (an empty search term matches
// every address). Such a text is refused where it is read.
Result<std::string> read_text_kept(const Doc& d, const YAML::Node& n, const std::string& path, bool secret) {
  // Every scalar kind is accepted as text, so a plain 42 or true reads as the string "42" or
  // "true".
  switch (d.kind(n)) {
    case Kind::Empty:
    case Kind::Null:
    case Kind::Map:
    case Kind::Seq: return type_error(d, n, path, "a string", secret);
    default: break;
  }
  const std::string& s = n.Scalar();
  // The text is quoted in the error only when it is not secret.
  if (s.find('\0') != std::string::npos)
    return reader_error(path, n,
                        fmt::format("invalid value: {} holding a NUL character, expected a string without one",
                                    secret ? std::string("a string") : "string " + quoted_text(s)));
  return s;
}

Result<std::string> read_text(const Doc& d, const YAML::Node& n, const std::string& path) {
  return read_text_kept(d, n, path, false);
}

// Its errors describe a wrong value by kind only.
Result<std::string> read_secret_text(const Doc& d, const YAML::Node& n, const std::string& path) {
  return read_text_kept(d, n, path, true);
}

// An empty value and a written null both give nullopt; anything else must be text.
Result<std::optional<std::string>> read_opt_text(const Doc& d, const YAML::Node& n, const std::string& path) {
  const Kind k = d.kind(n);
  if (k == Kind::Empty || k == Kind::Null) return std::nullopt;
  KR_TRY(std::string s, read_text(d, n, path));
  return s;
}

// Magnitude of an integer literal, or nullopt when it does not fit 64 bits.
std::optional<std::uint64_t> int_magnitude(std::string_view s) {
  // Only decimals may carry a sign, and it is stripped here, so the caller has to check for '-'.
  // from_chars must use up the whole rest; a value that overflows, such as 18446744073709551616,
  // or an empty body after "0x", gives nullopt.
  int base = 10;
  if (s.starts_with("0o")) {
    base = 8;
    s.remove_prefix(2);
  } else if (s.starts_with("0x")) {
    base = 16;
    s.remove_prefix(2);
  } else {
    s = strip_sign(s);
  }
  std::uint64_t v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// Integers and floats are both accepted. A value that reads but does not convert (a hex number
// above 64 bits, or a decimal such as 1e400 that from_chars reports as out of range) falls through
// to the "invalid value" error.
Result<double> read_number(const Doc& d, const YAML::Node& n, const std::string& path, std::string_view expected) {
  const Kind k = d.kind(n);
  if (k != Kind::Int && k != Kind::Float) return type_error(d, n, path, expected);
  const std::string& s = n.Scalar();
  if (is_special_float(s)) {
    // NaN is spotted by its suffix and infinity by its sign: "-.inf" gives minus infinity, and
    // ".inf" or "+.inf" gives plus infinity.
    if (s.ends_with("nan") || s.ends_with("NaN") || s.ends_with("NAN")) return std::numeric_limits<double>::quiet_NaN();
    return s[0] == '-' ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (s.starts_with("0o") || s.starts_with("0x")) {
    if (auto m = int_magnitude(s)) return static_cast<double>(*m);
  } else {
    // from_chars does not accept a leading '+', so it is removed; a '-' is left for from_chars to
    // read.
    const std::string_view body = s[0] == '+' ? std::string_view(s).substr(1) : std::string_view(s);
    double v = 0;
    const auto r = std::from_chars(body.data(), body.data() + body.size(), v);
    if (r.ec == std::errc() && r.ptr == body.data() + body.size()) return v;
  }
  return reader_error(path, n, fmt::format("invalid value: {}, expected {}", found(d, n, false), expected));
}

Result<double> read_f64(const Doc& d, const YAML::Node& n, const std::string& path) {
  return read_number(d, n, path, "f64");
}

// Narrowed from the 64-bit reading, as a 32-bit key stores it.
Result<float> read_f32(const Doc& d, const YAML::Node& n, const std::string& path) {
  // NaN and the infinities are passed on unchanged.
  KR_TRY(double v, read_number(d, n, path, "f32"));
  return static_cast<float>(v);
}

Result<std::optional<float>> read_opt_f32(const Doc& d, const YAML::Node& n, const std::string& path) {
  const Kind k = d.kind(n);
  if (k == Kind::Empty || k == Kind::Null) return std::nullopt;
  KR_TRY(float v, read_f32(d, n, path));
  return v;
}

template <class U>
Result<U> read_unsigned(const Doc& d, const YAML::Node& n, const std::string& path, std::string_view expected) {
  if (d.kind(n) != Kind::Int) return type_error(d, n, path, expected);
  const std::string& s = n.Scalar();
  const auto m = int_magnitude(s);
  // "-0" gives zero and is accepted, while "-5" is refused. When the magnitude failed, value_or(1)
  // only fills the flag, because !m already leads to the error.
  const bool negative = s[0] == '-' && m.value_or(1) != 0;  // "-0" is zero
  // Values above U's limit are refused; 70000 for a u16 is an error, not a wrapped value.
  if (!m || negative || *m > std::numeric_limits<U>::max())
    return reader_error(path, n, fmt::format("invalid value: integer `{}`, expected {}", shown(s), expected));
  return static_cast<U>(*m);
}

Result<bool> read_bool(const Doc& d, const YAML::Node& n, const std::string& path) {
  if (d.kind(n) != Kind::Bool) return type_error(d, n, path, "a boolean");
  // Kind::Bool allows only the six core spellings, so the first letter is enough to decide.
  const char c = n.Scalar()[0];
  return c == 't' || c == 'T';
}

Result<std::uint16_t> read_u16(const Doc& d, const YAML::Node& n, const std::string& path) {
  return read_unsigned<std::uint16_t>(d, n, path, "u16");
}

Result<std::optional<std::uint32_t>> read_opt_u32(const Doc& d, const YAML::Node& n, const std::string& path) {
  const Kind k = d.kind(n);
  if (k == Kind::Empty || k == Kind::Null) return std::nullopt;
  KR_TRY(std::uint32_t v, read_unsigned<std::uint32_t>(d, n, path, "u32"));
  return v;
}

// ---------------------------------------------------------------- collections

// Lists, maps and records that are not optional read as empty when nothing
// follows their key; a written null is a type error.
Result<std::vector<std::string>> read_text_list(const Doc& d, const YAML::Node& n, const std::string& path) {
  // Each element is read at a path like "plug_types[2]", and the first bad element stops the read.
  std::vector<std::string> out;
  if (d.kind(n) == Kind::Empty) return out;
  if (d.kind(n) != Kind::Seq) return type_error(d, n, path, "a sequence");
  for (std::size_t i = 0; i < n.size(); ++i) {
    KR_TRY(std::string s, read_text(d, n[i], fmt::format("{}[{}]", path, i)));
    out.push_back(std::move(s));
  }
  return out;
}

// Later entries replace earlier ones with the same key.
template <class V, class ReadV>
Result<std::map<std::string, V>> read_map(const Doc& d, const YAML::Node& n, const std::string& path, ReadV read_v) {
  // Keys are read as text, so a key written 1 becomes "1"; the child path uses the key cut and
  // escaped by shown. A null value in a bool or f32 map is a type error.
  std::map<std::string, V> out;
  if (d.kind(n) == Kind::Empty) return out;
  if (d.kind(n) != Kind::Map) return type_error(d, n, path, "a map");
  for (auto it = n.begin(); it != n.end(); ++it) {
    KR_TRY(std::string key, read_text(d, it->first, path));
    KR_TRY(V value, read_v(d, it->second, join(path, shown(key))));
    out.insert_or_assign(std::move(key), std::move(value));
  }
  return out;
}

Result<std::map<std::string, bool>> read_bool_map(const Doc& d, const YAML::Node& n, const std::string& path) {
  return read_map<bool>(d, n, path, read_bool);
}

Result<std::map<std::string, float>> read_f32_map(const Doc& d, const YAML::Node& n, const std::string& path) {
  return read_map<float>(d, n, path, read_f32);
}

// One declared key of record R: its name, how its value is read into the
// record, and whether the record needs it.
template <class R>
struct Field {
  std::string_view name;
  // Gets the joined field path and writes its result straight into the record.
  Status (*read)(const Doc&, const YAML::Node&, const std::string& path, R& record);
  bool required = false;
};

// Gets the record type from a pointer to a member, so read_into's record parameter follows from
// Member alone.
template <class M>
struct MemberOf;
template <class R, class T>
struct MemberOf<T R::*> {
  using Record = R;
};

// The reader of one field: `Read` fills the member `Member`.
template <auto Member, auto Read>
Status read_into(const Doc& d, const YAML::Node& v, const std::string& path,
                 typename MemberOf<decltype(Member)>::Record& record) {
  // The member is assigned only when Read succeeds; otherwise its error goes back as the Status.
  auto r = Read(d, v, path);
  if (!r) return std::unexpected(std::move(r).error());
  record.*Member = std::move(*r);
  return {};
}

// The error points at the record's own node, because the missing key has no node.
std::unexpected<Error> missing_field(const YAML::Node& record, const std::string& path, std::string_view name) {
  return reader_error(path, record, fmt::format("missing field `{}`", name));
}

// Reads one record's mapping: undeclared keys are skipped whole, a declared
// key given twice is an error, each declared key is read in document order,
// and then the first missing required key (in declaration order) is named.
template <class R, std::size_t N>
Result<R> read_record(const Doc& d, const YAML::Node& n, const std::string& path, std::string_view expected,
                      const std::array<Field<R>, N>& fields) {
  // The record starts default-built, so keys that are absent and not required keep R's default
  // values.
  R record;
  std::array<bool, N> seen{};
  if (d.kind(n) != Kind::Empty) {
    if (d.kind(n) != Kind::Map) return type_error(d, n, path, expected);
    for (auto it = n.begin(); it != n.end(); ++it) {
      const YAML::Node key = it->first;
      // A null key gets the empty name, which matches none of the declared names and is skipped.
      if (!key.IsScalar() && !key.IsNull()) return type_error(d, key, path, "field identifier");
      const std::string name = key.IsScalar() ? key.Scalar() : std::string();
      std::size_t i = 0;
      while (i < N && fields[i].name != name) ++i;
      // The value of an undeclared key is never read, so its contents cannot cause an error.
      if (i == N) continue;
      if (seen[i]) return reader_error(path, key, fmt::format("duplicate field `{}`", name));
      seen[i] = true;
      KR_TRY_VOID(fields[i].read(d, it->second, join(path, name), record));
    }
  }
  // Missing required keys are checked only after every key present has been read, so a bad value
  // is reported before a missing one. An empty record names its first required field.
  for (std::size_t i = 0; i < N; ++i)
    if (fields[i].required && !seen[i]) return missing_field(n, path, fields[i].name);
  return record;
}

// ---------------------------------------------------------------- records

Result<DatabaseConnection> read_connection(const Doc& d, const YAML::Node& n, const std::string& path) {
  using C = DatabaseConnection;
  // All five keys are required; the password is read with read_secret_text, so no error ever
  // quotes it.
  static constexpr auto kFields = std::to_array<Field<C>>({
      {"host", read_into<&C::host, read_text>, true},
      {"port", read_into<&C::port, read_u16>, true},
      {"user", read_into<&C::user, read_text>, true},
      {"password", read_into<&C::password, read_secret_text>, true},
      {"database", read_into<&C::database, read_text>, true},
  });
  return read_record(d, n, path, "struct DatabaseConnection", kFields);
}

Result<std::optional<DatabaseConnection>> read_opt_connection(const Doc& d, const YAML::Node& n,
                                                              const std::string& path) {
  const Kind k = d.kind(n);
  if (k == Kind::Empty || k == Kind::Null) return std::nullopt;
  KR_TRY(DatabaseConnection c, read_connection(d, n, path));
  return c;
}

Result<DatabaseConfig> read_database_config(const Doc& d, const YAML::Node& n) {
  using C = DatabaseConfig;
  // Each connection is optional, and a missing, empty or null one gives nullopt.
  static constexpr auto kFields = std::to_array<Field<C>>({
      {"master", read_into<&C::master, read_opt_connection>},
      {"production", read_into<&C::production, read_opt_connection>},
      {"local", read_into<&C::local, read_opt_connection>},
  });
  return read_record(d, n, "", "struct DatabaseConfig", kFields);
}

Result<Coordinate> read_coordinate(const Doc& d, const YAML::Node& n, const std::string& path) {
  // None of the keys is required; a missing latitude or longitude keeps Coordinate's default.
  static constexpr auto kFields = std::to_array<Field<Coordinate>>({
      {"latitude", read_into<&Coordinate::latitude, read_f64>},
      {"longitude", read_into<&Coordinate::longitude, read_f64>},
      {"address", read_into<&Coordinate::address, read_opt_text>},
  });
  return read_record(d, n, path, "struct Coordinate", kFields);
}

Result<RouteConfig> read_route(const Doc& d, const YAML::Node& n, const std::string& path) {
  using C = RouteConfig;
  // start and end are required; profile and avoid_tolls keep their defaults when left out.
  static constexpr auto kFields = std::to_array<Field<C>>({
      {"start", read_into<&C::start, read_coordinate>, true},
      {"end", read_into<&C::end, read_coordinate>, true},
      {"profile", read_into<&C::profile, read_text>},
      {"avoid_tolls", read_into<&C::avoid_tolls, read_bool_map>},
  });
  return read_record(d, n, path, "struct RouteConfig", kFields);
}

Result<NavigationConfig> read_navigation_config(const Doc& d, const YAML::Node& n) {
  using C = NavigationConfig;
  // Only route is required; vehicle keeps its default when absent and is then checked by
  // is_plain_file_name.
  static constexpr auto kFields = std::to_array<Field<C>>({
      {"vehicle", read_into<&C::vehicle, read_text>},
      {"route", read_into<&C::route, read_route>, true},
  });
  return read_record(d, n, "", "struct NavigationConfig", kFields);
}

Result<EvConfig> read_ev_config(const Doc& d, const YAML::Node& n) {
  using C = EvConfig;
  // No key is required; the optional f32 and u32 fields tell a missing value apart from zero.
  static constexpr auto kFields = std::to_array<Field<C>>({
      {"name", read_into<&C::name, read_opt_text>},
      {"vehicle_mass_kg", read_into<&C::vehicle_mass_kg, read_f32>},
      {"battery_capacity_kwh", read_into<&C::battery_capacity_kwh, read_f32>},
      {"base_consumption_wh_per_km", read_into<&C::base_consumption_wh_per_km, read_f32>},
      {"regen_efficiency", read_into<&C::regen_efficiency, read_f32>},
      {"motor_efficiency", read_into<&C::motor_efficiency, read_f32>},
      {"aero_factor", read_into<&C::aero_factor, read_f32>},
      {"time_weight", read_into<&C::time_weight, read_opt_f32>},
      {"road_class_factors", read_into<&C::road_class_factors, read_f32_map>},
      {"speed_table", read_into<&C::speed_table, read_f32_map>},
      {"initial_charge_kwh", read_into<&C::initial_charge_kwh, read_opt_f32>},
      {"min_charge_kwh", read_into<&C::min_charge_kwh, read_opt_f32>},
      {"charge_target_pct", read_into<&C::charge_target_pct, read_f32>},
      {"max_charge_power_kw", read_into<&C::max_charge_power_kw, read_opt_f32>},
      {"plug_types", read_into<&C::plug_types, read_text_list>},
      {"forecast_drive_speed_factor", read_into<&C::forecast_drive_speed_factor, read_opt_f32>},
      {"forecast_intersection_delay_s", read_into<&C::forecast_intersection_delay_s, read_opt_f32>},
      {"forecast_intersection_min_out_degree", read_into<&C::forecast_intersection_min_out_degree, read_opt_u32>},
  });
  return read_record(d, n, "", "struct EvConfig", kFields);
}

// yaml-cpp quotes the offending character of a bad escape or code point; in
// a quoted password that would leak part of it, so those are cut.
std::string syntax_message(const YAML::Exception& ex) {
  // For these two errors only the fixed prefix is kept, so the quoted character is dropped; every
  // other message stays whole.
  std::string msg = ex.msg;
  for (std::string_view keep : {"unknown escape character", "invalid unicode"})
    if (msg.starts_with(keep)) msg = std::string(keep);
  if (ex.mark.is_null()) return msg;
  return fmt::format("{} at line {} column {}", msg, ex.mark.line + 1, ex.mark.column + 1);
}

// Parses exactly one YAML document and hands its root to `read_root`.
template <class T, class ReadRoot>
Result<T> parse_one(std::string_view text, ReadRoot read_root) {
  // Removing the BOM here means the positions in yaml-cpp's marks and the text Doc looks at start
  // at the same byte, which written_null depends on.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);  // yaml-cpp marks start after the BOM
  try {
    // LoadAll returns every document, so both an empty file and a file with several documents are
    // refused.
    const std::vector<YAML::Node> docs = YAML::LoadAll(std::string(text));
    if (docs.empty()) return fail("the file holds no YAML document");
    if (docs.size() > 1) return fail(fmt::format("the file holds {} YAML documents, expected one", docs.size()));
    const Doc d{text};
    return read_root(d, docs.front());
  } catch (const YAML::Exception& ex) {
    return fail(syntax_message(ex));
  } catch (const std::bad_alloc&) {
    return std::unexpected(out_of_memory());
  } catch (const std::exception& ex) {
    return fail(ex.what());
  }
}

// The vehicle names a file inside vehicles/: a name that could leave that
// directory (a slash, "..") or holds a control character is refused before
// any file is opened. (A NUL, which would cut the path short, is refused
// when the text is read.)
bool is_plain_file_name(std::string_view name) {
  // "." and ".." are refused by name; any slash or control character is refused anywhere in the
  // name.
  if (name == "." || name == "..") return false;
  return name.find('/') == std::string_view::npos && !unicode::has_control(name);
}

}  // namespace

// Builds a string of keyword=value pairs. Each text value is single-quoted, with backslashes and
// quotes escaped, so a password it's becomes 'it\'s'; the port is written as a bare number.
std::string DatabaseConnection::connection_string() const {
  const auto quote = [](std::string_view s) {
    std::string out = "'";
    for (char c : s) {
      if (c == '\\' || c == '\'') out += '\\';
      out += c;
    }
    return out + "'";
  };
  return fmt::format("host={} port={} user={} password={} dbname={}", quote(host), port, quote(user),
                     quote(password), quote(database));
}

// When config_dir is not a directory, ../../<config_dir> is tried next, so "config" becomes
// "../../config"; the error names both paths.
Result<Config> Config::load_from_dir(std::string_view config_dir, std::vector<SourceFile>* read) {
  std::error_code ec;
  fs::path dir{std::string(config_dir)};
  if (!fs::is_directory(dir, ec)) {
    const fs::path fallback = fs::path("../..") / dir;
    if (!fs::is_directory(fallback, ec))
      return fail(fmt::format("Config directory not found: '{}' (also tried '{}')", unicode::echoed(config_dir),
                              unicode::echoed(fallback.string())));
    dir = fallback;
  }

  Config config;
  // Entries 0, 1 and 2 hold the identities of the database, navigation and vehicle files, the same
  // order used for `read` below.
  std::array<files::FileId, 3> ids;

  const fs::path db_path = dir / "database.yaml";
  KR_TRY(const std::string db_text,
         with_context(guard_memory([&] { return read_utf8_file(db_path, ids[0]); }),
                      [&] { return "Failed to read " + unicode::echoed(db_path.string()); }));
  KR_TRY(config.database,
         with_context(parse_one<DatabaseConfig>(db_text, read_database_config),
                      [&] { return "Failed to parse " + unicode::echoed(db_path.string()); }));

  const fs::path nav_path = dir / "navigation.yaml";
  KR_TRY(const std::string nav_text,
         with_context(guard_memory([&] { return read_utf8_file(nav_path, ids[1]); }),
                      [&] { return "Failed to read " + unicode::echoed(nav_path.string()); }));
  KR_TRY(config.navigation,
         with_context(parse_one<NavigationConfig>(nav_text, read_navigation_config),
                      [&] { return "Failed to parse " + unicode::echoed(nav_path.string()); }));

  // The name is checked before it becomes part of a path, so no file outside vehicles/ is ever
  // opened.
  const std::string& vehicle = config.navigation.vehicle;
  if (!is_plain_file_name(vehicle)) return fail("Invalid vehicle name: " + quoted_text(vehicle));
  const fs::path ev_path = dir / "vehicles" / (vehicle + ".yaml");
  KR_TRY(const std::string ev_text, with_context(guard_memory([&] { return read_utf8_file(ev_path, ids[2]); }), [&] {
           return fmt::format("Failed to read vehicle config '{}'. Available vehicles are in {}/vehicles/",
                              unicode::echoed(ev_path.string()), unicode::echoed(dir.string()));
         }));
  KR_TRY(config.vehicle, with_context(parse_one<EvConfig>(ev_text, read_ev_config), [&] {
           return "Failed to parse vehicle config: " + unicode::echoed(ev_path.string());
         }));

  // `read` gets entries only after all three files have loaded, so a failed load leaves it
  // unchanged.
  if (read) {
    const std::array<const fs::path*, 3> paths = {&db_path, &nav_path, &ev_path};
    for (std::size_t i = 0; i < paths.size(); ++i) read->push_back({paths[i]->string(), ids[i]});
  }
  return config;
}

}  // namespace korvane_routing::config
