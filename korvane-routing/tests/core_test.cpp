#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "korvane_routing/core/error.hpp"
#include "korvane_routing/core/numtext.hpp"
#include "korvane_routing/core/timing.hpp"
#include "korvane_routing/core/unicode.hpp"

namespace kr = korvane_routing;
using kr::numtext::fixed;
using kr::numtext::shortest;

TEST(NumberTexts, ShortestRoundTripWithoutExponent) {
  struct Case {
    double v;
    const char* text;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {8.0, "8"},          {47.0, "47"},          {-0.0, "-0"},       {0.0, "0"},
      {0.1, "0.1"},        {1e-7, "0.0000001"},   {47.25, "47.25"},   {-122.4194, "-122.4194"},
      {1e21, "1000000000000000000000"},           {0.30000000000000004, "0.30000000000000004"},
      {1e23, "100000000000000000000000"},         {123456.0, "123456"},  {-0.5, "-0.5"},
      {std::nan(""), "NaN"}, {inf, "inf"},        {-inf, "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(shortest(c.v), c.text) << c.text;
  EXPECT_EQ(shortest(5e-324), std::string("0.").append(323, '0').append("5"));
}

TEST(NumberTexts, ShortestOfThirtyTwoBitValues) {
  EXPECT_EQ(shortest(0.1f), "0.1");
  EXPECT_EQ(shortest(22.5f), "22.5");
  EXPECT_EQ(shortest(412.34f), "412.34");
  EXPECT_EQ(shortest(static_cast<double>(412.34f)), "412.3399963378906");
  EXPECT_EQ(shortest(-0.0f), "-0");
  EXPECT_EQ(shortest(std::numeric_limits<float>::max()), "340282350000000000000000000000000000000");
  EXPECT_EQ(shortest(std::nanf("")), "NaN");
}

TEST(NumberTexts, FixedDecimalsOfTheExactValueTiesToEven) {
  struct Case {
    double v;
    int decimals;
    const char* text;
  };
  const Case cases[] = {
      {0.125, 2, "0.12"}, {0.375, 2, "0.38"}, {2.5, 0, "2"},     {3.5, 0, "4"},
      {1.005, 2, "1.00"},  // 1.005 is stored just below the half
      {-1.5, 1, "-1.5"},  {18.4449, 1, "18.4"}, {-0.0, 2, "-0.00"}, {1234.5678, 3, "1234.568"},
      {std::nan(""), 2, "NaN"}, {-std::numeric_limits<double>::infinity(), 1, "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(fixed(c.v, c.decimals), c.text) << c.text;
}

TEST(NumberTexts, FmtWrappers) {
  EXPECT_EQ(fmt::format("{} km", kr::numtext::Num(18.0)), "18 km");
  EXPECT_EQ(fmt::format("{}", kr::numtext::Num(0.1f)), "0.1");
  EXPECT_EQ(fmt::format("{:.1f}|{}", 1.25, kr::numtext::Fixed(1.25, 1)), "1.2|1.2");
}

// Seconds and nanoseconds are added before the scaling; the nanosecond
// count divided once would round these values differently.
TEST(Durations, MillisecondsFromWholeSecondsAndNanoseconds) {
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  struct Case {
    std::chrono::steady_clock::duration d;
    double ms;
  };
  const Case cases[] = {
      {seconds(0), 0.0},
      {seconds(2) + nanoseconds(500000000), 2500.0},
      {seconds(2) + nanoseconds(500000), 2000.5000000000002},
      {seconds(1) + nanoseconds(611178002), 1611.1780019999999},
      {nanoseconds(27322286), 27.322286000000002},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ms);
    EXPECT_EQ(kr::timing::elapsed_ms(c.d), c.ms);
  }
}

TEST(ErrorValue, ContextChainsOutermostFirst) {
  kr::Result<int> r = kr::fail("connection refused");
  r = kr::with_context(std::move(r), "Failed to connect to database at localhost:1");
  r = kr::with_context(std::move(r), [] { return std::string("outer"); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "outer");
  EXPECT_EQ(r.error().causes(),
            (std::vector<std::string>{"Failed to connect to database at localhost:1", "connection refused"}));
  kr::Result<int> ok = 3;
  EXPECT_EQ(*kr::with_context(std::move(ok), "unused"), 3);
}

TEST(Utf8, FirstInvalidSequenceIsFoundByOffset) {
  struct Case {
    std::string text;
    std::optional<std::size_t> bad;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {"plain ascii", std::nullopt},
      {"Z\xC3\xBCrich \xE2\x82\xAC \xF0\x9F\x9A\x97", std::nullopt},  // ü, €, a car
      {"\xF4\x8F\xBF\xBF", std::nullopt},                            // U+10FFFF, the last code point
      {std::string("a\0b", 3), std::nullopt},                        // NUL is a character
      {"caf\xE9", 3},                                                // Latin-1
      {"ab\x80", 2},                                                 // stray continuation byte
      {"\xC0\xAF", 0},                                               // overlong "/"
      {"x\xE0\x9F\x80", 1},                                          // overlong three-byte form
      {"\xED\xA0\x80", 0},                                           // surrogate U+D800
      {"\xF4\x90\x80\x80", 0},                                       // above U+10FFFF
      {"ok\xE2\x82", 2},                                             // cut short
      {"\xF8\x88\x80\x80\x80", 0},                                   // five-byte form
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kr::unicode::first_invalid_utf8(c.text), c.bad) << c.text;
    EXPECT_EQ(kr::unicode::is_valid_utf8(c.text), !c.bad) << c.text;
  }
}

// The reader behind the white-space splitting of addresses: every byte it
// cannot read is one U+FFFD, and reading resumes at the next byte.
TEST(Utf8, CodePointsAreReadOneSequenceAtATime) {
  struct Case {
    std::string text;
    std::u32string code_points;
  };
  const Case cases[] = {
      {"", U""},
      {"Z\xC3\xBCrich \xE2\x82\xAC \xF0\x9F\x9A\x97", U"Z\u00FCrich \u20AC \U0001F697"},
      {"caf\xE9!", U"caf\uFFFD!"},             // Latin-1: a lead byte without its continuation
      {"\x80\x80" "a", U"\uFFFD\uFFFDa"},      // stray continuation bytes
      {"ok\xE2\x82", U"ok\uFFFD\uFFFD"},         // cut short at the end
      {"\xE2(\xAC", U"\uFFFD(\uFFFD"},           // broken by an ASCII byte, which is read again
      {"\xF8\x88", U"\uFFFD\uFFFD"},             // no five-byte forms
      {"\xC0\xA0", U" "},                        // read, not checked: an overlong space
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::u32string got;
    for (std::size_t i = 0; i < c.text.size();) got.push_back(kr::unicode::next_code_point(c.text, i));
    EXPECT_EQ(got, c.code_points);
  }
}

TEST(Utf8, ShownTextIsCutByCharactersAndEscaped) {
  using kr::unicode::cut;
  using kr::unicode::escape;
  EXPECT_EQ(kr::unicode::char_count("Z\xC3\xBCrich"), 6u);
  EXPECT_EQ(cut("abc", 3), "abc");
  EXPECT_EQ(cut("abcd", 3), "abc\u2026");
  EXPECT_EQ(cut("\xC3\xA4\xC3\xB6\xC3\xBC", 2), "\xC3\xA4\xC3\xB6\u2026");  // never half a character
  EXPECT_EQ(cut("", 0), "");
  EXPECT_EQ(kr::unicode::echoed(std::string(201, 'x')), std::string(200, 'x') + "\u2026");
  // Echoed text keeps its printable characters as written, is cut by its own
  // characters (not by those of the escapes) and, as lines, keeps its layout.
  EXPECT_EQ(kr::unicode::echoed("say \"hi\" \\o/\x1B[2J\tx"), "say \"hi\" \\o/\\u{1b}[2J\\tx");
  EXPECT_EQ(kr::unicode::echoed(std::string(199, 'x') + "\x1B" "y"), std::string(199, 'x') + "\\u{1b}\u2026");
  EXPECT_EQ(kr::unicode::echoed_lines("a\n\tb\x1B[2J\r"), "a\n\tb\\u{1b}[2J\\r");

  struct Case {
    std::string in, out;
    bool control;
  };
  const Case cases[] = {
      {"Lindenstrasse 12", "Lindenstrasse 12", false},
      {"say \"hi\" \\o/", "say \\\"hi\\\" \\\\o/", false},
      {std::string("a\0b", 3), "a\\0b", true},
      {"tab\tnl\ncr\r", "tab\\tnl\\ncr\\r", true},
      {"\x1B[2J\x7F", "\\u{1b}[2J\\u{7f}", true},
      {"\xC2\x9B" "1m", "\\u{9b}1m", true},                    // C1 CSI
      {"\xC2\xA0\xC3\xA9", "\xC2\xA0\xC3\xA9", false},         // no-break space and é stay
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escape(c.in), c.out) << c.out;
    EXPECT_EQ(kr::unicode::has_control(c.in), c.control) << c.out;
  }
}
