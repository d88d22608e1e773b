/*
 * Parses JSON text from outside the process under a byte limit and a nesting limit.
 * parse_bounded_json refuses oversized text first, then runs nlohmann's SAX parser with a
 * BoundedBuilder, whose callbacks put each value into the innermost open container or make it the
 * root. The first refusal is kept in error_; a callback answering false stops the parse, and that
 * text becomes the returned error.
 */
#include "shell/core/bounded_json.hpp"

#include <optional>
#include <vector>

#include "shell/core/format.hpp"

namespace shell {

namespace {

using nlohmann::json;

// Builds the value from the parser's events without recursion, and stops the parse as soon as a
// container would go deeper than allowed. The parser itself keeps its nesting on the heap.
class BoundedBuilder {
 public:
  explicit BoundedBuilder(std::size_t max_depth) : max_depth_(max_depth) {}

  bool null() { return put(json(nullptr)); }
  bool boolean(bool v) { return put(json(v)); }
  bool number_integer(json::number_integer_t v) { return put(json(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return put(json(v)); }
  bool number_float(json::number_float_t v, const json::string_t&) { return put(json(v)); }
  bool string(json::string_t& v) { return put(json(std::move(v))); }
  bool binary(json::binary_t&) {
    error_ = "invalid JSON: binary value";
    return false;
  }
  bool start_object(std::size_t) { return open(json::object()); }
  bool key(json::string_t& k) {
    // operator[] inserts the key with a null value or reuses it, so a repeated key is overwritten
    // by its later value. The next value or container callback fills this slot.
    slot_ = &(*open_.back())[k];
    return true;
  }
  bool end_object() {
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return open(json::array()); }
  bool end_array() {
    open_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const json::exception& e) {
    error_ = format("invalid JSON: {}", e.what());
    return false;
  }

  json& root() { return root_; }
  const std::optional<std::string>& error() const { return error_; }

 private:
  // An array only gains elements while it is the innermost open container, so no element of it is
  // still open when it grows. The pointer returned is the new value's place.
  json* place(json&& value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    json* parent = open_.back();
    if (parent->is_array()) {
      parent->push_back(std::move(value));
      return &parent->back();
    }
    *slot_ = std::move(value);
    return slot_;
  }
  bool put(json&& value) {
    place(std::move(value));
    return true;
  }
  bool open(json&& container) {
    // The count is of containers already open: with max_depth 1, the outer `[` of `[[1]]` opens at
    // size 0 and the inner one is refused at size 1.
    if (open_.size() >= max_depth_) {
      error_ = format("nested deeper than {} levels", max_depth_);
      return false;
    }
    open_.push_back(place(std::move(container)));
    return true;
  }

  std::size_t max_depth_;
  json root_;
  std::vector<json*> open_;
  json* slot_ = nullptr;
  std::optional<std::string> error_;
};

}  // namespace

std::expected<json, std::string> parse_bounded_json(std::string_view text, JsonLimits limits) {
  if (text.size() > limits.max_bytes)
    return std::unexpected(
        format("larger than {} bytes ({} bytes)", limits.max_bytes, text.size()));
  BoundedBuilder builder(limits.max_depth);
  const bool ok = json::sax_parse(text.begin(), text.end(), &builder);
  if (!ok || builder.error()) {
    if (builder.error()) return std::unexpected(*builder.error());
    // Reached when the parser fails without any callback having recorded a reason.
    return std::unexpected(std::string("invalid JSON"));
  }
  return std::move(builder.root());
}

}  // namespace shell
