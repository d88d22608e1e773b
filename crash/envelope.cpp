/*
 * Builds, writes and reads the newline-delimited envelope format: an envelope header object, then
 * for each item a header line followed by its payload. add_json_item and add_attachment append
 * items in call order. serialize writes them out in that order and adds each payload's byte
 * length. parse reads that output and also items that carry no length. new_uuid and rfc3339
 * produce identifiers and timestamps in the forms the headers and payloads use.
 */
#include "crash/envelope.hpp"

#include <sys/random.h>

#include <cstdio>
#include <ctime>
#include <stdexcept>

namespace crash {

// An item whose "type" is missing or is not a string reports an empty type, so parse rejects it
// and json_item never matches it against a non-empty type.
std::string EnvelopeItem::type() const {
  auto it = headers.find("type");
  return it != headers.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void Envelope::add_json_item(std::string type, const nlohmann::json& payload) {
  EnvelopeItem item;
  item.headers["type"] = std::move(type);
  // An indent of -1 gives compact single-line JSON, and the replace handler substitutes invalid
  // UTF-8 instead of throwing, so a malformed string cannot abort building the envelope.
  item.payload = payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  items.push_back(std::move(item));
}

void Envelope::add_attachment(const Attachment& attachment) {
  EnvelopeItem item;
  item.headers["type"] = "attachment";
  item.headers["filename"] = attachment.filename;
  item.headers["attachment_type"] = attachment.attachment_type;
  item.headers["content_type"] = attachment.content_type;
  // Attachment bytes are copied verbatim and may contain newlines, which serialize handles by
  // writing each payload's "length".
  item.payload = attachment.bytes;
  items.push_back(std::move(item));
}

nlohmann::json Envelope::json_item(std::string_view type) const {
  for (const auto& item : items) {
    // Only the first item of a matching type is examined; if it does not parse, later items of
    // that type are not tried.
    if (item.type() != type) continue;
    auto parsed = nlohmann::json::parse(item.payload, nullptr, false);
    return parsed.is_discarded() ? nlohmann::json() : parsed;
  }
  return nullptr;
}

std::string Envelope::serialize() const {
  std::string out = headers.dump();
  out += '\n';
  for (const auto& item : items) {
    // The headers are copied so that "length" appears only in the output and is never stored on
    // the item.
    auto head = item.headers;
    // The length counts bytes: a payload "hello" is written as {"type":"event","length":5}, a
    // newline, hello, a newline.
    head["length"] = item.payload.size();
    out += head.dump();
    out += '\n';
    out += item.payload;
    out += '\n';
  }
  return out;
}

std::expected<Envelope, std::string> Envelope::parse(std::string_view text) {
  Envelope env;
  // Text without any newline is taken whole as the envelope header and yields an envelope with no
  // items.
  std::size_t pos = text.find('\n');
  auto header = nlohmann::json::parse(text.substr(0, pos), nullptr, false);
  if (header.is_discarded() || !header.is_object())
    return std::unexpected("envelope header is not a JSON object");
  env.headers = std::move(header);
  if (pos == std::string_view::npos) return env;
  ++pos;
  while (pos < text.size()) {
    const std::size_t eol = text.find('\n', pos);
    const auto line = text.substr(pos, eol == std::string_view::npos ? text.npos : eol - pos);
    if (line.empty()) {  // tolerate blank separator lines
      if (eol == std::string_view::npos) break;
      pos = eol + 1;
      continue;
    }
    EnvelopeItem item;
    item.headers = nlohmann::json::parse(line, nullptr, false);
    // An item header needs a non-empty string "type"; one bad item header fails the whole parse.
    if (item.headers.is_discarded() || !item.headers.is_object() || item.type().empty())
      return std::unexpected("envelope item header is not a JSON object with a type");
    pos = eol == std::string_view::npos ? text.size() : eol + 1;
    if (auto len = item.headers.find("length"); len != item.headers.end()) {
      // Comparing against the remaining byte count instead of computing pos + n cannot overflow,
      // because pos never exceeds text.size() here. With 3 bytes left after the header line, a
      // length of 3 passes and 4 is rejected.
      if (!len->is_number_unsigned() || len->get<std::size_t>() > text.size() - pos)
        return std::unexpected("envelope item length runs past the end");
      const auto n = len->get<std::size_t>();
      item.payload = std::string(text.substr(pos, n));
      pos += n;
      // One newline after a length-delimited payload is consumed as the separator, and a missing
      // one at the end of the text is accepted.
      if (pos < text.size() && text[pos] == '\n') ++pos;
      // "length" is dropped so the parsed item matches one built in memory, and serialize computes
      // it afresh.
      item.headers.erase("length");
    } else {
      // Without a "length", the payload ends at the next newline or at the end of the text, so it
      // cannot itself contain a newline.
      const std::size_t end = text.find('\n', pos);
      item.payload =
          std::string(text.substr(pos, end == std::string_view::npos ? text.npos : end - pos));
      pos = end == std::string_view::npos ? text.size() : end + 1;
    }
    env.items.push_back(std::move(item));
  }
  return env;
}

std::string new_uuid(bool hyphens) {
  unsigned char b[16];
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked for, so reading continues until all 16 are filled;
  // any error throws.
  while (got < sizeof b) {
    const ssize_t n = getrandom(b + got, sizeof b - got, 0);
    if (n < 0) throw std::runtime_error("failed to read random bytes for a UUID");
    got += static_cast<std::size_t>(n);
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static const char* digits = "0123456789abcdef";
  std::string out;
  // Each byte becomes two lowercase hex digits, high nibble first. Hyphens before bytes 4, 6, 8
  // and 10 give the 8-4-4-4-12 grouping of 36 characters; otherwise the result is 32 characters.
  for (int i = 0; i < 16; ++i) {
    if (hyphens && (i == 4 || i == 6 || i == 8 || i == 10)) out += '-';
    out += digits[b[i] >> 4];
    out += digits[b[i] & 15];
  }
  return out;
}

std::string rfc3339(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  // Whole seconds feed gmtime_r and the remainder becomes six fractional digits, so 1.5 s after
  // the epoch gives 1970-01-01T00:00:01.500000Z.
  const auto us = duration_cast<microseconds>(when.time_since_epoch()).count();
  const std::time_t secs = static_cast<std::time_t>(us / 1000000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char text[48];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<long long>(us % 1000000));
  return text;
}

}  // namespace crash
