#include "app/proto/codec.hpp"

#include <cassert>
#include <utility>

#include "app/proto/wire.hpp"

namespace zorvane_ui::proto {

using wire::Reader;
using wire::WireType;
using wire::Writer;

namespace {

// ---- encoding ---------------------------------------------------------------------------------

// Key, length and bytes of a non-empty string; empty strings are left out.
std::size_t string_field_size(const std::string& text) {
  return text.empty() ? 0 : 1 + wire::varint_size(text.size()) + text.size();
}

std::size_t body_size(const Identify& identify) {
  std::size_t size = string_field_size(identify.client_name);
  if (identify.protocol_version != 0) size += 1 + wire::varint_size(identify.protocol_version);
  return size;
}

std::size_t body_size(const Login& login) {
  return string_field_size(login.access_token) + string_field_size(login.refresh_token);
}

void write_string_field(Writer& out, std::uint32_t tag, const std::string& text) {
  if (text.empty()) return;
  out.key(tag, WireType::LengthDelimited);
  out.bytes(text);
}

void write_body(Writer& out, const Identify& identify) {
  if (identify.protocol_version != 0) {
    out.key(1, WireType::Varint);
    out.varint(identify.protocol_version);
  }
  write_string_field(out, 2, identify.client_name);
}

void write_body(Writer& out, const Login& login) {
  write_string_field(out, 1, login.access_token);
  write_string_field(out, 2, login.refresh_token);
}

// A oneof member is written whenever it is set, defaults included.
struct MemberSize {
  std::size_t operator()(std::monostate) const { return 0; }
  template <class M>
  std::size_t operator()(const M& message) const requires requires {
    body_size(message);
  }
  {
    std::size_t body = body_size(message);
    return 1 + wire::varint_size(body) + body;
  }
  std::size_t operator()(const UnusedFlag&) const { return 2; }
  std::size_t operator()(const SignOut&) const { return 2; }
};

struct MemberWriter {
  Writer& out;
  void operator()(std::monostate) const {}
  void operator()(const Identify& identify) const { message(1, identify); }
  void operator()(const Login& login) const { message(2, login); }
  void operator()(const UnusedFlag& flag) const { boolean(3, flag.value); }
  void operator()(const SignOut& flag) const { boolean(4, flag.value); }

  template <class M>
  void message(std::uint32_t tag, const M& value) const {
    out.key(tag, WireType::LengthDelimited);
    out.varint(body_size(value));
    write_body(out, value);
  }
  void boolean(std::uint32_t tag, bool value) const {
    out.key(tag, WireType::Varint);
    out.varint(value ? 1 : 0);
  }
};

// ---- decoding ---------------------------------------------------------------------------------
//
// Each merge_field decodes one field of a known message into the value so far (so a repeated
// message field merges) or skips a tag the schema does not define. Nested messages are read
// against the whole frame and checked against their declared end after every field.

constexpr int kNestingBudget = 100;

template <class M>
bool merge_fields(Reader& in, M& message, int budget, const std::uint8_t* limit);

template <class M>
bool merge_nested(Reader& in, WireType type, M& message, int budget) {
  const std::uint8_t* limit = nullptr;
  if (!in.begin_message(type, budget, limit)) return false;
  return merge_fields(in, message, budget - 1, limit) && in.end_message(limit);
}

// A present/absent message field: the first occurrence starts from defaults, later ones merge.
template <class M>
bool merge_optional(Reader& in, WireType type, std::optional<M>& field, int budget) {
  if (!field) field.emplace();
  return merge_nested(in, type, *field, budget);
}

// Read in place: should the read fail, the whole decode fails and the field is never looked at.
bool merge_optional_string(Reader& in, WireType type, std::optional<std::string>& field) {
  if (!field) field.emplace();
  return in.read_string(type, *field);
}

bool merge_field(Reader& in, UserMeta& m, std::uint32_t tag, WireType type, int budget) {
  switch (tag) {
    case 1:
      return merge_optional_string(in, type, m.email) || in.within("UserMeta", "email");
    case 2:
      return merge_optional_string(in, type, m.school) || in.within("UserMeta", "school");
    case 3:
      return merge_optional_string(in, type, m.first_name) || in.within("UserMeta", "first_name");
    case 4:
      return merge_optional_string(in, type, m.last_name) || in.within("UserMeta", "last_name");
    default:
      return in.skip(type, tag, budget);
  }
}

bool merge_field(Reader& in, AuthInfo& m, std::uint32_t tag, WireType type, int budget) {
  switch (tag) {
    case 1:
      return in.read_string(type, m.user_id) || in.within("AuthInfo", "user_id");
    case 2:
      return in.read_string(type, m.username) || in.within("AuthInfo", "username");
    case 3:
      return merge_optional(in, type, m.meta, budget) || in.within("AuthInfo", "meta");
    default:
      return in.skip(type, tag, budget);
  }
}

bool merge_field(Reader& in, Attachment& m, std::uint32_t tag, WireType type, int budget) {
  switch (tag) {
    case 1:
      return in.read_string(type, m.name) || in.within("Attachment", "name");
    case 2:
      return in.read_uint32(type, m.size) || in.within("Attachment", "size");
    case 3:
      return in.read_string(type, m.url) || in.within("Attachment", "url");
    default:
      return in.skip(type, tag, budget);
  }
}

bool merge_field(Reader& in, SessionData& m, std::uint32_t tag, WireType type, int budget) {
  switch (tag) {
    case 1:
      return in.read_int32(type, m.state) || in.within("SessionData", "state");
    case 2:
      return in.read_string(type, m.id) || in.within("SessionData", "id");
    case 3:
      return in.read_string(type, m.name) || in.within("SessionData", "name");
    case 4:
      // A session lists a handful of documents: room for four at the first, not 1, 2, 4. Each is
      // decoded in place; a failure ends the whole decode, so a half-read entry is never seen.
      if (m.attachments.size() >= kAttachmentsKept) {
        Attachment left_out;
        if (!merge_nested(in, type, left_out, budget))
          return in.within("SessionData", "attachments");
        ++m.attachments_left_out;
        return true;
      }
      if (m.attachments.capacity() == 0) m.attachments.reserve(4);
      return merge_nested(in, type, m.attachments.emplace_back(), budget) ||
             in.within("SessionData", "attachments");
    case 5:
      return merge_optional_string(in, type, m.form_url) || in.within("SessionData", "form_url");
    case 6:
      return in.read_int64(type, m.start_time) || in.within("SessionData", "start_time");
    case 7:
      return in.read_int64(type, m.end_time) || in.within("SessionData", "end_time");
    case 8:
      return in.read_int64(type, m.scheduled_start_time) ||
             in.within("SessionData", "scheduled_start_time");
    case 9:
      return in.read_int64(type, m.scheduled_end_time) ||
             in.within("SessionData", "scheduled_end_time");
    default:
      return in.skip(type, tag, budget);
  }
}

bool merge_field(Reader& in, SessionUpdate& m, std::uint32_t tag, WireType type, int budget) {
  switch (tag) {
    case 1:
      return merge_optional(in, type, m.data, budget) || in.within("SessionUpdate", "data");
    default:
      return in.skip(type, tag, budget);
  }
}

bool merge_field(Reader& in, IdentifyStateSync& m, std::uint32_t tag, WireType type, int budget) {
  constexpr const char* kName = "IdentifyStateSync";
  switch (tag) {
    case 1:
      return in.read_uint32(type, m.version) || in.within(kName, "version");
    case 2:
      return merge_optional(in, type, m.session, budget) || in.within(kName, "session");
    case 3:
      return in.read_bool(type, m.conn_status) || in.within(kName, "conn_status");
    case 4:
      return merge_optional(in, type, m.auth_info, budget) || in.within(kName, "auth_info");
    case 5:
      return in.read_string(type, m.api_endpoint) || in.within(kName, "api_endpoint");
    case 6:
      return in.read_bool(type, m.screen_cap_permission) ||
             in.within(kName, "screen_cap_permission");
    default:
      return in.skip(type, tag, budget);
  }
}

// Oneof members. The member already held merges (message) or is overwritten (scalar); another
// member is decoded from its defaults. It is decoded in its place at once: should it fail, the
// whole decode fails and the member it replaced is never looked at again.
template <class Member, class Variant>
bool merge_member_message(Reader& in, WireType type, Variant& payload, int budget) {
  auto* held = std::get_if<Member>(&payload);
  if (!held) held = &payload.template emplace<Member>();
  return merge_nested(in, type, *held, budget);
}

template <class Member, class Variant>
bool merge_member_bool(Reader& in, WireType type, Variant& payload) {
  Member fresh;
  if (!in.read_bool(type, fresh.value)) return false;
  payload = fresh;
  return true;
}

bool merge_field(Reader& in, ResponseData& m, std::uint32_t tag, WireType type, int budget) {
  bool ok = true;
  switch (tag) {
    case 1: {
      Status fresh;
      ok = in.read_int32(type, fresh.value);
      if (ok) m.payload = fresh;
      break;
    }
    case 2:
      ok = merge_member_message<IdentifyStateSync>(in, type, m.payload, budget);
      break;
    default:
      return in.skip(type, tag, budget);
  }
  return ok || in.within("ResponseData", "payload");
}

bool merge_field(Reader& in, PubData& m, std::uint32_t tag, WireType type, int budget) {
  bool ok = true;
  switch (tag) {
    case 1:
      ok = merge_member_message<SessionUpdate>(in, type, m.payload, budget);
      break;
    case 2:
      ok = merge_member_bool<ConnStatus>(in, type, m.payload);
      break;
    case 3:
      ok = merge_member_bool<AuthLoggedOut>(in, type, m.payload);
      break;
    case 4:
      ok = merge_member_message<AuthInfo>(in, type, m.payload, budget);
      break;
    case 5:
      ok = merge_member_bool<ScreenCapPermission>(in, type, m.payload);
      break;
    default:
      return in.skip(type, tag, budget);
  }
  return ok || in.within("PubData", "payload");
}

template <class M>
bool merge_fields(Reader& in, M& message, int budget, const std::uint8_t* limit) {
  while (in.position() < limit) {
    std::uint32_t tag = 0;
    WireType type{};
    if (!in.key(tag, type)) return false;
    if (!merge_field(in, message, tag, type, budget)) return false;
  }
  return true;
}

// The record is built where the result lives: no copy or move of it on the way out. It starts
// from an empty temporary rather than from value-initialisation, which would clear all of the
// variant's storage (488 bytes for a reply) before every decode.
template <class M>
std::expected<M, std::string> decode_top(std::span<const std::uint8_t> frame) {
  std::expected<M, std::string> result(std::in_place, M{});
  Reader in(frame);
  if (!merge_fields(in, *result, kNestingBudget, frame.data() + frame.size())) {
    result = std::unexpected(in.error_text());
  }
  return result;
}

}  // namespace

namespace {

void write_request(const RequestData& request, std::uint8_t* out,
                   [[maybe_unused]] std::size_t size) {
  Writer writer(out);
  std::visit(MemberWriter{writer}, request.payload);
  assert(writer.position() == out + size);
}

}  // namespace

Bytes encode_request(const RequestData& request) {
  const std::size_t size = std::visit(MemberSize{}, request.payload);
  Bytes out(size);
  write_request(request, out.data(), size);
  return out;
}

// The inline array is left uninitialised: only the frame's own bytes are ever written or read.
RequestFrame::RequestFrame(const RequestData& request)
    : size_(std::visit(MemberSize{}, request.payload)) {
  std::uint8_t* out = inline_.data();
  if (size_ > kInlineBytes) {
    heap_ = std::make_unique_for_overwrite<std::uint8_t[]>(size_);
    out = heap_.get();
  }
  write_request(request, out, size_);
}

std::expected<ResponseData, std::string> decode_response(std::span<const std::uint8_t> frame) {
  return decode_top<ResponseData>(frame);
}

std::expected<PubData, std::string> decode_pub_data(std::span<const std::uint8_t> frame) {
  return decode_top<PubData>(frame);
}

std::optional<std::uint32_t> pub_data_member(std::span<const std::uint8_t> frame) {
  Reader in(frame);
  std::uint32_t member = 0;
  while (in.remaining() > 0) {
    std::uint32_t tag = 0;
    WireType type{};
    if (!in.key(tag, type) || !in.skip(type, tag, kNestingBudget)) return std::nullopt;
    if (tag >= 1 && tag <= 5) member = tag;
  }
  return member;
}

}  // namespace zorvane_ui::proto
