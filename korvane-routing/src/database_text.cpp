/*
 * Splits and trims UTF-8 text at Unicode white space, reading one code point at a time. Results
 * are views into the caller's text, which must outlive them.
 */
#include <algorithm>
#include <string_view>
#include <vector>

#include "korvane_routing/core/unicode.hpp"
#include "korvane_routing/database.hpp"

namespace korvane_routing::database {
namespace {

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

// start is npos between tokens and marks a token's first byte inside one. For "  a b" this gives
// "a" and "b"; empty or all-space text gives none.
std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0, start = std::string_view::npos;
  while (i < text.size()) {
    const std::size_t at = i;
    const bool space = is_white_space(unicode::next_code_point(text, i));
    if (space && start != std::string_view::npos) {
      out.push_back(text.substr(start, at - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) out.push_back(text.substr(start));
  return out;
}

// begin ends as the first non-space offset and end as the offset just past the last; empty or
// all-space text returns an empty view.
std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = text.size(), end = 0, i = 0;
  while (i < text.size()) {
    const std::size_t at = i;
    if (!is_white_space(unicode::next_code_point(text, i))) {
      begin = std::min(begin, at);
      end = i;
    }
  }
  return begin < end ? text.substr(begin, end - begin) : std::string_view();
}

}  // namespace korvane_routing::database
