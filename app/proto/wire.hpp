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
bool is_valid_utf8_from(const std::uint8_t* p, const std::uint8_t* end);

// ASCII text, the usual case, is checked eight bytes at a time before anything else is looked at
// (the last eight bytes overlapping the chunk before them, rather than one by one).
inline bool is_valid_utf8(std::span<const std::uint8_t> bytes) {
  const std::uint8_t* p = bytes.data();
  const std::uint8_t* end = p + bytes.size();
  auto ascii8 = [](const std::uint8_t* at) {
    std::uint64_t word;
    std::memcpy(&word, at, 8);
    return (word & 0x8080808080808080ull) == 0;
  };
  if (bytes.size() >= 8) {
    const std::uint8_t* last = end - 8;
    while (p < last && ascii8(p)) p += 8;
    if (p >= last && ascii8(last)) return true;
  } else {
    while (p != end && *p < 0x80) ++p;
    if (p == end) return true;
  }
  return is_valid_utf8_from(p, end);
}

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

  // Most varints on this protocol are one byte: that case stays inline.
  bool varint(std::uint64_t& out) {
    if (pos_ != end_ && *pos_ < 0x80) {
      out = *pos_++;
      return true;
    }
    return varint_slow(out);
  }
  // Reads a key and checks it: value, wire type, tag, in that order.
  bool key(std::uint32_t& tag, WireType& type) {
    // A one-byte key is below 2^32 and only its wire type and tag need checking.
    if (pos_ != end_) {
      const std::uint8_t byte = *pos_;
      if (byte < 0x80 && (byte & 0x7) <= 5 && byte >= 0x08) {
        ++pos_;
        tag = byte >> 3;
        type = static_cast<WireType>(byte & 0x7);
        return true;
      }
    }
    return key_slow(tag, type);
  }
  // Skips one field of a tag the schema does not know.
  bool skip(WireType type, std::uint32_t tag, int budget);
  bool expect(WireType actual, WireType expected) {
    return actual == expected || wrong_wire_type(actual, expected);
  }

  bool read_bool(WireType type, bool& out) {
    std::uint64_t value = 0;
    if (!expect(type, WireType::Varint) || !varint(value)) return false;
    out = value != 0;
    return true;
  }
  bool read_int32(WireType type, std::int32_t& out) {
    std::uint64_t value = 0;
    if (!expect(type, WireType::Varint) || !varint(value)) return false;
    out = static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
    return true;
  }
  bool read_uint32(WireType type, std::uint32_t& out) {
    std::uint64_t value = 0;
    if (!expect(type, WireType::Varint) || !varint(value)) return false;
    out = static_cast<std::uint32_t>(value);
    return true;
  }
  bool read_int64(WireType type, std::int64_t& out) {
    std::uint64_t value = 0;
    if (!expect(type, WireType::Varint) || !varint(value)) return false;
    out = static_cast<std::int64_t>(value);
    return true;
  }
  bool read_string(WireType type, std::string& out) {
    std::uint64_t length = 0;
    if (!expect(type, WireType::LengthDelimited) || !varint(length)) return false;
    if (length > remaining()) return fail("buffer underflow");
    const auto size = static_cast<std::size_t>(length);
    if (!is_valid_utf8({pos_, size})) {
      return fail("invalid string value: data is not UTF-8 encoded");
    }
    out.assign(reinterpret_cast<const char*>(pos_), size);
    pos_ += size;
    return true;
  }

  // Reads the length of a nested message and gives where it ends. Checks the wire type and
  // the nesting budget first.
  bool begin_message(WireType type, int budget, const std::uint8_t*& limit) {
    if (!expect(type, WireType::LengthDelimited)) return false;
    if (budget <= 0) return fail("recursion limit reached");
    std::uint64_t length = 0;
    if (!varint(length)) return false;
    if (length > remaining()) return fail("buffer underflow");
    limit = pos_ + length;
    return true;
  }
  // After the fields of a nested message: it must end exactly at its declared length.
  bool end_message(const std::uint8_t* limit) {
    return pos_ == limit || fail("delimited length exceeded");
  }

  bool fail(std::string description);
  // Adds the part of one enclosing field to a failure; always gives false.
  bool within(const char* message, const char* field);

  std::string error_text() const;

 private:
  bool varint_slow(std::uint64_t& out);
  bool key_slow(std::uint32_t& tag, WireType& type);
  bool wrong_wire_type(WireType actual, WireType expected);
  bool advance(std::uint64_t count);

  const std::uint8_t* pos_;
  const std::uint8_t* end_;
  std::string description_;
  std::vector<std::pair<const char*, const char*>> parts_;  // innermost first
};

}  // namespace zorvane_ui::proto::wire
