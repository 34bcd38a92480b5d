#include <fmt/format.h>
#include <fmt/ranges.h>

#include <charconv>
#include <cstdint>

#include "korvane_routing/core/log.hpp"
#include "korvane_routing/core/numtext.hpp"
#include "korvane_routing/core/unicode.hpp"
#include "korvane_routing/database.hpp"

namespace korvane_routing::database {
namespace {

constexpr const char* kTarget = "korvane_routing::database";
constexpr std::size_t kMaxAddressChars = 1000;

bool is_number(std::string_view t) {
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
    if (t.size() == 1) return false;
    for (char c : t.substr(1))
      if (c < '0' || c > '9') return false;
  } else {
    if (t.empty()) return false;
    for (char c : t)
      if (c < '0' || c > '9') return false;
  }
  // from_chars takes no '+', and the range check is its job.
  const std::string_view digits = t.front() == '+' ? t.substr(1) : t;
  std::int32_t v;
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  return ec == std::errc() && ptr == digits.data() + digits.size();
}

// Lowercasing by Unicode rules matters here only for A-Z: no other
// character lowercases to an ASCII letter of the street words, and "ß" stays
// "ß" (so "Straße" holds no "strasse").
bool has_street_word(std::string_view t) {
  std::string lower(t);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const char* w : {"strasse", "street", "road", "weg", "platz", "gasse"})
    if (lower.find(w) != std::string::npos) return true;
  return false;
}

bool is_plain_word(std::string_view t) { return !is_number(t) && !has_street_word(t); }

std::string label_of(double lat, double lon, const std::string& name, const std::string& street,
                     const std::string& housenumber, const std::string& city, const std::string& postcode,
                     const std::string& category, const std::string& brand, const std::string& op) {
  std::vector<std::string> parts;
  if (!brand.empty()) {
    parts.push_back(brand);
  } else if (!name.empty()) {
    parts.push_back(name);
  }
  if (!street.empty()) parts.push_back(housenumber.empty() ? street : street + " " + housenumber);
  if (!city.empty()) parts.push_back(postcode.empty() ? city : postcode + " " + city);
  if (parts.empty()) {
    if (!op.empty()) {
      parts.push_back(op);
    } else if (!category.empty()) {
      parts.push_back(category);
    } else {
      parts.push_back(fmt::format("({}, {})", numtext::Num(lat), numtext::Num(lon)));
    }
  }
  return fmt::format("{}", fmt::join(parts, ", "));
}

struct Best {
  Rows rows;
  std::size_t plain_words = 0;
};

Result<Best> best_row(DatabaseClient& client, const std::vector<std::string_view>& tokens) {
  std::vector<std::string> params;
  std::string score = "(";
  std::size_t plain = 0;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const std::string p = fmt::format("${}", i + 1);
    std::string match;
    for (const char* col : {"street", "housenumber", "city", "postcode", "country", "name", "category", "brand",
                            "operator"})
      match += fmt::format("{}a.{} ILIKE {}", match.empty() ? "" : " OR ", col, p);
    const bool is_plain = is_plain_word(tokens[i]);
    plain += is_plain;
    score += fmt::format("{}CASE WHEN {} THEN 1.0 ELSE {} END", i ? " + " : "", match, is_plain ? "0.5" : "0.0");
    // The token stays as written: % and _ inside it keep their pattern meaning.
    params.push_back("%" + std::string(tokens[i]) + "%");
  }
  score += ")";
  KR_TRY(std::string threshold, sql_number(static_cast<double>(tokens.size() - plain)));
  std::string sql = "SELECT a.lat, a.lon";
  for (const char* col : {"name", "street", "housenumber", "city", "postcode", "category", "brand", "operator"})
    sql += fmt::format(", COALESCE(a.{0}, '') AS {0}", col);
  sql += fmt::format(", {0} AS score FROM addresses a WHERE {0} >= {1} ORDER BY score DESC LIMIT 1", score, threshold);
  KR_TRY(Rows rows, query_opt(client, sql, params));
  return Best{std::move(rows), plain};
}

}  // namespace

Result<ResolvedAddress> resolve_address(DatabaseClient& client, std::string_view text) {
  const std::string shown = unicode::echoed(text);
  KR_LOG_INFO(kTarget, "Resolving address: '{}'", shown);
  // Counted as typed, in characters: every token costs the server nine
  // pattern tests per row, and a text of many kilobytes overflows its stack.
  if (const std::size_t chars = unicode::char_count(text); chars > kMaxAddressChars)
    return fail(fmt::format("Address too long ({} characters, at most {})", chars, kMaxAddressChars));
  const auto tokens = split_white_space(text);
  if (tokens.empty()) return fail("Empty address query");
  const auto context = [&] { return fmt::format("Failed to resolve address: '{}'", shown); };
  KR_TRY(Best best, with_context(best_row(client, tokens), context));
  const auto no_match = [&] { return fail(fmt::format("No match found for address: '{}'", shown)); };
  if (best.rows.size() == 0) return no_match();

  const Rows& r = best.rows;
  auto read = [&]() -> Result<std::optional<ResolvedAddress>> {
    // Plain words score 0.5 even when they match nothing: a best row at that
    // floor means no token matched anywhere, and a typo must not route to an
    // arbitrary place.
    KR_TRY(double score, r.get_numeric(0, 10));
    if (score <= 0.5 * static_cast<double>(best.plain_words)) return std::nullopt;
    ResolvedAddress a;
    KR_TRY(a.latitude, r.get<double>(0, 0));
    KR_TRY(a.longitude, r.get<double>(0, 1));
    std::string t[8];
    for (int i = 0; i < 8; ++i) {
      KR_TRY(t[i], r.get<std::string>(0, 2 + i));
    }
    a.label = label_of(a.latitude, a.longitude, t[0], t[1], t[2], t[3], t[4], t[5], t[6], t[7]);
    return a;
  };
  KR_TRY(std::optional<ResolvedAddress> found, with_context(read(), context));
  if (!found) return no_match();
  ResolvedAddress& a = *found;
  KR_LOG_DEBUG(kTarget, "Resolved '{}' -> ({}, {}) '{}'", shown, numtext::Num(a.latitude), numtext::Num(a.longitude),
               a.label);
  return a;
}

}  // namespace korvane_routing::database
