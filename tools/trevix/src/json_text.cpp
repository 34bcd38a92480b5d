/*
 * Lays out JSON text by hand. JsonWriter keeps one flag per open bracket that tells whether
 * anything was written inside it yet, and each key or array element first writes its comma and a
 * line break indented two spaces per open bracket. A key sets after_key_, so the value that
 * follows stays on the key's line. dump_json walks an nlohmann document recursively into the
 * writer: floats go through number, other scalars through nlohmann's own dump, and exceptions
 * become errors.
 */
#include "json_text.hpp"

#include <new>

#include "korvane_routing/core/numtext.hpp"

namespace trevix {

void JsonWriter::open(char bracket) {
  value_prefix();
  out_ += bracket;
  empty_.push_back(true);
}

void JsonWriter::close(char bracket) {
  // Popping before the line break indents the closing bracket to the parent's depth; an empty
  // container closes right after its opening bracket, giving "{}".
  const bool was_empty = empty_.back();
  empty_.pop_back();
  if (!was_empty) newline();
  out_ += bracket;
}

void JsonWriter::key(std::string_view k) {
  element_prefix();
  out_ += Json(std::string(k)).dump();
  out_ += ": ";
  after_key_ = true;
}

void JsonWriter::raw(std::string_view text) {
  value_prefix();
  out_ += text;
}

void JsonWriter::number(double v) { raw(korvane_routing::numtext::json(v)); }

void JsonWriter::newline() {
  out_ += '\n';
  out_.append(2 * empty_.size(), ' ');
}

// Before a key or an array element: the comma and the line break.
void JsonWriter::element_prefix() {
  if (empty_.empty()) return;
  if (!empty_.back()) out_ += ',';
  empty_.back() = false;
  newline();
}

void JsonWriter::value_prefix() {
  if (after_key_)
    after_key_ = false;
  else
    element_prefix();
}

namespace {

void write_value(JsonWriter& w, const Json& j) {
  switch (j.type()) {
    case Json::value_t::object:
      w.open('{');
      for (const auto& [key, value] : j.items()) {
        w.key(key);
        write_value(w, value);
      }
      w.close('}');
      return;
    case Json::value_t::array:
      w.open('[');
      for (const auto& value : j) write_value(w, value);
      w.close(']');
      return;
    case Json::value_t::number_float:
      w.number(j.get<double>());
      return;
    default:
      // Strings (with nlohmann's escaping), integers, booleans and null.
      w.raw(j.dump());
      return;
  }
}

}  // namespace

korvane_routing::Result<std::string> dump_json(const Json& doc) {
  JsonWriter w;
  try {
    write_value(w, doc);
  } catch (const std::bad_alloc&) {
    return std::unexpected(korvane_routing::out_of_memory());
  } catch (const std::exception& e) {
    return korvane_routing::fail(std::string("Failed to serialize JSON: ") + e.what());
  }
  return std::move(w).take();
}

}  // namespace trevix
