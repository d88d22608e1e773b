/*
 * Out-of-line half of the wire reader, plus the UTF-8 check. The inline one-byte paths for varints
 * and keys fall back to varint_slow and key_slow here. skip steps over unknown fields and recurses
 * into groups under a depth budget. Every failure goes through fail, which stores a description
 * and returns false, so reads chain with &&; callers add enclosing field parts through within as
 * they unwind, and error_text joins them.
 */
#include "app/proto/wire.hpp"

#include "shell/core/format.hpp"

namespace zorvane_ui::proto::wire {

namespace {
// Keys above 32 bits are rejected before the tag is taken, so the tag (key shifted right by three)
// fits a uint32_t.
constexpr std::uint64_t kMaxKey = 0xFFFFFFFFull;
}

const char* wire_type_name(WireType type) {
  switch (type) {
    case WireType::Varint:
      return "Varint";
    case WireType::SixtyFourBit:
      return "SixtyFourBit";
    case WireType::LengthDelimited:
      return "LengthDelimited";
    case WireType::StartGroup:
      return "StartGroup";
    case WireType::EndGroup:
      return "EndGroup";
    case WireType::ThirtyTwoBit:
      return "ThirtyTwoBit";
  }
  return "?";
}

// The lead byte fixes the sequence length, and the count of bytes left is checked before any
// continuation byte is read. Example: E2 82 AC passes, but E0 80 80 has valid continuation bytes
// and still fails the overlong check.
bool is_valid_utf8_from(const std::uint8_t* p, const std::uint8_t* end) {
  while (p < end) {
    std::uint8_t b = *p;
    if (b < 0x80) {
      ++p;
      continue;
    }
    std::size_t left = static_cast<std::size_t>(end - p);
    auto cont = [&](std::size_t i) { return (p[i] & 0xC0) == 0x80; };
    if (b >= 0xC2 && b <= 0xDF) {
      if (left < 2 || !cont(1)) return false;
      p += 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      if (left < 3 || !cont(1) || !cont(2)) return false;
      if (b == 0xE0 && p[1] < 0xA0) return false;   // overlong
      if (b == 0xED && p[1] >= 0xA0) return false;  // surrogate
      p += 3;
    } else if (b >= 0xF0 && b <= 0xF4) {
      if (left < 4 || !cont(1) || !cont(2) || !cont(3)) return false;
      if (b == 0xF0 && p[1] < 0x90) return false;   // overlong
      if (b == 0xF4 && p[1] >= 0x90) return false;  // above U+10FFFF
      p += 4;
    } else {
      return false;  // continuation byte, C0/C1 overlong lead, or F5 and up
    }
  }
  return true;
}

bool Reader::fail(std::string description) {
  description_ = std::move(description);
  return false;
}

bool Reader::within(const char* message, const char* field) {
  parts_.emplace_back(message, field);
  return false;
}

// Parts are stored innermost first. Example: parts ("Inner","name") then ("Outer","inner") with
// "buffer underflow" give "failed to decode Protobuf message: Inner.name: Outer.inner: buffer
// underflow".
std::string Reader::error_text() const {
  std::string text = "failed to decode Protobuf message: ";
  for (const auto& [message, field] : parts_) {
    text += message;
    text += '.';
    text += field;
    text += ": ";
  }
  text += description_;
  return text;
}

bool Reader::advance(std::uint64_t count) {
  if (count > remaining()) return fail("buffer underflow");
  pos_ += count;
  return true;
}

// This path is reached when the frame is empty or the first byte has its high bit set. Example: AC
// 02 gives 0x2C | 0x02 << 7 = 300 and moves pos_ two bytes.
bool Reader::varint_slow(std::uint64_t& out) {
  if (remaining() >= 10) {
    // Room for the longest varint: no end check per byte.
    const std::uint8_t* p = pos_;
    std::uint64_t value = 0;
    // Nine groups of seven bits cover bits 0 to 62. A tenth byte may add only bit 63, so any value
    // above 1 there would overflow.
    for (int shift = 0; shift < 63; shift += 7) {
      const std::uint8_t byte = *p++;
      value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
      if (byte < 0x80) {
        pos_ = p;
        out = value;
        return true;
      }
    }
    const std::uint8_t last = *p++;  // the tenth byte holds bit 63 only
    if (last > 1) return fail("invalid varint");
    pos_ = p;
    out = value | static_cast<std::uint64_t>(last) << 63;
    return true;
  }
  // Near the frame's end, each byte is checked against end_, so a varint cut off by the end fails
  // instead of reading past it.
  std::uint64_t value = 0;
  for (int i = 0; i < 10; ++i) {
    if (pos_ == end_) return fail("invalid varint");
    std::uint8_t byte = *pos_++;
    if (i == 9 && byte > 1) return fail("invalid varint");
    value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) {
      out = value;
      return true;
    }
  }
  return fail("invalid varint");  // not reached: the tenth byte either ends or fails above
}

// Example: key 0x1A (26) gives wire type 26 & 7 = 2, LengthDelimited, and tag 26 >> 3 = 3.
bool Reader::key_slow(std::uint32_t& tag, WireType& type) {
  std::uint64_t key = 0;
  if (!varint_slow(key)) return false;
  if (key > kMaxKey) return fail(shell::format("invalid key value: {}", key));
  auto wire = static_cast<std::uint8_t>(key & 0x7);
  if (wire > 5) return fail(shell::format("invalid wire type value: {}", static_cast<int>(wire)));
  tag = static_cast<std::uint32_t>(key >> 3);
  if (tag == 0) return fail("invalid tag value: 0");
  type = static_cast<WireType>(wire);
  return true;
}

// budget is the number of group levels still allowed. Each nested group passes budget - 1, so deep
// nesting fails with a message instead of exhausting the stack.
bool Reader::skip(WireType type, std::uint32_t tag, int budget) {
  if (budget <= 0) return fail("recursion limit reached");
  std::uint64_t value = 0;
  switch (type) {
    case WireType::Varint:
      return varint(value);
    case WireType::SixtyFourBit:
      return advance(8);
    case WireType::ThirtyTwoBit:
      return advance(4);
    case WireType::LengthDelimited:
      // The length is read first, then advance rejects a length larger than what is left.
      return varint(value) && advance(value);
    case WireType::EndGroup:
      return fail("unexpected end group tag");
    case WireType::StartGroup:
      for (;;) {
        // A group has no length: it ends at its end-group key, which must come before the frame's
        // end; running out of bytes here is a key that is due but missing.
        std::uint32_t inner_tag = 0;
        WireType inner_type{};
        if (!key(inner_tag, inner_type)) return false;
        if (inner_type == WireType::EndGroup) {
          // An end-group key must carry the tag of the group it closes.
          if (inner_tag != tag) return fail("unexpected end group tag");
          return true;
        }
        if (!skip(inner_type, inner_tag, budget - 1)) return false;
      }
  }
  return fail("invalid wire type value");  // not reached: key() admits only the six types
}

bool Reader::wrong_wire_type(WireType actual, WireType expected) {
  return fail(shell::format("invalid wire type: {} (expected {})", wire_type_name(actual),
                            wire_type_name(expected)));
}

}  // namespace zorvane_ui::proto::wire
