#pragma once
// Wire codec of the service protocol: one frame holds exactly one message.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "app/proto/messages.hpp"

namespace zorvane_ui::proto {

using Bytes = std::vector<std::uint8_t>;

// Exact size computed first; the buffer is allocated once.
Bytes encode_request(const RequestData& request);

// Errors begin "failed to decode Protobuf message: ".
std::expected<ResponseData, std::string> decode_response(std::span<const std::uint8_t> frame);
std::expected<PubData, std::string> decode_pub_data(std::span<const std::uint8_t> frame);

}  // namespace zorvane_ui::proto
