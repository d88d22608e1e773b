#pragma once
// Wire codec of the service protocol: one frame holds exactly one message.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/proto/messages.hpp"

namespace zorvane_ui::proto {

using Bytes = std::vector<std::uint8_t>;

// Exact size computed first; the buffer is allocated once.
Bytes encode_request(const RequestData& request);

// One request's frame, as the bridge sends it. Requests are short (a sign-out is two bytes, an
// identify a dozen): up to kInlineBytes the frame lives in the object itself and encoding it
// allocates nothing; longer ones (a login with long tokens) get one exact allocation.
class RequestFrame {
 public:
  static constexpr std::size_t kInlineBytes = 64;

  explicit RequestFrame(const RequestData& request);
  RequestFrame(const RequestFrame&) = delete;
  RequestFrame& operator=(const RequestFrame&) = delete;

  std::span<const std::uint8_t> bytes() const {
    return {heap_ ? heap_.get() : inline_.data(), size_};
  }

 private:
  std::size_t size_;
  std::unique_ptr<std::uint8_t[]> heap_;
  std::array<std::uint8_t, kInlineBytes> inline_;
};

// Errors begin "failed to decode Protobuf message: ".
std::expected<ResponseData, std::string> decode_response(std::span<const std::uint8_t> frame);
std::expected<PubData, std::string> decode_pub_data(std::span<const std::uint8_t> frame);

// The field number (1 to 5) of the member a PubData frame would hold, 0 for none, read from the
// frame's top-level keys alone (in time linear in their number, whatever the members hold);
// nothing when those keys do not read. A frame with a member may still fail to decode.
std::optional<std::uint32_t> pub_data_member(std::span<const std::uint8_t> frame);

}  // namespace zorvane_ui::proto
