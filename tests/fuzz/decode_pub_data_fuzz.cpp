// libFuzzer target: decode_pub_data on arbitrary published frames.
#include "app/proto/codec.hpp"
#include "decoder_properties.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  reference_records::check_decoder<::PubData>(data, size, zorvane_ui::proto::decode_pub_data);
  return 0;
}
