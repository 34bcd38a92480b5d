#include "korvane_routing/core/unicode.hpp"

#include <fmt/format.h>

namespace korvane_routing::unicode {
namespace {

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Bytes of the control character at s[i] (1, or 2 for a C1 control), 0
// when there is none.
std::size_t control_at(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x20 || c == 0x7F) return 1;
  if (c == 0xC2 && i + 1 < s.size()) {
    const auto next = static_cast<unsigned char>(s[i + 1]);
    if (next >= 0x80 && next <= 0x9F) return 2;
  }
  return 0;
}

}  // namespace

std::optional<std::size_t> first_invalid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    // Lead bytes C0, C1 and F5-FF fall to the else branch; for E0, ED, F0 and F4 the narrowed
    // second-byte range refuses overlong forms, surrogates and values past U+10FFFF, so E0 80 80
    // is refused at its first byte.
    std::size_t len;
    unsigned lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;  // overlong
      if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;  // overlong
      if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
      return i;
    }
    // The offset returned is that of the lead byte of the bad sequence, including one cut short by
    // the end of the text.
    if (i + len > n) return i;
    if (p[i + 1] < lo || p[i + 1] > hi) return i;
    for (std::size_t k = 2; k < len; ++k)
      if (!is_continuation(p[i + k])) return i;
    i += len;
  }
  return std::nullopt;
}

// Decodes without the range checks of first_invalid_utf8: a bad lead byte, a sequence past the end
// or a wrong continuation gives U+FFFD and moves on by one byte only.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t cp = len == 1 ? b : b & (0xFF >> (len + 1));
  for (int k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c >> 6) != 0x2) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  i += len;
  return cp;
}

std::size_t char_count(std::string_view s) {
  std::size_t count = 0;
  // Every byte that is not a continuation counts, so stray invalid bytes are counted as characters
  // too.
  for (const char c : s) count += !is_continuation(static_cast<unsigned char>(c));
  return count;
}

std::string cut(std::string_view s, std::size_t max_chars) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (is_continuation(static_cast<unsigned char>(s[i]))) continue;
    // Reached at the start of character max_chars + 1, so text of exactly max_chars characters
    // comes back whole; cutting "héllo" to 2 gives "hé…".
    if (chars == max_chars) return std::string(s.substr(0, i)) + "\u2026";
    ++chars;
  }
  return std::string(s);
}

bool has_control(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i)
    if (control_at(s, i) != 0) return true;
  return false;
}

namespace {

enum class Escapes { Quoted, Controls, ControlsKeepingLayout };

std::string escaped(std::string_view s, Escapes which) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    // Only Quoted escapes quotes and backslashes; every mode escapes controls below, with \0, \t,
    // \n and \r in short form.
    if (which == Escapes::Quoted && (c == '"' || c == '\\')) {
      out += '\\';
      out += c;
      continue;
    }
    if (which == Escapes::ControlsKeepingLayout && (c == '\n' || c == '\t')) {
      out += c;
      continue;
    }
    switch (c) {
      case '\0': out += "\\0"; continue;
      case '\t': out += "\\t"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      default: break;
    }
    const std::size_t len = control_at(s, i);
    if (len == 0) {
      out += c;
      continue;
    }
    // The code point: the byte itself, or for a C1 control its second byte.
    out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(s[i + len - 1]));
    i += len - 1;
  }
  return out;
}

}  // namespace

std::string escape(std::string_view s) { return escaped(s, Escapes::Quoted); }

std::string echoed(std::string_view s) { return escaped(cut(s, kEchoedChars), Escapes::Controls); }

std::string echoed_lines(std::string_view s) { return escaped(s, Escapes::ControlsKeepingLayout); }

}  // namespace korvane_routing::unicode
