#include "app/state/app_state.hpp"

#include <nlohmann/json.hpp>

#include "crash/hub.hpp"

namespace zorvane_ui::state {

namespace {

using Json = nlohmann::ordered_json;

// Compact, non-ASCII and DEL as they are. Strings here come from decoded frames (valid UTF-8);
// anything else is written with U+FFFD rather than failing, since the writers have no error path.
std::string dump(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

template <class T>
Json optional_value(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

const char* state_name(SessionState state) {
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

Json to_json(const SessionAttachment& attachment) {
  Json out = Json::object();
  out["name"] = attachment.name;
  out["size"] = attachment.size;
  out["url"] = attachment.url;
  return out;
}

Json to_json(const UserMeta& meta) {
  Json out = Json::object();
  out["email"] = optional_value(meta.email);
  out["school"] = optional_value(meta.school);
  out["firstName"] = optional_value(meta.first_name);
  out["lastName"] = optional_value(meta.last_name);
  return out;
}

Json to_json(const AuthInfo& info) {
  Json out = Json::object();
  out["userId"] = info.user_id;
  out["username"] = info.username;
  out["meta"] = info.meta ? to_json(*info.meta) : Json(nullptr);
  return out;
}

Json to_json(const Session& session) {
  Json out = Json::object();
  out["state"] = state_name(session.state);
  out["id"] = session.id;
  out["name"] = session.name;
  Json attachments = Json::array();
  for (const auto& attachment : session.attachments) attachments.push_back(to_json(attachment));
  out["attachments"] = std::move(attachments);
  out["formUrl"] = optional_value(session.form_url);
  out["startTime"] = optional_value(session.start_time);
  out["endTime"] = optional_value(session.end_time);
  out["scheduledStartTime"] = optional_value(session.scheduled_start_time);
  out["scheduledEndTime"] = optional_value(session.scheduled_end_time);
  return out;
}

Json optional_json(const std::optional<AuthInfo>& info) {
  return info ? to_json(*info) : Json(nullptr);
}
Json optional_json(const std::optional<Session>& session) {
  return session ? to_json(*session) : Json(nullptr);
}

std::optional<std::int64_t> positive_time(std::int64_t value) {
  if (value > 0) return value;
  return std::nullopt;
}

}  // namespace

std::string SessionAttachment::serialize() const {
  return dump(to_json(*this));
}

std::string Session::serialize() const {
  return dump(to_json(*this));
}

std::string IpcState::serialize() const {
  Json out = Json::object();
  out["connected"] = connected;
  out["connStatus"] = conn_status;
  out["version"] = version;
  out["apiEndpoint"] = api_endpoint;
  out["authInfo"] = optional_json(auth_info);
  out["session"] = optional_json(session);
  return dump(out);
}

std::string serialize_identify_result(const IdentifyResult& result) {
  Json out = Json::object();
  out["version"] = result.version;
  out["connStatus"] = result.conn_status;
  out["apiEndpoint"] = result.api_endpoint;
  out["authInfo"] = optional_json(result.auth_info);
  out["session"] = optional_json(result.session);
  return dump(out);
}

std::string serialize_auth_info(const AuthInfo& info) {
  return dump(to_json(info));
}

std::string serialize_user_meta(const UserMeta& meta) {
  return dump(to_json(meta));
}

std::string serialize_session(const std::optional<Session>& session) {
  return dump(optional_json(session));
}

std::vector<SessionAttachment> collect_attachments(const std::vector<proto::Attachment>& list) {
  std::vector<SessionAttachment> out;
  out.reserve(list.size());
  for (const auto& entry : list) out.push_back({entry.name, entry.size, entry.url});
  return out;
}

std::optional<Session> session_from_proto(const std::optional<proto::SessionData>& data) {
  if (!data) return std::nullopt;
  Session session;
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
  if (sync.session) result.session = session_from_proto(sync.session->data);
  return result;
}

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
    if (meta.first_name && meta.last_name) {
      user.extra["full_name"] = *meta.first_name + " " + *meta.last_name;
    }
  }
  hub->configure_scope([&user](crash::Scope& scope) { scope.set_user(std::move(user)); });
}

}  // namespace zorvane_ui::state
