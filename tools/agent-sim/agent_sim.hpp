#pragma once
// A simulator of the local agent service: a REP socket answering requests and a PUB socket
// (XPUB, so that it can count its subscribers) publishing state changes, both speaking the
// service protocol through the reference Protocol Buffers classes; plus, optionally, the HTTP
// login API whose base URL it reports as the API endpoint. For tests (in-process) and the demo.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service.pb.h"

namespace agent_sim {

// Frames the PUB socket queues per subscriber before it drops (libzmq's default is 1000).
inline constexpr int kPubSendHighWaterMark = 100000;

struct Options {
  std::string host = "127.0.0.1";  // loopback only
  int rep_port = 5134;             // 0: any free port (kept across restarts)
  int pub_port = 5135;             // 0: any free port (kept across restarts)
  int http_port = -1;              // -1: no HTTP login API; 0: any free port
};

enum class RequestKind { Identify, Login, SignOut, Other };
std::string_view kind_name(RequestKind kind);

// How the service answers a request.
struct Reply {
  enum class Kind {
    Default,    // identify: the state; login and sign-out: status 0 (then the auto publication)
    Status,     // ResponseData.status
    StateSync,  // ResponseData.state_sync with the current state
    Empty,      // a frame of zero bytes
    NoPayload,  // a ResponseData without payload (an unknown field only, so the frame is not empty)
    Raw,        // these bytes as they are (garbage, truncated messages, ...)
  };
  Kind kind = Kind::Default;
  std::int32_t status = 0;
  std::string raw;
  std::chrono::milliseconds delay{0};
  std::size_t pad_to = 0;  // 0: as it is; else padded_frame() to this many bytes

  static Reply of(Kind kind) {
    Reply reply;
    reply.kind = kind;
    return reply;
  }
  static Reply with_status(std::int32_t status) {
    Reply reply = of(Kind::Status);
    reply.status = status;
    return reply;
  }
  static Reply raw_frame(std::string bytes) {
    Reply reply = of(Kind::Raw);
    reply.raw = std::move(bytes);
    return reply;
  }
  Reply after(std::chrono::milliseconds wait) const {
    Reply reply = *this;
    reply.delay = wait;
    return reply;
  }
  Reply padded_to(std::size_t size) const {
    Reply reply = *this;
    reply.pad_to = size;
    return reply;
  }
};

// The frame with fields of an unknown number (15, bytes) appended, so that it is exactly `size`
// bytes long and still decodes to the same message: frames of any size for tests of the client's
// bounds. A frame already too long for that (more than size - 2) is returned as it is.
std::string padded_frame(std::string frame, std::size_t size);

// Protocol Buffers varints, for frames built by hand: the bytes `value` takes, and `value`
// appended to `out`.
std::size_t varint_size(std::size_t value);
void append_varint(std::string& out, std::size_t value);

struct ReceivedRequest {
  RequestKind kind = RequestKind::Other;
  std::string frame;      // the bytes as received
  ::RequestData message;  // parsed by the reference library (empty when it did not parse)
};

// One scripted answer of the HTTP login API.
struct HttpReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};
};

class AgentSim {
 public:
  explicit AgentSim(Options options = {});
  ~AgentSim();
  AgentSim(const AgentSim&) = delete;
  AgentSim& operator=(const AgentSim&) = delete;

  // Binds the sockets (and the HTTP API) and starts serving. Ports chosen by the system on the
  // first start are kept, so stop() then start() brings the service back where it was.
  std::expected<void, std::string> start();
  // Closes both sockets (subscribers see a disconnect) and waits until they are gone.
  // The HTTP API keeps running.
  void stop();
  std::expected<void, std::string> restart();
  bool started() const;

  int rep_port() const;
  int pub_port() const;
  int http_port() const;             // -1 without HTTP API
  std::string rep_endpoint() const;  // "tcp://127.0.0.1:PORT"
  std::string pub_endpoint() const;
  std::string http_base_url() const;  // "http://127.0.0.1:PORT"

  // The state answered to identify.
  ::IdentifyStateSync state() const;
  void set_state(const ::IdentifyStateSync& state);
  void update_state(const std::function<void(::IdentifyStateSync&)>& change);
  // Version 66048, connected, a signed-in user, a scheduled session with two PDF attachments;
  // the API endpoint is `api_endpoint`.
  static ::IdentifyStateSync sample_state(const std::string& api_endpoint);
  static ::AuthInfo sample_user();

  // Default answer for one kind of request, and one-shot answers for the next requests.
  void set_reply(RequestKind kind, Reply reply);
  void push_reply(Reply reply);
  // After a successful login / sign-out, set the user / clear it and publish auth_info /
  // auth_logged_out, as the service does (on by default).
  void set_auto_publish(bool on);
  // The user a login with an unknown access token signs in (default: sample_user()).
  void set_login_user(const ::AuthInfo& user);

  // Publishes one message; returns false when the service is stopped. When it returns, the
  // frame has been handed to the PUB socket.
  bool publish(const ::PubData& message);
  bool publish_raw(std::string frame);
  // Publishes the message as padded_frame() of `size` bytes.
  bool publish_padded(const ::PubData& message, std::size_t size);
  // Hands all frames to the PUB socket at once, in order, as a service does in a burst; returns
  // when they have all been handed over (false when the service is stopped). The PUB socket's
  // send high-water mark (kPubSendHighWaterMark) is above any burst the tests send, so agent-sim
  // itself never drops one; a real service's mark is its own.
  bool publish_burst(std::vector<std::string> frames);
  std::size_t subscribers() const;
  bool wait_for_subscribers(std::size_t count, std::chrono::milliseconds timeout) const;

  std::vector<ReceivedRequest> requests() const;
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;
  void clear_requests();

  // HTTP login API: POST /auth/login with {"username","password"}; a known user with the right
  // password gets 200 {"accessToken","refreshToken"}, anything else 401. One-shot scripted
  // answers override that.
  void add_http_user(const std::string& username, const std::string& password,
                     std::optional<::AuthInfo> user = std::nullopt);
  void push_http_reply(HttpReply reply);
  std::vector<std::string> http_bodies() const;  // request bodies received, in order

  // The control language of the agent-sim program (README.md): one command, one answer line.
  std::string control(std::string_view line);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace agent_sim
