#include "app/zmq_bridge/subscriber.hpp"

#include <zmq.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "app/proto/codec.hpp"
#include "app/state/app_state.hpp"
#include "app/zmq_bridge/diagnostics.hpp"
#include "app/zmq_bridge/frame_limits.hpp"
#include "app/zmq_bridge/link_watch.hpp"
#include "shell/core/fatal.hpp"
#include "shell/core/format.hpp"

namespace zorvane_ui::zmq_bridge {
namespace {

using namespace std::chrono_literals;
using state::AppState;

enum class Edge { Connect, Disconnect };

void spawn_identify_thread(IdentifyInputs inputs) {
  try {
    std::thread([inputs = std::move(inputs)]() mutable {
      shell::run_thread_body([&] { identify_retry_loop(std::move(inputs)); });
    }).detach();
  } catch (const std::system_error&) {
    throw shell::FatalError("failed to spawn thread");
  }
}

void reset_on_disconnect(const shell::AppHandle& app) {
  print_line("SUB transport disconnected");
  {
    auto state = app.state<AppState>();
    auto ipc = state->lock();
    ipc->session.reset();
    ipc->api_endpoint.clear();
    ipc->auth_info.reset();
    ipc->version = 0;
    ipc->connected = false;
    ipc->conn_status = false;
  }
  state::set_crash_reporter_user(std::nullopt);
  app.emit("ipc:disconnected", "null");
}

const char* json_bool(bool value) {
  return value ? "true" : "false";
}

// Publications are taken in batches: every frame already waiting is received without waiting
// (at most kBatchLimit frames or about kBatchBytes, so that monitor edges and the running flag
// are still seen often), each is applied to AppState in arrival order, and then each event name
// is emitted once, with its last payload, in the order of those last arrivals. A burst thus
// reaches the page as its final state after a few events instead of thousands of stale ones.
constexpr std::size_t kBatchLimit = 1000;
constexpr std::size_t kBatchBytes = std::size_t{16} << 20;

// The SUB socket's queue in frames (libzmq's default is 1000): room for a burst of 10,000 frames
// however slowly this thread takes them, yet bounded (about 20 MiB for frames of 1 KiB).
constexpr int kReceiveHighWaterMark = 20000;

// The events of one batch not yet emitted: for each payload kind, the payload of its last
// arrival and that arrival's place in the batch.
class PendingEvents {
 public:
  void session(std::optional<state::Session> session) {
    session_ = std::move(session);
    mark(1);
  }
  void conn_status(bool value) {
    conn_status_ = value;
    mark(2);
  }
  void logged_out() { mark(3); }
  void auth_info(const proto::AuthInfo& info) {
    auth_info_ = info;
    mark(4);
  }
  void screen_cap_permission(bool value) {
    screen_cap_permission_ = value;
    mark(5);
  }

  // Sets the crash-report user right before each auth event, as for a single publication.
  void emit(const shell::AppHandle& app) {
    if (arrivals_ == 0) return;
    std::array<int, 5> kinds{1, 2, 3, 4, 5};
    std::sort(kinds.begin(), kinds.end(),
              [&](int a, int b) { return last_[a - 1] < last_[b - 1]; });
    for (int kind : kinds) {
      if (last_[kind - 1] == 0) continue;
      switch (kind) {
        case 1:
          app.emit("ipc:session", state::serialize_session(session_));
          break;
        case 2:
          app.emit("ipc:conn-status", json_bool(conn_status_));
          break;
        case 3:
          state::set_crash_reporter_user(std::nullopt);
          app.emit("ipc:auth-logged-out", "null");
          break;
        case 4:
          state::set_crash_reporter_user(auth_info_);
          app.emit("ipc:auth-info", state::serialize_auth_info(auth_info_));
          break;
        case 5:
          app.emit("ipc:screen-cap-permission", json_bool(screen_cap_permission_));
          break;
      }
    }
    *this = PendingEvents{};
  }

 private:
  void mark(int kind) { last_[kind - 1] = ++arrivals_; }

  std::uint64_t arrivals_ = 0;
  std::array<std::uint64_t, 5> last_{};  // 0: no arrival in this batch
  std::optional<state::Session> session_;
  bool conn_status_ = false;
  proto::AuthInfo auth_info_;
  bool screen_cap_permission_ = false;
};

// Applies one publication under the AppState lock and notes its event for the end of the batch.
void apply_pub_data(const shell::AppHandle& app, const proto::PubData& pub,
                    PendingEvents& pending) {
  using Payload = proto::PubData::Payload;
  static_assert(std::variant_size_v<Payload> == 6);
  std::optional<state::Session> session;
  {
    auto state = app.state<AppState>();
    auto ipc = state->lock();
    switch (pub.payload.index()) {
      case 1: {
        const auto& update = std::get<proto::SessionUpdate>(pub.payload);
        session = state::session_from_proto(update.data);
        ipc->session = session;
        break;
      }
      case 2:
        ipc->conn_status = std::get<proto::ConnStatus>(pub.payload).value;
        break;
      case 3:
        ipc->auth_info.reset();
        break;
      case 4:
        ipc->auth_info = std::get<proto::AuthInfo>(pub.payload);
        break;
      default:
        break;
    }
  }
  switch (pub.payload.index()) {
    case 1:
      pending.session(std::move(session));
      break;
    case 2:
      pending.conn_status(std::get<proto::ConnStatus>(pub.payload).value);
      break;
    case 3:
      pending.logged_out();
      break;
    case 4:
      pending.auth_info(std::get<proto::AuthInfo>(pub.payload));
      break;
    case 5:
      pending.screen_cap_permission(std::get<proto::ScreenCapPermission>(pub.payload).value);
      break;
    default:
      break;
  }
}

// Decodes and applies the frames of one batch in arrival order; a frame that does not decode is
// reported and skipped. A frame whose member a later frame of the batch replaces is not decoded
// at all (a frame at the size bound can take milliseconds, and a flood of them would otherwise
// outrun this thread): of each member only the last frame that decodes is applied, which leaves
// AppState and the batch's events exactly as applying them all would.
void take_batch(const shell::AppHandle& app, const std::vector<zmq::Message>& frames,
                PendingEvents& pending) {
  constexpr std::uint32_t kMembers = 5;
  constexpr std::uint32_t kUnread = kMembers + 1;  // the top-level keys do not read
  std::vector<std::uint32_t> member(frames.size());
  for (std::size_t i = 0; i < frames.size(); ++i) {
    member[i] = proto::pub_data_member(frames[i].bytes()).value_or(kUnread);
  }
  std::vector<std::optional<proto::PubData>> decoded(frames.size());
  std::vector<std::string> errors(frames.size());
  auto decode = [&](std::size_t i) {
    auto pub = proto::decode_pub_data(frames[i].bytes());
    if (pub) {
      decoded[i] = std::move(*pub);
    } else {
      errors[i] = std::move(pub.error());
    }
    return decoded[i].has_value();
  };
  for (std::uint32_t kind = 1; kind <= kMembers; ++kind) {
    for (std::size_t i = frames.size(); i-- > 0;) {
      if (member[i] == kind && decode(i)) break;
    }
  }
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (member[i] == 0 || member[i] == kUnread) decode(i);  // no member, or an error to report
    if (!errors[i].empty()) {
      print_line(shell::format("PubData decode error: {}", errors[i]));
    } else if (decoded[i]) {
      apply_pub_data(app, *decoded[i], pending);
    }
  }
}

}  // namespace

void run_subscriber_thread(SubscriberInputs inputs) noexcept {
  shell::run_thread_body([&] { subscriber_loop(std::move(inputs)); });
}

void subscriber_loop(SubscriberInputs inputs) {
  // Declared so that they are released last, in the order app, req_socket, running, context.
  zmq::Context context = std::move(inputs.context);
  std::shared_ptr<RunningFlag> running = std::move(inputs.running);
  std::shared_ptr<ReqSocket> req_socket = std::move(inputs.req_socket);
  shell::AppHandle app = std::move(inputs.app);
  const Endpoints endpoints = std::move(inputs.endpoints);

  // Set-up. Locals unwind in reverse: the monitor reader closes before the SUB socket.
  auto sub = zmq::Socket::create(context, ZMQ_SUB);
  if (!sub) return print_line(shell::format("SUB socket error: {}", sub.error().text()));
  if (auto r = sub->set_bytes(ZMQ_SUBSCRIBE, {}); !r) {
    return print_line(shell::format("SUB subscribe error: {}", r.error().text()));
  }
  (void)sub->set_int(ZMQ_RCVTIMEO, 1000);
  (void)sub->set_int(ZMQ_RCVHWM, kReceiveHighWaterMark);  // before connecting: it sizes the pipe
  // A longer publication is refused before libzmq holds any of it (frame_limits.hpp).
  if (auto r = sub->set_int64(ZMQ_MAXMSGSIZE, limits::kMaxFrameBytes); !r) {
    return print_line(shell::format("SUB set_maxmsgsize error: {}", r.error().text()));
  }
  if (auto r = sub->monitor(endpoints.monitor, ZMQ_EVENT_ALL); !r) {
    return print_line(shell::format("SUB monitor error: {}", r.error().text()));
  }
  auto monitor = zmq::Socket::create(context, ZMQ_PAIR);
  if (!monitor) {
    return print_line(shell::format("Monitor PAIR socket error: {}", monitor.error().text()));
  }
  if (auto r = monitor->connect(endpoints.monitor); !r) {
    return print_line(shell::format("Monitor PAIR connect error: {}", r.error().text()));
  }
  if (auto r = sub->connect(endpoints.sub); !r) {
    return print_line(shell::format("SUB connect error: {}", r.error().text()));
  }
  auto generation = std::make_shared<Generation>(0);
  bool transport = false;
  LinkWatch watch;
  int receive_wait_ms = 1000;

  std::vector<Edge> edges;
  std::vector<zmq::Message> batch;
  PendingEvents pending;
  while (running->load()) {
    // A. Drain the monitor without waiting.
    edges.clear();
    while (true) {
      auto event = monitor->recv(ZMQ_DONTWAIT);
      if (!event) break;
      (void)monitor->recv(ZMQ_DONTWAIT);  // the endpoint's address
      if (event->size() < 2) continue;
      const unsigned number = (*event)[0] | (static_cast<unsigned>((*event)[1]) << 8);
      watch.saw(number, std::chrono::steady_clock::now());
      if (number == ZMQ_EVENT_CONNECTED && !transport) {
        transport = true;
        edges.push_back(Edge::Connect);
      } else if (number == ZMQ_EVENT_DISCONNECTED && transport) {
        transport = false;
        edges.push_back(Edge::Disconnect);
      }
    }

    // A refused publication drops the connection, and libzmq does not connect again itself.
    connect_again_if_given_up(watch, *sub, endpoints.sub, "SUB", "SUB connect error");
    // The REQ socket's monitor is read here too while no exchange runs, so that it never fills.
    // When either socket has a lost connection to judge or a pause to end, the receive below
    // waits only until then.
    std::optional<LinkWatch::Clock::duration> look;
    if (auto link = req_socket->lock_if_free()) {
      (*link)->look_after();
      look = (*link)->next_look();
    }
    if (auto own = watch.next_look(std::chrono::steady_clock::now())) {
      look = look ? std::min(*look, *own) : *own;
    }

    // B. Every edge makes the identify threads of earlier edges stale.
    for (Edge edge : edges) {
      const std::uint64_t g = generation->fetch_add(1) + 1;
      if (edge == Edge::Disconnect) {
        reset_on_disconnect(app);
      } else {
        print_line(shell::format("SUB transport connected (gen {})", g));
        spawn_identify_thread(IdentifyInputs{.req_socket = req_socket,
                                             .generation = generation,
                                             .running = running,
                                             .app = app,
                                             .own_generation = g});
      }
    }

    // C. One publication, waiting at most the receive time-out.
    const int wait_ms =
        look ? static_cast<int>(std::clamp<long long>(
                   std::chrono::ceil<std::chrono::milliseconds>(*look).count(), 1, 1000))
             : 1000;
    if (wait_ms != receive_wait_ms) {
      (void)sub->set_int(ZMQ_RCVTIMEO, wait_ms);
      receive_wait_ms = wait_ms;
    }
    auto frame = sub->recv_message(0);
    if (!frame) {
      if (frame.error().number == EAGAIN) continue;
      print_line(shell::format("SUB recv error: {}", frame.error().text()));
      std::this_thread::sleep_for(1s);
      continue;
    }

    // D and E. Decode and apply it and everything else already waiting, then announce.
    std::size_t batch_bytes = frame->size();
    batch.clear();
    batch.push_back(std::move(*frame));
    while (batch.size() < kBatchLimit && batch_bytes < kBatchBytes) {
      auto more = sub->recv_message(ZMQ_DONTWAIT);
      if (!more) break;
      batch_bytes += more->size();
      batch.push_back(std::move(*more));
    }
    take_batch(app, batch, pending);
    batch.clear();
    pending.emit(app);
  }

  (void)sub->disconnect(endpoints.sub);
  generation.reset();
  monitor->reset();
  sub->reset();
}

void identify_retry_loop(IdentifyInputs inputs) {
  while (true) {
    if (!inputs.running->load()) return;
    if (inputs.generation->load() != inputs.own_generation) return;
    auto answer = send_identify(*inputs.req_socket);
    if (answer) {
      if (inputs.generation->load() == inputs.own_generation) {
        apply_state_sync(inputs.app, *answer, *inputs.generation, inputs.own_generation);
      }
      return;
    }
    print_line(shell::format("identify failed: {}, retrying in 1s", answer.error()));
    std::this_thread::sleep_for(1s);
  }
}

std::expected<proto::IdentifyStateSync, std::string> send_identify(ReqSocket& req_socket) {
  auto link = req_socket.lock();
  const proto::RequestData request{
      .payload = proto::Identify{.protocol_version = 1, .client_name = "zorvane-ui"}};
  auto reply = link->exchange(request);
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (reply->empty()) return std::unexpected(std::string("empty response"));
  auto response = proto::decode_response(*reply);
  if (!response) return std::unexpected(shell::format("decode: {}", response.error()));
  if (const auto* status = std::get_if<proto::Status>(&response->payload)) {
    return std::unexpected(shell::format("identify returned status {}", status->value));
  }
  if (auto* sync = std::get_if<proto::IdentifyStateSync>(&response->payload)) {
    return std::move(*sync);
  }
  return std::unexpected(std::string("empty payload"));
}

bool apply_state_sync(const shell::AppHandle& app, const proto::IdentifyStateSync& answer,
                      const Generation& generation, std::uint64_t own_generation) {
  const std::optional<proto::AuthInfo> user = answer.auth_info;
  const std::optional<state::Session> session =
      answer.session ? state::session_from_proto(answer.session->data) : std::nullopt;
  state::IpcState snapshot;
  {
    auto state = app.state<AppState>();
    auto ipc = state->lock();
    // Checked again under the lock: a disconnect processed since the caller's check wins.
    if (generation.load() != own_generation) return false;
    ipc->connected = true;
    ipc->version = answer.version;
    ipc->api_endpoint = answer.api_endpoint;
    ipc->conn_status = answer.conn_status;
    ipc->auth_info = user;
    ipc->session = session;
    snapshot = *ipc;
  }
  state::set_crash_reporter_user(user);
  app.emit("ipc:state-synced", snapshot.serialize());
  return true;
}

}  // namespace zorvane_ui::zmq_bridge
