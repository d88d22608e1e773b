#pragma once
// The subscriber thread (published state, connection monitor) and the identify threads that
// fetch the service's full state after every connect.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "app/proto/messages.hpp"
#include "app/zmq_bridge/zmq_bridge.hpp"
#include "shell/core/app_handle.hpp"

namespace zorvane_ui::zmq_bridge {

using Generation = std::atomic<std::uint64_t>;

struct SubscriberInputs {
  shell::AppHandle app;
  zmq::Context context;
  std::shared_ptr<RunningFlag> running;
  std::shared_ptr<ReqSocket> req_socket;
  Endpoints endpoints;
};

// Members are released in reverse order: app, running, generation, then req_socket (whose last
// reference closes the REQ socket once the bridge has let go of it).
struct IdentifyInputs {
  std::shared_ptr<ReqSocket> req_socket;
  std::shared_ptr<Generation> generation;
  std::shared_ptr<RunningFlag> running;
  shell::AppHandle app;
  std::uint64_t own_generation = 0;
};

// The body of the thread that ZmqBridge::start starts: a fatal error ends this thread only.
void run_subscriber_thread(SubscriberInputs inputs) noexcept;

// Runs until `running` is found false at the top of a pass, or until its set-up fails.
void subscriber_loop(SubscriberInputs inputs);

// The body of an identify thread: retries once a second until an answer is applied, the bridge
// stops or a newer edge supersedes it.
void identify_retry_loop(IdentifyInputs inputs);

// One identify exchange under the REQ mutex. Errors: "send: {}", "recv: {}", "empty response",
// "decode: {}", "identify returned status {}", "empty payload".
std::expected<proto::IdentifyStateSync, std::string> send_identify(ReqSocket& req_socket);

// Writes the answer into AppState, sets the crash-report user and emits "ipc:state-synced".
// The answer is dropped (false) when `generation` no longer equals `own_generation` under the
// AppState lock, so a stale answer never overwrites a disconnect that came after it.
bool apply_state_sync(const shell::AppHandle& app, const proto::IdentifyStateSync& answer,
                      const Generation& generation, std::uint64_t own_generation);

}  // namespace zorvane_ui::zmq_bridge
