/*
 * Turns the protocol's session and identify messages into the app's state types and writes those
 * types as compact JSON for the page. The converters normalise the protocol data: state codes
 * become the enum, non-positive times become absent, and attachment lists are capped with the
 * excess counted. The write overloads emit each object with its keys in a fixed order through the
 * json helpers, and write_optional nests them, writing null when a value is absent. The serialize
 * entry points reserve room and call the matching overload. set_crash_reporter_user copies an
 * AuthInfo into the crash hub's user scope.
 */
#include "app/state/app_state.hpp"

#include <algorithm>
#include <cstdint>

#include "app/state/json_writer.hpp"
#include "crash/hub.hpp"

namespace zorvane_ui::state {

namespace {

// The JSON forms are written straight to text, keys in their fixed order, compact, non-ASCII and
// DEL as they are (json_writer.hpp). Strings here come from decoded frames (valid UTF-8); anything
// else is written with U+FFFD rather than failing, since the writers have no error path.

const char* state_name(SessionState state) {
  // Idle, and any value outside the enum, reach the final return, so every input yields a name.
  switch (state) {
    case SessionState::Running:
      return "Running";
    case SessionState::End:
      return "End";
    case SessionState::Idle:
      break;
  }
  return "Idle";
}

// Produces, for example, {"name":"a.pdf","size":12,"url":"u"}.
void write(std::string& out, const SessionAttachment& attachment) {
  out += "{\"name\":";
  json::append_string(out, attachment.name);
  out += ",\"size\":";
  json::append_uint(out, attachment.size);
  out += ",\"url\":";
  json::append_string(out, attachment.url);
  out += '}';
}

// Each absent field is written as null rather than being left out, so the set of keys never
// changes.
void write(std::string& out, const UserMeta& meta) {
  out += "{\"email\":";
  json::append_optional_string(out, meta.email);
  out += ",\"school\":";
  json::append_optional_string(out, meta.school);
  out += ",\"firstName\":";
  json::append_optional_string(out, meta.first_name);
  out += ",\"lastName\":";
  json::append_optional_string(out, meta.last_name);
  out += '}';
}

void write(std::string& out, const AuthInfo& info) {
  out += "{\"userId\":";
  json::append_string(out, info.user_id);
  out += ",\"username\":";
  json::append_string(out, info.username);
  out += ",\"meta\":";
  if (info.meta) {
    write(out, *info.meta);
  } else {
    out += "null";
  }
  out += '}';
}

// The state name is placed directly between quotes without escaping, because state_name only
// returns fixed ASCII words. The first flag keeps a comma out from before the first attachment, so
// two attachments come out as [{...},{...}].
void write(std::string& out, const Session& session) {
  out += "{\"state\":\"";
  out += state_name(session.state);
  out += "\",\"id\":";
  json::append_string(out, session.id);
  out += ",\"name\":";
  json::append_string(out, session.name);
  out += ",\"attachments\":[";
  bool first = true;
  for (const auto& attachment : session.attachments) {
    if (!first) out += ',';
    first = false;
    write(out, attachment);
  }
  out += ']';
  // Only when some were left out, so that the form of every real session stays as it was.
  if (session.attachments_left_out > 0) {
    out += ",\"attachmentsLeftOut\":";
    json::append_uint(out, session.attachments_left_out);
  }
  out += ",\"formUrl\":";
  json::append_optional_string(out, session.form_url);
  out += ",\"startTime\":";
  json::append_optional_int(out, session.start_time);
  out += ",\"endTime\":";
  json::append_optional_int(out, session.end_time);
  out += ",\"scheduledStartTime\":";
  json::append_optional_int(out, session.scheduled_start_time);
  out += ",\"scheduledEndTime\":";
  json::append_optional_int(out, session.scheduled_end_time);
  out += '}';
}

// Picks the write overload from T, which covers both AuthInfo and Session.
template <class T>
void write_optional(std::string& out, const std::optional<T>& value) {
  if (value) {
    write(out, *value);
  } else {
    out += "null";
  }
}

// Room for the fixed text and the strings of a typical record, so that the text is allocated once.
constexpr std::size_t kTypicalSize = 1024;

// Zero and negative times count as unset: positive_time(0) and positive_time(-5) give nullopt,
// while positive_time(42) gives 42.
std::optional<std::int64_t> positive_time(std::int64_t value) {
  if (value > 0) return value;
  return std::nullopt;
}

}  // namespace

std::string SessionAttachment::serialize() const {
  std::string out;
  write(out, *this);
  return out;
}

std::string Session::serialize() const {
  std::string out;
  out.reserve(kTypicalSize);
  write(out, *this);
  return out;
}

// connected appears only in this form, and not in the identify result.
std::string IpcState::serialize() const {
  std::string out;
  out.reserve(kTypicalSize);
  out += "{\"connected\":";
  json::append_bool(out, connected);
  out += ",\"connStatus\":";
  json::append_bool(out, conn_status);
  out += ",\"version\":";
  json::append_uint(out, version);
  out += ",\"apiEndpoint\":";
  json::append_string(out, api_endpoint);
  out += ",\"authInfo\":";
  write_optional(out, auth_info);
  out += ",\"session\":";
  write_optional(out, session);
  out += '}';
  return out;
}

// Holds the same fields as IpcState without connected, with version as the first key.
std::string serialize_identify_result(const IdentifyResult& result) {
  std::string out;
  out.reserve(kTypicalSize);
  out += "{\"version\":";
  json::append_uint(out, result.version);
  out += ",\"connStatus\":";
  json::append_bool(out, result.conn_status);
  out += ",\"apiEndpoint\":";
  json::append_string(out, result.api_endpoint);
  out += ",\"authInfo\":";
  write_optional(out, result.auth_info);
  out += ",\"session\":";
  write_optional(out, result.session);
  out += '}';
  return out;
}

std::string serialize_auth_info(const AuthInfo& info) {
  std::string out;
  write(out, info);
  return out;
}

std::string serialize_user_meta(const UserMeta& meta) {
  std::string out;
  write(out, meta);
  return out;
}

// An absent session writes just null, with no reservation.
std::string serialize_session(const std::optional<Session>& session) {
  std::string out;
  if (session) out.reserve(kTypicalSize);
  write_optional(out, session);
  return out;
}

// Copies the first min(size, cap) entries: a list shorter than proto::kAttachmentsKept is copied
// whole, and a longer one is cut to the cap.
std::vector<SessionAttachment> collect_attachments(const std::vector<proto::Attachment>& list) {
  const std::size_t kept = std::min(list.size(), proto::kAttachmentsKept);
  std::vector<SessionAttachment> out;
  out.reserve(kept);
  for (std::size_t i = 0; i < kept; ++i) out.push_back({list[i].name, list[i].size, list[i].url});
  return out;
}

std::optional<Session> session_from_proto(const std::optional<proto::SessionData>& data) {
  if (!data) return std::nullopt;
  Session session;
  // Code 1 maps to Running and 2 to End; 0 and every other code map to Idle.
  switch (data->state) {
    case 1:
      session.state = SessionState::Running;
      break;
    case 2:
      session.state = SessionState::End;
      break;
    default:
      session.state = SessionState::Idle;
      break;
  }
  session.id = data->id;
  session.name = data->name;
  session.attachments = collect_attachments(data->attachments);
  // The decoder keeps no more than that; a list built otherwise is cut here all the same.
  const std::size_t cut = data->attachments.size() - session.attachments.size();
  session.attachments_left_out = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(std::uint64_t{data->attachments_left_out} + cut, UINT32_MAX));
  session.form_url = data->form_url;
  session.start_time = positive_time(data->start_time);
  session.end_time = positive_time(data->end_time);
  session.scheduled_start_time = positive_time(data->scheduled_start_time);
  session.scheduled_end_time = positive_time(data->scheduled_end_time);
  return session;
}

IdentifyResult identify_result_from(const proto::IdentifyStateSync& sync) {
  IdentifyResult result;
  result.version = sync.version;
  result.conn_status = sync.conn_status;
  result.api_endpoint = sync.api_endpoint;
  result.auth_info = sync.auth_info;
  // A session is converted only when the sync carries one, and its data may still be absent, which
  // leaves nullopt.
  if (sync.session) result.session = session_from_proto(sync.session->data);
  return result;
}

// Returns without touching the scope when there is no client or it is disabled.
void set_crash_reporter_user(const std::optional<AuthInfo>& info) {
  auto hub = crash::Hub::current();
  auto client = hub->client();
  if (!client || !client->is_enabled()) return;
  if (!info) {
    hub->configure_scope([](crash::Scope& scope) { scope.remove_user(); });
    return;
  }
  crash::User user;
  user.id = info->user_id;
  user.username = info->username;
  if (info->meta) {
    const UserMeta& meta = *info->meta;
    user.email = meta.email;
    if (meta.school) user.extra["school"] = *meta.school;
    // full_name is set only when both first and last names are present, joined with one space; the
    // email is copied as it is, including when absent.
    if (meta.first_name && meta.last_name) {
      user.extra["full_name"] = *meta.first_name + " " + *meta.last_name;
    }
  }
  // The user is captured by reference and moved into the scope inside the callback.
  hub->configure_scope([&user](crash::Scope& scope) { scope.set_user(std::move(user)); });
}

}  // namespace zorvane_ui::state
