/*
 * Converts between the reference library's generated messages and the codec's own records: the
 * ours overloads go from reference to ours, while fill and reference go back. Presence of optional
 * strings and sub-messages is carried across through the has_ checks on one side and std::optional
 * on the other. Attachment lists are the one lossy part: ours keeps the first p::kAttachmentsKept
 * entries and counts the rest, and fill restores that count as empty entries. Oneof payloads map
 * to the variant alternative of the set case, and an unset payload case gives a value-initialised
 * record.
 */
#pragma once
// Our decoded records and the reference library's messages, converted both ways, so that the
// oracle suite and the fuzz targets can check a decode against the reference library and
// serialise what it decoded.

#include <optional>
#include <string>

#include "app/proto/messages.hpp"
#include "service.pb.h"

namespace reference_records {

namespace p = zorvane_ui::proto;

// Copies the value only when has is true, so a present but empty string stays present rather than
// turning into nullopt.
inline std::optional<std::string> opt(bool has, const std::string& value) {
  return has ? std::optional<std::string>(value) : std::nullopt;
}

// ---- reference to ours

inline p::UserMeta ours(const ::UserMeta& m) {
  return {opt(m.has_email(), m.email()), opt(m.has_school(), m.school()),
          opt(m.has_first_name(), m.first_name()), opt(m.has_last_name(), m.last_name())};
}

inline p::AuthInfo ours(const ::AuthInfo& m) {
  // meta starts as nullopt and is filled only when the reference message holds the sub-message.
  p::AuthInfo out{m.user_id(), m.username(), std::nullopt};
  if (m.has_meta()) out.meta = ours(m.meta());
  return out;
}

inline p::SessionData ours(const ::SessionData& m) {
  p::SessionData out;
  // A plain numeric cast, so enum numbers outside the named values keep their value.
  out.state = static_cast<std::int32_t>(m.state());
  out.id = m.id();
  out.name = m.name();
  // The decoder keeps the first kAttachmentsKept and counts the rest.
  for (const auto& a : m.attachments()) {
    // With K as p::kAttachmentsKept and K + 2 attachments on the wire, out keeps the first K and
    // attachments_left_out ends at 2.
    if (out.attachments.size() < p::kAttachmentsKept) {
      out.attachments.push_back({a.name(), a.size(), a.url()});
    } else {
      ++out.attachments_left_out;
    }
  }
  out.form_url = opt(m.has_form_url(), m.form_url());
  out.start_time = m.start_time();
  out.end_time = m.end_time();
  out.scheduled_start_time = m.scheduled_start_time();
  out.scheduled_end_time = m.scheduled_end_time();
  return out;
}

inline p::SessionUpdate ours(const ::SessionUpdate& m) {
  p::SessionUpdate out;
  if (m.has_data()) out.data = ours(m.data());
  return out;
}

inline p::IdentifyStateSync ours(const ::IdentifyStateSync& m) {
  p::IdentifyStateSync out;
  out.version = m.version();
  if (m.has_session()) out.session = ours(m.session());
  out.conn_status = m.conn_status();
  if (m.has_auth_info()) out.auth_info = ours(m.auth_info());
  out.api_endpoint = m.api_endpoint();
  out.screen_cap_permission = m.screen_cap_permission();
  return out;
}

inline p::ResponseData ours(const ::ResponseData& m) {
  // The default branch covers the not-set case as well as any case not listed.
  switch (m.payload_case()) {
    case ::ResponseData::kStatus:
      return {p::Status{m.status()}};
    case ::ResponseData::kStateSync:
      return {ours(m.state_sync())};
    default:
      return {};
  }
}

inline p::PubData ours(const ::PubData& m) {
  switch (m.payload_case()) {
    case ::PubData::kSessionUpdate:
      return {ours(m.session_update())};
    case ::PubData::kConnStatus:
      return {p::ConnStatus{m.conn_status()}};
    case ::PubData::kAuthLoggedOut:
      return {p::AuthLoggedOut{m.auth_logged_out()}};
    case ::PubData::kAuthInfo:
      return {ours(m.auth_info())};
    case ::PubData::kScreenCapPermission:
      return {p::ScreenCapPermission{m.screen_cap_permission()}};
    default:
      return {};
  }
}

inline p::RequestData ours(const ::RequestData& m) {
  switch (m.payload_case()) {
    case ::RequestData::kIdentify:
      return {p::Identify{m.identify().protocol_version(), m.identify().client_name()}};
    case ::RequestData::kLogin:
      return {p::Login{m.login().access_token(), m.login().refresh_token()}};
    case ::RequestData::kUnusedFlag:
      return {p::UnusedFlag{m.unused_flag()}};
    case ::RequestData::kSignOut:
      return {p::SignOut{m.sign_out()}};
    default:
      return {};
  }
}

// ---- ours to reference

inline void fill(::UserMeta& out, const p::UserMeta& m) {
  if (m.email) out.set_email(*m.email);
  if (m.school) out.set_school(*m.school);
  if (m.first_name) out.set_first_name(*m.first_name);
  if (m.last_name) out.set_last_name(*m.last_name);
}

inline void fill(::AuthInfo& out, const p::AuthInfo& m) {
  out.set_user_id(m.user_id);
  out.set_username(m.username);
  if (m.meta) fill(*out.mutable_meta(), *m.meta);
}

inline void fill(::SessionData& out, const p::SessionData& m) {
  // Casts the stored number back to the enum, undoing the cast in ours.
  out.set_state(static_cast<::SessionStateCode>(m.state));
  out.set_id(m.id);
  out.set_name(m.name);
  for (const auto& a : m.attachments) {
    auto* entry = out.add_attachments();
    entry->set_name(a.name);
    entry->set_size(a.size);
    entry->set_url(a.url);
  }
  // Those left out count, their content is gone: empty ones in their place.
  for (std::uint32_t i = 0; i < m.attachments_left_out; ++i) out.add_attachments();
  if (m.form_url) out.set_form_url(*m.form_url);
  out.set_start_time(m.start_time);
  out.set_end_time(m.end_time);
  out.set_scheduled_start_time(m.scheduled_start_time);
  out.set_scheduled_end_time(m.scheduled_end_time);
}

inline void fill(::SessionUpdate& out, const p::SessionUpdate& m) {
  if (m.data) fill(*out.mutable_data(), *m.data);
}

inline void fill(::IdentifyStateSync& out, const p::IdentifyStateSync& m) {
  out.set_version(m.version);
  if (m.session) fill(*out.mutable_session(), *m.session);
  out.set_conn_status(m.conn_status);
  if (m.auth_info) fill(*out.mutable_auth_info(), *m.auth_info);
  out.set_api_endpoint(m.api_endpoint);
  out.set_screen_cap_permission(m.screen_cap_permission);
}

inline ::ResponseData reference(const p::ResponseData& m) {
  ::ResponseData out;
  // Each alternative is probed with get_if; since a variant holds exactly one, at most one of
  // these branches sets a field.
  if (const auto* status = std::get_if<p::Status>(&m.payload)) out.set_status(status->value);
  if (const auto* sync = std::get_if<p::IdentifyStateSync>(&m.payload)) {
    fill(*out.mutable_state_sync(), *sync);
  }
  return out;
}

inline ::PubData reference(const p::PubData& m) {
  ::PubData out;
  // When the variant holds none of the listed alternatives, the message comes back with its
  // payload unset.
  if (const auto* update = std::get_if<p::SessionUpdate>(&m.payload)) {
    fill(*out.mutable_session_update(), *update);
  }
  if (const auto* v = std::get_if<p::ConnStatus>(&m.payload)) out.set_conn_status(v->value);
  if (const auto* v = std::get_if<p::AuthLoggedOut>(&m.payload)) out.set_auth_logged_out(v->value);
  if (const auto* info = std::get_if<p::AuthInfo>(&m.payload)) {
    fill(*out.mutable_auth_info(), *info);
  }
  if (const auto* v = std::get_if<p::ScreenCapPermission>(&m.payload)) {
    out.set_screen_cap_permission(v->value);
  }
  return out;
}

}  // namespace reference_records
