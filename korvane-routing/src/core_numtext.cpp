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

// The shortest round-trip digits come from the scientific form; they are
// then laid out positionally, padding with zeros (1e23 is written as a 1 and
// 23 zeros, not as the exact binary value's digits).
template <class T>
std::string shortest_impl(T v) {
  if (!std::isfinite(v)) return non_finite(static_cast<double>(v));
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const auto e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos))
    if (c != '.') digits.push_back(c);
  int exp10 = 0;
  std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+'), sci.data() + sci.size(), exp10);
  // value = 0.digits * 10^(exp10 + 1)
  const int point = exp10 + 1;
  const int n = static_cast<int>(digits.size());
  if (digits == "0") {
    out.push_back('0');
  } else if (point <= 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-point), '0');
    out.append(digits);
  } else if (point >= n) {
    out.append(digits);
    out.append(static_cast<std::size_t>(point - n), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(point), std::string::npos);
  }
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

}  // namespace korvane_routing::numtext
