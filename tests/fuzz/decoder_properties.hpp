#pragma once
// What every decoder input must satisfy: an error starts with the decoder's prefix; a decoded
// record is what the reference library reads from the same bytes (when it reads them at all),
// and it serialises (through the reference library) to bytes that decode to the same record.

#include <google/protobuf/stubs/logging.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "../proto/reference_records.hpp"

namespace reference_records {

[[noreturn]] inline void broken(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "property broken: %s %.*s\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

template <class Reference, class Decode>
void check_decoder(const std::uint8_t* data, std::size_t size, Decode decode) {
  static google::protobuf::LogSilencer quiet;  // the reference library logs bad UTF-8
  constexpr std::string_view kPrefix = "failed to decode Protobuf message: ";
  const std::span<const std::uint8_t> frame(data, size);
  auto decoded = decode(frame);
  if (!decoded) {
    if (!decoded.error().starts_with(kPrefix)) broken("error without prefix:", decoded.error());
    return;
  }
  // The reference library refuses some frames our rules accept (a key or length written in more
  // than five bytes, say); where it accepts too, it must read the same.
  Reference parsed;
  if (parsed.ParseFromArray(data, static_cast<int>(size)) && !(ours(parsed) == *decoded)) {
    broken("decoded differently from the reference library");
  }

  const std::string again = reference(*decoded).SerializeAsString();
  auto redecoded = decode(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(again.data()), again.size()));
  if (!redecoded) broken("serialised record does not decode:", redecoded.error());
  if (!(*redecoded == *decoded)) broken("serialised record decodes to another record");
}

}  // namespace reference_records
