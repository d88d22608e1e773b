#pragma once
// Envelopes: the wire format of everything the client sends. A JSON header line, then items,
// each a JSON header line (with its "type" and the payload's "length") and the payload bytes.

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace crash {

struct EnvelopeItem {
  nlohmann::json headers =
      nlohmann::json::object();  // "type" at least; "length" is written on output
  std::string payload;

  std::string type() const;
};

struct Attachment {
  std::string filename;
  std::string bytes;
  std::string attachment_type = "event.attachment";
  std::string content_type = "application/octet-stream";
};

struct Envelope {
  nlohmann::json headers = nlohmann::json::object();
  std::vector<EnvelopeItem> items;

  void add_json_item(std::string type, const nlohmann::json& payload);
  void add_attachment(const Attachment& attachment);

  // The first item of the type whose payload is JSON, parsed; null when absent or not JSON.
  nlohmann::json json_item(std::string_view type) const;

  std::string serialize() const;
  // Accepts items with and without an explicit "length" (then the payload runs to the line end).
  static std::expected<Envelope, std::string> parse(std::string_view text);
};

// A random version-4 UUID as 32 lowercase hexadecimal digits; with hyphens when asked.
std::string new_uuid(bool hyphens = false);
// RFC 3339 UTC time with microseconds, as the protocol's timestamps are written.
std::string rfc3339(std::chrono::system_clock::time_point when);

}  // namespace crash
