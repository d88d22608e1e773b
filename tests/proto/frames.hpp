#pragma once
// Builds frames byte by byte, so that tests can say exactly what goes on the wire.

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace frames {

using Bytes = std::vector<std::uint8_t>;

enum Wt : std::uint8_t { VARINT = 0, I64 = 1, LEN = 2, SGROUP = 3, EGROUP = 4, I32 = 5 };

inline Bytes varint(std::uint64_t value) {
  Bytes out;
  while (value >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
  return out;
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

inline Bytes raw(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

inline Bytes key(std::uint32_t tag, Wt type) {
  return varint((static_cast<std::uint64_t>(tag) << 3) | type);
}

// A varint field.
inline Bytes vf(std::uint32_t tag, std::uint64_t value) {
  return cat({key(tag, VARINT), varint(value)});
}

// A length-delimited field holding `body`.
inline Bytes ld(std::uint32_t tag, const Bytes& body) {
  return cat({key(tag, LEN), varint(body.size()), body});
}
inline Bytes sf(std::uint32_t tag, std::string_view text) {
  return ld(tag, raw(text));
}

}  // namespace frames
