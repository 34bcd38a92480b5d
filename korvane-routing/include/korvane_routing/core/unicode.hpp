#pragma once
// UTF-8: the one validator of the system, and the forms in which text that
// came from outside is shown inside a message.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace korvane_routing::unicode {

// Byte offset of the first sequence that is not well-formed UTF-8 (a stray
// continuation byte, a cut sequence, an overlong form, a surrogate or a value
// above U+10FFFF); none when the whole text is UTF-8.
std::optional<std::size_t> first_invalid_utf8(std::string_view s);
inline bool is_valid_utf8(std::string_view s) { return !first_invalid_utf8(s).has_value(); }

// The code point of the UTF-8 sequence that starts at s[i] (i < s.size()),
// with i moved past it. It reads, it does not check: a byte that starts no
// sequence, or a sequence cut short or broken by a byte that is not a
// continuation, is one character of its own, U+FFFD, and i moves by one.
// (Overlong forms and surrogates give their values; first_invalid_utf8 is
// the check.)
char32_t next_code_point(std::string_view s, std::size_t& i);

// Characters (code points) of UTF-8 text: every byte that is not a
// continuation byte starts one.
std::size_t char_count(std::string_view s);

// The first `max_chars` characters of `s`, followed by "…" when `s` has more;
// never splits a character.
std::string cut(std::string_view s, std::size_t max_chars);

// Text from outside (typed by the user, read from a configuration file or
// the environment, a path or a host made of it), as a message repeats it:
// cut after 200 characters, so that a mistake of a hundred kilobytes is not
// echoed whole, and with its control characters (as `has_control` counts
// them) written as \0, \t, \n, \r or \u{XX}, so that none reaches the
// terminal raw. Every other character stays as written.
inline constexpr std::size_t kEchoedChars = 200;
std::string echoed(std::string_view s);

// A message of several lines from another program (the database client's,
// the server's): its control characters escaped as by `echoed`, except the
// line breaks and tabs that lay it out. It is not cut; the outside values
// in it are the caller's to cut.
std::string echoed_lines(std::string_view s);

// Whether `s` holds a control character: U+0000 to U+001F, U+007F or one of
// the C1 controls U+0080 to U+009F.
bool has_control(std::string_view s);

// `s` made safe to show between double quotes: `"` and `\` are escaped,
// control characters (as `has_control` counts them) become \0, \t, \n, \r
// or \u{XX}; everything else stays as it is.
std::string escape(std::string_view s);

}  // namespace korvane_routing::unicode
