#pragma once
// The program's own eight commands and their dispatcher. The shell calls `invoke_handler` for
// every command whose name does not begin with "plugin:". Five commands answer inline on the
// calling (main) thread; the three `zmq_` ones run as tasks on the runtime, and their one socket
// exchange each runs on the runtime's blocking pool under the bridge mutex; the HTTP half of
// `zmq_login` runs as non-blocking I/O on the sign-in thread of app/http.
//
// A broken AppState lock is a fatal error: `invoke_handler` throws shell::FatalError for it on
// the calling thread (get_ipc_state); inside a task it ends the task, which still answers with
// the error's text.
//
// Answers go through shell::IpcReply (exactly once, from any thread): on success the JSON text
// of the value, on failure the error text (the shell sends it to the page as a JSON string).

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/proto/codec.hpp"
#include "app/proto/messages.hpp"
#include "app/service_control/service_control.hpp"
#include "app/zmq_bridge/zmq_bridge.hpp"
#include "shell/core/app.hpp"
#include "shell/core/app_handle.hpp"
#include "shell/core/ipc.hpp"
#include "shell/core/runtime.hpp"

namespace zorvane_ui::commands {

// One blocking exchange: the reply bytes, or "lock: {}", "send: {}", "recv: {}".
using Exchange = std::function<std::expected<proto::Bytes, std::string>(
    std::shared_ptr<zmq_bridge::BridgeCell> bridge, proto::RequestData request)>;

struct Context {
  shell::AppHandle app{nullptr, nullptr};
  std::shared_ptr<shell::Runtime> runtime;
  // The service control of the inline service commands; the system's own when null.
  service_control::ServiceManagerApi* service_manager = nullptr;
  service_control::ShellApi* shell_api = nullptr;
  // The blocking body of the `zmq_` commands; bridge_request_blocking when empty (tests put a
  // failing one here).
  Exchange exchange;
};

// True when `name` is one of the eight commands (byte for byte); the command then owns `reply`
// and answers it. False for any other name: `reply` is untouched and the caller answers
// "Command {} not found".
bool invoke_handler(const Context& context, const std::string& name, nlohmann::json args,
                    shell::IpcReply reply);

// The handler the shell's builder takes. `app` is asked for the application handle at each
// invoke (the handle exists only once the application is built).
shell::CommandHandler make_invoke_handler(std::function<shell::AppHandle()> app,
                                          std::shared_ptr<shell::Runtime> runtime);

// The blocking body of the three `zmq_` commands: lock the bridge mutex (a broken one gives
// "lock: poisoned lock: another task failed inside"), one ZmqBridge::request, unlock.
std::expected<proto::Bytes, std::string> bridge_request_blocking(
    std::shared_ptr<zmq_bridge::BridgeCell> bridge, proto::RequestData request);

// How each `zmq_` command judges its reply (zero bytes first, then the decode).
std::expected<proto::IdentifyStateSync, std::string> judge_identify_reply(
    std::span<const std::uint8_t> reply);
std::expected<void, std::string> judge_login_reply(std::span<const std::uint8_t> reply);
std::expected<void, std::string> judge_sign_out_reply(std::span<const std::uint8_t> reply);

// The requests the three commands send.
proto::RequestData identify_request();
proto::RequestData login_request(std::string access_token, std::string refresh_token);
proto::RequestData sign_out_request();

}  // namespace zorvane_ui::commands
