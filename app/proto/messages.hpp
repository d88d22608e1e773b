#pragma once
// Plain value records of the service protocol (service.proto). A oneof is a variant whose
// alternative index equals the member's tag; index 0 means no member.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zorvane_ui::proto {

struct Identify {
  std::uint32_t protocol_version = 0;
  std::string client_name;
  bool operator==(const Identify&) const = default;
};

struct Login {
  std::string access_token;
  std::string refresh_token;
  bool operator==(const Login&) const = default;
};

struct UserMeta {
  std::optional<std::string> email;
  std::optional<std::string> school;
  std::optional<std::string> first_name;
  std::optional<std::string> last_name;
  bool operator==(const UserMeta&) const = default;
};

struct AuthInfo {
  std::string user_id;
  std::string username;
  std::optional<UserMeta> meta;
  bool operator==(const AuthInfo&) const = default;
};

struct Attachment {
  std::string name;
  std::uint32_t size = 0;
  std::string url;
  bool operator==(const Attachment&) const = default;
};

// The attachments of one session that the decoder keeps; later ones are read (so the frame is
// checked whole) and counted, not stored. Real sessions list a handful of documents (instructions,
// formula sheets, data files; the sample service two); every one kept becomes a tab, a layer and
// a row that the page renders on each change of the session, and a frame at the size bound can
// list half a million empty ones. 200 is far above any real session and renders in milliseconds.
inline constexpr std::size_t kAttachmentsKept = 200;

struct SessionData {
  std::int32_t state = 0;  // 1 running, 2 ended, anything else idle; kept as received
  std::string id;
  std::string name;
  std::vector<Attachment> attachments;     // at most kAttachmentsKept
  std::uint32_t attachments_left_out = 0;  // not on the wire: those past kAttachmentsKept
  std::optional<std::string> form_url;
  std::int64_t start_time = 0;
  std::int64_t end_time = 0;
  std::int64_t scheduled_start_time = 0;
  std::int64_t scheduled_end_time = 0;
  bool operator==(const SessionData&) const = default;
};

struct SessionUpdate {
  std::optional<SessionData> data;
  bool operator==(const SessionUpdate&) const = default;
};

struct IdentifyStateSync {
  std::uint32_t version = 0;
  std::optional<SessionUpdate> session;
  bool conn_status = false;
  std::optional<AuthInfo> auth_info;
  std::string api_endpoint;
  bool screen_cap_permission = false;
  bool operator==(const IdentifyStateSync&) const = default;
};

// Bool members of a oneof get a type each so that the variant can tell them apart.
struct UnusedFlag {
  bool value = false;
  bool operator==(const UnusedFlag&) const = default;
};
struct SignOut {
  bool value = false;
  bool operator==(const SignOut&) const = default;
};

struct RequestData {
  using Payload = std::variant<std::monostate, Identify, Login, UnusedFlag, SignOut>;
  Payload payload;
  bool operator==(const RequestData&) const = default;
};

struct Status {
  std::int32_t value = 0;
  bool operator==(const Status&) const = default;
};

struct ResponseData {
  using Payload = std::variant<std::monostate, Status, IdentifyStateSync>;
  Payload payload;
  bool operator==(const ResponseData&) const = default;
};

struct ConnStatus {
  bool value = false;
  bool operator==(const ConnStatus&) const = default;
};
struct AuthLoggedOut {
  bool value = false;
  bool operator==(const AuthLoggedOut&) const = default;
};
struct ScreenCapPermission {
  bool value = false;
  bool operator==(const ScreenCapPermission&) const = default;
};

struct PubData {
  using Payload = std::variant<std::monostate, SessionUpdate, ConnStatus, AuthLoggedOut, AuthInfo,
                               ScreenCapPermission>;
  Payload payload;
  bool operator==(const PubData&) const = default;
};

}  // namespace zorvane_ui::proto
