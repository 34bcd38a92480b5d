#pragma once
// The one writer of JSON text: the analysis report streams its records
// through it in field order, and the route documents are walked into it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "korvane_routing/core/error.hpp"

namespace trevix {

using Json = nlohmann::json;

// Two-space indentation, one member or element per line, "{}" and "[]" for
// empty ones, no trailing newline; floats in their shortest round-trip
// digits with ".0" kept on whole values, non-finite ones as null. Keys and
// values come in the order they are written.
class JsonWriter {
 public:
  std::string take() && { return std::move(out_); }

  // '{' or '[', and the same bracket's closing one.
  void open(char bracket);
  void close(char bracket);
  // A key with nlohmann's escaping; throws on text that is not valid UTF-8.
  void key(std::string_view k);
  // A value already in JSON text.
  void raw(std::string_view text);
  void integer(std::uint64_t v) { raw(std::to_string(v)); }
  void integer(std::int64_t v) { raw(std::to_string(v)); }
  void number(double v);
  void boolean(bool v) { raw(v ? "true" : "false"); }
  void null() { raw("null"); }
  template <class T>
  void optional_integer(const std::optional<T>& v) {
    if (v)
      integer(*v);
    else
      null();
  }
  // A key and its integer value.
  template <class T>
  void field(std::string_view k, T v) {
    key(k);
    integer(v);
  }

 private:
  void newline();
  void element_prefix();
  void value_prefix();

  std::string out_;
  std::vector<bool> empty_;  // per open bracket: nothing written inside yet
  bool after_key_ = false;
};

// The document through JsonWriter, object keys in byte order (as nlohmann
// keeps them). Fails only on text that is not valid UTF-8, and with "Out of
// memory".
korvane_routing::Result<std::string> dump_json(const Json& doc);

}  // namespace trevix
