#pragma once
// Low-level pieces of the wire format shared by the encoder and the decoder.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zorvane_ui::proto::wire {

enum class WireType : std::uint8_t {
  Varint = 0,
  SixtyFourBit = 1,
  LengthDelimited = 2,
  StartGroup = 3,
  EndGroup = 4,
  ThirtyTwoBit = 5,
};

const char* wire_type_name(WireType type);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF, no truncated sequence.
bool is_valid_utf8(std::span<const std::uint8_t> bytes);

constexpr std::size_t varint_size(std::uint64_t value) {
  std::size_t size = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++size;
  }
  return size;
}

// Writes into a buffer already sized to hold everything; the caller computed the size.
class Writer {
 public:
  explicit Writer(std::uint8_t* out) : out_(out) {}
  void varint(std::uint64_t value) {
    while (value >= 0x80) {
      *out_++ = static_cast<std::uint8_t>(value | 0x80);
      value >>= 7;
    }
    *out_++ = static_cast<std::uint8_t>(value);
  }
  void key(std::uint32_t tag, WireType type) {
    varint((static_cast<std::uint64_t>(tag) << 3) | static_cast<std::uint8_t>(type));
  }
  void bytes(std::string_view text) {
    varint(text.size());
    if (!text.empty()) std::memcpy(out_, text.data(), text.size());
    out_ += text.size();
  }
  std::uint8_t* position() const { return out_; }

 private:
  std::uint8_t* out_;
};

// One forward pass over a frame. Every read checks the bytes left first; on failure it records a
// description, and callers add one "{message}.{field}" part per enclosing field while unwinding.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> frame)
      : pos_(frame.data()), end_(frame.data() + frame.size()) {}

  const std::uint8_t* position() const { return pos_; }
  std::size_t remaining() const { return static_cast<std::size_t>(end_ - pos_); }

  bool varint(std::uint64_t& out);
  // Reads a key and checks it: value, wire type, tag, in that order.
  bool key(std::uint32_t& tag, WireType& type);
  // Skips one field of a tag the schema does not know.
  bool skip(WireType type, std::uint32_t tag, int budget);
  bool expect(WireType actual, WireType expected);

  bool read_bool(WireType type, bool& out);
  bool read_int32(WireType type, std::int32_t& out);
  bool read_uint32(WireType type, std::uint32_t& out);
  bool read_int64(WireType type, std::int64_t& out);
  bool read_string(WireType type, std::string& out);

  // Reads the length of a nested message and gives where it ends. Checks the wire type and
  // the nesting budget first.
  bool begin_message(WireType type, int budget, const std::uint8_t*& limit);
  // After the fields of a nested message: it must end exactly at its declared length.
  bool end_message(const std::uint8_t* limit);

  bool fail(std::string description);
  // Adds the part of one enclosing field to a failure; always gives false.
  bool within(const char* message, const char* field);

  std::string error_text() const;

 private:
  bool advance(std::uint64_t count);

  const std::uint8_t* pos_;
  const std::uint8_t* end_;
  std::string description_;
  std::vector<std::pair<const char*, const char*>> parts_;  // innermost first
};

}  // namespace zorvane_ui::proto::wire
