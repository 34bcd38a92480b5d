#include "korvane_routing/core/numtext.hpp"

#include <charconv>
#include <cmath>

namespace korvane_routing::numtext {
namespace {

// Long enough for the widest fixed text of a double (about 310 digits plus
// sign and decimals).
constexpr std::size_t kBuffer = 400;

std::string non_finite(double v) {
  if (std::isnan(v)) return "NaN";
  return v < 0 ? "-inf" : "inf";
}

// A finite value as its shortest round-trip digits: value = 0.digits x
// 10^point. The digits come from the scientific form of std::to_chars
// (shortest by contract); every layout below is built from them, so 1e23 is
// written as a 1 and 23 zeros, not as the exact binary value's digits.
struct Decimal {
  bool negative = false;
  std::string digits;
  int point = 0;
};

template <class T>
Decimal decompose(T v) {
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  Decimal d;
  if (sci.front() == '-') {
    d.negative = true;
    sci.remove_prefix(1);
  }
  const auto e_pos = sci.find('e');
  for (char c : sci.substr(0, e_pos))
    if (c != '.') d.digits.push_back(c);
  int exp10 = 0;
  std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+'), sci.data() + sci.size(), exp10);
  d.point = exp10 + 1;
  return d;
}

// Positional layout of the digits; `integral_suffix` is appended to a value
// without fractional digits.
void positional(const Decimal& d, std::string& out, std::string_view integral_suffix) {
  const int n = static_cast<int>(d.digits.size());
  if (d.point <= 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-d.point), '0');
    out.append(d.digits);
  } else if (d.point >= n) {
    out.append(d.digits);
    out.append(static_cast<std::size_t>(d.point - n), '0');
    out.append(integral_suffix);
  } else {
    out.append(d.digits, 0, static_cast<std::size_t>(d.point));
    out.push_back('.');
    out.append(d.digits, static_cast<std::size_t>(d.point), std::string::npos);
  }
}

template <class T>
std::string shortest_impl(T v) {
  if (!std::isfinite(v)) return non_finite(static_cast<double>(v));
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  const Decimal d = decompose(v);
  std::string out = d.negative ? "-" : "";
  positional(d, out, "");
  return out;
}

}  // namespace

std::string shortest(double v) { return shortest_impl(v); }
std::string shortest(float v) { return shortest_impl(v); }

std::string fixed(double v, int decimals) {
  if (!std::isfinite(v)) return non_finite(v);
  if (decimals < 0) decimals = 0;
  std::string out(kBuffer + static_cast<std::size_t>(decimals), '\0');
  auto res = std::to_chars(out.data(), out.data() + out.size(), v, std::chars_format::fixed, decimals);
  out.resize(static_cast<std::size_t>(res.ptr - out.data()));
  return out;
}

// The JSON writer's layout: positional for decimal exponents in (-4, 15]
// (integral values keep a ".0"), else d.ddde+XX.
std::string json(double v) {
  if (!std::isfinite(v)) return "null";
  if (v == 0.0) return std::signbit(v) ? "-0.0" : "0.0";
  constexpr int kMinPoint = -4;
  constexpr int kMaxPoint = 15;
  const Decimal d = decompose(v);
  std::string out = d.negative ? "-" : "";
  if (kMinPoint < d.point && d.point <= kMaxPoint) {
    positional(d, out, ".0");
  } else {
    out.push_back(d.digits[0]);
    if (d.digits.size() > 1) {
      out.push_back('.');
      out.append(d.digits, 1);
    }
    const int e = d.point - 1;
    out += fmt::format("e{}{:02}", e < 0 ? '-' : '+', e < 0 ? -e : e);
  }
  return out;
}

}  // namespace korvane_routing::numtext
