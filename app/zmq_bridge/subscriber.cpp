#include "app/zmq_bridge/subscriber.hpp"

#include <zmq.h>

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
#include "shell/core/fatal.hpp"
#include "shell/core/format.hpp"

namespace zorvane_ui::zmq_bridge {
namespace {

using namespace std::chrono_literals;
using state::AppState;

// One diagnostic line, written in one call so that lines of several threads never mix.
void print_line(std::string line) {
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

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

// Applies one publication under the AppState lock; the crash-report user and the event follow
// after unlocking.
void apply_pub_data(const shell::AppHandle& app, const proto::PubData& pub) {
  using Payload = proto::PubData::Payload;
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
  static_assert(std::variant_size_v<Payload> == 6);
  switch (pub.payload.index()) {
    case 1:
      app.emit("ipc:session", state::serialize_session(session));
      break;
    case 2:
      app.emit("ipc:conn-status", json_bool(std::get<proto::ConnStatus>(pub.payload).value));
      break;
    case 3:
      state::set_crash_reporter_user(std::nullopt);
      app.emit("ipc:auth-logged-out", "null");
      break;
    case 4: {
      const auto& info = std::get<proto::AuthInfo>(pub.payload);
      state::set_crash_reporter_user(info);
      app.emit("ipc:auth-info", state::serialize_auth_info(info));
      break;
    }
    case 5:
      app.emit("ipc:screen-cap-permission",
               json_bool(std::get<proto::ScreenCapPermission>(pub.payload).value));
      break;
    default:
      break;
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

  std::vector<Edge> edges;
  while (running->load()) {
    // A. Drain the monitor without waiting.
    edges.clear();
    while (true) {
      auto event = monitor->recv(ZMQ_DONTWAIT);
      if (!event) break;
      (void)monitor->recv(ZMQ_DONTWAIT);  // the endpoint's address
      if (event->size() < 2) continue;
      const unsigned number = (*event)[0] | (static_cast<unsigned>((*event)[1]) << 8);
      if (number == ZMQ_EVENT_CONNECTED && !transport) {
        transport = true;
        edges.push_back(Edge::Connect);
      } else if (number == ZMQ_EVENT_DISCONNECTED && transport) {
        transport = false;
        edges.push_back(Edge::Disconnect);
      }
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
    auto frame = sub->recv(0);
    if (!frame) {
      if (frame.error().number == EAGAIN) continue;
      print_line(shell::format("SUB recv error: {}", frame.error().text()));
      std::this_thread::sleep_for(1s);
      continue;
    }

    // D. Decode.
    auto pub = proto::decode_pub_data(*frame);
    if (!pub) {
      print_line(shell::format("PubData decode error: {}", pub.error()));
      continue;
    }

    // E. Apply and announce.
    apply_pub_data(app, *pub);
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
  auto socket = req_socket.lock();
  const proto::RequestData request{
      .payload = proto::Identify{.protocol_version = 1, .client_name = "zorvane-ui"}};
  auto reply = exchange(*socket, request);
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
