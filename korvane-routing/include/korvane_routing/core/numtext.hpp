#pragma once
// Number texts: the one place where floats become text for SQL, console,
// log lines, labels and JSON.

#include <fmt/format.h>

#include <string>

namespace korvane_routing::numtext {

// Shortest decimal text that reads back to the same value of its own width,
// in positional notation (never an exponent), without a fractional part when
// integral, with "-" for negatives including -0. Non-finite: "NaN", "inf",
// "-inf".  8.0 -> "8", 1e-7 -> "0.0000001", 0.1f -> "0.1".
std::string shortest(double v);
std::string shortest(float v);

// The exact binary value rounded to `decimals` places, ties to even
// (printf "%.*f" semantics). Non-finite as in shortest().
std::string fixed(double v, int decimals);

// A JSON number: the shortest round-trip digits, positional for decimal
// exponents in (-4, 15] with a ".0" on integral values, else d.ddde+XX;
// non-finite values are null.
std::string json(double v);

// Wrappers for fmt: fmt::format("{} km", numtext::Num(x)) prints shortest(x);
// fmt::format("{}", numtext::Fixed(x, 2)) prints fixed(x, 2).
struct Num {
  double value;
  bool is_f32 = false;
  explicit Num(double v) : value(v) {}
  explicit Num(float v) : value(v), is_f32(true) {}
};
struct Fixed {
  double value;
  int decimals;
  Fixed(double v, int d) : value(v), decimals(d) {}
};

}  // namespace korvane_routing::numtext

template <>
struct fmt::formatter<korvane_routing::numtext::Num> : fmt::formatter<std::string_view> {
  auto format(const korvane_routing::numtext::Num& n, fmt::format_context& ctx) const {
    std::string s = n.is_f32 ? korvane_routing::numtext::shortest(static_cast<float>(n.value))
                             : korvane_routing::numtext::shortest(n.value);
    return fmt::formatter<std::string_view>::format(s, ctx);
  }
};
template <>
struct fmt::formatter<korvane_routing::numtext::Fixed> : fmt::formatter<std::string_view> {
  auto format(const korvane_routing::numtext::Fixed& n, fmt::format_context& ctx) const {
    std::string s = korvane_routing::numtext::fixed(n.value, n.decimals);
    return fmt::formatter<std::string_view>::format(s, ctx);
  }
};
