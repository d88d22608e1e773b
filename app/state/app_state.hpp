#pragma once
// What the back-end knows about the local service and the signed-in user.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/proto/messages.hpp"
#include "shell/core/guarded.hpp"

namespace zorvane_ui::state {

using proto::AuthInfo;
using proto::UserMeta;

enum class SessionState { Idle, Running, End };

struct SessionAttachment {
  std::string name;
  std::uint32_t size = 0;
  std::string url;
  bool operator==(const SessionAttachment&) const = default;
  std::string serialize() const;
};

struct Session {
  SessionState state = SessionState::Idle;
  std::string id;
  std::string name;
  std::vector<SessionAttachment> attachments;  // at most proto::kAttachmentsKept
  // How many the service listed past those: the page says so rather than render them all.
  std::uint32_t attachments_left_out = 0;
  std::optional<std::string> form_url;
  std::optional<std::int64_t> start_time;
  std::optional<std::int64_t> end_time;
  std::optional<std::int64_t> scheduled_start_time;
  std::optional<std::int64_t> scheduled_end_time;
  bool operator==(const Session&) const = default;
  std::string serialize() const;
};

// Default-constructed is the empty state.
struct IpcState {
  bool connected = false;
  bool conn_status = false;
  std::uint32_t version = 0;
  std::string api_endpoint;
  std::optional<AuthInfo> auth_info;
  std::optional<Session> session;
  bool operator==(const IpcState&) const = default;
  std::string serialize() const;
};

struct IdentifyResult {
  std::uint32_t version = 0;
  bool conn_status = false;
  std::string api_endpoint;
  std::optional<AuthInfo> auth_info;
  std::optional<Session> session;
  bool operator==(const IdentifyResult&) const = default;
};

// The managed application state: one breakable mutex guarding one IpcState.
class AppState : public shell::Guarded<IpcState> {
 public:
  static constexpr std::string_view type_name = "zorvane_ui::state::AppState";
};

// The first proto::kAttachmentsKept of the list.
std::vector<SessionAttachment> collect_attachments(const std::vector<proto::Attachment>& list);
std::optional<Session> session_from_proto(const std::optional<proto::SessionData>& data);
IdentifyResult identify_result_from(const proto::IdentifyStateSync& sync);

std::string serialize_identify_result(const IdentifyResult& result);
std::string serialize_auth_info(const AuthInfo& info);                 // AuthInfo::serialize
std::string serialize_user_meta(const UserMeta& meta);                 // UserMeta::serialize
std::string serialize_session(const std::optional<Session>& session);  // null when absent

// Sets (or with nullopt removes) the user of the calling thread's crash-report hub.
void set_crash_reporter_user(const std::optional<AuthInfo>& info);

}  // namespace zorvane_ui::state
