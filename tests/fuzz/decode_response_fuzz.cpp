// libFuzzer target: decode_response on arbitrary reply frames.
#include "app/proto/codec.hpp"
#include "decoder_properties.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  reference_records::check_decoder<::ResponseData>(data, size, zorvane_ui::proto::decode_response);
  return 0;
}
